#include "tools/qpk/input.h"

#include <cerrno>

namespace qpk::tool {
namespace {

// Standard input is held in memory up to this size, then in an unnamed
// temporary file.
constexpr size_t kMemorySpoolBytes = 64u << 20;

// Reads fd whole; false with errno set.
bool spool(int fd, Input& in) {
  in.bytes.clear();
  uint8_t chunk[1 << 16];
  std::FILE* temp = nullptr;
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (temp) std::fclose(temp);
      errno = err;
      return false;
    }
    if (got == 0) break;
    if (!temp && in.bytes.size() + static_cast<size_t>(got) <= kMemorySpoolBytes) {
      in.bytes.insert(in.bytes.end(), chunk, chunk + got);
      continue;
    }
    if (!temp) {
      // tmpfile() makes an unnamed file: nothing is left however the run ends.
      temp = std::tmpfile();
      if (!temp || std::fwrite(in.bytes.data(), 1, in.bytes.size(), temp) != in.bytes.size()) {
        const int err = errno ? errno : EIO;
        if (temp) std::fclose(temp);
        errno = err;
        return false;
      }
      in.size = in.bytes.size();
      in.bytes = std::vector<uint8_t>();
    }
    if (std::fwrite(chunk, 1, static_cast<size_t>(got), temp) != static_cast<size_t>(got)) {
      const int err = errno ? errno : EIO;
      std::fclose(temp);
      errno = err;
      return false;
    }
    in.size += static_cast<uint64_t>(got);
  }
  if (temp) {
    if (std::fflush(temp) != 0) {
      const int err = errno;
      std::fclose(temp);
      errno = err;
      return false;
    }
    in.file = temp;
  } else {
    in.in_memory = true;
    in.size = in.bytes.size();
  }
  return true;
}

}  // namespace

bool open_input(Run& run, const std::string& name, bool archive, Input& in) {
  in.name = name;
  in.is_stdin = name == "-";
  in.shown = in.is_stdin ? "stdin" : run.shown_dir + name;
  if (in.is_stdin) {
    if (archive && isatty(STDIN_FILENO) && !run.o.force) {
      say("refusing to read an archive from a terminal (use -f to force)");
      run.status.error();
      return false;
    }
    if (!spool(STDIN_FILENO, in)) {
      report(run, "stdin", IoFailure::read, errno);
      return false;
    }
    return true;
  }
  InputFile& opened = in.opened;
  open_input(name, opened);
  if (opened.error) {
    report(run, in.shown, IoFailure::open_input, opened.error);
    return false;
  }
  in.st = opened.opened;
  if (opened.is_directory) {
    say(in.shown, "is a directory -- ignored");
    run.status.warning();
    return false;
  }
  if (opened.not_regular) {
    // A pipe or device has no length to put in a header: with -f it is
    // read whole first, as standard input is.
    if (!run.o.force) {
      warn(run, in.shown, cause_of(Refused::input_not_regular));
      return false;
    }
    if (S_ISFIFO(in.st.st_mode) && !reopen_waiting(name, opened)) {
      report(run, in.shown, IoFailure::open_input, opened.error);
      return false;
    }
    if (!spool(fileno(opened.file), in)) {
      report(run, in.shown, IoFailure::read, errno);
      return false;
    }
    return true;
  }
  in.has_stat = true;
  in.size = opened.length;
  in.file = opened.file;
  return true;
}

}  // namespace qpk::tool
