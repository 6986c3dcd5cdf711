// The registry: the facts of every format qpk knows (the table in the
// top-level CMakeLists.txt), and the formats this build has, in the order of
// QPK_FORMATS (0.05, 0.04, 0.03, 0.01 unless the build picks fewer): the one
// list the library, qpk, qpkinfo, the fuzz targets, the tests and the
// benchmarks run over. A target reads the built list by linking qpk_formats,
// which links every format's library, defines QPK_HAVE_NN for each and
// generates QPK_FORMAT_LIST.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>

#include "core/seam/program_config.h"
#include "qpk_format_list.h"

namespace qpk {

// What a format is, built into this program or not.
struct FormatFacts {
  const char* tag;      // "05"
  const char* name;     // "0.05"
  const char* program;  // "qpk05"
  int max_mode;         // modes 1 to max_mode
  uint32_t block_size;  // largest block
};

#define QPK_FORMAT_FACTS(tag, name, max_mode, block_size) FormatFacts{#tag, name, "qpk" #tag, max_mode, block_size},
inline constexpr FormatFacts kKnownFormats[] = {QPK_FORMAT_TABLE(QPK_FORMAT_FACTS)};
#undef QPK_FORMAT_FACTS

// The facts of the format with tag ("05"); a tag qpk does not know fails to
// compile where the call is a constant.
constexpr const FormatFacts& format_facts(std::string_view tag) {
  for (const FormatFacts& f : kKnownFormats) {
    if (tag == f.tag) return f;
  }
  throw "qpk: no format has this tag";
}

// Each format's library defines qpk::fNN::program_config() (formatNN/config.h).
#define QPK_FORMAT_DECLARE(tag)            \
  namespace f##tag {                       \
    const ProgramConfig& program_config(); \
  }
QPK_FORMAT_LIST(QPK_FORMAT_DECLARE)
#undef QPK_FORMAT_DECLARE

struct BuiltFormat {
  const char* tag;      // "05"
  const char* program;  // "qpk05"
  const ProgramConfig* config;

  const FormatCoder& coder() const { return config->coder; }
};

inline std::ostream& operator<<(std::ostream& os, const BuiltFormat& f) { return os << f.program; }

// Built on first use, so that it can serve static initialisers (such as a
// test suite's parameters) in any translation unit.
inline std::span<const BuiltFormat> built_formats() {
#define QPK_FORMAT_ENTRY(tag) BuiltFormat{#tag, "qpk" #tag, &f##tag::program_config()},
  static const BuiltFormat formats[] = {QPK_FORMAT_LIST(QPK_FORMAT_ENTRY)};
#undef QPK_FORMAT_ENTRY
  return formats;
}

// The format with tag ("05"), or nullptr when this build does not have it.
inline const BuiltFormat* find_format(std::string_view tag) {
  for (const BuiltFormat& f : built_formats()) {
    if (tag == f.tag) return &f;
  }
  return nullptr;
}

}  // namespace qpk
