// Runs interrupted, raced and changed under them: signals in the middle of a
// run, signals ignored from the start, a closed output pipe, a link swapped
// during restores, permissions under two umasks, and an input that grows
// or shrinks while it is compressed.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <tuple>

#include "tests/safety/spawn.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"

namespace qpk {
namespace {

namespace fs = std::filesystem;

// Large enough that a run is still decoding or coding when the test has seen
// its first progress line and signals it.
constexpr size_t kBigBytes = 24'000'000;

// The big input and each program's archive of it, made when a test first
// asks for them (each test runs in a process of its own) and removed when
// the process ends.
class BigFiles : public ::testing::Environment {
 public:
  static fs::path dir() { return fs::temp_directory_path() / ("qpk-safety-big-" + std::to_string(::getpid())); }
  static fs::path input() {
    const fs::path path = dir() / "big.bin";
    if (!fs::exists(path)) {
      fs::create_directories(dir());
      test::spit(path, data());
    }
    return path;
  }
  static fs::path archive(const BuiltFormat& f) {
    const fs::path path = dir() / ("big" + std::string(f.tag) + ".qpk");
    if (!fs::exists(path)) {
      fs::create_directories(dir());
      test::spit(path, test::compress_memory(*f.config, 1, "big.bin", data()));
    }
    return path;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir(), ec);
  }

 private:
  static const std::vector<uint8_t>& data() {
    static const std::vector<uint8_t> bytes = test::random_bytes(kBigBytes, 99);
    return bytes;
  }
};

const auto* const kBigFiles = ::testing::AddGlobalTestEnvironment(new BigFiles);

test::Launch restore_big(const BuiltFormat& f, const fs::path& cwd) {
  test::Launch l;
  l.argv = {test::program_path(f.tag), "d", BigFiles::archive(f).string()};
  l.cwd = cwd;
  return l;
}

struct Scene {
  test::Scratch scratch;
  fs::path cwd = scratch.root() / "cwd";
  Scene() { fs::create_directories(cwd); }
};

const int kCatchable[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGXCPU,
                          SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF};

std::string signal_label(int sig) {
  switch (sig) {
    case SIGINT: return "INT";
    case SIGTERM: return "TERM";
    case SIGHUP: return "HUP";
    case SIGQUIT: return "QUIT";
    case SIGPIPE: return "PIPE";
    case SIGXCPU: return "XCPU";
    case SIGALRM: return "ALRM";
    case SIGUSR1: return "USR1";
    case SIGUSR2: return "USR2";
    case SIGVTALRM: return "VTALRM";
    case SIGPROF: return "PROF";
    case SIGKILL: return "KILL";
  }
  return std::to_string(sig);
}

using FormatAndSignal = std::tuple<BuiltFormat, int>;

class Signalled : public ::testing::TestWithParam<FormatAndSignal> {};

// Restoring and compressing, each signalled once its progress lines have
// started: the process dies of the signal, and its directory is as before.
TEST_P(Signalled, MidRunLeavesNothingAndDiesOfTheSignal) {
  const BuiltFormat f = std::get<0>(GetParam());
  const int sig = std::get<1>(GetParam());
#if !(defined(O_TMPFILE) && defined(AT_EMPTY_PATH))
  // Only an unnamed temporary file survives what no handler sees.
  if (sig == SIGKILL) GTEST_SKIP() << "no unnamed temporary files on this system: SIGKILL leaves the named one";
#endif
  for (const bool compressing : {false, true}) {
    Scene scene;
    test::Launch l = restore_big(f, scene.cwd);
    if (compressing) {
      fs::copy_file(BigFiles::input(), scene.cwd / "big.bin");
      l.argv = {test::program_path(f.tag), "c", "1", "big.bin", "big.qpk"};
    }
    const auto before = test::typed_snapshot(scene.cwd);
    test::Child child(l);
    ASSERT_TRUE(child.read_until('\r')) << "no progress line";
    kill(child.pid(), sig);
    const test::Ended e = child.finish();
    EXPECT_EQ(e.signal, sig) << "status " << e.status << ", " << e.err;
    EXPECT_EQ(test::typed_snapshot(scene.cwd), before) << (compressing ? "compressing" : "restoring");
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, Signalled,
                         ::testing::Combine(::testing::ValuesIn(built_formats()),
                                            ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU,
                                                              SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGKILL)),
                         [](const ::testing::TestParamInfo<FormatAndSignal>& info) {
                           return "qpk" + std::string(std::get<0>(info.param).tag) + "_" +
                                  signal_label(std::get<1>(info.param));
                         });

// Where no unnamed temporary file can be made, the named ones (two outputs
// open at once, in two directories) are removed by the handler of every
// catchable signal.
TEST(NamedTemporary, RemovedOnEveryCatchableSignal) {
  for (int sig : kCatchable) {
    Scene scene;
    test::Launch l;
    fs::create_directories(scene.cwd / "sub");
    l.argv = {QPK_TEMP_WRITER_PATH, "out.txt", "sub/two.txt"};
    l.cwd = scene.cwd;
    test::Child child(l);
    ASSERT_TRUE(child.read_until('\n')) << signal_label(sig);
    EXPECT_EQ(test::temporary_files(scene.cwd).size(), 2u) << "the temporary files are there while written";
    kill(child.pid(), sig);
    const test::Ended e = child.finish();
    EXPECT_EQ(e.signal, sig) << signal_label(sig);
    EXPECT_EQ(test::entries(scene.cwd), std::vector<std::string>{"sub"}) << signal_label(sig);
    EXPECT_TRUE(fs::is_empty(scene.cwd / "sub")) << signal_label(sig);
  }
}

class Program : public ::testing::TestWithParam<BuiltFormat> {};

// nohup, or a background job of a script: a signal ignored at start stays
// ignored, and the run completes.
TEST_P(Program, SignalsIgnoredAtStartStayIgnored) {
  for (const int sig : {SIGHUP, SIGINT}) {
    Scene scene;
    test::Launch l = restore_big(GetParam(), scene.cwd);
    l.ignored = {sig};
    test::Child child(l);
    ASSERT_TRUE(child.read_until('\r'));
    kill(child.pid(), sig);
    const test::Ended e = child.finish();
    EXPECT_EQ(e.signal, 0) << signal_label(sig);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(fs::file_size(scene.cwd / "big.bin"), kBigBytes);
    EXPECT_EQ(test::temporary_files(scene.cwd), std::vector<std::string>{});
  }
}

// `qpk d big.qpk | head -c 100`: the reader goes away. With SIGPIPE at its
// default the process dies of it; with SIGPIPE ignored the failed write ends
// the run with status 1. Either way nothing is left.
TEST_P(Program, ClosedOutputPipeLeavesNothing) {
  for (const bool ignored : {false, true}) {
    Scene scene;
    test::Launch l = restore_big(GetParam(), scene.cwd);
    if (ignored) l.ignored = {SIGPIPE};
    test::Child child(l);
    ASSERT_TRUE(child.read_until('\r'));
    child.close_out();
    const test::Ended e = child.finish();
    if (ignored) {
      EXPECT_EQ(e.signal, 0);
      EXPECT_EQ(e.status, 1);
    } else {
      EXPECT_EQ(e.signal, SIGPIPE);
    }
    EXPECT_TRUE(fs::is_empty(scene.cwd));
  }
}

// A link swapped back and forth while the same archive is restored again
// and again: the final component between a link to /dev/null and one to the
// victim, a directory component between a real directory and a link to the
// victim's directory. The victims are never touched.
TEST_P(Program, SwappedLinksNeverReachTheVictim) {
  const BuiltFormat f = GetParam();
  test::Scratch scratch;
  const fs::path cwd = scratch.root() / "work" / "cwd", outside = scratch.root() / "outside";
  fs::create_directories(cwd / "d");
  fs::create_directories(outside);
  test::spit(outside / "x", std::string("victim x"));
  test::spit(outside / "v.txt", std::string("victim v"));
  const std::vector<uint8_t> payload = test::wordy_text(2000, 5);
  for (const char* name : {"x", "d/v.txt"}) {
    test::spit(scratch.root() / (name[0] == 'x' ? "x.qpk" : "v.qpk"),
               test::compress_memory(*f.config, 1, name, payload));
  }
  fs::create_symlink("../../outside", cwd / "d_link");
  const auto outside_before = test::typed_snapshot(outside);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    bool to_victim = false;
    while (!stop.load()) {
      const fs::path tmp = cwd / "x.swap";
      std::error_code ec;
      fs::remove(tmp, ec);
      fs::create_symlink(to_victim ? "../../outside/x" : "/dev/null", tmp, ec);
      fs::rename(tmp, cwd / "x", ec);
      renameat2(AT_FDCWD, (cwd / "d").c_str(), AT_FDCWD, (cwd / "d_link").c_str(), RENAME_EXCHANGE);
      to_victim = !to_victim;
    }
  });
  int restored = 0, refused = 0;
  constexpr int kRuns = 150;
  for (int i = 0; i < kRuns; ++i) {
    test::Launch l;
    l.argv = {test::program_path(f.tag), "d", (scratch.root() / (i % 2 ? "v.qpk" : "x.qpk")).string()};
    l.cwd = cwd;
    l.stdout_path = "/dev/null";
    const test::Ended e = test::run_program(l);
    ASSERT_EQ(e.signal, 0);
    ASSERT_TRUE(e.status == 0 || e.status == 1) << e.status;
    (e.status == 0 ? restored : refused) += 1;
    if (e.status == 1) {
      // Only a directory component met as a link may refuse the restore.
      EXPECT_NE(e.err.find("passes through the symbolic link d"), std::string::npos) << e.err;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(test::typed_snapshot(outside), outside_before);
  EXPECT_GT(restored, 0);
  EXPECT_EQ(test::temporary_files(scratch.root()), std::vector<std::string>{});
  std::cout << restored << " restored, " << refused << " refused\n";
}

// Permissions: an archive gets the input's rwx bits and a restored file the
// archive's, whatever the umask; no set-user-ID, set-group-ID or sticky bit
// passes; a replaced file keeps no wider mode than it had.
TEST_P(Program, ModesFollowTheSourceUnderUmasks022And077) {
  const BuiltFormat f = GetParam();
  for (const int mask : {022, 077}) {
    struct ModeCase {
      mode_t input, existing_archive, existing_restored;  // 0: none there
      mode_t archive, restored;
    };
    const ModeCase cases[] = {
        {0600, 0, 0, 0600, 0600},       {0644, 0, 0, 0644, 0644},    {0755, 0, 0, 0755, 0755},
        {04755, 0, 0, 0755, 0755},      {02750, 0, 0, 0750, 0750},   {01777, 0, 0, 0777, 0777},
        {0644, 0600, 0600, 0600, 0600}, {0644, 0, 0755, 0644, 0644}, {0755, 0640, 0700, 0640, 0600},
    };
    for (const ModeCase& c : cases) {
      SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask << ", input " << c.input);
      Scene scene;
      const fs::path work = scene.cwd;
      test::spit(work / "m.txt", std::string("mode test text, mode test text"));
      ASSERT_EQ(chmod((work / "m.txt").c_str(), c.input), 0);
      if (c.existing_archive) {
        test::spit(work / "m.qpk", std::string("old"));
        chmod((work / "m.qpk").c_str(), c.existing_archive);
      }
      test::Launch l;
      l.cwd = work;
      l.umask = mask;
      l.stdout_path = "/dev/null";
      l.argv = {test::program_path(f.tag), "c", "1", "m.txt", "m.qpk"};
      ASSERT_EQ(test::run_program(l).status, 0);
      EXPECT_EQ(test::mode_of(work / "m.qpk"), c.archive);
      fs::create_directories(work / "out");
      if (c.existing_restored) {
        test::spit(work / "out" / "m.txt", std::string("old"));
        chmod((work / "out" / "m.txt").c_str(), c.existing_restored);
      }
      l.cwd = work / "out";
      l.argv = {test::program_path(f.tag), "d", "../m.qpk"};
      ASSERT_EQ(test::run_program(l).status, 0);
      EXPECT_EQ(test::mode_of(work / "out" / "m.txt"), c.restored);
      EXPECT_EQ(test::slurp(work / "out" / "m.txt"), "mode test text, mode test text");
    }
  }
}

// The length goes into the header before the first byte is read: an input
// that grows, shrinks or is rewritten in place meanwhile fails the run, and
// an older archive of the same name stays as it was.
TEST_P(Program, InputThatChangesFailsTheRun) {
  const BuiltFormat f = GetParam();
  enum Change { grows, shrinks, rewritten };
  for (const Change change : {grows, shrinks, rewritten}) {
    Scene scene;
    fs::copy_file(BigFiles::input(), scene.cwd / "in.bin");
    test::spit(scene.cwd / "in.qpk", std::string("the previous archive"));
    test::Launch l;
    l.argv = {test::program_path(f.tag), "c", "1", "in.bin", "in.qpk"};
    l.cwd = scene.cwd;
    test::Child child(l);
    ASSERT_TRUE(child.read_until('\r'));
    if (change == grows) {
      std::FILE* file = std::fopen((scene.cwd / "in.bin").c_str(), "ab");
      ASSERT_NE(file, nullptr);
      std::fputs("appended while it was being compressed", file);
      std::fclose(file);
    } else if (change == shrinks) {
      fs::resize_file(scene.cwd / "in.bin", kBigBytes / 2);
    } else {
      // The same size, other bytes: only the file's times tell.
      const int fd = open((scene.cwd / "in.bin").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, "rewritten", 9, 0), 9);
      close(fd);
    }
    const test::Ended e = child.finish();
    EXPECT_EQ(e.status, 1) << change;
    EXPECT_EQ(e.err, "in.bin: file changed while it was being read\n");
    EXPECT_EQ(test::slurp(scene.cwd / "in.qpk"), "the previous archive");
    EXPECT_EQ(test::entries(scene.cwd), (std::vector<std::string>{"in.bin", "in.qpk"}));
  }
}

// A FIFO that is really in place, with a reader, is written in place as an
// archive, the user's own argument; a name from an archive never opens one,
// reader or not.
TEST_P(Program, FifoWithAReaderIsWrittenInPlaceOnlyAsAnArchive) {
  const BuiltFormat f = GetParam();
  Scene scene;
  const std::vector<uint8_t> payload = test::wordy_text(40000, 6);
  test::spit(scene.scratch.root() / "a.qpk", test::compress_memory(*f.config, 1, "ff", payload));
  const std::vector<uint8_t> archive_of_txt = test::compress_memory(*f.config, 1, "ff.txt", payload);
  test::spit(scene.cwd / "ff.txt", payload);
  ASSERT_EQ(mkfifo((scene.cwd / "ff").c_str(), 0600), 0);
  for (const bool compressing : {false, true}) {
    // Held open for reading and writing, so that the program finds a reader
    // and the test knows how many bytes to take.
    const int fifo = open((scene.cwd / "ff").c_str(), O_RDWR);
    ASSERT_GE(fifo, 0);
    const std::vector<uint8_t>& want = compressing ? archive_of_txt : payload;
    const size_t expected = want.size();
    std::string got;
    std::thread reader([&] {
      char buffer[65536];
      while (got.size() < expected) {
        pollfd ready{fifo, POLLIN, 0};
        if (poll(&ready, 1, 30000) <= 0) break;  // the run wrote less than expected
        const ssize_t n = read(fifo, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
      }
    });
    test::Launch l;
    l.argv = compressing ? std::vector<std::string>{test::program_path(f.tag), "c", "1", "ff.txt", "ff"}
                         : std::vector<std::string>{test::program_path(f.tag), "d", "../a.qpk"};
    l.cwd = scene.cwd;
    l.stdout_path = "/dev/null";
    const test::Ended e = test::run_program(l);
    reader.join();
    close(fifo);
    if (compressing) {
      EXPECT_EQ(e.status, 0) << e.err;
      EXPECT_EQ(got, std::string(want.begin(), want.end()));
    } else {
      EXPECT_EQ(e.status, 1);
      EXPECT_EQ(e.err, "ff: is a FIFO or a device, not a regular file; nothing restored\n");
      EXPECT_EQ(got, "");
    }
    EXPECT_EQ(test::entries(scene.cwd), (std::vector<std::string>{"ff", "ff.txt"}));
  }
}

// An ordinary user, who may lack the capability to link a file by its
// descriptor alone (older kernels then need the /proc path), gives the
// unnamed temporary file its name: a new file and a replaced one, owned by
// that user, with nothing left. Needs root, to become another user.
TEST_P(Program, UnprivilegedUserRestoresAndReplaces) {
  if (geteuid() != 0) GTEST_SKIP() << "every other test already runs unprivileged";
  const BuiltFormat f = GetParam();
  constexpr int kNobody = 65534;
  {
    // A build inside a directory that only its owner may enter (a clone
    // under `mktemp -d`, say) cannot be run by anyone else.
    test::Launch probe;
    probe.argv = {test::program_path(f.tag)};
    probe.cwd = "/";
    probe.stdout_path = "/dev/null";
    probe.uid = kNobody;
    if (test::run_program(probe).status == 127) GTEST_SKIP() << "the programs are out of an unprivileged user's reach";
  }
  Scene scene;
  ASSERT_EQ(chown(scene.cwd.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(scene.scratch.root().c_str(), 0755), 0);
  const std::vector<uint8_t> payload = test::wordy_text(20000, 7);
  test::spit(scene.scratch.root() / "u.qpk", test::compress_memory(*f.config, 1, "u.txt", payload));
  chmod((scene.scratch.root() / "u.qpk").c_str(), 0644);
  for (int round = 0; round < 2; ++round) {
    test::Launch l;
    l.argv = {test::program_path(f.tag), "d", "../u.qpk"};
    l.cwd = scene.cwd;
    l.uid = kNobody;
    const test::Ended e = test::run_program(l);
    EXPECT_EQ(e.status, 0) << "round " << round << ": " << e.err;
    EXPECT_EQ(test::slurp(scene.cwd / "u.txt"), std::string(payload.begin(), payload.end()));
    struct stat st;
    ASSERT_EQ(stat((scene.cwd / "u.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kNobody));
    EXPECT_EQ(test::entries(scene.cwd), std::vector<std::string>{"u.txt"});
  }
}

// qpkinfo prints a stored name as the programs do.
TEST_P(Program, QpkinfoEscapesTheStoredName) {
  const BuiltFormat f = GetParam();
  Scene scene;
  const std::vector<uint8_t> payload = test::wordy_text(3000, 8);
  test::spit(scene.cwd / "\x1B]0;title\x07.qpk",
             test::compress_memory(*f.config, 1, "evil\xE2\x80\xAEtxt.exe\xC2\x9B", payload));
  test::Launch l;
  l.argv = {QPKINFO_PATH, "\x1B]0;title\x07.qpk"};
  l.cwd = scene.cwd;
  const test::Ended e = test::run_program(l);
  EXPECT_EQ(e.out.rfind("\\x1B]0;title\\x07.qpk: format ", 0), 0u) << e.out;
  EXPECT_NE(e.out.find("name \"evil\\xE2\\x80\\xAEtxt.exe\\xC2\\x9B\""), std::string::npos) << e.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, Program, ::testing::ValuesIn(built_formats()),
                         [](const ::testing::TestParamInfo<BuiltFormat>& info) {
                           return "qpk" + std::string(info.param.tag);
                         });

}  // namespace
}  // namespace qpk
