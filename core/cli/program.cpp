#include "core/cli/program.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <new>
#include <span>
#include <fcntl.h>

#include "core/cli/progress_lines.h"
#include "core/io/files.h"

namespace qpk {
namespace {

using Clock = std::chrono::steady_clock;

std::string padded(std::span<const char* const> lines, int width) {
  std::string text;
  for (const char* line : lines) {
    std::string l(line);
    if (static_cast<int>(l.size()) < width) l.append(static_cast<size_t>(width) - l.size(), ' ');
    text += l;
    text += '\n';
  }
  return text;
}

std::string summary_line(const std::string& first, uint64_t first_bytes, const std::string& second,
                         uint64_t second_bytes, uint64_t input_length, Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  float seconds = static_cast<float>(ms) / 1000.0f;
  long long speed = 0;
  if (ms > 0) {
    float kbs = static_cast<float>(input_length) / seconds / 1024.0f;
    speed = kbs >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<long long>(kbs);
  }
  std::string text(first.size() + second.size() + 128, '\0');
  int n = std::snprintf(text.data(), text.size(), "%s (%" PRIu64 ") to %s (%" PRIu64 " ) in %1.2f s. %lldKB/s.\n",
                        first.c_str(), first_bytes, second.c_str(), second_bytes,
                        static_cast<double>(seconds), speed);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

class StdConsole final : public Console {
 public:
  void out(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!text.empty() && text.back() == '\r') flush();
  }
  void err(std::string_view text) override {
    flush();
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  // Nobody reads standard output any more (SIGPIPE ignored, the pipe's
  // reader gone): the run fails at once, and its temporary file goes with it.
  // Other failures to print (a full disk) do not stop the work; they make the
  // exit status 1 at the end.
  void flush() override {
    errno = 0;
    if (std::fflush(stdout) != 0 && errno == EPIPE) end_run_now(1);
  }
};

void report(Console& console, const std::string& name, const std::string& what) {
  console.err(printable_name(name) + ": " + what + "\n");
}

constexpr const char* kNoReader = "a FIFO that no process is reading";

class FileRestoreOutput final : public RestoreOutput {
 public:
  FileRestoreOutput(Console& console, std::string archive_name, unsigned mode_bits)
      : console_(console), archive_name_(std::move(archive_name)), mode_bits_(mode_bits) {}

  ByteSink* open(const RestoreTarget& target) override {
    if (target.moved) {
      console_.err(printable_name(archive_name_) +
                   ": stored name reaches outside the current directory; restoring it as " +
                   printable_name(target.path) + "\n");
    }
    if (file.create_beneath(AT_FDCWD, target.path, mode_bits_)) return &file.sink();
    switch (file.refusal()) {
      case OutputRefusal::link_in_path:
        // A link in the directory part could lead anywhere: refused, as
        // careful archivers do, rather than followed.
        console_.err(printable_name(archive_name_) + ": stored name " + printable_name(target.path) +
                     " passes through the symbolic link " + printable_name(file.link_path()) +
                     "; nothing restored\n");
        break;
      case OutputRefusal::no_reader:
        report(console_, target.path, kNoReader);
        break;
      case OutputRefusal::same_as_stdout:
        report(console_, target.path, "is standard output, where the console lines go; nothing restored");
        break;
      default:
        report(console_, target.path, system_error_text(file.error()));
        break;
    }
    return nullptr;
  }

  OutputFile file;

 private:
  Console& console_;
  std::string archive_name_;
  unsigned mode_bits_;
};

int compress_file(const ProgramConfig& config, int mode, const std::string& in, const std::string& out,
                  Console& console, Clock::time_point start) {
  if (in.size() > 255) {
    report(console, in, "name is longer than the 255 bytes an archive can store");
    return 1;
  }
  InputFile input;
  open_input(in, input);
  if (input.error) {
    report(console, in, system_error_text(input.error));
    return 1;
  }
  if (input.not_regular) {
    report(console, in, input.is_directory ? system_error_text(EISDIR)
                                           : "not a regular file: its length is not known in advance");
    return 1;
  }
  OutputFile archive;
  if (!archive.create_following(out, input.mode_bits())) {
    if (archive.refusal() == OutputRefusal::same_as_stdout) {
      report(console, out, "is standard output, where the console lines go; no archive written");
    } else if (archive.refusal() == OutputRefusal::no_reader) {
      report(console, out, kNoReader);
    } else {
      report(console, out, system_error_text(archive.error()));
    }
    return 1;
  }
  Progress progress;
  ProgressLines lines(console, true, printable_name(in), start);
  progress.print_to(lines);
  FileSource source(input.file);
  CompressResult result =
      compress_archive(config, mode, in, input.length, source, archive.sink(), progress, console);
  // The length went into the header before the first byte was read: a file
  // that grew meanwhile would give an archive of its first part only.
  if (result.io != IoFailure::none || !input_unchanged(input)) {
    archive.abandon();
    report(console, in, source.error() ? system_error_text(source.error())
                                       : "file changed size while it was being read");
    return 1;
  }
  console.flush();
  if (!archive.commit()) {
    report(console, out, system_error_text(archive.error()));
    return 1;
  }
  console.out(summary_line(printable_name(in), input.length, printable_name(out), result.archive_bytes,
                           input.length, start));
  return 0;
}

int restore_file(const ProgramConfig& config, const std::string& name, Console& console,
                 Clock::time_point start) {
  InputFile input;
  open_input(name, input);
  if (input.error) {
    report(console, name, system_error_text(input.error));
    return 1;
  }
  if (input.is_directory) {
    report(console, name, system_error_text(EISDIR));
    return 1;
  }
  const uint64_t archive_size = input.not_regular ? UINT64_MAX : input.length;
  FileSource source(input.file);
  FileRestoreOutput output(console, name, input.mode_bits());
  Progress progress;
  ProgressLines lines(console, false, printable_name(name), start);
  progress.print_to(lines);
  RestoreResult result = restore_archive(config, source, archive_size, output, progress, console);
  if (result.io == IoFailure::open_output) return 1;
  if (source.error()) {
    output.file.abandon();
    report(console, name, system_error_text(source.error()));
    return 1;
  }
  if (!result.status.ok()) {
    output.file.abandon();
    const std::string what = "damaged archive: " + status_text(result.status);
    report(console, name, what);
    return 1;
  }
  console.flush();
  if (!output.file.commit()) {
    report(console, result.target.path, system_error_text(output.file.error()));
    return 1;
  }
  console.out(summary_line(printable_name(name), result.archive_bytes, printable_name(result.header.stored_name),
                           result.restored_bytes, result.header.input_length, start));
  return 0;
}

}  // namespace

std::string usage_text(const ProgramConfig& config) { return padded(config.usage_lines, config.usage_width); }
std::string banner_text(const ProgramConfig& config) { return padded(config.banner_lines, config.banner_width); }

int run_program(const ProgramConfig& config, int argc, char** argv, Console& console) {
  const int nargs = argc - 1;
  int mode = 0;
  if (nargs == 4 && argv[1][0] == 'c' && std::isdigit(static_cast<unsigned char>(argv[2][0]))) {
    for (const char* p = argv[2]; std::isdigit(static_cast<unsigned char>(*p)) && mode < 1000; ++p) {
      mode = mode * 10 + (*p - '0');
    }
  }
  const char command = nargs >= 1 ? argv[1][0] : '\0';
  bool refused = nargs < 2 || nargs > 4 || (command != 'c' && command != 'd');
  if (command == 'c' && (mode < 1 || mode > config.max_mode)) refused = true;
  if (command == 'd' && nargs != 2) refused = true;
  if (refused) {
    console.out(usage_text(config));
    return 1;
  }
  const Clock::time_point start = Clock::now();
  console.out(banner_text(config));
  try {
    if (command == 'c') return compress_file(config, mode, argv[3], argv[4], console, start);
    return restore_file(config, argv[2], console, start);
  } catch (const std::bad_alloc&) {
    console.err(std::string(config.program) + ": out of memory\n");
    return 1;
  }
}

int run_program(const ProgramConfig& config, int argc, char** argv) {
  install_signal_handlers();
  StdConsole console;
  int status = run_program(config, argc, argv, console);
  if (std::fflush(stdout) != 0 && status == 0) status = 1;
  return status;
}

}  // namespace qpk
