// Where a run's lines go: standard output and standard error for the
// programs, strings for tests and library calls, nowhere for quiet runs.
#pragma once

#include <string>
#include <string_view>

namespace qpk {

class Console {
 public:
  virtual ~Console() = default;
  virtual void out(std::string_view text) = 0;  // standard output
  virtual void err(std::string_view text) = 0;  // standard error
  // Called before a finished file is put in place: a console that can no
  // longer be written ends the run there, with nothing left behind.
  virtual void flush() {}
};

// Collects console text, for tests and for library calls.
class StringConsole final : public Console {
 public:
  std::string out_text, err_text;
  void out(std::string_view text) override { out_text += text; }
  void err(std::string_view text) override { err_text += text; }
};

// Discards everything.
class NullConsole final : public Console {
 public:
  void out(std::string_view) override {}
  void err(std::string_view) override {}
};

}  // namespace qpk
