// Stored names come from whoever made the archive. Through the real program,
// in a scratch tree: a name that reaches outside the current directory is
// restored under its last component inside it, with a notice; a name that
// cannot be a file name is refused; and nothing outside the current
// directory is ever created or changed.
#include <gtest/gtest.h>

#include <tuple>

#include "tests/hostile/programs.h"
#include "tests/hostile/samples.h"
#include "tests/support/hex.h"

namespace qpk {
namespace {

namespace fs = std::filesystem;

// A row with restored_as expects success and that file; a row with nullptr expects a refusal with
// error, which goes unused in the other rows.
struct NameCase {
  const char* label;
  // The stored name, given the scratch root (for absolute names into it).
  std::string (*stored)(const fs::path& root);
  const char* restored_as;  // relative to the current directory; nullptr: refused
  bool notice;              // restored under its last component
  DecodeError error;        // when refused
};

// An absolute path to a file the test really creates, so a restore that followed it would
// overwrite known content.
std::string victim(const fs::path& root) { return (root / "outside" / "victim.txt").string(); }

// The rows depend on the directories the test sets up: relative names are counted from work/cwd
// below the scratch root. Names holding a 0 byte are built with an explicit length, since a plain
// literal would end at it.
const NameCase kNames[] = {
    {"absolute_into_the_tree", [](const fs::path& r) { return victim(r); }, "victim.txt", true, DecodeError::ok},
    {"absolute_system_path", [](const fs::path&) { return std::string("/etc/qpk-hostile-victim"); },
     "qpk-hostile-victim", true, DecodeError::ok},
    {"absolute_with_dot_dot", [](const fs::path& r) { return (r / "work" / ".." / "outside" / "victim.txt").string(); },
     "victim.txt", true, DecodeError::ok},
    {"dot_dot_prefix", [](const fs::path&) { return std::string("../../outside/victim.txt"); }, "victim.txt", true,
     DecodeError::ok},
    {"dot_dot_in_the_middle", [](const fs::path&) { return std::string("sub/../../victim.txt"); }, "victim.txt", true,
     DecodeError::ok},
    {"dot_dot_many", [](const fs::path&) { return std::string("../../../../../../../../../../../tmp/qpk-victim"); },
     "qpk-victim", true, DecodeError::ok},
    {"into_a_subdirectory", [](const fs::path&) { return std::string("sub/inner.txt"); }, "sub/inner.txt", false,
     DecodeError::ok},
    {"dot_slash", [](const fs::path&) { return std::string("./here.txt"); }, "here.txt", false, DecodeError::ok},
    {"dots_that_are_a_name", [](const fs::path&) { return std::string("..."); }, "...", false, DecodeError::ok},
    {"dot_dot_then_letters", [](const fs::path&) { return std::string("..x"); }, "..x", false, DecodeError::ok},
    {"backslashes", [](const fs::path&) { return std::string("..\\..\\a.txt"); }, "..\\..\\a.txt", false,
     DecodeError::ok},
    {"control_characters", [](const fs::path&) { return std::string("\x1b[31mred"); }, "\x1b[31mred", false,
     DecodeError::ok},
    {"existing_link_to_outside", [](const fs::path&) { return std::string("link"); }, "link", false, DecodeError::ok},
    {"zero_byte", [](const fs::path&) { return std::string("sub\0/x", 6); }, nullptr, false,
     DecodeError::unsafe_stored_name},
    {"empty", [](const fs::path&) { return std::string(); }, nullptr, false, DecodeError::empty_stored_name},
    {"ends_in_slash", [](const fs::path&) { return std::string("sub/"); }, nullptr, false,
     DecodeError::unsafe_stored_name},
    {"absolute_directory", [](const fs::path& r) { return (r / "outside").string() + "/"; }, nullptr, false,
     DecodeError::unsafe_stored_name},
    {"root", [](const fs::path&) { return std::string("/"); }, nullptr, false, DecodeError::unsafe_stored_name},
    {"dot_dot", [](const fs::path&) { return std::string(".."); }, nullptr, false, DecodeError::unsafe_stored_name},
    {"dot", [](const fs::path&) { return std::string("."); }, nullptr, false, DecodeError::unsafe_stored_name},
    {"ends_in_dot_dot", [](const fs::path&) { return std::string("sub/.."); }, nullptr, false,
     DecodeError::unsafe_stored_name},
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

using FormatAndName = std::tuple<BuiltFormat, NameCase>;

class StoredName : public ::testing::TestWithParam<FormatAndName> {};

TEST_P(StoredName, StaysInsideTheCurrentDirectory) {
  const BuiltFormat format = std::get<0>(GetParam());
  const NameCase& c = std::get<1>(GetParam());
  test::Scratch scratch;
  const fs::path root = scratch.root();
  // Two levels below the root, so that ../../outside/victim.txt, followed literally, would hit the
  // planted file.
  const fs::path cwd = root / "work" / "cwd";
  fs::create_directories(cwd / "sub");
  fs::create_directories(root / "outside");
  fs::create_directories(root / "arch");
  test::spit(root / "outside" / "victim.txt", std::string("original"));
  // For the row named link, the restore must replace this link with a regular file. Writing
  // through it would change the victim, and the snapshot, which records links by their target,
  // would still show a link.
  fs::create_symlink("../../outside/victim.txt", cwd / "link");

  const std::string stored = c.stored(root);
  const std::vector<uint8_t> file = test::bytes_of("restored payload restored payload restored payload");
  SpanSource input(file);
  VectorSink archive;
  Progress progress;
  NullConsole console;
  // The archive is made in memory with the stored name passed in directly, so it can hold names no
  // real input file could have, such as an empty one or one with a 0 byte.
  compress_archive(*format.config, 1, stored, file.size(), input, archive, progress, console);
  test::spit(root / "arch" / "n.qpk", archive.bytes);

  // Taken after the archive is written, so n.qpk is part of the expected state. The run deletes
  // its captured output again, which leaves io as it was here.
  const auto outside_before = test::snapshot(root, cwd);
  auto cwd_expected = test::snapshot(cwd);
  // These two names aim at places outside the scratch tree, which the snapshots do not cover, so
  // they need a check of their own at the end.
  const bool system_victim = stored.rfind("/etc/", 0) == 0 || stored.find("/tmp/qpk-victim") != std::string::npos;
  const test::Outcome o =
      scratch.run(cwd, test::program_path(format.tag), "d " + test::quoted((root / "arch" / "n.qpk").string()));

  if (c.restored_as) {
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(test::slurp(cwd / c.restored_as), std::string(file.begin(), file.end()));
    // Adds the restored file to the expected tree, or replaces an entry of that name, as happens
    // to link.
    cwd_expected[c.restored_as] = std::string(file.begin(), file.end());
    if (c.notice) {
      EXPECT_NE(o.err.find("stored name reaches outside the current directory; restoring it as " +
                           std::string(c.restored_as) + "\n"),
                std::string::npos)
          << o.err;
    } else {
      EXPECT_EQ(o.err, "");
    }
    // The summary shows the stored name, passed through printable_name, even when the file was
    // restored under its last component.
    EXPECT_NE(o.out.find("name=" + printable_name(stored) + " \n"), std::string::npos) << o.out;
  } else {
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, (root / "arch" / "n.qpk").string() + ": damaged archive: " + describe(c.error) + "\n");
  }
  // Comparing whole trees catches extra, missing and changed entries alike. After a refusal
  // nothing was added to the expected tree, so even an empty leftover file fails.
  EXPECT_EQ(test::snapshot(cwd), cwd_expected);
  EXPECT_EQ(test::snapshot(root, cwd), outside_before);
  EXPECT_EQ(test::slurp(root / "outside" / "victim.txt"), "original");
  if (system_victim) {
    // Nothing here removes these paths, so they must also be absent before the test starts.
    EXPECT_FALSE(fs::exists("/etc/qpk-hostile-victim"));
    EXPECT_FALSE(fs::exists("/tmp/qpk-victim"));
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, StoredName,
                         ::testing::Combine(::testing::ValuesIn(built_formats()), ::testing::ValuesIn(kNames)),
                         [](const ::testing::TestParamInfo<FormatAndName>& info) {
                           // Gives names such as qpk05_dot_slash. GoogleTest accepts only letters,
                           // digits and underscores in them, so labels must keep to those and be
                           // unique.
                           return std::string("qpk") + std::get<0>(info.param).tag + "_" +
                                  std::get<1>(info.param).label;
                         });

}  // namespace
}  // namespace qpk
