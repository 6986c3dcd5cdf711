// A walk down a directory tree that cannot be led out of it. Each directory
// is held open, opened beneath its parent without following a link, and is
// the current directory while its files are visited by their bare names: no
// path is looked up from the top again, so a directory swapped for a link
// while the walk runs leads nowhere outside the tree. A directory's entries
// are read, and sorted by name, before any is visited, so that a walk never
// meets the files its own visits make.
#pragma once

#include <cstdint>
#include <string>

namespace qpk {

// What an entry that is not a directory is, its last component not followed.
enum class EntryKind : uint8_t { regular, link, other };  // other: a device, FIFO or socket

class TreeVisitor {
 public:
  // Whether to visit an entry met that is not a directory; path is its path
  // from the top of the walk, for messages.
  virtual bool take(const std::string& name, const std::string& path, EntryKind kind) = 0;
  // The entry name, taken, in the directory dir_path (ending in '/'), which
  // is now the current directory.
  virtual void visit(const std::string& name, const std::string& dir_path) = 0;
  // What could not be read or opened at path; the walk goes on without it.
  virtual void failed(const std::string& path, int error_number) = 0;

 protected:
  ~TreeVisitor() = default;
};

// Walks the tree of the directory dir_fd, whose path for messages is shown,
// ending in '/'. False when a directory could not be made the current one:
// the walk then stops, and the caller's current directory is lost.
bool walk_tree(int dir_fd, const std::string& shown, TreeVisitor& visitor);

}  // namespace qpk
