// qpkinfo ARCHIVE...: which format each archive is in, and what it holds.
//
// One line per archive on standard output (one per member of a
// concatenation of archives), made from qpk::identify_file,
// which trial-decodes the archive with every built-in format without
// writing anything. -t prints only the archives that are not sound; -v adds
// one line per format tried, with the reason it was ruled out; -V prints the
// version. An archive whose header fits a format but whose coded stream
// ends too soon is "damaged: as format ..., cut short: ...". Exit status
// 0 when every archive is sound, 1 otherwise (and after a usage error).
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/printable_name.h"
#include "core/container/archive.h"
#include "core/run/messages.h"
#include "qpk/qpk.h"

namespace {

// The formats named are the ones this build's library has.
std::string usage_text() {
  std::string formats;
  for (qpk::Format f : qpk::available_formats())
    formats += (formats.empty() ? "" : ", ") + std::string(qpk::format_name(f));
  return "usage: qpkinfo [-t] [-v] ARCHIVE...\n"
         "       qpkinfo -h | --help | -V | --version\n"
         "Finds out which qpk program made each archive (formats " +
         formats +
         ")\n"
         "by checking its header and trial-decoding it in memory; nothing is written.\n"
         "  -t  test only: print nothing for sound archives\n"
         "  -v  also show each format tried and why it was ruled out\n"
         "  -V  print the version and stop\n"
         "Exit status 0 when every archive is sound, 1 otherwise.\n";
}

// Strips spaces only; tabs stay. For "  ab " the first kept index is 2 and the last is 3, so the
// length is 3 - 2 + 1 = 2. A string of nothing but spaces has no first index and gives an empty
// result.
std::string trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

std::string bytes_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string ratio_text(uint64_t archive_bytes, uint64_t input_length) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%",
                100.0 * static_cast<double>(archive_bytes) / static_cast<double>(input_length));
  return text;
}

// name, length, type, dictionary: what the header says.
std::string fields_text(qpk::Format format, const qpk::ArchiveFields& f) {
  std::string text = "name \"" + qpk::printable_name(f.stored_name) + "\", " + bytes_text(f.input_length) + ", type " +
                     std::to_string(f.type_code);
  if (!f.type_message.empty()) text += " (" + trimmed(f.type_message) + ")";
  if (format == qpk::Format::f01) {
    text += ", mode " + std::to_string(f.mode);
  } else {
    text += ", dict_limit " + std::to_string(f.dict_limit);
    if (f.mode > 0) text += " (mode " + std::to_string(f.mode) + ")";
  }
  return text;
}

// label is "member 2 of 3 at byte 4210: " for member, one of a concatenation.
std::string archive_line(const std::string& name, const qpk::Identification& id, const std::string& label = "",
                         const qpk::Member* member = nullptr) {
  std::string line = qpk::printable_name(name) + ": " + label;
  const qpk::FormatTrial* best = id.best();
  if (id.verdict == qpk::Verdict::not_qpk) {
    return line + "not a qpk archive, " + bytes_text(member ? member->end() - member->offset : id.archive_bytes) + "\n";
  }
  if (id.verdict == qpk::Verdict::sound) {
    std::string formats, programs;
    for (qpk::Format f : id.sound_formats()) {
      formats += (formats.empty() ? "" : " or ") + std::string(qpk::format_name(f));
      programs += (programs.empty() ? "" : ", ") + std::string(qpk::program_name(f));
    }
    line += "format " + formats + " (" + programs + "), ";
  } else {
    line += "damaged: as format " + std::string(qpk::format_name(best->format)) + ", " + best->reason + "; ";
  }
  const uint64_t archive_bytes = member ? member->end() - member->offset : id.archive_bytes;
  line += fields_text(best->format, best->header) + ", archive " + bytes_text(archive_bytes);
  if (id.verdict == qpk::Verdict::sound && best->header.input_length > 0) {
    line += " (" + ratio_text(archive_bytes, best->header.input_length) + ")";
  }
  if (id.trailer) {
    char checksum[20];
    std::snprintf(checksum, sizeof checksum, "%016" PRIx64, id.trailer->checksum);
    line += std::string(", qpk trailer XXH64 ") + checksum + " (qpk -t verifies it)";
  }
  return line + "\n";
}

std::string trial_lines(const qpk::Identification& id) {
  std::string text;
  for (const qpk::FormatTrial& t : id.trials) {
    text += "  " + std::string(qpk::format_name(t.format)) + " (" + qpk::program_name(t.format) + "): ";
    text += t.sound ? std::string("restores soundly") : "ruled out: " + t.reason;
    text += "\n";
  }
  return text;
}

// Writes by length instead of up to a terminator, so a NUL inside the text does not cut it short.
void print(const std::string& text, std::FILE* stream) { std::fwrite(text.data(), 1, text.size(), stream); }

// A failure about name on standard error, in qpk's words for it
// (core/run/messages.h).
void say_failed(const std::string& name, qpk::IoFailure io, int error_number) {
  std::fflush(stdout);
  const qpk::Cause cause = qpk::cause_of(qpk::io_failure(io, error_number));
  print(qpk::printable_name(name) + ": " + qpk::failure_reason(cause, qpk::Voice::qpk) + "\n", stderr);
}

// A concatenation of archives: a line for each member. Sound when every
// member is.
bool inspect_members(const std::string& name, const std::vector<qpk::Member>& members, bool test_only, bool verbose) {
  std::FILE* file = std::fopen(name.c_str(), "rb");
  if (!file) {
    say_failed(name, qpk::IoFailure::open_input, errno);
    return false;
  }
  bool all_sound = true;
  for (size_t i = 0; i < members.size(); ++i) {
    qpk::Identification id;
    try {
      id = qpk::identify_member(file, name, members[i]);
    } catch (const std::system_error& e) {
      say_failed(name, qpk::IoFailure::read, e.code().value());
      std::fclose(file);
      return false;
    }
    const bool sound = id.verdict == qpk::Verdict::sound;
    const std::string label = "member " + std::to_string(i + 1) + " of " + std::to_string(members.size()) +
                              " at byte " + std::to_string(members[i].offset) + ": ";
    if (!sound || !test_only || verbose) print(archive_line(name, id, label, &members[i]), stdout);
    if (verbose) print(trial_lines(id), stdout);
    all_sound = all_sound && sound;
  }
  std::fclose(file);
  return all_sound;
}

// Returns whether the archive is sound.
bool inspect(const std::string& name, bool test_only, bool verbose) {
  struct stat st;
  if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    std::fflush(stdout);
    print(
        qpk::printable_name(name) + ": " + (S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file") + "\n",
        stderr);
    return false;
  }
  qpk::Identification id;
  try {
    id = qpk::identify_file(name);
  } catch (const std::system_error& e) {
    say_failed(name, qpk::IoFailure::read, e.code().value());
    return false;
  } catch (const std::bad_alloc&) {
    // The library's promise: its lack of memory comes as std::bad_alloc.
    say_failed(name, qpk::IoFailure::out_of_memory, 0);
    return false;
  }
  if (id.members.size() > 1) return inspect_members(name, id.members, test_only, verbose);
  const bool sound = id.verdict == qpk::Verdict::sound;
  if (!sound || !test_only || verbose) print(archive_line(name, id), stdout);
  if (verbose) print(trial_lines(id), stdout);
  return sound;
}

}  // namespace

int main(int argc, char** argv) {
  bool test_only = false, verbose = false;
  std::vector<std::string> archives;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" and an empty argument count as archive names, as does everything after "--".
    // Names are only collected here and inspected after the loop, so an option placed after a name
    // still applies to it.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      archives.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "-h" || arg == "--help") {
      print(usage_text(), stdout);
      return 0;
    } else if (arg == "-V" || arg == "--version") {
      print(std::string("qpkinfo ") + qpk::version() + "\n", stdout);
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. It must come before the letter loop, which would otherwise report "-" as the unknown
      // option.
      return 0;
    } else if (arg.rfind("--", 0) == 0) {
      print("qpkinfo: unknown option " + arg + "\n" + usage_text(), stderr);
      return 1;
    } else {
      // Letters may be combined: "-tv" sets both flags. h and V work only as arguments of their
      // own, so "-tV" is refused as an unknown option.
      for (size_t k = 1; k < arg.size(); ++k) {
        if (arg[k] == 't') {
          test_only = true;
        } else if (arg[k] == 'v') {
          verbose = true;
        } else {
          print("qpkinfo: unknown option -" + std::string(1, arg[k]) + "\n" + usage_text(), stderr);
          return 1;
        }
      }
    }
  }
  if (archives.empty()) {
    print(usage_text(), stderr);
    return 1;
  }
  bool all_sound = true;
  for (const std::string& name : archives) {
    // One failed archive does not stop the run; the rest are still inspected and the failure shows
    // in the exit status.
    if (!inspect(name, test_only, verbose)) all_sound = false;
  }
  // Output may still be buffered here, so a failure to write it out gives status 1 even when each
  // archive was sound.
  if (std::fflush(stdout) != 0) return 1;
  return all_sound ? 0 : 1;
}
