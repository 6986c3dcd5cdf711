// qpk's outputs: standard output, or a file made safely (safe_file.h); and
// what follows a finished output: its commit, and --rm.
#pragma once

#include <string>

#include "core/io/files.h"
#include "tools/qpk/input.h"
#include "tools/qpk/run.h"
#include "tools/qpk/safe_file.h"

namespace qpk::tool {

// Where an output goes: standard output, or a file made safely.
class Output {
 public:
  explicit Output(bool to_stdout) : to_stdout_(to_stdout), stdout_sink_(stdout) {}
  ByteSink& sink() { return to_stdout_ ? static_cast<ByteSink&>(stdout_sink_) : file; }
  bool to_stdout() const { return to_stdout_; }
  SafeOutput file;
  int stdout_error() const { return stdout_sink_.error(); }

 private:
  bool to_stdout_;
  FileSink stdout_sink_;
};

// The output file's mode: the input's bits, group, owner and times when it is
// a file, what a new file gets otherwise.
OutputMode mode_from(const Input& in);

// Prepares the output file at path; false after reporting (a warning when it
// exists and -f was not given). What stands there is looked at first for the
// message; the final naming checks again, since another run may make the
// name meanwhile.
bool prepare_file(Run& run, const std::string& path, OutputName kind, const Input& in, Output& out);

// Commits an output; false after reporting. A name that another run took
// meanwhile is gzip's warning, and the input stays.
bool finish_output(Run& run, const std::string& path, Output& out);

// --rm: the input goes only when its data is safely elsewhere (the output
// and its name synced) and it is still the file that was read, unchanged.
void remove_input(Run& run, const Input& in, const Output& out);

}  // namespace qpk::tool
