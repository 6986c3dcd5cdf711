/*
 * Prints a run's messages to standard error and shapes short texts for them; report and warn also
 * record the exit status, say does not.
 */
#include "tools/qpk/run.h"

#include <cstdio>

#include "core/base/printable_name.h"
#include "core/io/files.h"

namespace qpk::tool {

void say(const std::string& file, const std::string& reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "qpk: %s: %s\n", printable_name(file).c_str(), reason.c_str());
}

void report(Run& run, const std::string& file, const Cause& cause) {
  std::fflush(stdout);
  std::fputs(failure_line("qpk", file, cause, Voice::qpk).c_str(), stderr);
  run.status.error();
}

void warn(Run& run, const std::string& file, const Cause& cause) {
  std::fflush(stdout);
  std::fputs(failure_line("qpk", file, cause, Voice::qpk).c_str(), stderr);
  run.status.warning();
}

void say(const std::string& text) {
  std::fflush(stdout);
  // Printed as it stands: a name inside text must already be printable.
  std::fprintf(stderr, "qpk: %s\n", text.c_str());
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The size test comes first because the subtraction would wrap for a shorter s; an empty tail
  // matches.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "-";
  char text[32];
  // Worked in double, so the product cannot wrap: 1 of 8 gives "12.5%".
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

std::string trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  // Only spaces go, tabs stay: "  ab " has first 2 and last 3, so 2 characters.
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

}  // namespace qpk::tool
