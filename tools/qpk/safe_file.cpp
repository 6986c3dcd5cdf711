#include "tools/qpk/safe_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/printable_name.h"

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

// -o NAME through a link to a device or FIFO (/dev/stdout, /dev/tty): the
// user's own way of naming that file, written in place as the shell's '>'
// would, never replaced by a regular file.
bool link_to_special(const std::string& path) {
  struct stat link, target;
  return lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && stat(path.c_str(), &target) == 0 &&
         (S_ISCHR(target.st_mode) || S_ISBLK(target.st_mode) || S_ISFIFO(target.st_mode));
}

}  // namespace

Existing existing_at(const std::string& path, OutputName kind) {
  Existing e;
  struct stat st;
  if (kind == OutputName::given && link_to_special(path)) {
    e.exists = e.is_special = true;
    return e;
  }
  if (kind != OutputName::from_archive) {
    if (lstat(path.c_str(), &st) != 0) return e;
  } else {
    const size_t slash = path.rfind('/');
    const int dir = directory_beneath(slash == std::string::npos ? std::string() : path.substr(0, slash));
    if (dir < 0) return e;
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    const int found = fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    close(dir);
    if (found != 0) return e;
  }
  e.exists = true;
  e.is_directory = S_ISDIR(st.st_mode);
  e.is_regular = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
  e.is_special = !e.is_directory && !e.is_regular;
  e.dev = st.st_dev;
  e.ino = st.st_ino;
  return e;
}

bool SafeOutput::create(const std::string& path, OutputName kind, const OutputMode& mode, bool force, bool sync) {
  OutputPolicy policy;
  policy.replace_existing = force;
  policy.sync = sync;
  policy.special = kind == OutputName::given ? SpecialTarget::write_in_place
                   : force                   ? SpecialTarget::replace
                                             : SpecialTarget::refuse;
  if (mode.has_times) file_.keep_times(mode.times);
  bool made;
  if (kind == OutputName::from_archive) {
    made = file_.create_beneath(AT_FDCWD, path, mode.access, policy);
  } else if (kind == OutputName::given && link_to_special(path)) {
    made = file_.create_following(path, mode.access, policy);
  } else {
    made = file_.create_named(path, mode.access, policy);
  }
  if (made) return true;
  cause_ = cause_of(file_, kind == OutputName::from_archive);
  return false;
}

bool SafeOutput::commit() {
  if (file_.commit()) return true;
  cause_ = cause_of(file_, true);
  return false;
}

}  // namespace qpk::tool
