// Running the real programs directly (fork and exec, no shell in between),
// so that a test decides which signals start ignored and where the standard
// streams go, and can signal the program itself in the middle of its run.
// Also a snapshot of a tree that records what each entry is (file, link,
// FIFO, directory) and its mode, without ever opening a FIFO.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/hostile/programs.h"

namespace qpk::test {

struct Launch {
  std::vector<std::string> argv;  // argv[0] is the program's path
  fs::path cwd;
  std::string stdin_path = "/dev/null";
  std::string stdout_path;   // empty: a pipe the test reads
  std::vector<int> ignored;  // signals the program starts with ignored
  int umask = 022;
  int uid = -1;               // run as this user (root only)
  int gid = -1;               // and this group (-1: the group numbered as the user)
  std::vector<gid_t> groups;  // and these supplementary groups (none when empty)
};

struct Ended {
  int status = -1;  // exit status, -1 when ended by a signal
  int signal = 0;   // the signal that ended it
  bool hung = false;
  std::string out, err;
};

class Child {
 public:
  explicit Child(const Launch& l) {
    int out_pipe[2] = {-1, -1}, err_pipe[2];
    if (l.stdout_path.empty() && pipe(out_pipe) != 0) return;
    if (pipe(err_pipe) != 0) return;
    // Built before fork: a test may have other threads running (one that
    // swaps links, say), and one of them may hold the allocator's lock at
    // the moment of fork, which would leave the child waiting on it forever.
    std::vector<char*> args;
    for (const std::string& a : l.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
      }
      for (int sig : l.ignored) signal(sig, SIG_IGN);
      umask(static_cast<mode_t>(l.umask));
      const rlimit no_core{0, 0};  // SIGQUIT would otherwise leave a core file
      setrlimit(RLIMIT_CORE, &no_core);
      if (l.uid >= 0 &&
          (setgroups(l.groups.size(), l.groups.data()) != 0 ||
           setgid(static_cast<gid_t>(l.gid >= 0 ? l.gid : l.uid)) != 0 || setuid(static_cast<uid_t>(l.uid)) != 0)) {
        _exit(125);
      }
      if (chdir(l.cwd.c_str()) != 0) _exit(126);
      const int in = open(l.stdin_path.c_str(), O_RDONLY);
      dup2(in, 0);
      if (l.stdout_path.empty()) {
        dup2(out_pipe[1], 1);
      } else {
        const int out = open(l.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
      }
      dup2(err_pipe[1], 2);
      closefrom_above_2();
      execv(args[0], args.data());
      _exit(127);
    }
    if (l.stdout_path.empty()) {
      close(out_pipe[1]);
      out_fd_ = out_pipe[0];
    }
    close(err_pipe[1]);
    err_fd_ = err_pipe[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close_out();
    if (err_fd_ >= 0) close(err_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Reads standard output until it holds c (true) or ends (false).
  bool read_until(char c) {
    while (ended_.out.find(c) == std::string::npos) {
      if (!pump(std::chrono::seconds(30))) return false;
    }
    return true;
  }
  // Stops reading standard output: the next write to it meets a closed pipe.
  void close_out() {
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
  }
  // Reads both streams to their end and reaps the program; after timeout it
  // is killed and marked hung.
  Ended finish(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ended_.hung = true;
        kill(pid_, SIGKILL);
        deadline_passed_ = true;
      }
      pump(std::chrono::seconds(1));
    }
    int raw = 0;
    waitpid(pid_, &raw, 0);
    reaped_ = true;
    if (WIFEXITED(raw)) ended_.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) ended_.signal = WTERMSIG(raw);
    return ended_;
  }

 private:
  static void closefrom_above_2() {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  }
  // One round of reading; false when there was nothing left to read.
  bool pump(std::chrono::milliseconds wait) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return false;
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait.count())) <= 0) return !deadline_passed_;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      const bool is_out = fds[i].fd == out_fd_;
      if (got <= 0) {
        if (is_out) {
          close_out();
        } else {
          close(err_fd_);
          err_fd_ = -1;
        }
        continue;
      }
      (is_out ? ended_.out : ended_.err).append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool reaped_ = false, deadline_passed_ = false;
  Ended ended_;
};

inline Ended run_program(const Launch& l, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  Child child(l);
  return child.finish(timeout);
}

// Every entry under dir (but the subtree skip): its type, mode, and content
// (regular files), target (links) or device number, keyed by its path
// relative to dir. FIFOs are never opened.
inline std::map<std::string, std::string> typed_snapshot(const fs::path& dir, const fs::path& skip = {}) {
  return snapshot_by(dir, skip, [](const fs::directory_entry& e) -> std::optional<std::string> {
    const fs::path& p = e.path();
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return std::nullopt;
    std::string what = std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode)) {
      what += "link " + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      what += "dir";
    } else if (S_ISREG(st.st_mode)) {
      what += "file " + slurp(p);
    } else if (S_ISFIFO(st.st_mode)) {
      what += "fifo";
    } else {
      what += "special " + std::to_string(st.st_rdev);
    }
    return what;
  });
}

// Entries under dir whose name starts as a temporary file's does.
inline std::vector<std::string> temporary_files(const fs::path& dir) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().rfind(".qpk-", 0) == 0) found.push_back(it->path().string());
  }
  return found;
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace qpk::test
