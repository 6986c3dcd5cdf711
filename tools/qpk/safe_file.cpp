#include "tools/qpk/safe_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

namespace qpk::tool {
namespace {

constexpr size_t kBufferBytes = 1 << 18;

// The one process-wide datum: the named temporary file a signal must
// remove (unnamed files vanish by themselves).
int g_temp_dir = AT_FDCWD;
char g_temp_name[512];
std::atomic<bool> g_temp_live{false};

void on_signal(int sig) {
  if (g_temp_live.load()) unlinkat(g_temp_dir, g_temp_name, 0);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void track_temp(int dir_fd, const std::string& name) {
  if (name.size() >= sizeof g_temp_name) return;
  g_temp_live.store(false);
  g_temp_dir = dir_fd;
  std::memcpy(g_temp_name, name.c_str(), name.size() + 1);
  g_temp_live.store(true);
}

void untrack_temp() { g_temp_live.store(false); }

int open_directory(int at, const char* name, bool follow) {
  return openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

std::string temp_name_for(const std::string& leaf) {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".qpk-%012llx", static_cast<unsigned long long>(gen() & 0xFFFFFFFFFFFFull));
  std::string name(1, '.');
  name.append(leaf, 0, 200);
  name.append(suffix);
  return name;
}

mode_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

Place::Place(Place&& other) noexcept : dir_fd(other.dir_fd), leaf(std::move(other.leaf)), error(other.error) {
  other.dir_fd = -1;
}

Place& Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (dir_fd >= 0) close(dir_fd);
    dir_fd = other.dir_fd;
    leaf = std::move(other.leaf);
    error = other.error;
    other.dir_fd = -1;
  }
  return *this;
}

Place::~Place() {
  if (dir_fd >= 0) close(dir_fd);
}

Place resolve_place(const std::string& path, bool from_archive) {
  Place place;
  if (path.empty()) {
    place.error = ENOENT;
    return place;
  }
  const size_t slash = path.rfind('/');
  place.leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (place.leaf.empty() || place.leaf == "." || place.leaf == "..") {
    place.error = EISDIR;
    return place;
  }
  if (slash == std::string::npos) {
    place.dir_fd = AT_FDCWD;
    return place;
  }
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  if (!from_archive) {
    place.dir_fd = open_directory(AT_FDCWD, dir.c_str(), true);
    if (place.dir_fd < 0) place.error = errno;
    return place;
  }
  // One component at a time, never through a link; the name was brought
  // inside the current directory already, so ".." and a leading '/' are
  // refused here rather than resolved.
  int fd = open_directory(AT_FDCWD, ".", true);
  if (fd < 0) {
    place.error = errno;
    return place;
  }
  size_t start = 0;
  while (start < dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    const std::string part = dir.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || dir[0] == '/') {
      close(fd);
      place.error = EACCES;
      return place;
    }
    const int next = open_directory(fd, part.c_str(), false);
    const int err = errno;
    close(fd);
    if (next < 0) {
      place.error = err;
      return place;
    }
    fd = next;
  }
  place.dir_fd = fd;
  return place;
}

Existing existing_at(const Place& place) {
  Existing e;
  struct stat st;
  if (place.error || fstatat(place.dir_fd, place.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return e;
  e.exists = true;
  e.is_directory = S_ISDIR(st.st_mode);
  e.is_regular = S_ISREG(st.st_mode);
  e.is_link = S_ISLNK(st.st_mode);
  e.dev = st.st_dev;
  e.ino = st.st_ino;
  return e;
}

SafeOutput::~SafeOutput() { abandon(); }

bool SafeOutput::create(Place place, const OutputMode& mode, bool allow_special) {
  place_ = std::move(place);
  mode_ = mode;
  if (place_.error) {
    error_ = place_.error;
    return false;
  }
  const Existing e = existing_at(place_);
  if (e.is_directory) {
    error_ = EISDIR;
    return false;
  }
  if (e.exists && !e.is_regular && !e.is_link && allow_special) {
    fd_ = openat(place_.dir_fd, place_.leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno;
      return false;
    }
    in_place_ = true;
    buf_.reserve(kBufferBytes);
    return true;
  }
#ifdef O_TMPFILE
  // An unnamed file needs /proc to be linked in by descriptor.
  if (access("/proc/self/fd", X_OK) == 0) {
    fd_ = openat(place_.dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) unnamed_ = true;
  }
#endif
  for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
    temp_ = temp_name_for(place_.leaf);
    fd_ = openat(place_.dir_fd, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      track_temp(place_.dir_fd, temp_);
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (fd_ < 0) {
    error_ = errno ? errno : EIO;
    temp_.clear();
    return false;
  }
  mode_t bits = mode_.has_source ? (mode_.source.st_mode & 0777) : (0666 & ~current_umask());
  if (mode_.has_source) {
    // The source's group where we may give it; otherwise the file is in our
    // own group, which must not get the source group's rights.
    struct stat st;
    if (geteuid() == 0) (void)!fchown(fd_, mode_.source.st_uid, mode_.source.st_gid);
    else (void)!fchown(fd_, static_cast<uid_t>(-1), mode_.source.st_gid);
    if (fstat(fd_, &st) == 0 && st.st_gid != mode_.source.st_gid) bits &= ~static_cast<mode_t>(0070);
  }
  if (fchmod(fd_, bits) != 0) {
    error_ = errno;
    abandon();
    return false;
  }
  buf_.reserve(kBufferBytes);
  return true;
}

void SafeOutput::write(const uint8_t* data, size_t n) {
  if (error_ || fd_ < 0) return;
  written_ += n;
  while (n > 0) {
    const size_t room = kBufferBytes - buf_.size();
    const size_t take = n < room ? n : room;
    buf_.insert(buf_.end(), data, data + take);
    data += take;
    n -= take;
    if (buf_.size() == kBufferBytes && !flush()) return;
  }
}

bool SafeOutput::flush() {
  size_t done = 0;
  while (done < buf_.size()) {
    const ssize_t w = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  buf_.clear();
  return true;
}

bool SafeOutput::commit(bool overwrite) {
  if (fd_ < 0) return false;
  if (!error_) flush();
  if (!error_ && mode_.has_source && !in_place_) {
    const struct timespec times[2] = {mode_.source.st_atim, mode_.source.st_mtim};
    (void)futimens(fd_, times);
  }
  if (!error_ && unnamed_) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    if (!overwrite) {
      if (linkat(AT_FDCWD, proc, place_.dir_fd, place_.leaf.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        error_ = errno;
        refused_existing_ = errno == EEXIST;
      }
    } else {
      // Linked under a fresh name first, then renamed over the target.
      for (int attempt = 0; attempt < 100; ++attempt) {
        temp_ = temp_name_for(place_.leaf);
        if (linkat(AT_FDCWD, proc, place_.dir_fd, temp_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          track_temp(place_.dir_fd, temp_);
          break;
        }
        const int err = errno;
        temp_.clear();
        if (err != EEXIST) {
          error_ = err;
          break;
        }
      }
    }
  }
  if (close(fd_) != 0 && !error_) error_ = errno;
  fd_ = -1;
  if (!error_ && !in_place_ && !temp_.empty()) {
    if (overwrite) {
      if (renameat(place_.dir_fd, temp_.c_str(), place_.dir_fd, place_.leaf.c_str()) != 0) error_ = errno;
    } else if (linkat(place_.dir_fd, temp_.c_str(), place_.dir_fd, place_.leaf.c_str(), 0) != 0) {
      // A link fails where the name exists, so a file that appeared meanwhile is not replaced.
      error_ = errno;
      refused_existing_ = errno == EEXIST;
    }
  }
  if (!temp_.empty() && (error_ || !overwrite)) unlinkat(place_.dir_fd, temp_.c_str(), 0);
  untrack_temp();
  temp_.clear();
  return !error_;
}

void SafeOutput::abandon() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    unlinkat(place_.dir_fd, temp_.c_str(), 0);
    untrack_temp();
    temp_.clear();
  }
  buf_.clear();
}

void install_cleanup_handlers() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    std::signal(sig, on_signal);
  }
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace qpk::tool
