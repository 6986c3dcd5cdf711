// The formats and their names, for every public call; the calls that
// compress and restore are in stream.cpp, those that identify in
// identify.cpp, and the C interface in c_api.cpp.
#include "qpk/qpk.h"

#include <stdexcept>

#include "api/formats.h"
#include "core/seam/formats.h"

namespace qpk {
namespace api {

const ProgramConfig* config_for(Format format) {
  const BuiltFormat* built = find_format(format_tag(format));
  return built ? built->config : nullptr;
}

const ProgramConfig& require_config(Format format) {
  const ProgramConfig* config = config_for(format);
  if (!config) {
    throw std::invalid_argument(std::string("qpk: format ") + format_name(format) + " is not built into this library");
  }
  return *config;
}

ArchiveFields fields_of(const ProgramConfig& config, const ArchiveHeader& header) {
  ArchiveFields fields;
  fields.input_length = header.input_length;
  fields.stored_name = header.stored_name;
  fields.type_code = header.type_code;
  if (type_code_known(header.type_code, config.types)) fields.type_message = type_message(header.type_code);
  if (config.layout == HeaderLayout::mode_byte) {
    fields.mode = header.mode;
    if (header.mode >= 1 && header.mode <= config.max_mode) fields.dict_limit = dict_limit_for_mode(header.mode);
    return fields;
  }
  fields.dict_limit = header.dict_limit;
  for (int mode = 1; mode <= config.max_mode; ++mode) {
    if (dict_limit_for_mode(mode) == header.dict_limit) fields.mode = mode;
  }
  return fields;
}

}  // namespace api

namespace {

struct FormatNames {
  const char* name;
  const char* program;
  const char* tag;  // as the build's registry knows the format
};

FormatNames names_of(Format format) {
  switch (format) {
    case Format::f05: return {"0.05", "qpk05", "05"};
    case Format::f04: return {"0.04", "qpk04", "04"};
    case Format::f03: return {"0.03", "qpk03", "03"};
    case Format::f01: return {"0.01", "qpk01", "01"};
  }
  return {"?", "?", ""};
}

}  // namespace

const char* format_name(Format format) { return names_of(format).name; }
const char* api::format_tag(Format format) { return names_of(format).tag; }
const char* program_name(Format format) { return names_of(format).program; }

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
