// What a run may do to the files around it, through the real programs, in a
// scratch tree:
//
//   root/work/cwd/   the current directory of every run
//   root/outside/    files a run must never touch (victims, a FIFO)
//   root/arch/       archives made for the run
//
// Every case snapshots everything outside the current directory before the
// run and compares after (types, modes, contents, link targets), and no
// temporary file (.qpk-*) may be left anywhere in the tree.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>
#include <tuple>

#include "tests/safety/spawn.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"

namespace qpk {
namespace {

namespace fs = std::filesystem;

// Drives each program built for a format through a table of rows and checks the exact outcome of
// one run per row. A row's setup shapes a fresh scratch tree and returns the arguments, exit
// status and standard error to expect; the fixture at the end snapshots the tree, runs the
// program, applies the checks common to all rows and then calls the row's own check. The tree is
// the only state that setup and check share. Setup has to finish before the snapshot, so that what
// it places outside the current directory counts as the starting state.
std::vector<uint8_t> archive_of(const ProgramConfig& config, const std::string& stored_name,
                                const std::vector<uint8_t>& file) {
  // The 1 matches the "1" that rows pass after "c". The row that compresses through a link
  // compares the program's archive byte for byte with one made here, so the two must agree.
  return test::compress_memory(config, 1, stored_name, file);
}

// Must stay above kPayloadText: objects at namespace scope in one file are initialized in the
// order of their definition, and the text is copied from these bytes.
const std::vector<uint8_t> kPayload = test::wordy_text(30000, 21);
const std::string kPayloadText(kPayload.begin(), kPayload.end());

// The current directory lies two levels below the root, so "../../outside" written in a link or an
// argument there reaches outside_. Moving cwd_ to another depth would break the relative paths in
// the rows.
class Tree {
 public:
  Tree() : root_(scratch_.root()), cwd_(root_ / "work" / "cwd"), outside_(root_ / "outside"), arch_(root_ / "arch") {
    fs::create_directories(cwd_);
    fs::create_directories(outside_);
    fs::create_directories(arch_);
    test::spit(outside_ / "victim.txt", std::string("the victim's own text"));
    // Nothing in this test opens the FIFO, so it has neither reader nor writer. The rows on
    // hanging depend on that: a plain blocking open of it would wait for the other end.
    mkfifo((outside_ / "fifo").c_str(), 0644);
  }
  const fs::path& root() const { return root_; }
  const fs::path& cwd() const { return cwd_; }
  const fs::path& outside() const { return outside_; }
  const fs::path& arch() const { return arch_; }

 private:
  // Declared first because members are initialized in declaration order and root_ is taken from
  // it. It is also destroyed last, after the paths.
  test::Scratch scratch_;
  fs::path root_, cwd_, outside_, arch_;
};

// One row of the table: prepare the tree, say how the program is run, and
// check its own outcome; the test adds the checks every row shares.
struct Invocation {
  // The rows fill this struct by position (arguments, output path, status, error text, changes),
  // so a field added in the middle would shift the values in every row.
  std::vector<std::string> args;  // after the program's path
  std::string stdout_path;        // empty: captured
  int status = 0;
  std::string err;  // exact standard error
  // Outside the current directory only these entries may differ, with
  // these descriptions (see typed_snapshot); absent ones must stay.
  std::map<std::string, std::string> outside_changes;
};

// Setup and check receive the same Tree, one before the run and one after it. The lambdas capture
// nothing, so whatever a check needs to know it reads from the tree, the result or the constants
// above.
struct Row {
  // Letters, digits and underscores only, and unique within the table: gtest accepts nothing else
  // in the name of a parameterized test.
  const char* label;
  std::function<Invocation(const Tree&, const BuiltFormat&)> setup;
  std::function<void(const Tree&, const test::Ended&, const BuiltFormat&)> check;
};

// The program repeats this argument at the start of its message, so rows use the same string in
// the arguments and in the expected error.
std::string archive_arg(const Tree& t) { return (t.arch() / "a.qpk").string(); }

// The stored name is chosen here, not taken from a file on disk, so a row can store
// up/outside/victim.txt without having compressed anything under that name.
void write_archive(const Tree& t, const BuiltFormat& f, const std::string& stored) {
  test::spit(t.arch() / "a.qpk", archive_of(*f.config, stored, kPayload));
}

std::string banner(const BuiltFormat& f) { return banner_text(*f.config); }

const Row kRows[] = {
    // 1. A link in the directory part of the stored name.
    {"directory_link_to_outside_is_refused",
     [](const Tree& t, const BuiltFormat& f) {
       // From root/work/cwd, "../.." is the root, so up/outside/victim.txt would name the existing
       // victim if the link were followed.
       fs::create_symlink("../..", t.cwd() / "up");
       write_archive(t, f, "up/outside/victim.txt");
       return Invocation{{"d", archive_arg(t)},
                         "",
                         1,
                         archive_arg(t) +
                             ": stored name up/outside/victim.txt passes through the symbolic link up; "
                             "nothing restored\n",
                         {}};
     },
     [](const Tree& t, const test::Ended& e, const BuiltFormat& f) {
       // The name line is printed before the refusal, so it is expected even though nothing is
       // restored.
       EXPECT_EQ(e.out, banner(f) + "name=up/outside/victim.txt \n");
       EXPECT_EQ(test::entries(t.cwd()), std::vector<std::string>{"up"});
     }},
    {"deeper_directory_link_is_refused",
     [](const Tree& t, const BuiltFormat& f) {
       fs::create_directories(t.cwd() / "sub");
       // One level deeper than the row before, hence three steps up: sub to cwd, cwd to work, work
       // to root. The stored name starts with "./", which the message keeps in the name but leaves
       // out of the link's path, sub/out.
       fs::create_symlink("../../../outside", t.cwd() / "sub" / "out");
       write_archive(t, f, "./sub/out/new.txt");
       return Invocation{{"d", archive_arg(t)},
                         "",
                         1,
                         archive_arg(t) +
                             ": stored name ./sub/out/new.txt passes through the symbolic link sub/out; "
                             "nothing restored\n",
                         {}};
     },
     [](const Tree& t, const test::Ended&, const BuiltFormat&) {
       EXPECT_EQ(test::entries(t.cwd() / "sub"), std::vector<std::string>{"out"});
     }},
    // Even a link that stays inside is not followed: whether it stays inside
    // is not known without following it.
    {"directory_link_inside_is_refused_too",
     [](const Tree& t, const BuiltFormat& f) {
       fs::create_directories(t.cwd() / "real");
       fs::create_symlink("real", t.cwd() / "alias");
       write_archive(t, f, "alias/x.txt");
       return Invocation{{"d", archive_arg(t)},
                         "",
                         1,
                         archive_arg(t) +
                             ": stored name alias/x.txt passes through the symbolic link alias; "
                             "nothing restored\n",
                         {}};
     },
     [](const Tree& t, const test::Ended&, const BuiltFormat&) { EXPECT_TRUE(fs::is_empty(t.cwd() / "real")); }},
    {"real_directories_are_restored_into",
     [](const Tree& t, const BuiltFormat& f) {
       // The counterpart of the refusals above: a program that turned down every name with a
       // directory in it would pass those rows and fail here.
       fs::create_directories(t.cwd() / "a" / "b");
       write_archive(t, f, "a/b/x.txt");
       return Invocation{{"d", archive_arg(t)}, "", 0, "", {}};
     },
     [](const Tree& t, const test::Ended&, const BuiltFormat&) {
       EXPECT_EQ(test::slurp(t.cwd() / "a" / "b" / "x.txt"), kPayloadText);
     }},
    // 2. A final component that is a link is replaced, whatever it leads to.
    {"final_link_to_a_fifo_is_replaced",
     [](const Tree& t, const BuiltFormat& f) {
       // Writing through this link would open a FIFO that has no reader. The run has to put a
       // regular file in the link's place, and the shared snapshot shows that the FIFO is still
       // there.
       fs::create_symlink("../../outside/fifo", t.cwd() / "x");
       write_archive(t, f, "x");
       return Invocation{{"d", archive_arg(t)}, "", 0, "", {}};
     },
     [](const Tree& t, const test::Ended&, const BuiltFormat&) {
       EXPECT_FALSE(fs::is_symlink(t.cwd() / "x"));
       EXPECT_EQ(test::slurp(t.cwd() / "x"), kPayloadText);
     }},
    {"final_link_to_a_file_outside_is_replaced",
     [](const Tree& t, const BuiltFormat& f) {
       fs::create_symlink("../../outside/victim.txt", t.cwd() / "x");
       write_archive(t, f, "x");
       return Invocation{{"d", archive_arg(t)}, "", 0, "", {}};
     },
     [](const Tree& t, const test::Ended&, const BuiltFormat&) {
       // Reading x follows links, so the right contents alone would not tell a replaced link from
       // a victim that was overwritten.
       EXPECT_FALSE(fs::is_symlink(t.cwd() / "x"));
       EXPECT_EQ(test::slurp(t.cwd() / "x"), kPayloadText);
     }},
    {"dangling_final_link_is_replaced",
     [](const Tree& t, const BuiltFormat& f) {
       // Opening x for creation in the ordinary way would follow the link and create the missing
       // target outside, which the check looks for.
       fs::create_symlink("../../outside/not-there", t.cwd() / "x");
       write_archive(t, f, "x");
       return Invocation{{"d", archive_arg(t)}, "", 0, "", {}};
     },
     [](const Tree& t, const test::Ended&, const BuiltFormat&) {
       EXPECT_EQ(test::slurp(t.cwd() / "x"), kPayloadText);
       EXPECT_FALSE(fs::exists(t.outside() / "not-there"));
     }},
    // 4. The archive's own path.
    {"archive_to_dev_stdout_redirected_to_a_file",
     [](const Tree& t, const BuiltFormat&) {
       test::spit(t.cwd() / "notes.txt", kPayload);
       return Invocation{{"c", "1", "notes.txt", "/dev/stdout"},
                         (t.cwd() / "piped.qpk").string(),
                         1,
                         "/dev/stdout: is standard output, where the console lines go; no archive written\n",
                         {}};
     },
     [](const Tree& t, const test::Ended&, const BuiltFormat& f) {
       // The banner is there and nothing after it, so no archive byte went into the redirected
       // file.
       EXPECT_EQ(test::slurp(t.cwd() / "piped.qpk"), banner(f));
       EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
     }},
    {"archive_to_dev_stdout_through_a_pipe",
     [](const Tree& t, const BuiltFormat&) {
       test::spit(t.cwd() / "notes.txt", kPayload);
       return Invocation{{"c", "1", "notes.txt", "/dev/stdout"},
                         "",
                         1,
                         "/dev/stdout: is standard output, where the console lines go; no archive written\n",
                         {}};
     },
     [](const Tree&, const test::Ended& e, const BuiltFormat& f) {
       EXPECT_EQ(e.out, banner(f));
       EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
     }},
    {"archive_to_the_file_stdout_writes",
     [](const Tree& t, const BuiltFormat&) {
       // Here the archive has an ordinary name that matches standard output only because both lead
       // to one file, so comparing names with /dev/stdout would not catch it.
       test::spit(t.cwd() / "notes.txt", kPayload);
       return Invocation{{"c", "1", "notes.txt", "same.qpk"},
                         (t.cwd() / "same.qpk").string(),
                         1,
                         "same.qpk: is standard output, where the console lines go; no archive written\n",
                         {}};
     },
     [](const Tree&, const test::Ended&, const BuiltFormat&) {}},
    {"archive_to_dev_null_with_stdout_there_too",
     [](const Tree& t, const BuiltFormat&) {
       // The exception to the rows above: archive and standard output are again the same thing,
       // but it is the null device, and the run succeeds.
       test::spit(t.cwd() / "notes.txt", kPayload);
       return Invocation{{"c", "1", "notes.txt", "/dev/null"}, "/dev/null", 0, "", {}};
     },
     [](const Tree& t, const test::Ended&, const BuiltFormat&) {
       EXPECT_EQ(test::entries(t.cwd()), std::vector<std::string>{"notes.txt"});
     }},
    // The archive path is the user's own: a link to a regular file has that
    // file replaced, and the link stays.
    {"archive_through_a_link_replaces_its_target",
     [](const Tree& t, const BuiltFormat& f) {
       test::spit(t.cwd() / "notes.txt", kPayload);
       test::spit(t.outside() / "real.qpk", std::string("an old archive"));
       fs::create_symlink("../../outside/real.qpk", t.cwd() / "link.qpk");
       const auto made = archive_of(*f.config, "notes.txt", kPayload);
       // Descriptions in a snapshot start with the mode in decimal: 420 is 0644. The contents
       // follow the type, so this entry fixes every byte of the new archive.
       return Invocation{{"c", "1", "notes.txt", "link.qpk"},
                         "",
                         0,
                         "",
                         {{"real.qpk", "420 file " + std::string(made.begin(), made.end())}}};
     },
     [](const Tree& t, const test::Ended&, const BuiltFormat&) {
       EXPECT_TRUE(fs::is_symlink(t.cwd() / "link.qpk"));
       EXPECT_EQ(test::entries(t.outside()), (std::vector<std::string>{"fifo", "real.qpk", "victim.txt"}));
     }},
    // 8. FIFOs never hang a run.
    {"compress_from_a_fifo_without_a_writer",
     [](const Tree&, const BuiltFormat&) {
       // Opening a FIFO for reading normally blocks until a writer appears. The expected message
       // has to come without one, well before the fixture's time limit.
       return Invocation{{"c", "1", "../../outside/fifo", "f.qpk"},
                         "",
                         1,
                         "../../outside/fifo: not a regular file: its length is not known in advance\n",
                         {}};
     },
     [](const Tree& t, const test::Ended&, const BuiltFormat&) { EXPECT_TRUE(fs::is_empty(t.cwd())); }},
    // A name from an archive never leads into a FIFO or device.
    {"restore_onto_a_fifo_is_refused",
     [](const Tree& t, const BuiltFormat& f) {
       mkfifo((t.cwd() / "ff").c_str(), 0644);
       write_archive(t, f, "ff");
       return Invocation{
           {"d", archive_arg(t)}, "", 1, "ff: is a FIFO or a device, not a regular file; nothing restored\n", {}};
     },
     [](const Tree& t, const test::Ended&, const BuiltFormat&) {
       // The mode and type show that the FIFO itself is still in place, neither replaced by a file
       // nor removed.
       EXPECT_EQ(test::typed_snapshot(t.cwd()), (std::map<std::string, std::string>{{"ff", "420 fifo"}}));
     }},
    {"compress_onto_a_fifo_without_a_reader",
     [](const Tree& t, const BuiltFormat&) {
       test::spit(t.cwd() / "notes.txt", kPayload);
       return Invocation{{"c", "1", "notes.txt", "../../outside/fifo"},
                         "",
                         1,
                         "../../outside/fifo: a FIFO that no process is reading\n",
                         {}};
     },
     [](const Tree&, const test::Ended&, const BuiltFormat&) {}},
    // 9. Names that would drive a terminal are printed escaped, everywhere.
    {"c1_controls_bidi_controls_and_bad_utf8_are_escaped",
     [](const Tree& t, const BuiltFormat& f) {
       // The literal is split because a hex escape takes in every hex digit that follows: "\x9B2"
       // and "\x7Fcaf" would each be read as one escape. The bytes are a C1 control (C2 9B), two
       // bidirectional controls (E2 80 AE and E2 81 A6), a byte that UTF-8 never uses (FF), DEL
       // (7F) and an ordinary accented letter (C3 A9), which is to be shown unescaped.
       write_archive(t, f,
                     "a\xC2\x9B"
                     "2Jb\xE2\x80\xAE"
                     "txt.exe\xE2\x81\xA6\xFF\x7F"
                     "caf\xC3\xA9");
       return Invocation{{"d", archive_arg(t)}, "", 0, "", {}};
     },
     [](const Tree& t, const test::Ended& e, const BuiltFormat& f) {
       const std::string shown = "a\\xC2\\x9B2Jb\\xE2\\x80\\xAEtxt.exe\\xE2\\x81\\xA6\\xFF\\x7Fcaf\xC3\xA9";
       // Searching backwards from position 0 can only match at the start, so this tests a prefix;
       // the summary after it is not compared in full.
       EXPECT_EQ(e.out.rfind(banner(f) + "name=" + shown + " \n", 0), 0u) << e.out;
       EXPECT_NE(e.out.find(" to " + shown + " ("), std::string::npos) << e.out;
       EXPECT_EQ(e.out.find("\xC2\x9B"), std::string::npos);
       EXPECT_EQ(e.out.find("\xE2\x80\xAE"), std::string::npos);
       // Escaping is for display only: the file on disk carries the raw bytes of the stored name.
       EXPECT_EQ(test::slurp(t.cwd() / "a\xC2\x9B"
                                       "2Jb\xE2\x80\xAE"
                                       "txt.exe\xE2\x81\xA6\xFF\x7F"
                                       "caf\xC3\xA9"),
                 kPayloadText);
     }},
    {"escaped_in_messages_too",
     [](const Tree& t, const BuiltFormat& f) {
       // The link's own name holds the control, so the message has to escape it twice, in the
       // stored name and in the name of the link.
       fs::create_symlink("..", t.cwd() / "\xE2\x80\xAEpu");
       write_archive(t, f, "\xE2\x80\xAEpu/x");
       return Invocation{{"d", archive_arg(t)},
                         "",
                         1,
                         archive_arg(t) +
                             ": stored name \\xE2\\x80\\xAEpu/x passes through the symbolic link "
                             "\\xE2\\x80\\xAEpu; nothing restored\n",
                         {}};
     },
     [](const Tree&, const test::Ended&, const BuiltFormat&) {}},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Row. Without
// it a failure would dump the bytes of the struct instead of the label.
void PrintTo(const Row& r, std::ostream* os) { *os << r.label; }

using FormatAndRow = std::tuple<BuiltFormat, Row>;

class Safety : public ::testing::TestWithParam<FormatAndRow> {};

TEST_P(Safety, ExactOutcomeAndNothingElseTouched) {
  const BuiltFormat format = std::get<0>(GetParam());
  const Row& row = std::get<1>(GetParam());
  Tree tree;
  const Invocation run = row.setup(tree, format);
  auto outside_expected = test::typed_snapshot(tree.root(), tree.cwd());
  // Replaces or adds an expected entry, keyed by its path from the root: "real.qpk" becomes
  // "outside/real.qpk", now with the new archive's description. Anything not listed must match the
  // snapshot taken before the run.
  for (const auto& [name, what] : run.outside_changes) outside_expected["outside/" + name] = what;

  test::Launch launch;
  launch.argv = {test::program_path(format.tag)};
  launch.argv.insert(launch.argv.end(), run.args.begin(), run.args.end());
  launch.cwd = tree.cwd();
  launch.stdout_path = run.stdout_path;
  // The limit turns a run that blocks, on a FIFO for instance, into a failure reported through
  // e.hung instead of a test that never ends.
  const test::Ended e = test::run_program(launch, std::chrono::seconds(30));

  EXPECT_FALSE(e.hung);
  EXPECT_EQ(e.signal, 0);
  EXPECT_EQ(e.status, run.status) << e.err;
  EXPECT_EQ(e.err, run.err);
  if (run.status != 0) {
    // The search covers all captured output, name line included, so a failing row must not use a
    // stored name that contains " in ".
    EXPECT_EQ(e.out.find(" in "), std::string::npos) << "no summary line: " << e.out;
  }
  row.check(tree, e, format);
  EXPECT_EQ(test::typed_snapshot(tree.root(), tree.cwd()), outside_expected);
  // Searches from the root, so it also covers the current directory, which the snapshot above
  // leaves out.
  EXPECT_EQ(test::temporary_files(tree.root()), std::vector<std::string>{});
}

// Every row runs once for each built format, so a new row has to hold for all of them; what
// differs between formats, such as the banner, comes from the BuiltFormat argument.
INSTANTIATE_TEST_SUITE_P(Programs, Safety,
                         ::testing::Combine(::testing::ValuesIn(built_formats()), ::testing::ValuesIn(kRows)),
                         test::format_row_name<Row>);

}  // namespace
}  // namespace qpk
