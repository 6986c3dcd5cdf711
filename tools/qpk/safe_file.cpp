/*
 * Looks at what stands at an output name, then creates, fills and commits a file there. Names from
 * an archive are resolved beneath the current directory, while the user's own names go to the
 * system as given. SafeOutput wraps the core's OutputFile: create keeps the path, origin and mode,
 * and commit uses them again to set times.
 */
#include "tools/qpk/safe_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qpk::tool {
namespace {

// The directory a name from an archive lands in, opened one component at a
// time without following links; -1 when one is missing or a link.
int directory_beneath(const std::string& dir) {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  while (fd >= 0 && start < dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    const std::string part = dir.substr(start, end - start);
    start = end + 1;
    // Empty parts are skipped, so "/a//b" opens a, then b, beneath the current directory, not the
    // root.
    if (part.empty() || part == ".") continue;
    // ".." yields -1 without a system call, which ends the loop and becomes the result.
    const int next = part == ".." ? -1 : openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

}  // namespace

Existing existing_at(const std::string& path, bool from_archive) {
  Existing e;
  struct stat st;
  if (!from_archive) {
    if (stat(path.c_str(), &st) != 0) return e;
  } else {
    const size_t slash = path.rfind('/');
    // A name without a slash passes an empty string, which yields the current directory itself.
    const int dir = directory_beneath(slash == std::string::npos ? std::string() : path.substr(0, slash));
    if (dir < 0) return e;
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    const int found = fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    close(dir);
    if (found != 0) return e;
  }
  e.exists = true;
  e.is_directory = S_ISDIR(st.st_mode);
  // stat has already followed links, so the link test can only match for names from an archive.
  e.is_regular = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
  e.dev = st.st_dev;
  e.ino = st.st_ino;
  return e;
}

bool SafeOutput::create(const std::string& path, bool from_archive, const OutputMode& mode) {
  path_ = path;
  from_archive_ = from_archive;
  mode_ = mode;
  const bool made = from_archive ? file_.create_beneath(AT_FDCWD, path, mode.mode_bits)
                                 : file_.create_following(path, mode.mode_bits);
  if (made) return true;
  switch (file_.refusal()) {
    case OutputRefusal::link_in_path:
      error_ = "passes through the symbolic link " + printable_name(file_.link_path()) + "; nothing restored";
      break;
    case OutputRefusal::no_reader: error_ = "is a FIFO that no process reads"; break;
    case OutputRefusal::same_as_stdout: error_ = "is standard output itself"; break;
    default: error_ = system_error_text(file_.error()); break;
  }
  return false;
}

bool SafeOutput::commit() {
  if (!file_.commit()) {
    error_ = system_error_text(file_.error());
    return false;
  }
  // Times are set by name, so this must follow the commit. A failure here is ignored and commit
  // still returns true.
  if (mode_.has_times && !file_.in_place()) {
    // The name was just put in place by this run; a lost race costs only the times.
    if (from_archive_) {
      const size_t slash = path_.rfind('/');
      const int dir = directory_beneath(slash == std::string::npos ? std::string() : path_.substr(0, slash));
      if (dir >= 0) {
        const std::string leaf = slash == std::string::npos ? path_ : path_.substr(slash + 1);
        (void)utimensat(dir, leaf.c_str(), mode_.times, AT_SYMLINK_NOFOLLOW);
        close(dir);
      }
    } else {
      (void)utimensat(AT_FDCWD, path_.c_str(), mode_.times, 0);
    }
  }
  return true;
}

}  // namespace qpk::tool
