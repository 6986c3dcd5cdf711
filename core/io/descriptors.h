// Small pieces the file layer's system calls share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qpk::io {

inline void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

inline int errno_or(int fallback) { return errno ? errno : fallback; }

inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace qpk::io
