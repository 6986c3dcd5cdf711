#include "core/io/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

namespace qpk {
namespace {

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

constexpr int kEndingSignals[] = {
    SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF,
};

// The one process-wide datum: the named temporary files a signal must
// remove, each as a directory descriptor and a name in it. A slot is live
// only while its file exists under that name, and slots change only with the
// ending signals blocked. Several outputs may be open at once (a program
// that writes more than one file); each holds at most one slot.
struct TempSlot {
  volatile sig_atomic_t live = 0;
  int dir_fd = -1;
  char name[32] = {};
};
TempSlot g_temps[8];

void remove_temps() {
  for (TempSlot& slot : g_temps) {
    if (slot.live) {
      unlinkat(slot.dir_fd, slot.name, 0);
      slot.live = 0;
    }
  }
}

void on_signal(int sig) {
  remove_temps();
  std::signal(sig, SIG_DFL);
  std::raise(sig);  // delivered, now with its usual action, when the handler returns
}

sigset_t ending_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

// Blocks the ending signals for its lifetime, so that a file is never
// created or renamed without the handler knowing of it.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    const sigset_t set = ending_set();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// Call with the ending signals blocked. Returns the slot, or -1 when all are
// taken (the file is then not removed by a signal, but still by abandon).
int track_temp(int dir_fd, const std::string& name) {
  for (int k = 0; k < static_cast<int>(std::size(g_temps)); ++k) {
    TempSlot& slot = g_temps[k];
    if (slot.live) continue;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.dir_fd = dir_fd;
    slot.live = 1;
    return k;
  }
  return -1;
}

void untrack_temp(int& slot) {
  if (slot >= 0) g_temps[slot].live = 0;
  slot = -1;
}

std::string random_temp_name() {
  static thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }());
  char name[24];
  std::snprintf(name, sizeof name, ".qpk-%016llx", static_cast<unsigned long long>(gen()));
  return name;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int errno_or(int fallback) { return errno ? errno : fallback; }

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

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A name random_temp_name gives: ".qpk-" and 16 lowercase hex digits.
bool is_temp_name(const char* name) {
  if (std::strncmp(name, ".qpk-", 5) != 0 || std::strlen(name) != 21) return false;
  for (const char* p = name + 5; *p; ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  return true;
}

// A run killed (SIGKILL, a crash) while its file had a hidden name left that
// file behind. Every writer holds a lock on its file, which the kernel drops
// when the writer dies: a hidden file of this user's whose lock can be taken
// has no writer any more, and goes. Swept wherever a file is replaced, the
// only time a hidden name is given where unnamed files exist.
void sweep_leftovers(int dir_fd) {
  const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    if (!is_temp_name(entry->d_name)) continue;
    const int file = openat(dir_fd, entry->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (file < 0) continue;
    struct stat st, again;
    if (fstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        flock(file, LOCK_EX | LOCK_NB) == 0 && fstatat(dir_fd, entry->d_name, &again, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(st, again)) {
      unlinkat(dir_fd, entry->d_name, 0);
    }
    ::close(file);
  }
  closedir(dir);
}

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

// Length of the valid UTF-8 sequence at name[i] (0 if there is none) and
// its code point.
size_t utf8_sequence(std::string_view name, size_t i, uint32_t& code_point) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(name[k]); };
  const uint8_t lead = byte(i);
  size_t length;
  uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > name.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const uint8_t b = byte(i + k);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
    code_point = (code_point << 6) | (b & 0x3F);
  }
  return length;
}

bool is_bidi_control(uint32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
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

std::string system_error_text(int error_number) { return std::strerror(error_number); }

std::string printable_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto escape = [&](size_t from, size_t length) {
    for (size_t k = from; k < from + length; ++k) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(static_cast<uint8_t>(name[k])));
      out += hex;
    }
  };
  for (size_t i = 0; i < name.size();) {
    const uint8_t c = static_cast<uint8_t>(name[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        escape(i, 1);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t code_point = 0;
    const size_t length = utf8_sequence(name, i, code_point);
    if (length == 0) {
      escape(i, 1);
      ++i;
      continue;
    }
    if (code_point <= 0x9F || is_bidi_control(code_point)) {
      escape(i, length);  // C1 controls are U+0080 to U+009F
    } else {
      out.append(name.substr(i, length));
    }
    i += length;
  }
  return out;
}

size_t FileSource::read(uint8_t* data, size_t n) {
  size_t got = std::fread(data, 1, n, file_);
  if (got < n && std::ferror(file_) && !error_) error_ = errno ? errno : EIO;
  return got;
}

void FileSink::write(const uint8_t* data, size_t n) {
  if (error_) return;
  if (std::fwrite(data, 1, n, file_) != n) error_ = errno ? errno : EIO;
}

InputFile::~InputFile() {
  if (file) std::fclose(file);
}

OutputAccess access_of_new_file() {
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

OutputAccess InputFile::access() const {
  return S_ISREG(opened.st_mode) ? access_of(opened) : access_of_new_file();
}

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
  input.file = fdopen(fd, "rb");
  if (!input.file) {
    input.error = errno_or(EIO);
    ::close(fd);
    return;
  }
  if (!input.not_regular) input.length = static_cast<uint64_t>(input.opened.st_size);
}

bool reopen_waiting(const std::string& path, InputFile& input) {
  if (input.file) std::fclose(input.file);
  input.file = nullptr;
  errno = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    input.error = errno_or(ENOENT);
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

bool same_contents_stamp(const struct stat& then, const struct stat& now) {
  if (now.st_size != then.st_size) return false;
#ifdef __linux__
  return now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == then.st_ctim.tv_sec && now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
#else
  return now.st_mtime == then.st_mtime && now.st_ctime == then.st_ctime;
#endif
}

bool input_unchanged(const InputFile& input) {
  struct stat now;
  if (!input.file || fstat(fileno(input.file), &now) != 0) return false;
  return same_contents_stamp(input.opened, now);
}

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

void install_signal_handlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  action.sa_mask = ending_set();
  for (int sig : kEndingSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
  std::signal(SIGXFSZ, SIG_IGN);
}

void end_run_now(int status) {
  remove_temps();
  _exit(status);
}

}  // namespace qpk
