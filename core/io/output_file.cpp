#include "core/io/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/io/descriptors.h"
#include "core/io/temp_files.h"

namespace qpk {
namespace {

using io::close_fd;
using io::errno_or;
using io::random_temp_name;
using io::same_file;
using io::SignalsBlocked;
using io::sweep_leftovers;
using io::track_temp;
using io::untrack_temp;

// Descriptors that only name a place: O_PATH needs no read permission on a
// directory that may only be searched.
#ifdef O_PATH
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// An entry itself, a link included (O_PATH with O_NOFOLLOW opens the link).
constexpr int kEntryFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Without O_PATH a link fails the open with ELOOP and is told apart below.
constexpr int kEntryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// Gives the unnamed file open as fd the name leaf in dir_fd. AT_EMPTY_PATH
// needs a capability on older kernels; the /proc path needs none.
bool link_unnamed(int fd, int dir_fd, const std::string& leaf) {
#if defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
  if (linkat(fd, "", dir_fd, leaf.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc, dir_fd, leaf.c_str(), AT_SYMLINK_FOLLOW) == 0;
#else
  (void)fd;
  (void)dir_fd;
  (void)leaf;
  errno = ENOSYS;
  return false;
#endif
}

// Whether an unnamed file can be linked in later: without /proc, and
// without the capability, it could never get its name.
#if defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
bool unnamed_files_usable() { return geteuid() == 0 || access("/proc/self/fd", X_OK) == 0; }
#endif

// The target is where the console's lines go, so an archive written there
// would be mixed with them. A character device that keeps nothing is no such
// place: /dev/null is how people time a run.
bool writes_to_stdout(const struct stat& target) {
  struct stat out;
  if (fstat(STDOUT_FILENO, &out) != 0 || !same_file(out, target)) return false;
  struct stat null_device;
  if (S_ISCHR(target.st_mode) && stat("/dev/null", &null_device) == 0 && S_ISCHR(null_device.st_mode) &&
      null_device.st_rdev == target.st_rdev) {
    return false;
  }
  return true;
}

// A link kept by /proc (/proc/self/fd/N, which /dev/stdout leads to) names an
// open file rather than a path: it can only be written in place.
bool is_proc_directory(const std::string& dir) {
#ifdef __linux__
  struct statfs fs;
  constexpr long kProcSuperMagic = 0x9fa0;
  if (statfs(dir.c_str(), &fs) == 0) return static_cast<long>(fs.f_type) == kProcSuperMagic;
#endif
  return dir == "/proc" || dir.rfind("/proc/", 0) == 0;
}

// The kernel's rule for links in sticky world-writable directories (such as
// /tmp): a link there is followed only by its owner or when it belongs to
// the directory's owner, so that another user's planted link cannot lead a
// file of this one's somewhere else. Applied whatever the system's setting.
bool may_follow(const struct stat& link, const std::string& dir) {
  struct stat parent;
  if (stat(dir.c_str(), &parent) != 0) return false;
  if (!(parent.st_mode & S_ISVTX) || !(parent.st_mode & S_IWOTH)) return true;
  return link.st_uid == geteuid() || link.st_uid == parent.st_uid;
}

// "a/b/c" -> {"a/b", "c"}; "c" -> {".", "c"}; "/c" -> {"/", "c"}.
struct SplitPath {
  std::string dir, leaf;
};
SplitPath split_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(1, '.'), path};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

// The directory entry on disk: the directory itself synced where it can be
// opened, else the whole file system the file is on.
bool sync_directory(int dir_fd, int file_fd) {
  const int dir = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    const bool ok = fsync(dir) == 0 || errno == EINVAL;
    ::close(dir);
    if (ok) return true;
  }
#ifdef __linux__
  return syncfs(file_fd) == 0;
#else
  (void)file_fd;
  sync();
  return true;
#endif
}

}  // namespace

OutputFile::~OutputFile() { abandon(); }

bool OutputFile::refuse(OutputRefusal why, int error_number) {
  refusal_ = why;
  error_ = error_number;
  close_fd(dir_fd_);
  return false;
}

bool OutputFile::create_beneath(int base_dir_fd, std::string_view relative, const OutputAccess& access,
                                const OutputPolicy& policy) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty()) return refuse(OutputRefusal::system_error, EINVAL);
  int dir = openat(base_dir_fd, ".", kDirectoryFlags);
  if (dir < 0) return refuse(OutputRefusal::system_error, errno_or(EIO));
  std::string walked;
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    // Opened without following a link and without requiring a directory,
    // so that fstat of this one descriptor tells a link from a directory.
    const int next = openat(dir, parts[k].c_str(), kEntryFlags);
    struct stat st;
    const int e = next < 0 ? errno_or(EIO) : fstat(next, &st) != 0 ? errno_or(EIO) : 0;
    ::close(dir);
    if (e != 0 || !S_ISDIR(st.st_mode)) {
      const bool link = e == 0 ? S_ISLNK(st.st_mode) : e == ELOOP;
      if (next >= 0) ::close(next);
      if (link) {
        link_path_ = walked + parts[k];
        return refuse(OutputRefusal::link_in_path, ELOOP);
      }
      return refuse(OutputRefusal::system_error, e != 0 ? e : ENOTDIR);
    }
    dir = next;
    walked.append(parts[k]).push_back('/');
  }
  return open_at(dir, parts.back(), access, policy, false);
}

bool OutputFile::create_following(const std::string& path, const OutputAccess& access, const OutputPolicy& policy) {
  if (path.empty()) return refuse(OutputRefusal::system_error, ENOENT);
  std::string target = path;
  for (int hops = 0;; ++hops) {
    if (hops == 40) return refuse(OutputRefusal::system_error, ELOOP);
    struct stat st;
    if (lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) return refuse(OutputRefusal::system_error, errno_or(EIO));
      break;  // a new file, created where the path (or the last link) leads
    }
    if (!S_ISLNK(st.st_mode)) break;
    const std::string dir = split_path(target).dir;
    if (!may_follow(st, dir)) return refuse(OutputRefusal::system_error, EACCES);
    if (is_proc_directory(dir)) {
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return refuse(errno == ENXIO ? OutputRefusal::no_reader : OutputRefusal::system_error, errno_or(EIO));
      return open_in_place(fd);
    }
    std::vector<char> text(4096);
    const ssize_t n = readlink(target.c_str(), text.data(), text.size());
    if (n < 0 || static_cast<size_t>(n) >= text.size()) {
      return refuse(OutputRefusal::system_error, n < 0 ? errno_or(EIO) : ENAMETOOLONG);
    }
    const std::string link(text.data(), static_cast<size_t>(n));
    if (link.front() == '/') {
      target = link;
    } else {
      target = dir;
      if (target.back() != '/') target.push_back('/');
      target.append(link);
    }
  }
  const SplitPath place = split_path(target);
  if (place.leaf.empty()) return refuse(OutputRefusal::system_error, EISDIR);
  const int dir_fd = ::open(place.dir.c_str(), kDirectoryFlags);
  if (dir_fd < 0) return refuse(OutputRefusal::system_error, errno_or(EIO));
  return open_at(dir_fd, place.leaf, access, policy, true);
}

bool OutputFile::create_named(const std::string& path, const OutputAccess& access, const OutputPolicy& policy) {
  if (path.empty()) return refuse(OutputRefusal::system_error, ENOENT);
  const SplitPath place = split_path(path);
  if (place.leaf.empty() || place.leaf == "." || place.leaf == "..") return refuse(OutputRefusal::system_error, EISDIR);
  const int dir_fd = ::open(place.dir.c_str(), kDirectoryFlags);
  if (dir_fd < 0) return refuse(OutputRefusal::system_error, errno_or(EIO));
  return open_at(dir_fd, place.leaf, access, policy, true);
}

// dir_fd is owned from here on. Where a special file may be written in
// place, the entry at leaf is opened once, for writing, without following a
// link and without blocking, and fstat of that descriptor decides: a special
// file is written in place; a regular file is replaced (nothing was written
// to it); a link fails the open and is replaced, never followed. Otherwise
// the entry is only looked at, never opened: opening a FIFO for writing
// would already wake a reader waiting on it.
bool OutputFile::open_at(int dir_fd, const std::string& leaf, const OutputAccess& access, const OutputPolicy& policy,
                         bool check_stdout) {
  dir_fd_ = dir_fd;
  leaf_ = leaf;
  access_ = access;
  policy_ = policy;
  final_mode_ = access.mode_bits & 0777u;
  struct stat st;
  if (policy.special != SpecialTarget::write_in_place) {
    if (fstatat(dir_fd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int e = errno_or(EIO);
      return e == ENOENT ? open_temporary() : refuse(OutputRefusal::system_error, e);
    }
    target_exists_ = true;
    if (S_ISDIR(st.st_mode)) return refuse(OutputRefusal::system_error, EISDIR);
    if (S_ISLNK(st.st_mode)) return open_temporary();
    if (!S_ISREG(st.st_mode)) {
      if (policy.special == SpecialTarget::refuse) return refuse(OutputRefusal::not_regular, EEXIST);
      return open_temporary();
    }
  } else {
    const int fd = openat(dir_fd_, leaf_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      if (fstat(fd, &st) != 0) {
        const int e = errno_or(EIO);
        ::close(fd);
        return refuse(OutputRefusal::system_error, e);
      }
      if (!S_ISREG(st.st_mode)) return open_in_place(fd);
      ::close(fd);
    } else {
      const int e = errno_or(EIO);
      if (e == ENOENT) return open_temporary();
      if (e == EISDIR) return refuse(OutputRefusal::system_error, EISDIR);
      target_exists_ = true;
      if (e == ELOOP) return open_temporary();  // a link: replaced, not followed
      // Not opened: a FIFO without a reader, or a file this user may not
      // write but may replace. Its type and mode are only looked at here.
      if (fstatat(dir_fd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return refuse(OutputRefusal::system_error, e);
      }
      if (S_ISLNK(st.st_mode)) return open_temporary();
      if (e == ENXIO && S_ISFIFO(st.st_mode)) return refuse(OutputRefusal::no_reader, ENXIO);
      if (!S_ISREG(st.st_mode)) return refuse(OutputRefusal::system_error, e);
    }
  }
  target_exists_ = true;
  if (check_stdout && writes_to_stdout(st)) return refuse(OutputRefusal::same_as_stdout, EINVAL);
  final_mode_ &= static_cast<unsigned>(st.st_mode) & 0777u;
  return open_temporary();
}

bool OutputFile::open_in_place(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : errno_or(EIO);
    ::close(fd);
    return refuse(OutputRefusal::system_error, e);
  }
  if (writes_to_stdout(st)) {
    ::close(fd);
    return refuse(OutputRefusal::same_as_stdout, EINVAL);
  }
  // A regular file reached through /proc is truncated, as '>' would.
  if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    const int e = errno_or(EIO);
    ::close(fd);
    return refuse(OutputRefusal::system_error, e);
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  file_ = fdopen(fd, "wb");
  if (!file_) {
    const int e = errno_or(EIO);
    ::close(fd);
    return refuse(OutputRefusal::system_error, e);
  }
  in_place_ = true;
  sink_ = new FileSink(file_);
  return true;
}

bool OutputFile::open_temporary() {
  if (target_exists_) sweep_leftovers(dir_fd_);
  int fd = -1;
#if defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
  if (!avoid_unnamed_ && unnamed_files_usable()) {
    fd = openat(dir_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    unnamed_ = fd >= 0;
  }
#endif
  if (fd < 0) {
    errno = 0;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      const std::string name = random_temp_name();
      SignalsBlocked blocked;
      fd = openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        temp_name_ = name;
        temp_slot_ = track_temp(dir_fd_, temp_name_);
      } else if (errno != EEXIST) {
        break;
      }
    }
    if (fd < 0) return refuse(OutputRefusal::system_error, errno_or(EEXIST));
  }
  // Held for the file's life: a run that finds the file under a hidden name
  // and can take the lock knows its writer is gone (see sweep_leftovers).
  (void)flock(fd, LOCK_EX | LOCK_NB);
  file_ = fdopen(fd, "wb");
  if (!file_) {
    const int e = errno_or(EIO);
    ::close(fd);
    abandon();
    return refuse(OutputRefusal::system_error, e);
  }
  sink_ = new FileSink(file_);
  return true;
}

uint64_t OutputFile::bytes_written() const {
  if (!file_) return 0;
  long long pos = std::ftell(file_);
  return pos < 0 ? 0 : static_cast<uint64_t>(pos);
}

// The source's group, and as root its owner; where the group cannot be
// given, nobody but the owner keeps any access.
void OutputFile::keep_access(int fd) {
  unsigned bits = final_mode_;
  if (access_.has_owner) {
    const bool root = geteuid() == 0;
    const uid_t owner = root ? access_.owner : static_cast<uid_t>(-1);
    if (fchown(fd, owner, access_.group) != 0) {
      bits &= 0700u;
      if (root) owner_kept_ = false;
    }
  }
  if (fchmod(fd, bits) != 0) error_ = errno_or(EIO);
  if (has_times_) (void)futimens(fd, times_);  // only the times are lost if it fails
}

// Gives the finished file its name. The hidden name a replacement needs
// lives only between the two calls below, with the ending signals blocked,
// so only SIGKILL (or a crash) can leave it.
bool OutputFile::give_name() {
  SignalsBlocked blocked;
  if (unnamed_) {
    const int fd = fileno(file_);
    if (!target_exists_ || !policy_.replace_existing) {
      if (link_unnamed(fd, dir_fd_, leaf_)) return true;
      if (errno != EEXIST) {
        error_ = errno_or(EIO);
        return false;
      }
      if (!policy_.replace_existing) {
        refusal_ = OutputRefusal::exists;
        error_ = EEXIST;
        return false;
      }
    }
    errno = 0;
    for (int attempt = 0; attempt < 100 && temp_name_.empty(); ++attempt) {
      const std::string name = random_temp_name();
      if (link_unnamed(fd, dir_fd_, name)) {
        temp_name_ = name;
        temp_slot_ = track_temp(dir_fd_, temp_name_);
      } else if (errno != EEXIST) {
        break;
      }
    }
    if (temp_name_.empty()) {
      error_ = errno_or(EEXIST);
      return false;
    }
  }
  bool named = false;
  if (policy_.replace_existing) {
    named = renameat(dir_fd_, temp_name_.c_str(), dir_fd_, leaf_.c_str()) == 0;
  } else {
#ifdef RENAME_NOREPLACE
    named = renameat2(dir_fd_, temp_name_.c_str(), dir_fd_, leaf_.c_str(), RENAME_NOREPLACE) == 0;
    if (!named && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP))
#endif
    {
      // A file system without the flag: a hard link fails just as surely
      // when the name exists.
      named = linkat(dir_fd_, temp_name_.c_str(), dir_fd_, leaf_.c_str(), 0) == 0;
      if (named) unlinkat(dir_fd_, temp_name_.c_str(), 0);
    }
    if (!named && errno == EEXIST) refusal_ = OutputRefusal::exists;
  }
  if (!named) {
    error_ = errno_or(EIO);
    return false;
  }
  untrack_temp(temp_slot_);
  temp_name_.clear();
  return true;
}

bool OutputFile::commit() {
  if (!file_) return false;
  if (sink_->error()) error_ = sink_->error();
  errno = 0;
  if (std::fflush(file_) != 0 && !error_) error_ = errno_or(EIO);
  const int fd = fileno(file_);
  if (!in_place_) {
    if (!error_) keep_access(fd);
    if (!error_ && policy_.sync && fsync(fd) != 0) error_ = errno_or(EIO);
    if (!error_) give_name();
    durable_ = !error_ && policy_.sync && sync_directory(dir_fd_, fd);
  }
  errno = 0;
  if (std::fclose(file_) != 0 && !error_) error_ = errno_or(EIO);
  file_ = nullptr;
  delete sink_;
  sink_ = nullptr;
  const bool ok = !error_;
  if (!ok && refusal_ != OutputRefusal::exists) refusal_ = OutputRefusal::system_error;
  abandon();
  return ok;
}

void OutputFile::abandon() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  delete sink_;
  sink_ = nullptr;
  if (!temp_name_.empty()) {
    SignalsBlocked blocked;
    unlinkat(dir_fd_, temp_name_.c_str(), 0);
    untrack_temp(temp_slot_);
    temp_name_.clear();
  }
  close_fd(dir_fd_);
}

}  // namespace qpk
