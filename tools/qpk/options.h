// qpk's command line, in the manner of gzip and zstd: short options that
// cluster (-dc, -kv, -d3 is refused), a number as the mode (-1 to -20),
// -F05/-F04/-F03/-F01 for the format, long forms for most. Where gzip has
// an option qpk gives it gzip's meaning, and zstd's where only zstd has it.
//
// Defaults come first from QPK_OPTIONS, the words of a few settings (the
// mode, the format, threads, messages, the bar, the trailer); the command
// line then overrides them, the last of two settings winning. A word of
// QPK_OPTIONS that is not such a setting is dropped with a warning: a
// setting in a profile must not make every run fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qpk/qpk.h"

namespace qpk::tool {

enum class Action : uint8_t { compress, restore, test, list, help, version };

// The progress bar: on a terminal unless -q (automatic), or as asked.
enum class ProgressChoice : uint8_t { automatic, on, off };

struct Options {
  Action action = Action::compress;
  std::optional<Format> format;       // -F; compressing defaults to 0.05
  int mode = 0;                       // 0: the default, 3; the format's largest after --best
  bool to_stdout = false;             // -c, or -o -
  std::optional<std::string> output;  // -o, never "-"
  bool stored_name = false;           // -N
  bool remove_input = false;          // --rm; -k clears it, the last of the two wins
  bool force = false;                 // -f
  bool recursive = false;             // -r
  std::string suffix = ".qpk";        // -S; never empty, never holds '/'
  int verbosity = 1;                  // 0 with -q, 2 with -v
  ProgressChoice progress = ProgressChoice::automatic;
  unsigned threads = 0;            // -T; 0 lets the run choose
  bool check = true;               // --no-check clears it
  std::vector<std::string> files;  // "-" is standard input
};

// The options, or the text of why they are refused (one line, no program
// name); warnings are about QPK_OPTIONS words that were dropped.
struct ParsedOptions {
  Options options;
  std::string error;
  std::vector<std::string> warnings;
};

// env_options is QPK_OPTIONS (nullptr when unset).
ParsedOptions parse_options(int argc, char** argv, const char* env_options = nullptr);

std::string usage_text();

}  // namespace qpk::tool
