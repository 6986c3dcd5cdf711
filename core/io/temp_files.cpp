#include "core/io/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>

#include "core/io/descriptors.h"

namespace qpk {
namespace {

using io::same_file;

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

// A name random_temp_name gives: ".qpk-" and 16 lowercase hex digits.
bool is_temp_name(const char* name) {
  if (std::strncmp(name, ".qpk-", 5) != 0 || std::strlen(name) != 21) return false;
  for (const char* p = name + 5; *p; ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  return true;
}

}  // namespace

namespace io {

SignalsBlocked::SignalsBlocked() {
  const sigset_t set = ending_set();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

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
    if (fstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && flock(file, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dir_fd, entry->d_name, &again, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, again)) {
      unlinkat(dir_fd, entry->d_name, 0);
    }
    ::close(file);
  }
  closedir(dir);
}

}  // namespace io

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
