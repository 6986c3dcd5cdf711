// Faults of the file system around every program. Each run ends with one
// clear message on standard error and exit status 1, and leaves its
// directory exactly as it was: no partial file, no temporary file, and an
// existing file of the target's name unchanged.
//
// Cases the command-line tests already run for every program are not
// repeated here: an archive written to /dev/full or past a file size limit
// (with no old archive), a directory or a pipe as the file to compress, a
// missing input, and a damaged archive restored over an existing file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <tuple>

#include "tests/hostile/programs.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"

namespace qpk {
namespace {

namespace fs = std::filesystem;

struct Invocation {
  std::string args;
  std::string prefix;  // shell text run before the program
  std::string input = "/dev/null";
  std::string err;  // the whole message, or its start when err_is_prefix
  bool err_is_prefix = false;
};

struct FaultCase {
  const char* label;
  // Prepares the directory and says how to run and what to expect.
  std::function<Invocation(const fs::path& dir, const ProgramConfig& config)> setup;
};

// An archive of the format holding file under stored_name, written to path.
void write_archive(const fs::path& path, const ProgramConfig& config, const std::string& stored_name,
                   const std::vector<uint8_t>& file) {
  test::spit(path, test::compress_memory(config, 1, stored_name, file));
}

const std::vector<uint8_t> kText = test::wordy_text(200000, 11);

const FaultCase kFaults[] = {
    // The device entry itself is written in place (a link to it would be
    // replaced instead), so the run restores from within /dev.
    // A name from an archive never opens a device.
    {"restore_onto_a_device_is_refused",
     [](const fs::path& dir, const ProgramConfig& config) {
       write_archive(dir / "a.qpk", config, "full", kText);
       return Invocation{"d " + test::quoted((dir / "a.qpk").string()), "cd /dev && ", "/dev/null",
                         "full: is a FIFO or a device, not a regular file; nothing restored\n"};
     }},
    {"restore_past_a_file_size_limit_keeps_the_old_file",
     [](const fs::path& dir, const ProgramConfig& config) {
       write_archive(dir / "a.qpk", config, "big.txt", kText);
       test::spit(dir / "big.txt", std::string("the old big.txt"));
       return Invocation{"d a.qpk", "ulimit -f 40; ", "/dev/null", "big.txt: File too large\n"};
     }},
    {"compress_past_a_file_size_limit_keeps_the_old_archive",
     [](const fs::path& dir, const ProgramConfig&) {
       test::spit(dir / "in.bin", test::random_bytes(200000, 5));
       test::spit(dir / "out.qpk", std::string("the old archive"));
       return Invocation{"c 1 in.bin out.qpk", "ulimit -f 40; ", "/dev/null", "out.qpk: File too large\n"};
     }},
    {"restore_of_a_directory",
     [](const fs::path& dir, const ProgramConfig&) {
       fs::create_directories(dir / "adir");
       return Invocation{"d adir", "", "/dev/null", "adir: Is a directory\n"};
     }},
    {"restore_into_a_missing_directory",
     [](const fs::path& dir, const ProgramConfig& config) {
       write_archive(dir / "a.qpk", config, "nodir/f.txt", kText);
       return Invocation{"d a.qpk", "", "/dev/null", "nodir/f.txt: No such file or directory\n"};
     }},
    {"restore_over_a_directory",
     [](const fs::path& dir, const ProgramConfig& config) {
       fs::create_directories(dir / "notes");
       test::spit(dir / "notes" / "kept.txt", std::string("kept"));
       write_archive(dir / "a.qpk", config, "notes", kText);
       return Invocation{"d a.qpk", "", "/dev/null", "notes: Is a directory\n"};
     }},
    {"compress_into_a_missing_directory",
     [](const fs::path& dir, const ProgramConfig&) {
       test::spit(dir / "in.txt", kText);
       return Invocation{"c 1 in.txt nodir/a.qpk", "", "/dev/null", "nodir/a.qpk: No such file or directory\n"};
     }},
    {"compress_onto_a_directory",
     [](const fs::path& dir, const ProgramConfig&) {
       test::spit(dir / "in.txt", kText);
       fs::create_directories(dir / "adir");
       return Invocation{"c 1 in.txt adir", "", "/dev/null", "adir: Is a directory\n"};
     }},
    // Through a pipe the archive's size is not known in advance, so an
    // impossible length is found only when the stream runs out; the file
    // being restored is dropped and the old one stays.
    {"restore_from_a_pipe_with_an_impossible_length",
     [](const fs::path& dir, const ProgramConfig& config) {
       write_archive(dir / "a.qpk", config, "victim.txt", kText);
       std::string archive = test::slurp(dir / "a.qpk");
       archive[5] = 1;  // input_length + 2^40
       test::spit(dir / "a.qpk", archive);
       test::spit(dir / "victim.txt", std::string("the old victim.txt"));
       return Invocation{"d /dev/stdin", "cat a.qpk | ", "", "/dev/stdin: damaged archive: ", true};
     }},
    {"restore_of_an_empty_archive",
     [](const fs::path& dir, const ProgramConfig&) {
       test::spit(dir / "a.qpk", std::string());
       return Invocation{"d a.qpk", "", "/dev/null", "a.qpk: damaged archive: archive ends inside its header\n"};
     }},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

using FormatAndFault = std::tuple<BuiltFormat, FaultCase>;

class Fault : public ::testing::TestWithParam<FormatAndFault> {};

TEST_P(Fault, ClearMessageStatusOneAndNothingLost) {
  const BuiltFormat format = std::get<0>(GetParam());
  test::Scratch scratch;
  const fs::path dir = scratch.root() / "work";
  fs::create_directories(dir);
  const Invocation run = std::get<1>(GetParam()).setup(dir, *format.config);
  const auto before = test::snapshot(dir);
  const test::Outcome o = scratch.run(dir, test::program_path(format.tag), run.args, run.prefix, run.input);
  EXPECT_EQ(o.status, 1);
  if (run.err_is_prefix) {
    EXPECT_EQ(o.err.rfind(run.err, 0), 0u) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  } else {
    EXPECT_EQ(o.err, run.err);
  }
  EXPECT_EQ(o.out.find(" in "), std::string::npos) << "no summary line: " << o.out;
  EXPECT_EQ(test::snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Programs, Fault,
                         ::testing::Combine(::testing::ValuesIn(built_formats()), ::testing::ValuesIn(kFaults)),
                         test::format_row_name<FaultCase>);

// Failures inside the flows come back as a status, never an exception from
// another thread: a sink that gives out on the thread that writes a large
// restored file (only a memory sink throws, when it cannot grow) ends the
// restore as out of memory, with the bytes before it written in order.
class SinkGivingOut final : public ByteSink {
 public:
  explicit SinkGivingOut(size_t room) : room_(room) {}
  void write(const uint8_t* data, size_t n) override {
    if (bytes.size() + n > room_) throw std::bad_alloc();
    bytes.insert(bytes.end(), data, data + n);
  }
  std::vector<uint8_t> bytes;

 private:
  size_t room_;
};

class GivingOutOutput final : public RestoreOutput {
 public:
  explicit GivingOutOutput(size_t room) : sink(room) {}
  ByteSink* open(const RestoreTarget&) override { return &sink; }
  SinkGivingOut sink;
};

TEST(FlowStatus, WriterThreadSinkFailureIsOutOfMemory) {
  const BuiltFormat format = built_formats().front();
  const std::vector<uint8_t> file = test::wordy_text(9u << 20, 7);  // large enough to be written while decoded
  SpanSource input(file);
  VectorSink archive;
  Progress progress;
  NullConsole console;
  ASSERT_TRUE(compress_archive(*format.config, 1, "big.txt", file.size(), input, archive, progress, console).ok());
  for (const size_t room : {size_t{0}, size_t{3} << 20}) {
    SpanSource coded(archive.bytes);
    GivingOutOutput output(room);
    Progress restoring;
    RestoreResult r;
    ASSERT_NO_THROW(r = restore_archive(*format.config, coded, archive.bytes.size(), output, restoring, console));
    EXPECT_EQ(r.io, IoFailure::out_of_memory) << room;
    EXPECT_TRUE(r.status.ok()) << "not the archive's fault";
    EXPECT_FALSE(r.ok());
    ASSERT_LE(output.sink.bytes.size(), room);
    EXPECT_TRUE(std::equal(output.sink.bytes.begin(), output.sink.bytes.end(), file.begin()));
  }
}

// A sink that gives out on the calling thread: a small file is restored
// there with no writer thread, and an archive is always written there. Each
// run ends as out of memory, not as an exception, and never as damage.
class SinkGivingOutAt final : public ByteSink {
 public:
  explicit SinkGivingOutAt(size_t room) : room_(room) {}
  void write(const uint8_t*, size_t n) override {
    if (written_ + n > room_) throw std::bad_alloc();
    written_ += n;
  }

 private:
  size_t room_, written_ = 0;
};

TEST(FlowStatus, CallingThreadOutOfMemoryIsAStatus) {
  const std::vector<uint8_t> file = test::wordy_text(200000, 3);
  for (const BuiltFormat& format : built_formats()) {
    SCOPED_TRACE(format.config->program);
    NullConsole console;
    for (const unsigned threads : {1u, 0u}) {
      for (const size_t room : {size_t{0}, size_t{100}, size_t{20000}}) {
        SpanSource input(file);
        SinkGivingOutAt archive(room);
        Progress progress;
        CompressResult c;
        ASSERT_NO_THROW(c = compress_archive(*format.config, 1, "small.txt", file.size(), input, archive, progress,
                                             console, threads));
        EXPECT_EQ(c.io, IoFailure::out_of_memory) << "compress, room " << room << ", threads " << threads;
      }
    }
    SpanSource input(file);
    VectorSink archive;
    Progress progress;
    ASSERT_TRUE(compress_archive(*format.config, 1, "small.txt", file.size(), input, archive, progress, console).ok());
    for (const unsigned threads : {1u, 0u}) {
      SpanSource coded(archive.bytes);
      GivingOutOutput output(1000);
      Progress restoring;
      RestoreResult r;
      ASSERT_NO_THROW(
          r = restore_archive(*format.config, coded, archive.bytes.size(), output, restoring, console, threads));
      EXPECT_EQ(r.io, IoFailure::out_of_memory) << "restore, threads " << threads;
      EXPECT_TRUE(r.status.ok()) << "not the archive's fault";
    }
  }
}

}  // namespace
}  // namespace qpk
