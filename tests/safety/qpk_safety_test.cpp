// What qpk and the four programs may do to the files around them when
// another user plants links, when two runs race for one name, when the input
// changes under --rm, and whose the outputs are. Every case runs the real
// programs in a scratch tree and compares what lies outside the current
// directory before and after.
//
//   root/work/cwd/   the current directory of every run
//   root/outside/    files a run must never touch
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/safety/spawn.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"

namespace qpk {
namespace {

namespace fs = std::filesystem;

constexpr int kNobody = 65534;
constexpr gid_t kSecret = 4242;  // a group no user of the test machine has

const std::string kQpk = QPK_PATH;

class Tree {
 public:
  Tree() : root_(scratch_.root()), cwd_(root_ / "work" / "cwd"), outside_(root_ / "outside") {
    fs::create_directories(cwd_);
    fs::create_directories(outside_);
    test::spit(outside_ / "victim.txt", std::string("the victim's own text"));
  }
  const fs::path& root() const { return root_; }
  const fs::path& cwd() const { return cwd_; }
  const fs::path& outside() const { return outside_; }
  std::map<std::string, std::string> around() const { return test::typed_snapshot(root_, cwd_); }
  // Lets another user into the tree (and the current directory's own files).
  void open_to_all() const {
    for (const fs::path& p : {root_, root_ / "work", cwd_}) chmod(p.c_str(), 0777);
  }

 private:
  test::Scratch scratch_;
  fs::path root_, cwd_, outside_;
};

test::Ended run(const Tree& t, std::vector<std::string> argv, int uid = -1, std::vector<gid_t> groups = {}) {
  test::Launch l;
  l.argv = std::move(argv);
  l.cwd = t.cwd();
  l.uid = uid;
  l.groups = std::move(groups);
  return test::run_program(l, std::chrono::seconds(300));
}

bool is_root() { return geteuid() == 0; }

// Whether an unprivileged user can run the programs at all: a build inside a
// directory only its owner may enter (a clone under `mktemp -d`) cannot be.
bool reachable_by_nobody(const Tree& t) {
  t.open_to_all();
  return run(t, {kQpk, "-V"}, kNobody).status == 0;
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st;
}

// ---------------------------------------------------------------------------
// Links planted by another user in a sticky world-writable directory.

// cwd made sticky and world-writable, like /tmp, with a link in it that
// belongs to another user (nobody) and leads outside.
void plant_link(const Tree& t, const std::string& name, const fs::path& target) {
  chmod(t.cwd().c_str(), 01777);
  fs::create_symlink(target, t.cwd() / name);
  ASSERT_EQ(lchown((t.cwd() / name).c_str(), kNobody, kNobody), 0);
}

TEST(PlantedLinks, NeitherFollowedNorWrittenThrough) {
  if (!is_root()) GTEST_SKIP() << "planting another user's link needs root";
  const std::vector<uint8_t> text = test::wordy_text(20000, 3);
  for (const BuiltFormat& f : built_formats()) {
    SCOPED_TRACE(f.tag);
    for (const char* target : {"../../outside/new.qpk", "../../outside/victim.txt"}) {
      Tree t;
      test::spit(t.cwd() / "report.txt", text);
      plant_link(t, "report.txt.qpk", target);
      const auto before = t.around();
      // The four programs follow the archive path as '>' does, with the
      // kernel's rule for such links.
      test::Ended e = run(t, {test::program_path(f.tag), "c", "3", "report.txt", "report.txt.qpk"});
      EXPECT_EQ(e.status, 1) << target;
      EXPECT_EQ(e.err, "report.txt.qpk: Permission denied\n");
      EXPECT_EQ(t.around(), before);
      // qpk never follows a link at a name it writes: an existing link is
      // gzip's "already exists", and with -f the link itself is replaced.
      e = run(t, {kQpk, "-F" + std::string(f.tag), "report.txt"});
      EXPECT_EQ(e.status, 2);
      EXPECT_EQ(e.err, "qpk: report.txt.qpk: already exists; not overwritten (use -f to overwrite)\n");
      EXPECT_TRUE(fs::is_symlink(t.cwd() / "report.txt.qpk"));
      e = run(t, {kQpk, "-f", "-F" + std::string(f.tag), "report.txt"});
      EXPECT_EQ(e.status, 0) << e.err;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.cwd() / "report.txt.qpk")));
      EXPECT_EQ(t.around(), before);
      // Restoring over a planted link at the restored name, and at -o.
      fs::remove(t.cwd() / "report.txt");
      plant_link(t, "report.txt", target);
      for (const std::vector<std::string>& args : {std::vector<std::string>{"-d", "report.txt.qpk"},
                                                   std::vector<std::string>{"-d", "-o", "report.txt", "report.txt.qpk"},
                                                   std::vector<std::string>{"-d", "-N", "report.txt.qpk"}}) {
        std::vector<std::string> argv{kQpk};
        argv.insert(argv.end(), args.begin(), args.end());
        e = run(t, argv);
        EXPECT_EQ(e.status, 2) << args.size();
        EXPECT_TRUE(fs::is_symlink(t.cwd() / "report.txt"));
      }
      e = run(t, {kQpk, "-d", "-f", "report.txt.qpk"});
      EXPECT_EQ(e.status, 0) << e.err;
      EXPECT_EQ(test::slurp(t.cwd() / "report.txt"), std::string(text.begin(), text.end()));
      EXPECT_EQ(t.around(), before);
    }
  }
}

// ---------------------------------------------------------------------------
// Two runs racing for one name.

#ifdef QPK_SANITIZED
constexpr int kRaceRounds = 6;
#else
constexpr int kRaceRounds = 50;
#endif
constexpr size_t kRaceBytes = 20'000'000;

// Two runs started together that make the same name, without -f: one wins,
// the other says "already exists" (status 2) and keeps its input; with
// --rm only the winner's input goes, and the name holds the winner's bytes.
TEST(Races, TwoRunsNeverOverwriteEachOther) {
  const BuiltFormat f = built_formats().front();
  const std::vector<uint8_t> one = test::random_bytes(kRaceBytes, 1), two = test::random_bytes(kRaceBytes, 2);
  Tree t;
  const fs::path keep = t.root() / "keep";
  fs::create_directories(keep);
  test::spit(keep / "1.qpk", test::compress_memory(*f.config, 1, "same", one));
  test::spit(keep / "2.qpk", test::compress_memory(*f.config, 1, "same", two));
  test::spit(keep / "a", one);
  test::spit(keep / "b", two);
  const std::string exists_message = "already exists; not overwritten (use -f to overwrite)\n";
  for (const bool restoring : {true, false}) {
    for (int round = 0; round < kRaceRounds; ++round) {
      SCOPED_TRACE((restoring ? "restoring, round " : "compressing, round ") + std::to_string(round));
      for (const auto& e : fs::directory_iterator(t.cwd())) fs::remove(e.path());
      const char* inputs[2] = {restoring ? "1.qpk" : "a", restoring ? "2.qpk" : "b"};
      for (const char* in : inputs) fs::copy_file(keep / in, t.cwd() / in);
      const std::string out = restoring ? "same" : "out.qpk";
      test::Launch l[2];
      for (int k = 0; k < 2; ++k) {
        l[k].cwd = t.cwd();
        l[k].argv = restoring ? std::vector<std::string>{kQpk, "-d", "-N", "--rm", inputs[k]}
                              : std::vector<std::string>{kQpk, "--rm", "-o", out, inputs[k]};
      }
      test::Child first(l[0]), second(l[1]);
      const test::Ended e[2] = {first.finish(std::chrono::seconds(300)), second.finish(std::chrono::seconds(300))};
      ASSERT_TRUE((e[0].status == 0 && e[1].status == 2) || (e[0].status == 2 && e[1].status == 0))
          << e[0].status << " " << e[0].err << e[1].status << " " << e[1].err;
      const int winner = e[0].status == 0 ? 0 : 1, loser = 1 - winner;
      EXPECT_EQ(e[loser].err, "qpk: " + out + ": " + exists_message);
      EXPECT_FALSE(fs::exists(t.cwd() / inputs[winner]));
      EXPECT_EQ(test::slurp(t.cwd() / inputs[loser]), test::slurp(keep / inputs[loser]));
      const std::vector<uint8_t>& won = winner == 0 ? one : two;
      if (restoring) {
        EXPECT_TRUE(test::slurp(t.cwd() / out) == std::string(won.begin(), won.end()));
      } else {
        const test::Ended check = run(t, {kQpk, "-dc", out});
        EXPECT_TRUE(check.out == std::string(won.begin(), won.end()));
      }
      EXPECT_EQ(test::temporary_files(t.root()), std::vector<std::string>{});
    }
  }
}

// ---------------------------------------------------------------------------
// Owner and group.

// Root's outputs belong to the source's owner and group; an unprivileged
// user's take the source's group where that user is in it, and otherwise
// keep no group or other bits.
TEST(Owners, OutputsAreNoMoreReadableThanTheirSource) {
  if (!is_root()) GTEST_SKIP() << "files of other owners and groups need root to make";
  const std::vector<uint8_t> text = test::wordy_text(30000, 5);
  struct Case {
    const char* label;
    int uid;                    // who runs
    std::vector<gid_t> groups;  // and the groups they are in
    uid_t want_owner;
    gid_t want_group;
    unsigned want_mode;
  };
  const Case cases[] = {
      {"root", -1, {}, kNobody, kSecret, 0640},
      {"member_of_the_group", kNobody, {kNobody, kSecret}, kNobody, kSecret, 0640},
      {"not_in_the_group", kNobody, {kNobody}, kNobody, kNobody, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Tree t;
    if (c.uid >= 0 && !reachable_by_nobody(t)) GTEST_SKIP() << "the build lies out of an unprivileged user's reach";
    chown(t.cwd().c_str(), kNobody, kNobody);
    const auto own = [&](const fs::path& p) {
      ASSERT_EQ(chown(p.c_str(), kNobody, kSecret), 0);
      ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    };
    const auto check = [&](const fs::path& p) {
      const struct stat st = stat_of(p);
      EXPECT_EQ(st.st_uid, c.want_owner) << p;
      EXPECT_EQ(st.st_gid, c.want_group) << p;
      EXPECT_EQ(st.st_mode & 07777, c.want_mode) << p;
    };
    test::spit(t.cwd() / "data.txt", text);
    own(t.cwd() / "data.txt");
    test::Ended e = run(t, {kQpk, "--rm", "data.txt"}, c.uid, c.groups);
    ASSERT_EQ(e.status, 0) << e.err;
    check(t.cwd() / "data.txt.qpk");
    own(t.cwd() / "data.txt.qpk");
    e = run(t, {kQpk, "-d", "--rm", "data.txt.qpk"}, c.uid, c.groups);
    ASSERT_EQ(e.status, 0) << e.err;
    check(t.cwd() / "data.txt");
    EXPECT_EQ(test::slurp(t.cwd() / "data.txt"), std::string(text.begin(), text.end()));
    // The four programs, both ways.
    for (const BuiltFormat& f : built_formats()) {
      own(t.cwd() / "data.txt");
      e = run(t, {test::program_path(f.tag), "c", "1", "data.txt", "x.qpk"}, c.uid, c.groups);
      ASSERT_EQ(e.status, 0) << e.err;
      check(t.cwd() / "x.qpk");
      own(t.cwd() / "x.qpk");
      fs::remove(t.cwd() / "data.txt");
      e = run(t, {test::program_path(f.tag), "d", "x.qpk"}, c.uid, c.groups);
      ASSERT_EQ(e.status, 0) << e.err;
      check(t.cwd() / "data.txt");
      fs::remove(t.cwd() / "x.qpk");
    }
  }
}

// ---------------------------------------------------------------------------
// --rm.

// The system calls that name, sync and remove, in the order strace saw them.
std::vector<std::string> traced_calls(const Tree& t, const std::vector<std::string>& args) {
  const fs::path trace = t.root() / "trace";
  // LeakSanitizer cannot work under ptrace: a sanitized build checks leaks elsewhere.
  std::vector<std::string> argv{"/usr/bin/strace",
                                "-f",
                                "-qq",
                                "-E",
                                "ASAN_OPTIONS=detect_leaks=0",
                                "-o",
                                trace.string(),
                                "-e",
                                "trace=fsync,fdatasync,syncfs,sync,link,linkat,rename,renameat,renameat2,unlink,"
                                "unlinkat"};
  argv.push_back(kQpk);
  argv.insert(argv.end(), args.begin(), args.end());
  const test::Ended e = run(t, argv);
  EXPECT_EQ(e.status, 0) << e.err;
  std::vector<std::string> calls;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.find("= -1") == std::string::npos && line.find("resumed>") == std::string::npos) calls.push_back(line);
  }
  return calls;
}

// The input goes only after the output's data and its name are on disk.
TEST(RemoveInput, OnlyAfterTheOutputAndItsNameAreSynced) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace (scripts/deps installs it)";
  Tree t;
  test::spit(t.cwd() / "data.txt", test::wordy_text(50000, 8));
  for (const bool restoring : {false, true}) {
    SCOPED_TRACE(restoring ? "restoring" : "compressing");
    const std::string in = restoring ? "data.txt.qpk" : "data.txt", out = restoring ? "data.txt" : "data.txt.qpk";
    const std::vector<std::string> calls =
        traced_calls(t, restoring ? std::vector<std::string>{"-d", "--rm", in} : std::vector<std::string>{"--rm", in});
    const auto find = [&](size_t from, auto&& pred) {
      for (size_t k = from; k < calls.size(); ++k) {
        if (pred(calls[k])) return k;
      }
      return calls.size();
    };
    const auto has = [](const std::string& line, const char* what) { return line.find(what) != std::string::npos; };
    const size_t data_synced = find(0, [&](const std::string& l) { return has(l, "fsync(") || has(l, "fdatasync("); });
    const size_t named = find(0, [&](const std::string& l) {
      return (has(l, "link") || has(l, "rename")) && !has(l, "unlink") && has(l, ("\"" + out + "\"").c_str());
    });
    const size_t entry_synced = find(named + 1, [&](const std::string& l) { return has(l, "sync"); });
    const size_t removed =
        find(0, [&](const std::string& l) { return has(l, "unlink") && has(l, ("\"" + in + "\"").c_str()); });
    std::string all;
    for (const std::string& c : calls) all += c + "\n";
    EXPECT_LT(data_synced, named) << all;
    EXPECT_LT(named, entry_synced) << all;
    EXPECT_LT(entry_synced, removed) << all;
    EXPECT_LT(removed, calls.size()) << all;
  }
}

// An input written to while --rm runs stays, whether the writes land while
// it is read or after; so does an archive rewritten with its own bytes.
TEST(RemoveInput, AnInputWrittenMeanwhileStays) {
  const BuiltFormat f = built_formats().front();
  const std::vector<uint8_t> data = test::random_bytes(kRaceBytes, 4);
  for (const bool restoring : {false, true}) {
    SCOPED_TRACE(restoring ? "restoring" : "compressing");
    Tree t;
    const std::string in = restoring ? "data.qpk" : "data";
    const std::vector<uint8_t> bytes = restoring ? test::compress_memory(*f.config, 1, "data", data) : data;
    test::spit(t.cwd() / in, bytes);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      // The file's own first bytes written back: its contents stay, only
      // its times say it was written.
      const int fd = open((t.cwd() / in).c_str(), O_WRONLY);
      while (fd >= 0 && !done) {
        (void)pwrite(fd, bytes.data(), 4096, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (fd >= 0) close(fd);
    });
    test::Launch l;
    l.cwd = t.cwd();
    l.argv = restoring ? std::vector<std::string>{kQpk, "-d", "--rm", in} : std::vector<std::string>{kQpk, "--rm", in};
    const test::Ended e = test::run_program(l, std::chrono::seconds(300));
    done = true;
    writer.join();
    EXPECT_EQ(e.status, 1) << e.err;
    EXPECT_NE(e.err.find("changed while it was being read"), std::string::npos) << e.err;
    EXPECT_TRUE(test::slurp(t.cwd() / in) == std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(test::temporary_files(t.root()), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------------------
// FIFOs and devices at a name qpk writes.

TEST(SpecialFiles, NeverOpenedAtANameFromAnArchive) {
  const BuiltFormat f = built_formats().front();
  const std::vector<uint8_t> text = test::wordy_text(20000, 9);
  Tree t;
  test::spit(t.cwd() / "ff.qpk", test::compress_memory(*f.config, 1, "ff", text));
  ASSERT_EQ(mkfifo((t.cwd() / "ff").c_str(), 0644), 0);
  // A reader waits on the FIFO: a run that opened it would wake it.
  std::atomic<bool> woken{false};
  std::thread reader([&] {
    const int fd = open((t.cwd() / "ff").c_str(), O_RDONLY);
    woken = true;
    if (fd >= 0) close(fd);
  });
  test::Ended e = run(t, {kQpk, "-d", "-N", "ff.qpk"});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, "qpk: ff: is a FIFO or a device, not a regular file; nothing restored (use -f to replace it)\n");
  e = run(t, {kQpk, "-d", "ff.qpk"});  // the name made from the archive's own
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.err, "qpk: ff: already exists; not overwritten (use -f to overwrite)\n");
  EXPECT_FALSE(woken);
  EXPECT_TRUE(S_ISFIFO(stat_of(t.cwd() / "ff").st_mode));
  // Let the reader go: the test opens the FIFO for writing itself.
  const int release = open((t.cwd() / "ff").c_str(), O_WRONLY | O_NONBLOCK);
  reader.join();
  if (release >= 0) close(release);
  e = run(t, {kQpk, "-d", "-N", "-f", "ff.qpk"});
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(test::slurp(t.cwd() / "ff"), std::string(text.begin(), text.end()));
}

// -o NAME through a link to a device is the user's way of naming the device:
// written in place, as '>' would, and the link never replaced, -f or not.
TEST(SpecialFiles, OutputThroughALinkToADeviceIsWrittenInPlace) {
  const BuiltFormat f = built_formats().front();
  Tree t;
  test::spit(t.cwd() / "x.qpk", test::compress_memory(*f.config, 1, "x", test::wordy_text(20000, 13)));
  fs::create_symlink("/dev/null", t.cwd() / "sink");
  for (const char* force : {"-q", "-f"}) {
    const test::Ended e = run(t, {kQpk, "-d", force, "-o", "sink", "x.qpk"});
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_TRUE(fs::is_symlink(t.cwd() / "sink")) << force;
  }
}

// ---------------------------------------------------------------------------
// The progress bar prints names escaped, as every message does.

TEST(ProgressBar, NamesThatDriveATerminalAreEscaped) {
  Tree t;
  const std::string name =
      "a\x1B]0;owned\x07"
      "b";
  std::vector<uint8_t> big;
  const std::vector<uint8_t> piece = test::wordy_text(1 << 20, 10);
  for (int i = 0; i < 30; ++i) big.insert(big.end(), piece.begin(), piece.end());
  test::spit(t.cwd() / name, big);
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::vector<std::string> args{kQpk, "-T1", "-9", name};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(t.cwd().c_str()) != 0) _exit(99);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(slave, 2);
    alarm(120);
    execv(argv[0], argv.data());
    _exit(98);
  }
  close(slave);
  std::string shown;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(shown.find("a\\x1B]0;owned\\x07b"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\x1B]"), std::string::npos);
  EXPECT_EQ(shown.find('\x07'), std::string::npos);
}

// ---------------------------------------------------------------------------
// What SIGKILL can leave: a finished file under a hidden name, if the kill
// lands between the two calls that give it its name. The next run that
// replaces a file in that directory removes it, and nothing a living run
// holds, nor anything that is not such a file of this user's.
TEST(Leftovers, KilledRunsHiddenFilesAreSweptByTheNextReplacement) {
  const BuiltFormat f = built_formats().front();
  Tree t;
  test::spit(t.cwd() / "in.txt", test::wordy_text(20000, 12));
  test::spit(t.cwd() / "in.txt.qpk", std::string("an older archive"));
  const std::string dead = ".qpk-0123456789abcdef", alive = ".qpk-00000000000000aa", planted = ".qpk-1111111111111111";
  test::spit(t.cwd() / dead, std::string("a killed run's archive"));
  test::spit(t.cwd() / alive, std::string("a living run's archive"));
  fs::create_symlink("../../outside/victim.txt", t.cwd() / planted);
  test::spit(t.cwd() / ".qpk-notours", std::string("a user's own file"));
  const int held = open((t.cwd() / alive).c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const auto before = t.around();
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{test::program_path(f.tag), "c", "1", "in.txt", "in.txt.qpk"},
        std::vector<std::string>{kQpk, "-f", "in.txt"}}) {
    test::spit(t.cwd() / dead, std::string("a killed run's archive"));
    const test::Ended e = run(t, argv);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(test::entries(t.cwd()),
              (std::vector<std::string>{alive, planted, ".qpk-notours", "in.txt", "in.txt.qpk"}));
  }
  EXPECT_EQ(t.around(), before);
  close(held);
}

}  // namespace
}  // namespace qpk
