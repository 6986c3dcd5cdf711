#include "core/cli/program.h"

#include <fcntl.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <span>

#include "core/io/files.h"
#include "core/run/messages.h"
#include "core/run/progress_lines.h"

namespace qpk {
namespace {

using Clock = std::chrono::steady_clock;

// Ends each line with a newline after filling it with spaces up to width: with width 5, "ab"
// becomes "ab" and three spaces. A line already at or over the width is kept whole.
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
                        first.c_str(), first_bytes, second.c_str(), second_bytes, static_cast<double>(seconds), speed);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

class StdConsole final : public Console {
 public:
  void out(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A progress line ends in a carriage return, which does not make a line-buffered stream write;
    // without this flush it would not show until later.
    if (!text.empty() && text.back() == '\r') flush();
  }
  void err(std::string_view text) override {
    // Pushes out buffered standard output first, so that the message appears after the lines
    // printed before it.
    flush();
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  // Nobody reads standard output any more (SIGPIPE ignored, the pipe's
  // reader gone): the run fails at once, and its temporary file goes with it.
  // Other failures to print (a full disk) do not stop the work; they make the
  // exit status 1 at the end.
  void flush() override {
    // Cleared so that an EPIPE left by an earlier call is not taken for this flush's.
    errno = 0;
    if (std::fflush(stdout) != 0 && errno == EPIPE) end_run_now(1);
  }
};

// How a run failed, and the name its message begins with.
struct Failure {
  std::string name;
  Cause cause;
};

Failure refused(const std::string& name, Refused why) { return Failure{name, cause_of(why)}; }
Failure failed(const std::string& name, const RunStatus& status) { return Failure{name, cause_of(status)}; }

class FileRestoreOutput final : public RestoreOutput {
 public:
  FileRestoreOutput(Console& console, std::string archive_name, const OutputAccess& access)
      : console_(console), archive_name_(std::move(archive_name)), access_(access) {}

  ByteSink* open(const RestoreTarget& target) override {
    if (target.moved) {
      console_.err(printable_name(archive_name_) +
                   ": stored name reaches outside the current directory; restoring it as " +
                   printable_name(target.path) + "\n");
    }
    // A name from an archive never opens a FIFO or device found there.
    if (file.create_beneath(AT_FDCWD, target.path, access_)) return &file.sink();
    failure = Failure{target.path, cause_of(file, true)};
    if (file.refusal() == OutputRefusal::link_in_path) {
      // A link in the directory part could lead anywhere: refused, as
      // careful archivers do, rather than followed. The message is about
      // the archive, whose stored name it was.
      failure.name = archive_name_;
      failure.cause.stored_path = target.path;
    }
    return nullptr;
  }

  // Left open when open succeeds; restore_file commits or abandons it once the flow has returned.
  OutputFile file;
  Failure failure;  // why open failed

 private:
  Console& console_;
  std::string archive_name_;
  OutputAccess access_;
};

Failure compress_file(const ProgramConfig& config, int mode, const std::string& in, const std::string& out,
                      unsigned threads, Console& console, Clock::time_point start) {
  if (in.size() > 255) return refused(in, Refused::name_not_storable);
  InputFile input;
  open_input(in, input);
  if (input.error) return failed(in, io_failure(IoFailure::open_input, input.error));
  if (input.not_regular) {
    if (input.is_directory) return failed(in, io_failure(IoFailure::open_input, EISDIR));
    return refused(in, Refused::input_not_regular);
  }
  OutputFile archive;
  if (!archive.create_following(out, input.access())) return Failure{out, cause_of(archive, false)};
  Progress progress;
  ProgressLines lines(console, true, printable_name(in), start);
  progress.print_to(lines);
  FileSource source(input.file);
  CompressResult result =
      compress_archive(config, mode, in, input.length, source, archive.sink(), progress, console, threads);
  if (result.io == IoFailure::out_of_memory) return failed(in, result);
  // The length went into the header before the first byte was read: a file
  // that grew meanwhile would give an archive of its first part only.
  if (result.io != IoFailure::none || !input_unchanged(input)) {
    archive.abandon();
    return failed(in, io_failure(IoFailure::read, source.error()));
  }
  console.flush();
  if (!archive.commit()) return failed(out, io_failure(IoFailure::write, archive.error()));
  console.out(
      summary_line(printable_name(in), input.length, printable_name(out), result.archive_bytes, input.length, start));
  return {};
}

Failure restore_file(const ProgramConfig& config, const std::string& name, unsigned threads, Console& console,
                     Clock::time_point start) {
  InputFile input;
  open_input(name, input);
  if (input.error) return failed(name, io_failure(IoFailure::open_input, input.error));
  if (input.is_directory) return failed(name, io_failure(IoFailure::open_input, EISDIR));
  const uint64_t archive_size = input.not_regular ? UINT64_MAX : input.length;
  FileSource source(input.file);
  FileRestoreOutput output(console, name, input.access());
  Progress progress;
  ProgressLines lines(console, false, printable_name(name), start);
  progress.print_to(lines);
  RestoreResult result = restore_archive(config, source, archive_size, output, progress, console, threads);
  if (result.io == IoFailure::open_output) return output.failure;
  if (result.io == IoFailure::out_of_memory) return failed(name, result);
  // A read error explains a damaged-looking stream.
  if (source.error()) {
    output.file.abandon();
    return failed(name, io_failure(IoFailure::read, source.error()));
  }
  if (!result.status.ok()) {
    output.file.abandon();
    return failed(name, result);
  }
  console.flush();
  if (!output.file.commit()) return failed(result.target.path, io_failure(IoFailure::write, output.file.error()));
  console.out(summary_line(printable_name(name), result.archive_bytes, printable_name(result.header.stored_name),
                           result.restored_bytes, result.header.input_length, start));
  return {};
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
  const char* pinned = std::getenv("QPK_THREADS");
  const ThreadSetting threads = thread_setting(pinned);
  if (!threads.valid) {
    // As other compressors do with a bad thread count in the environment:
    // the run goes on with the machine's choice, and says so.
    console.err(std::string(config.program) + ": QPK_THREADS=" + printable_name(pinned) +
                " is not a thread count from 0 to " + std::to_string(kMostThreads) + "; ignored\n");
  }
  Failure failure;
  try {
    failure = command == 'c' ? compress_file(config, mode, argv[3], argv[4], threads.threads, console, start)
                             : restore_file(config, argv[2], threads.threads, console, start);
  } catch (const std::bad_alloc&) {
    // The flows return a lack of memory as a status; this is for the few
    // names and buffers the command line makes around them.
    failure = failed(std::string(), io_failure(IoFailure::out_of_memory));
  }
  if (!failed(failure.cause)) return 0;
  console.err(failure_line(config.program, failure.name, failure.cause, Voice::programs));
  return 1;
}

// Signal handlers are installed only here, so the overload with a chosen console leaves the
// process's handlers alone.
int run_program(const ProgramConfig& config, int argc, char** argv) {
  install_signal_handlers();
  StdConsole console;
  int status = run_program(config, argc, argv, console);
  // Buffered output may fail only now; that turns a success into 1 and leaves an earlier failure's
  // status as it is.
  if (std::fflush(stdout) != 0 && status == 0) status = 1;
  return status;
}

}  // namespace qpk
