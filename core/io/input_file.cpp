/*
 * Opens an input through its descriptor and records the fstat taken at that moment in opened. That
 * record is the shared reference: access() derives an output's permissions from it, reopen_waiting
 * checks a second open against it, and input_unchanged compares a later fstat with it. So
 * open_input has to succeed before the other two functions mean anything.
 */
#include "core/io/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/io/descriptors.h"

namespace qpk {

using io::errno_or;

InputFile::~InputFile() {
  if (file) std::fclose(file);
}

OutputAccess access_of_new_file() {
  // The umask can only be read by setting it, so it is zeroed and put back at once. With a umask
  // of 022 the result is 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return OutputAccess{.mode_bits = 0666u & ~static_cast<unsigned>(mask)};
}

OutputAccess access_of(const struct stat& source) {
  return OutputAccess{.mode_bits = static_cast<unsigned>(source.st_mode) & 0777u,
                      .has_owner = true,
                      .owner = source.st_uid,
                      .group = source.st_gid};
}

OutputAccess InputFile::access() const { return S_ISREG(opened.st_mode) ? access_of(opened) : access_of_new_file(); }

void open_input(const std::string& path, InputFile& input) {
  errno = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    input.error = errno_or(ENOENT);
    return;
  }
  if (fstat(fd, &input.opened) != 0) {
    input.error = errno_or(EIO);
    ::close(fd);
    return;
  }
  input.is_directory = S_ISDIR(input.opened.st_mode);
  input.not_regular = !S_ISREG(input.opened.st_mode);
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // On success the stream owns fd and the destructor's fclose closes it; on failure fd must be
  // closed here.
  input.file = fdopen(fd, "rb");
  if (!input.file) {
    input.error = errno_or(EIO);
    ::close(fd);
    return;
  }
  if (!input.not_regular) input.length = static_cast<uint64_t>(input.opened.st_size);
}

bool same_contents_stamp(const struct stat& then, const struct stat& now) {
  if (now.st_size != then.st_size) return false;
#ifdef __linux__
  // The change time also catches a write after which the modification time was set back.
  return now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == then.st_ctim.tv_sec && now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
#else
  return now.st_mtime == then.st_mtime && now.st_ctime == then.st_ctime;
#endif
}

bool reopen_waiting(const std::string& path, InputFile& input) {
  // The FIFO already open, not whatever the name holds by now: through the
  // descriptor where the system shows its descriptors as files, else by the
  // name, kept only if it is still the same FIFO.
  int fd = -1;
  if (input.file) {
    const std::string self = "/proc/self/fd/" + std::to_string(fileno(input.file));
    fd = ::open(self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    // Closed only after the open above, since the /proc path stops resolving once this descriptor
    // is gone.
    std::fclose(input.file);
    input.file = nullptr;
  }
  errno = 0;
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    input.error = errno_or(ENOENT);
    return false;
  }
  struct stat now;
  // Device and inode together identify a file, so a name that now leads elsewhere ends in ESTALE.
  if (fstat(fd, &now) != 0 || now.st_dev != input.opened.st_dev || now.st_ino != input.opened.st_ino) {
    input.error = ESTALE;
    ::close(fd);
    return false;
  }
  input.file = fdopen(fd, "rb");
  if (!input.file) {
    input.error = errno_or(EIO);
    ::close(fd);
    return false;
  }
  return true;
}

bool input_unchanged(const InputFile& input) {
  struct stat now;
  // A closed stream or failed fstat counts as changed.
  if (!input.file || fstat(fileno(input.file), &now) != 0) return false;
  return same_contents_stamp(input.opened, now);
}

}  // namespace qpk
