// What every part of a qpk run shares: the options, the exit status, the
// place a -r walk has reached, and the messages.
//
// Messages are "qpk: FILE: reason" on standard error. Status 1 for an
// error, 2 for a warning (a file skipped), 1 winning over 2, as gzip does.
#pragma once

#include <cstdint>
#include <string>

#include "core/run/messages.h"
#include "tools/qpk/options.h"

namespace qpk::tool {

class ExitStatus {
 public:
  void error() { code_ = 1; }
  void warning() {
    if (code_ == 0) code_ = 2;
  }
  int code() const { return code_; }

 private:
  int code_ = 0;
};

struct Run {
  const Options& o;
  ExitStatus status;
  bool bar_allowed = false;  // --progress, or standard error is a terminal and the run is not quiet
  bool list_header_done = false;
  // -l's totals line, printed when more than one archive was listed.
  uint64_t listed = 0, listed_archive_bytes = 0, listed_length = 0;
  // Inside a -r walk: the path from the current directory at start to the
  // directory being walked, which is then the current directory, ending in
  // '/'; messages put it before the names they show. Empty otherwise.
  std::string shown_dir;
};

// "qpk: FILE: reason", FILE made printable; standard output is flushed
// first, so that the two streams keep their order on one terminal.
void say(const std::string& file, const std::string& reason);
// "qpk: text".
void say(const std::string& text);
// A failure about file, in qpk's words for its cause (core/run/messages.h),
// said as say does; an error.
void report(Run& run, const std::string& file, const Cause& cause);
inline void report(Run& run, const std::string& file, IoFailure io, int error_number) {
  report(run, file, cause_of(io_failure(io, error_number)));
}
// The same, a warning: the file is skipped.
void warn(Run& run, const std::string& file, const Cause& cause);

bool ends_with(const std::string& s, const std::string& tail);
// part as a share of whole, "12.5%"; "-" when whole is 0.
std::string percent(uint64_t part, uint64_t whole);
// s without its leading and trailing blanks.
std::string trimmed(const std::string& s);

}  // namespace qpk::tool
