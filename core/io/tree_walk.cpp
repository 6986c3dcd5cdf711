/*
 * Lists a directory in full, then handles its sorted names one by one. Subdirectories are walked
 * by recursion on their own descriptor, other entries go to take and, if accepted, to visit. An
 * entry or listing that fails is passed over; only a failed fchdir ends the whole walk, its false
 * handed up through every level.
 */
#include "core/io/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qpk {
namespace {

// The directory's names but . and .., sorted; false with error_number set.
bool read_names(int dir_fd, std::vector<std::string>& names, int& error_number) {
  const int list_fd = dup(dir_fd);  // closedir closes it
  DIR* dir = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
  if (!dir) {
    error_number = errno;
    if (list_fd >= 0) close(list_fd);
    return false;
  }
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Saved before closedir, which may change errno.
  error_number = errno;
  closedir(dir);
  if (error_number != 0) return false;
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace

bool walk_tree(int dir_fd, const std::string& shown, TreeVisitor& visitor) {
  std::vector<std::string> names;
  int error_number = 0;
  if (!read_names(dir_fd, names, error_number)) {
    visitor.failed(shown, error_number);
    return true;
  }
  for (const std::string& name : names) {
    const std::string path = shown + name;
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the directory was read
      visitor.failed(path, errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
      if (sub < 0) {
        // ELOOP or ENOTDIR: it became a link or a file since fstatat saw it.
        visitor.failed(path, errno);
        continue;
      }
      const bool go_on = walk_tree(sub, path + "/", visitor);
      close(sub);
      if (!go_on) return false;
      continue;
    }
    const EntryKind kind = S_ISLNK(st.st_mode)   ? EntryKind::link
                           : S_ISREG(st.st_mode) ? EntryKind::regular
                                                 : EntryKind::other;
    if (!visitor.take(name, path, kind)) continue;
    // Repeated before each visit, since walking a subdirectory may leave it current: with a.txt,
    // b/ and c.txt, c.txt would otherwise be looked up inside b.
    if (fchdir(dir_fd) != 0) {
      visitor.failed(shown, errno);
      return false;
    }
    visitor.visit(name, shown);
  }
  return true;
}

}  // namespace qpk
