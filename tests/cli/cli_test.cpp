// The programs as a user runs them: exact console text, exit statuses, and
// what is (and is not) left on disk.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/cli/program.h"
#include "tests/support/coder_run.h"
#include "tests/support/emulator.h"
#include "tests/support/hex.h"
#include "tests/support/program_path.h"

namespace qpk {
namespace {

namespace fs = std::filesystem;

// One test parameter: a built format and the path of its executable. The format is borrowed, not
// copied, so whatever built_formats() hands out must stay alive until the last test has run.
struct Program {
  const BuiltFormat* format;
  std::string path;

  const char* name() const { return format->program; }
  int max_mode() const { return format->config->max_mode; }
};

std::vector<Program> programs() {
  std::vector<Program> p;
  for (const BuiltFormat& f : built_formats()) p.push_back({&f, test::program_path(f.tag)});
  return p;
}

// Glob match: '#' is one or more digits, '*' any run of characters.
bool glob(const char* s, const char* p) {
  // The pattern is used up, so the text must be too: a match covers the whole string, never just
  // its start.
  if (*p == '\0') return *s == '\0';
  // Tries the empty run first, then takes one character and stays on the same star, so the star
  // grows until the rest of the pattern fits or the text ends.
  if (*p == '*') return glob(s, p + 1) || (*s && glob(s + 1, p));
  if (*p == '#') {
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
    // Takes one digit at a time and tries the rest of the pattern after each. For "#.#" against
    // "12.5", the rest ".#" fails after "1" and matches after "12".
    while (isdigit(static_cast<unsigned char>(*s))) {
      ++s;
      if (glob(s, p + 1)) return true;
    }
    return false;
  }
  // At the end of the text *s is '\0' and *p is not, so the comparison fails and the recursion
  // never reads past the terminator.
  return *s == *p && glob(s + 1, p + 1);
}

// Every '\r'-ended progress line matches line_pattern, and what follows
// them matches summary_pattern.
bool progress_then_summary(const std::string& text, const std::string& line_pattern,
                           const std::string& summary_pattern) {
  size_t start = 0, cr;
  int lines = 0;
  // Each piece between two '\r' is matched without its '\r'. The text after the last one is left
  // for the summary pattern.
  while ((cr = text.find('\r', start)) != std::string::npos) {
    if (!glob(text.substr(start, cr - start).c_str(), line_pattern.c_str())) return false;
    start = cr + 1;
    ++lines;
  }
  // At least one progress line is required, so output that holds only a summary does not pass.
  return lines > 0 && glob(text.substr(start).c_str(), summary_pattern.c_str());
}

// What one run of a program left behind: its exit status, or 128 if the shell did not exit
// normally, and all it wrote to standard output and standard error.
struct Outcome {
  int status;
  std::string out, err;
};

// Reads a whole file as raw bytes. A file that cannot be opened gives an empty string, so two
// missing files compare equal; an exit status or existence check has to rule that out.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Replaces any earlier content. The stream is closed on return, so a program started next sees the
// whole file.
void spit(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// Gives every test a scratch directory of its own and runs the parameter's program inside it.
// Tests place input with spit(), call run(), then judge the Outcome and, through entries() and
// slurp(), what is on disk.
class Cli : public ::testing::TestWithParam<Program> {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. The name of a
    // parameterized test contains a '/', so this path is two levels deep and needs
    // create_directories().
    dir_ = fs::temp_directory_path() / ("qpk-cli-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program with a shell-quoted argument string in dir (relative to
  // the scratch directory).
  Outcome run(const std::string& args, const std::string& sub = ".", const std::string& prefix = "") {
    fs::path cwd = dir_ / sub;
    const std::string program = test::program_command(std::string("'") + GetParam().path + "'");
    // The prefix lands between the cd and the program, so it can be a variable assignment or a
    // whole command ending in ';'. Output is captured in dir_ even when the program runs in a
    // subdirectory. Standard input is /dev/null, so no run can wait for a terminal.
    std::string cmd = "cd '" + cwd.string() + "' && " + prefix + program + " " + args + " >'" +
                      (dir_ / ".out").string() + "' 2>'" + (dir_ / ".err").string() + "' </dev/null";
    int raw = std::system(cmd.c_str());
    Outcome r;
    // If the shell outlives a program killed by a signal, it reports a status above 128; if the
    // shell itself is killed, 128 is filled in. Neither can be taken for the 0 or 1 the tests
    // expect.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
    r.out = slurp(dir_ / ".out");
    r.err = slurp(dir_ / ".err");
    // The capture files go before the caller looks, so entries() shows only what the test and the
    // program put there.
    fs::remove(dir_ / ".out");
    fs::remove(dir_ / ".err");
    return r;
  }
  const ProgramConfig& config() { return *GetParam().format->config; }
  std::string usage() { return usage_text(config()); }
  std::string banner() { return banner_text(config()); }
  std::vector<std::string> entries(const std::string& sub = ".") {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_ / sub)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, and the tests compare against lists in sorted
    // order. Names starting with a dot are listed too, so a hidden leftover would show up.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_P(Cli, UsageAndBannerLinesArePadded) {
  const int usage_width = 74;
  const int banner_width = GetParam().name() == std::string("qpk05") ? 77 : 74;
  std::istringstream u(usage()), b(banner());
  std::string line;
  int lines = 0;
  while (std::getline(u, line)) {
    EXPECT_GE(line.size(), static_cast<size_t>(usage_width)) << line;
    ++lines;
  }
  // Guards the loop above, which would pass without checking anything if the usage text were
  // empty.
  EXPECT_GT(lines, 5);
  while (std::getline(b, line)) EXPECT_GE(line.size(), static_cast<size_t>(banner_width)) << line;
  EXPECT_NE(usage().find(" To compress:   qpk c mode in out"), std::string::npos);
  EXPECT_NE(usage().find(" To decompress: qpk d input"), std::string::npos);
  EXPECT_NE(usage().find("INSTRUCTIONS"), std::string::npos);
  EXPECT_NE(banner().find("Use only for TESTING."), std::string::npos);
}

TEST_P(Cli, RefusedArgumentListsPrintUsage) {
  // The input exists, so a refusal below comes from the arguments and not from a missing file.
  spit(dir_ / "a", "hello");
  // Covers too few and too many arguments, an unknown and an empty command, and modes that are
  // zero or do not start with a digit. Each must print the usage on standard output and nothing on
  // standard error.
  const std::vector<std::string> refused = {"",         "x 3 a b",  "c 3 a",     "d a b",    "c 0 a b",
                                            "c +3 a b", "c x3 a b", "c 3 a b c", "'' 3 a b", "d"};
  for (const auto& args : refused) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, usage()) << args;
    EXPECT_EQ(r.err, "") << args;
  }
  // One above the program's largest mode, the nearest value that must be refused.
  Outcome over = run("c " + std::to_string(GetParam().max_mode() + 1) + " a b");
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.out, usage());
  EXPECT_FALSE(fs::exists(dir_ / "b"));
}

TEST_P(Cli, CompressAndRestoreInAnotherDirectory) {
  auto data = test::wordy_text(200000, 3);
  spit(dir_ / "notes.txt", std::string(data.begin(), data.end()));
  Outcome c = run("c 3 notes.txt notes.qpk");
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  // rfind with position 0 can only match at the start, so this tests for a prefix.
  ASSERT_EQ(c.out.rfind(banner() + " Text \n", 0), 0u) << c.out;
  // Skips the banner and the 7 characters of " Text \n", leaving progress lines and summary.
  const std::string rest = c.out.substr(banner().size() + 7);
  const auto size = fs::file_size(dir_ / "notes.qpk");
  EXPECT_TRUE(
      progress_then_summary(rest, "pack notes.txt # to # #KB/s. ratio #.#",
                            "notes.txt (200000) to notes.qpk (" + std::to_string(size) + " ) in #.# s. #KB/s.\n"))
      << rest;
  // The exact listing also shows that no temporary file stayed behind.
  EXPECT_EQ(entries(), (std::vector<std::string>{"notes.qpk", "notes.txt"}));

  // The restored file takes its name from the archive and lands in the current directory, so a
  // second directory keeps the original intact for the comparison.
  fs::create_directories(dir_ / "out");
  Outcome d = run("d ../notes.qpk", "out");
  ASSERT_EQ(d.status, 0) << d.err;
  ASSERT_EQ(d.out.rfind(banner() + "name=notes.txt \n Text \n", 0), 0u) << d.out;
  // 23 is the 16 characters of "name=notes.txt \n" plus the 7 of " Text \n".
  const std::string drest = d.out.substr(banner().size() + 23);
  EXPECT_TRUE(progress_then_summary(drest, "unpack ../notes.qpk to notes.txt # / 200000 bytes",
                                    "../notes.qpk (#) to notes.txt (200000 ) in #.# s. #KB/s.\n"))
      << drest;
  EXPECT_EQ(slurp(dir_ / "out/notes.txt"), slurp(dir_ / "notes.txt"));
  EXPECT_EQ(entries("out"), (std::vector<std::string>{"notes.txt"}));
}

// Files of 8 MiB and more are written while they are restored: at progress
// checks the decoder offers the block's front to the writer, while its
// copies trail its parse. Every byte offered must already be final; the
// publisher here checks each offered stretch at once, where a writer thread
// would read it some time later and might miss the fault.
TEST_P(Cli, FrontOfTheBlockIsFinalWhenOffered) {
  const auto data = test::wordy_text(3u << 20, 7);
  const CodingProfile profile{0, 8, false, false};
  // Encoder and decoder get the same profile and the same 1024; the stream is decoded here
  // directly, without running the program.
  const auto stream = test::encode_blocks(config().coder, profile, 1024, {data});
  SpanSource source(stream);
  auto decoder = config().coder.make_decoder(CoderSetup{profile, 1024}, source);
  std::vector<uint8_t> buf(data.size() + kBlockSlack);
  uint32_t offered = 0, checks = 0;
  bool final = true;
  Progress progress;
  progress.set_publisher(
      [&](uint32_t pos) {
        // Compares only the bytes new since the last offer, at the moment they are offered. A byte
        // corrected later still leaves the flag false, because the flag never returns to true.
        final = final && std::equal(buf.begin() + offered, buf.begin() + pos, data.begin() + offered);
        offered = pos;
        ++checks;
      },
      1u << 16);
  progress.begin_block(0);
  decoder->reset_dictionaries();
  ASSERT_TRUE(decoder->decode_block(std::span<uint8_t>(buf.data(), data.size()), progress).ok());
  // 3 MiB holds 48 steps of 64 KiB, so more than 40 offers shows that the block was published
  // along the way and not just at its end.
  EXPECT_GT(checks, 40u);
  EXPECT_TRUE(final);
  // The publisher saw bytes only up to the last offer; this covers the rest of the block.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
}

TEST_P(Cli, CommandLetterAndModeParsing) {
  spit(dir_ / "in.bin", "abcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabc");
  // Only the first letter of the command counts, and characters after the mode's digits are
  // ignored, so this must give the same archive as "c 3".
  EXPECT_EQ(run("compress 3x in.bin one.qpk").status, 0);
  EXPECT_EQ(run("c 3 in.bin two.qpk").status, 0);
  EXPECT_EQ(slurp(dir_ / "one.qpk"), slurp(dir_ / "two.qpk"));
  // With the input gone, the file compared below can only come from the archive.
  fs::remove(dir_ / "in.bin");
  Outcome d = run("dx one.qpk");
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(slurp(dir_ / "in.bin"), "abcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabc");
  // A largest mode of 20 marks qpk05, which takes mode 17. The other programs must already refuse
  // 5.
  if (GetParam().max_mode() == 20) {
    EXPECT_EQ(run("c 17 in.bin m17.qpk").status, 0);
  } else {
    EXPECT_EQ(run("c 5 in.bin m5.qpk").status, 1);
  }
}

TEST_P(Cli, ShortFilePrintsAProgressLineForEveryLaterCodeWord) {
  spit(dir_ / "s", "abcdefgh");  // 8 literals (or tail literals)
  Outcome c = run("c 1 s s.qpk");
  ASSERT_EQ(c.status, 0);
  size_t lines = 0;
  for (char ch : c.out) lines += ch == '\r';
  // qpk05 makes no progress check after the three tail literals.
  EXPECT_EQ(lines, GetParam().max_mode() == 20 ? 4u : 7u) << c.out;
}

TEST_P(Cli, EmptyFile) {
  spit(dir_ / "e.txt", "");
  Outcome c = run("c 2 e.txt e.qpk");
  ASSERT_EQ(c.status, 0);
  // With no bytes to code, the rate must still print as a plain 0.
  EXPECT_NE(c.out.find(" 0KB/s.\n"), std::string::npos) << c.out;
  fs::remove(dir_ / "e.txt");
  ASSERT_EQ(run("d e.qpk").status, 0);
  EXPECT_TRUE(fs::exists(dir_ / "e.txt"));
  EXPECT_EQ(fs::file_size(dir_ / "e.txt"), 0u);
}

TEST_P(Cli, MissingInputIsReportedAfterTheBanner) {
  Outcome r = run("c 3 missing.txt m.qpk");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner());
  EXPECT_EQ(r.err, "missing.txt: No such file or directory\n");
  // The failed run must not have created m.qpk, not even as an empty file.
  EXPECT_TRUE(entries().empty());
  Outcome d = run("d missing.qpk");
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.err, "missing.qpk: No such file or directory\n");
}

TEST_P(Cli, BadInputsAreRefusedAndNothingIsLeft) {
  fs::create_directories(dir_ / "adir");
  Outcome dir_in = run("c 1 adir a.qpk");
  EXPECT_EQ(dir_in.status, 1);
  EXPECT_EQ(dir_in.err, "adir: Is a directory\n");
  // 256 bytes with its directory part: more than a stored name can hold.
  const std::string long_name = "dd/" + std::string(253, 'n');
  fs::create_directories(dir_ / "dd");
  spit(dir_ / long_name, "x");
  Outcome long_in = run("c 1 " + long_name + " l.qpk");
  EXPECT_EQ(long_in.status, 1);
  EXPECT_NE(long_in.err.find("longer than the 255 bytes"), std::string::npos);
  fs::remove_all(dir_ / "dd");
  // run() connects standard input to /dev/null, so this path opens a character device.
  Outcome pipe_in = run("c 1 /dev/stdin p.qpk");
  EXPECT_EQ(pipe_in.status, 1);
  EXPECT_NE(pipe_in.err.find("not a regular file"), std::string::npos);
  EXPECT_EQ(entries(), (std::vector<std::string>{"adir"}));
}

TEST_P(Cli, FailedRestoreLeavesTheOldFileAsItWas) {
  auto data = test::wordy_text(20000, 4);
  spit(dir_ / "keep.txt", std::string(data.begin(), data.end()));
  ASSERT_EQ(run("c 1 keep.txt k.qpk").status, 0);
  // Written after the archive was made, so the file differs from what the archive holds and any
  // restore that touched it would show.
  spit(dir_ / "keep.txt", "the user's newer text");
  auto archive = slurp(dir_ / "k.qpk");
  archive.resize(archive.size() / 2);
  spit(dir_ / "k.qpk", archive);
  Outcome d = run("d k.qpk");
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.err.rfind("k.qpk: damaged archive: ", 0), 0u) << d.err;
  EXPECT_EQ(slurp(dir_ / "keep.txt"), "the user's newer text");
  EXPECT_EQ(entries(), (std::vector<std::string>{"k.qpk", "keep.txt"}));
}

TEST_P(Cli, StoredNamesCannotLeaveTheCurrentDirectory) {
  fs::create_directories(dir_ / "a/b");
  spit(dir_ / "a/secret", "payload payload payload");
  // Compressed from a/b under the name "../secret". Followed literally from the same directory,
  // that name would restore to a/secret.
  ASSERT_EQ(run("c 1 ../secret ../../s.qpk", "a/b").status, 0);
  // Removed so that its absence at the end proves the restore did not write outside a/b.
  fs::remove(dir_ / "a/secret");
  Outcome d = run("d ../../s.qpk", "a/b");
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.err.find("restoring it as secret"), std::string::npos) << d.err;
  EXPECT_EQ(slurp(dir_ / "a/b/secret"), "payload payload payload");
  EXPECT_FALSE(fs::exists(dir_ / "a/secret"));
}

TEST_P(Cli, SpecialOutputsAndSelfOverwrite) {
  auto data = test::wordy_text(50000, 9);
  spit(dir_ / "f.txt", std::string(data.begin(), data.end()));
  EXPECT_EQ(run("c 1 f.txt /dev/null").status, 0);
  // Every write to /dev/full fails for lack of space, which tests the error path without filling a
  // disk.
  Outcome full = run("c 1 f.txt /dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "/dev/full: No space left on device\n");
  // Compressing a file onto itself replaces it by its archive, which restores it.
  ASSERT_EQ(run("c 1 f.txt f.txt").status, 0);
  // The archive now sits under the name it stores, so this restore in turn replaces its own input.
  ASSERT_EQ(run("d f.txt").status, 0);
  EXPECT_EQ(slurp(dir_ / "f.txt"), std::string(data.begin(), data.end()));
  // The limit holds only in the shell that run() starts. Exceeding it raises SIGXFSZ, which kills
  // a process by default, so status 1 with a message requires the program to survive the signal
  // and report the failed write.
  Outcome limited = run("c 1 f.txt big.qpk", ".", "ulimit -f 1; ");
  EXPECT_EQ(limited.status, 1);
  EXPECT_NE(limited.err.find("big.qpk: File too large"), std::string::npos) << limited.err;
  EXPECT_EQ(entries(), (std::vector<std::string>{"f.txt"}));
}

// The real programs with QPK_THREADS: a file of 9 MB (restored through the
// writer thread unless pinned to 1) gives the same archive, file and lines
// for every setting; a setting that is not a count is ignored, with a
// warning on standard error and no change to the run.
TEST_P(Cli, QpkThreadsPinsTheRunWithoutChangingItsOutput) {
  const auto data = test::wordy_text(9'000'000, 3);
  const std::string original(data.begin(), data.end());
  // Removes what varies with speed. Each rate, from the space before it through "KB/s", becomes "
  // #", so " 512KB/s." turns into " #."; each pass removes one "KB/s", so the loop ends. The text
  // is then cut at the last " in ", which drops the summary's elapsed time.
  auto masked = [](std::string text) {
    for (size_t kb; (kb = text.find("KB/s")) != std::string::npos;) {
      const size_t from = text.rfind(' ', kb);
      text.replace(from, kb + 4 - from, " #");
    }
    const size_t in = text.rfind(" in ");
    return in == std::string::npos ? text : text.substr(0, in);
  };
  std::string archive, compressed, restored;
  struct Setting {
    const char* value;  // null: unset
    bool valid;
  };
  for (const Setting& setting : std::vector<Setting>{
           {nullptr, true}, {"1", true}, {"2", true}, {"0", true}, {"3x", false}, {"-1", false}, {"99999", false}}) {
    const std::string prefix = setting.value ? "QPK_THREADS=" + std::string(setting.value) + " " : "";
    spit(dir_ / "in.txt", original);
    const Outcome c = run("c 2 in.txt in.qpk", ".", prefix);
    ASSERT_EQ(c.status, 0) << prefix << c.err;
    fs::remove(dir_ / "in.txt");
    const Outcome d = run("d in.qpk", ".", prefix);
    ASSERT_EQ(d.status, 0) << prefix << d.err;
    // Compared inside EXPECT_TRUE, so a failure does not print two strings of 9 MB.
    EXPECT_TRUE(slurp(dir_ / "in.txt") == original) << prefix;
    if (!setting.valid) {
      const std::string warning = std::string(GetParam().name()) + ": QPK_THREADS=" + setting.value +
                                  " is not a thread count from 0 to 1024; ignored\n";
      EXPECT_EQ(c.err, warning);
      EXPECT_EQ(d.err, warning);
    } else {
      EXPECT_EQ(c.err, "") << prefix;
      EXPECT_EQ(d.err, "") << prefix;
    }
    // The first setting, with the variable unset, supplies the reference. Every later one,
    // including the invalid ones, must match its archive and masked output.
    if (archive.empty()) {
      archive = slurp(dir_ / "in.qpk");
      compressed = masked(c.out);
      restored = masked(d.out);
      // Makes sure the reference contains progress lines, so that the later comparisons cover them
      // too.
      EXPECT_NE(compressed.find('\r'), std::string::npos);
      continue;
    }
    EXPECT_TRUE(slurp(dir_ / "in.qpk") == archive) << prefix;
    EXPECT_EQ(masked(c.out), compressed) << prefix;
    EXPECT_EQ(masked(d.out), restored) << prefix;
  }
}

// The program's name becomes part of each test's name, and through SetUp() part of the scratch
// path.
INSTANTIATE_TEST_SUITE_P(Programs, Cli, ::testing::ValuesIn(programs()),
                         [](const auto& info) { return std::string(info.param.name()); });

// QPK_THREADS as read: a decimal count up to 1024, where unset, empty and
// 0 all leave the choice to the machine.
TEST(ThreadSetting, DecimalCountsOnly) {
  struct Case {
    const char* value;
    unsigned threads;
    bool valid;
  };
  // 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits, so the range must be checked on
  // the full value. Signs and leading spaces, which strtoul would accept, are refused. A refused
  // value reads as 0 threads, the same as unset, and only the valid flag tells them apart.
  for (const Case& c : std::vector<Case>{{nullptr, 0, true},
                                         {"", 0, true},
                                         {"0", 0, true},
                                         {"1", 1, true},
                                         {"16", 16, true},
                                         {"1024", 1024, true},
                                         {"1025", 0, false},
                                         {"4294967297", 0, false},
                                         {"-1", 0, false},
                                         {"+2", 0, false},
                                         {" 2", 0, false},
                                         {"2 ", 0, false},
                                         {"2x", 0, false},
                                         {"many", 0, false}}) {
    const ThreadSetting s = thread_setting(c.value);
    EXPECT_EQ(s.threads, c.threads) << (c.value ? c.value : "unset");
    EXPECT_EQ(s.valid, c.valid) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace qpk

// The cases below run qpk05 alone.
#ifdef QPK_HAVE_05
namespace qpk {
namespace {

// Lengths of 2^31 bytes and more are 64-bit all the way: the header holds
// the true length and the file restores exactly. The file is sparse (mostly
// zeros), so it costs little disk and codes quickly.
TEST(CliSlow, FileOf2GiBAndMore) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "too large for the sanitizer build";
#endif
  namespace fs = std::filesystem;
  // The restored copy is written in full (2 GiB), with the archive beside it.
  if (fs::space(fs::temp_directory_path()).available < (uint64_t{6} << 30)) {
    GTEST_SKIP() << "less than 6 GiB free in the temporary directory";
  }
  fs::path dir = fs::temp_directory_path() / ("qpk-cli-big-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  // 2^31 + 12345 = 2147495993, which no longer fits a signed 32-bit integer.
  const uint64_t length = (uint64_t{1} << 31) + 12345;
  {
    std::ofstream f(dir / "big.bin", std::ios::binary);
    f << "start of a large file";
  }
  // Growing the file adds zeros without writing them. The stream above is closed first, so its
  // text is already on disk.
  fs::resize_file(dir / "big.bin", length);
  {
    // Opening for both reading and writing keeps the content; output alone would truncate the
    // file.
    std::fstream f(dir / "big.bin", std::ios::binary | std::ios::in | std::ios::out);
    // The 40 bytes written here end before the file does, so the length stays as set. They lie
    // beyond 2^31, so the comparison also checks real data at such offsets.
    f.seekp(static_cast<std::streamoff>(length - 100));
    f << "the end of a file longer than 2^31 bytes";
  }
  std::string q = QPK05_PATH;
  const std::string run = test::program_command("'" + q + "'");
  // The commands are chained with &&, so one status covers compressing, restoring and the byte
  // comparison.
  std::string cmd = "cd '" + dir.string() + "' && " + run + " c 1 big.bin big.qpk >/dev/null && cd out && " + run +
                    " d ../big.qpk >/dev/null && cmp -s big.bin ../big.bin";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream a(dir / "big.qpk", std::ios::binary);
  uint8_t head[8];
  a.read(reinterpret_cast<char*>(head), 8);
  uint64_t stored = 0;
  // The length is stored lowest byte first, so it is built from head[7] down. 2147495993 is
  // 0x80003039, stored as 39 30 00 80 and four zero bytes.
  for (int i = 7; i >= 0; --i) stored = (stored << 8) | head[i];
  EXPECT_EQ(stored, length);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qpk

namespace qpk {
namespace {

// An interrupted run leaves neither the archive nor its temporary file.
TEST(CliSignals, InterruptRemovesTheTemporaryFile) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("qpk-cli-sig-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    // Incompressible and large, so that compressing takes seconds.
    auto data = test::random_bytes(60'000'000, 8);
    std::ofstream f(dir / "noise.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // Started directly: a shell would start a background job with SIGINT
  // ignored, and an ignored signal stays ignored.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit leaves the child without running the test process's exit handlers or flushing its
    // copied buffers a second time.
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
#ifdef QPK_TEST_EMULATOR
    // The shell only starts the emulator, and exec leaves it the process
    // the signal is sent to.
    const std::string line =
        "exec " + test::program_command(std::string("'") + QPK05_PATH + "'") + " c 8 noise.bin noise.qpk";
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
#else
    execl(QPK05_PATH, QPK05_PATH, "c", "8", "noise.bin", "noise.qpk", static_cast<char*>(nullptr));
#endif
    // Reached only if exec failed. The normal exit with 127 then fails the signal check below.
    _exit(127);
  }
  // Gives the program time to start and open its output. It must still be compressing when the
  // signal arrives, which is why the input is so large.
  usleep(500000);
  kill(pid, SIGINT);
  int raw = 0;
  // Waiting for the end of the process also ensures that its cleanup is over before the directory
  // is listed.
  waitpid(pid, &raw, 0);
  // The program must end by SIGINT itself, not by an exit status, so that its parent can tell it
  // was interrupted.
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGINT) << raw;
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"noise.bin"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qpk
#endif  // QPK_HAVE_05
