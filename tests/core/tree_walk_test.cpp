// The core's tree walk: entries in name order, links never followed, each
// taken file visited with its directory current, and never a file that a
// visit made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/io/tree_walk.h"

namespace qpk {
namespace {

namespace fs = std::filesystem;

class Recorder final : public TreeVisitor {
 public:
  bool take(const std::string&, const std::string& path, EntryKind kind) override {
    const char* what = kind == EntryKind::regular ? "file " : kind == EntryKind::link ? "link " : "other ";
    events.push_back(what + path);
    return kind == EntryKind::regular;
  }
  void visit(const std::string& name, const std::string& dir_path) override {
    // By its bare name, in the directory now current; what it makes there
    // is not met by the walk.
    events.push_back("visit " + dir_path + name + (access(name.c_str(), R_OK) == 0 ? "" : " (not here)"));
    std::ofstream(name + ".made") << "x";
  }
  void failed(const std::string& path, int error_number) override {
    events.push_back("failed " + path + " " + std::to_string(error_number));
  }
  std::vector<std::string> events;
};

TEST(TreeWalk, VisitsInNameOrderWithinTheTree) {
  char pattern[] = "/tmp/qpk-tree-walk-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "top" / "sub");
  fs::create_directories(root / "outside");
  std::ofstream(root / "top" / "b") << "b";
  std::ofstream(root / "top" / "a") << "a";
  std::ofstream(root / "top" / "sub" / "c") << "c";
  std::ofstream(root / "outside" / "d") << "d";
  fs::create_directory_symlink("../outside", root / "top" / "link");
  ASSERT_EQ(mkfifo((root / "top" / "fifo").c_str(), 0600), 0);
  const int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(home, 0);
  const int top = open((root / "top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);

  Recorder recorder;
  EXPECT_TRUE(walk_tree(top, "top/", recorder));
  close(top);
  ASSERT_EQ(fchdir(home), 0);
  close(home);
  const std::vector<std::string> expected = {
      "file top/a",     "visit top/a",   "file top/b",     "visit top/b",
      "other top/fifo", "link top/link", "file top/sub/c", "visit top/sub/c",
  };
  EXPECT_EQ(recorder.events, expected);
  EXPECT_FALSE(fs::exists(root / "outside" / "d.made"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace qpk
