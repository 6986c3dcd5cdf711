#include "tools/qpk/input.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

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
      say("stdin", std::strerror(errno));
      run.status.error();
      return false;
    }
    return true;
  }
  // Opened without blocking, so that a FIFO without a writer cannot hang
  // the open; reads block again once fstat has said what it is.
  in.fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in.fd < 0) {
    say(in.shown, std::strerror(errno));
    run.status.error();
    return false;
  }
  const int flags = fcntl(in.fd, F_GETFL);
  if (fstat(in.fd, &in.st) != 0 || flags < 0 || fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    say(in.shown, std::strerror(errno));
    run.status.error();
    return false;
  }
  if (S_ISDIR(in.st.st_mode)) {
    say(in.shown, "is a directory -- ignored");
    run.status.warning();
    return false;
  }
  if (!S_ISREG(in.st.st_mode)) {
    // A pipe or device has no length to put in a header: with -f it is
    // read whole first, as standard input is.
    if (!run.o.force) {
      say(in.shown, "is not a regular file -- ignored (use -f to read it whole)");
      run.status.warning();
      return false;
    }
    if (S_ISFIFO(in.st.st_mode)) {
      // Opened anew to wait for its writer: one opened without waiting
      // reads as ended until a writer comes.
      close(in.fd);
      in.fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (in.fd < 0) {
        say(in.shown, std::strerror(errno));
        run.status.error();
        return false;
      }
    }
    if (!spool(in.fd, in)) {
      say(in.shown, std::strerror(errno));
      run.status.error();
      return false;
    }
    return true;
  }
  in.has_stat = true;
  in.size = static_cast<uint64_t>(in.st.st_size);
  in.file = fdopen(in.fd, "rb");
  if (!in.file) {
    say(in.shown, std::strerror(errno));
    run.status.error();
    return false;
  }
  return true;
}

}  // namespace qpk::tool
