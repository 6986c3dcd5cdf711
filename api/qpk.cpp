// The formats and their names, for every public call; the calls that
// compress and restore are in stream.cpp, those that identify in
// identify.cpp, and the C interface in c_api.cpp.
#include "qpk/qpk.h"

#include <iterator>
#include <stdexcept>

#include "api/formats.h"
#include "core/seam/formats.h"

namespace qpk {
namespace api {

// Goes through the format's tag to the table of built-in formats; null means the format is not
// built in, which format_available and max_mode rely on.
const ProgramConfig* config_for(Format format) {
  const BuiltFormat* built = find_format(format_tag(format));
  return built ? built->config : nullptr;
}

const ProgramConfig& require_config(Format format) {
  const ProgramConfig* config = config_for(format);
  if (!config) {
    // The leading std::string makes each + a concatenation; two const char* operands would not
    // compile. format_name still works here because names come from kKnownFormats, not from the
    // missing config.
    throw std::invalid_argument(std::string("qpk: format ") + format_name(format) + " is not built into this library");
  }
  return *config;
}

// Mode and dict_limit determine each other, and a header layout holds just one of them, so the
// other is derived here.
ArchiveFields fields_of(const ProgramConfig& config, const ArchiveHeader& header) {
  ArchiveFields fields;
  fields.input_length = header.input_length;
  fields.stored_name = header.stored_name;
  fields.type_code = header.type_code;
  if (type_code_known(header.type_code, config.types)) fields.type_message = type_message(header.type_code);
  if (config.layout == HeaderLayout::mode_byte) {
    fields.mode = header.mode;
    // A mode out of range is still reported as read, but dict_limit then stays 0.
    if (header.mode >= 1 && header.mode <= config.max_mode) fields.dict_limit = dict_limit_for_mode(header.mode);
    return fields;
  }
  fields.dict_limit = header.dict_limit;
  // Searches for the mode behind the stored limit: 4096 is 1 << (3 + 9), so mode 3; 5000 matches
  // none and mode stays 0.
  for (int mode = 1; mode <= config.max_mode; ++mode) {
    if (dict_limit_for_mode(mode) == header.dict_limit) fields.mode = mode;
  }
  return fields;
}

}  // namespace api

namespace {

// qpk::Format numbers the formats in the order of the registry's table.
static_assert(std::size(kAllFormats) == std::size(kKnownFormats));
// Together with the size check above, this lets facts_of use a Format's value as an index into
// kKnownFormats.
constexpr bool formats_in_table_order() {
  for (size_t i = 0; i < std::size(kAllFormats); ++i) {
    if (static_cast<size_t>(kAllFormats[i]) != i) return false;
  }
  return true;
}
static_assert(formats_in_table_order());

// Null for a value cast from outside the enum, such as 9 with four formats, so the callers below
// substitute their fallback text.
const FormatFacts* facts_of(Format format) {
  const auto i = static_cast<size_t>(format);
  return i < std::size(kKnownFormats) ? &kKnownFormats[i] : nullptr;
}

}  // namespace

const char* format_name(Format format) { return facts_of(format) ? facts_of(format)->name : "?"; }
const char* api::format_tag(Format format) { return facts_of(format) ? facts_of(format)->tag : ""; }
const char* program_name(Format format) { return facts_of(format) ? facts_of(format)->program : "?"; }

bool format_available(Format format) { return api::config_for(format) != nullptr; }

std::vector<Format> available_formats() {
  std::vector<Format> formats;
  for (Format f : kAllFormats) {
    if (format_available(f)) formats.push_back(f);
  }
  return formats;
}

int max_mode(Format format) {
  const ProgramConfig* config = api::config_for(format);
  return config ? config->max_mode : 0;
}

const char* version() { return QPK_VERSION_STRING; }

}  // namespace qpk
