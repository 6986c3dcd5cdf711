// qpk's command line, in the manner of gzip and zstd: short options that
// cluster (-dc, -kv, -d3 is refused), a number as the mode (-1 to -20),
// -F05/-F04/-F03/-F01 for the format, long forms for most.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qpk/qpk.h"

namespace qpk::tool {

enum class Action : uint8_t { compress, restore, test, list, help, version };

struct Options {
  Action action = Action::compress;
  std::optional<Format> format;  // -F; compressing defaults to 0.05
  int mode = 0;                  // 0: the default, 3
  bool to_stdout = false;        // -c
  std::optional<std::string> output;  // -o
  bool stored_name = false;      // -N
  bool remove_input = false;     // --rm
  bool force = false;            // -f
  int verbosity = 1;             // 0 with -q, 2 with -v
  unsigned threads = 0;          // -T; 0 lets the run choose
  bool check = true;             // --no-check clears it
  std::vector<std::string> files;  // "-" is standard input
};

// The options, or the text of why they are refused (one line, no program name).
struct ParsedOptions {
  Options options;
  std::string error;
};

ParsedOptions parse_options(int argc, char** argv);

std::string usage_text();

}  // namespace qpk::tool
