// Blocks coded on several threads make exactly the archive (and the
// progress lines) of blocks coded one after another, in every format; the
// programs pinned to a thread count by QPK_THREADS write the same files and
// print the same lines as unpinned ones, restoring as well as compressing.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "core/cli/program.h"
#include "core/seam/formats.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"

namespace qpk {
namespace {

class Parallel : public ::testing::TestWithParam<BuiltFormat> {};

TEST_P(Parallel, SameArchiveAndLinesForEveryThreadCount) {
  ProgramConfig small = *GetParam().config;
  small.block_size = 40'000;  // many blocks from a small input
  struct Input {
    const char* name;
    std::vector<uint8_t> data;
  };
  const std::vector<Input> inputs = {
      {"text.txt", test::wordy_text(500'001, 4)},
      {"prog.exe", test::exe_like(300'000, 3)},
      {"noise.doc", test::random_bytes(200'000, 5)},
      {"mixed.doc", test::wordy_text(777'777, 4)},
  };
  // The program's progress step, and one so short (100 bytes) that the
  // traces must keep every check.
  const auto divisors = {small.compress_progress_divisor, decltype(small.compress_progress_divisor){5000}};
  for (const Input& in : inputs) {
    for (int mode : {1, 2, 4}) {
      auto serial = test::compress_with_lines(small, mode, in.name, in.data, 1);
      for (const auto divisor : divisors) {
        ProgramConfig stepped = small;
        stepped.compress_progress_divisor = divisor;
        auto one = test::compress_with_lines(stepped, mode, in.name, in.data, 1);
        for (unsigned threads : {2u, 3u, 5u, 8u}) {
          auto parallel = test::compress_with_lines(stepped, mode, in.name, in.data, threads);
          EXPECT_TRUE(parallel.archive == serial.archive)
              << in.name << " mode " << mode << " threads " << threads << " divisor " << divisor;
          EXPECT_EQ(parallel.lines, one.lines) << in.name << " divisor " << divisor;
        }
      }
      auto restored = test::restore_memory(small, serial.archive);
      ASSERT_TRUE(restored.result.ok()) << in.name;
      EXPECT_TRUE(restored.bytes == in.data) << in.name;
    }
  }
}

// Where each block begins, as the compressing side records it for qpk's
// block index: the same on every thread count, and enough to restore the
// blocks side by side into the bytes a restore block by block gives. An
// index that is off by a bit never reads or writes out of bounds: the
// restore fails or yields other bytes, which the checksums then refuse.
TEST_P(Parallel, BlockIndexRestoresBlocksSideBySide) {
  ProgramConfig small = *GetParam().config;
  small.block_size = 30'000;
  struct Input {
    const char* name;
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> mixed = test::wordy_text(120'000, 8);
  const std::vector<uint8_t> noise = test::random_bytes(40'000, 9);
  mixed.insert(mixed.begin() + 50'000, noise.begin(), noise.end());
  const std::vector<Input> inputs = {
      {"text.txt", test::wordy_text(200'001, 6)},
      {"prog.exe", test::exe_like(150'000, 7)},
      {"mixed.doc", mixed},
  };
  // Blocks whose first code word follows a held word, and so starts
  // inside the stream's bits with the reader in literal mode.
  size_t after_held = 0;
  for (const Input& in : inputs) {
    for (int mode : {1, 4}) {
      SCOPED_TRACE(std::string(in.name) + " mode " + std::to_string(mode));
      std::vector<std::vector<BlockStart>> recorded;
      std::vector<uint8_t> archive;
      for (unsigned threads : {1u, 3u}) {
        SpanSource source(in.data);
        VectorSink sink;
        Progress progress;
        NullConsole console;
        const CompressResult c =
            compress_archive(small, mode, in.name, in.data.size(), source, sink, progress, console, threads);
        ASSERT_TRUE(c.ok());
        recorded.push_back(c.blocks);
        archive = sink.bytes;
      }
      ASSERT_EQ(recorded[0].size(), (in.data.size() + small.block_size - 1) / small.block_size);
      for (size_t b = 0; b < recorded[0].size(); ++b) {
        EXPECT_EQ(recorded[0][b].bit, recorded[1][b].bit) << b;
        EXPECT_EQ(recorded[0][b].coder_state, recorded[1][b].coder_state) << b;
      }
      auto restore_indexed = [&](const std::vector<BlockStart>& blocks, unsigned threads) {
        RestoreIndex index;
        index.blocks = blocks;
        index.threads = threads;
        index.open_at = [&](uint64_t offset) {
          const size_t at = offset < archive.size() ? static_cast<size_t>(offset) : archive.size();
          return std::make_unique<SpanSource>(std::span<const uint8_t>(archive).subspan(at));
        };
        SpanSource input(archive);
        test::VectorRestoreOutput output;
        Progress progress;
        NullConsole console;
        const RestoreResult r = restore_archive(small, input, archive.size(), output, progress, console, 0, &index);
        return std::make_pair(r, output.sink.bytes);
      };
      for (const BlockStart& b : recorded[0]) after_held += b.coder_state == 3;
      for (unsigned threads : {1u, 2u, 4u}) {
        const auto [r, bytes] = restore_indexed(recorded[0], threads);
        ASSERT_TRUE(r.ok()) << status_text(r.status) << " threads " << threads;
        EXPECT_TRUE(bytes == in.data) << threads;
        // The stream's end is where a restore block by block finds it.
        EXPECT_EQ(r.archive_bytes, test::restore_memory(small, archive).result.archive_bytes);
      }
      for (size_t b = 1; b < recorded[0].size(); b += 2) {
        for (const int off : {-1, 1}) {
          std::vector<BlockStart> wrong = recorded[0];
          wrong[b].bit = static_cast<uint64_t>(static_cast<int64_t>(wrong[b].bit) + off);
          const auto [r, bytes] = restore_indexed(wrong, 3);
          EXPECT_TRUE(!r.ok() || bytes != in.data) << "block " << b << " off " << off;
        }
      }
    }
  }
  if (std::string(small.format_name) != "0.01") {
    EXPECT_GT(after_held, 0u);
  }
}

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Console text with the speeds and the time taken left out.
std::string without_speed(std::string text) {
  for (size_t kb; (kb = text.find("KB/s")) != std::string::npos;) {
    const size_t from = text.rfind(' ', kb);
    text.replace(from, kb + 4 - from, " #");
  }
  for (size_t in = text.find(" in "); in != std::string::npos; in = text.find(" in ", in + 1)) {
    const size_t end = text.find(" s.", in);
    if (end != std::string::npos) text.replace(in, end - in, " in #");
  }
  return text;
}

// Runs the program in this process, in dir, with QPK_THREADS set to pinned
// (unset when null).
struct ProgramRun {
  int status;
  std::string out, err;
};
ProgramRun run_in(const fs::path& dir, const ProgramConfig& config, const char* pinned, std::vector<std::string> args) {
  const std::optional<std::string> saved =
      std::getenv("QPK_THREADS") ? std::optional<std::string>(std::getenv("QPK_THREADS")) : std::nullopt;
  if (pinned) {
    ::setenv("QPK_THREADS", pinned, 1);
  } else {
    ::unsetenv("QPK_THREADS");
  }
  const fs::path was = fs::current_path();
  fs::current_path(dir);
  std::vector<char*> argv;
  std::string program = config.program;
  argv.push_back(program.data());
  for (std::string& a : args) argv.push_back(a.data());
  StringConsole console;
  const int status = run_program(config, static_cast<int>(argv.size()), argv.data(), console);
  fs::current_path(was);
  if (saved) {
    ::setenv("QPK_THREADS", saved->c_str(), 1);
  } else {
    ::unsetenv("QPK_THREADS");
  }
  return {status, without_speed(console.out_text), console.err_text};
}

// A file of several blocks, large enough for the restoring writer thread
// (8 MiB and more), through each program unpinned and pinned to 1, 2 and 7
// threads: one archive, one restored file, one set of console lines.
TEST_P(Parallel, ProgramsPinnedByQpkThreadsWriteTheSameFilesAndLines) {
  ProgramConfig small = *GetParam().config;
  small.block_size = 1u << 20;
  const fs::path dir =
      fs::temp_directory_path() / ("qpk-parallel-" + std::to_string(::getpid()) + "-" + std::string(small.program));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<uint8_t> data = test::wordy_text(8'000'000, 6);
  const std::vector<uint8_t> noise = test::random_bytes(900'000, 2);
  data.insert(data.begin() + 3'000'000, noise.begin(), noise.end());
  const std::string original(data.begin(), data.end());
  {
    std::ofstream f(dir / "orig", std::ios::binary);
    f << original;
  }
  std::optional<ProgramRun> first_c, first_d;
  std::string first_archive;
  for (const char* pinned : {static_cast<const char*>(nullptr), "1", "2", "7"}) {
    const std::string label = pinned ? pinned : "unset";
    fs::copy_file(dir / "orig", dir / "big.txt", fs::copy_options::overwrite_existing);
    const ProgramRun c = run_in(dir, small, pinned, {"c", "1", "big.txt", "big.qpk"});
    ASSERT_EQ(c.status, 0) << label << c.err;
    EXPECT_EQ(c.err, "") << label;
    const std::string archive = slurp(dir / "big.qpk");
    fs::remove(dir / "big.txt");
    const ProgramRun d = run_in(dir, small, pinned, {"d", "big.qpk"});
    ASSERT_EQ(d.status, 0) << label << d.err;
    EXPECT_EQ(d.err, "") << label;
    EXPECT_TRUE(slurp(dir / "big.txt") == original) << label;
    fs::remove(dir / "big.qpk");
    if (!first_c) {
      first_c = c;
      first_d = d;
      first_archive = archive;
      EXPECT_GT(std::count(c.out.begin(), c.out.end(), '\r'), 9) << c.out;
      continue;
    }
    EXPECT_TRUE(archive == first_archive) << label;
    EXPECT_EQ(c.out, first_c->out) << label;
    EXPECT_EQ(d.out, first_d->out) << label;
  }
  fs::remove_all(dir);
}

// Restoring on two threads (the parse, and the copies behind it) against
// one: files of several blocks, one through the branch filter, and the same
// archives damaged (cut short, bytes changed), restored unpinned and pinned
// to 1 and 2 threads. Every run gives the same status, console text and
// file, and a failed one leaves no file behind.
TEST_P(Parallel, RestoringOnEveryThreadCountGivesTheSameFilesLinesAndFailures) {
  ProgramConfig small = *GetParam().config;
  small.block_size = 1u << 20;  // the copy thread runs from 1 MiB on: several blocks for it
  const fs::path dir = fs::temp_directory_path() /
                       ("qpk-restore-threads-" + std::to_string(::getpid()) + "-" + std::string(small.program));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Input {
    std::string name;
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> text = test::wordy_text(2'500'000, 8);
  const std::vector<uint8_t> noise = test::random_bytes(400'000, 9);
  text.insert(text.begin() + 1'000'000, noise.begin(), noise.end());
  const std::vector<Input> inputs = {
      {"text.txt", text}, {"prog.exe", test::exe_like(3'200'000, 10)},  // the branch filter on every block
  };
  for (const Input& in : inputs) {
    {
      std::ofstream f(dir / in.name, std::ios::binary);
      f.write(reinterpret_cast<const char*>(in.data.data()), static_cast<std::streamsize>(in.data.size()));
    }
    const ProgramRun c = run_in(dir, small, "1", {"c", "2", in.name, "a.qpk"});
    ASSERT_EQ(c.status, 0) << in.name << c.err;
    fs::remove(dir / in.name);
    const std::string archive = slurp(dir / "a.qpk");
    std::string changed = archive;
    for (size_t at = archive.size() / 2; at < archive.size() / 2 + 64; ++at)
      changed[at] = static_cast<char>(~changed[at]);
    struct Case {
      const char* what;
      std::string archive;
    };
    const std::vector<Case> cases = {
        {"whole", archive},
        {"cut short", archive.substr(0, archive.size() * 3 / 4)},
        {"changed", changed},
    };
    for (const Case& k : cases) {
      std::optional<ProgramRun> first;
      std::string first_file;
      for (const char* pinned : {"1", "2", static_cast<const char*>(nullptr)}) {
        const std::string label = in.name + ", " + k.what + ", QPK_THREADS=" + (pinned ? pinned : "unset");
        {
          std::ofstream f(dir / "a.qpk", std::ios::binary | std::ios::trunc);
          f << k.archive;
        }
        const ProgramRun d = run_in(dir, small, pinned, {"d", "a.qpk"});
        const bool made = fs::exists(dir / in.name);
        const std::string file = made ? slurp(dir / in.name) : std::string();
        fs::remove(dir / in.name);
        if (d.status != 0) {
          EXPECT_FALSE(made) << label;
        }
        if (k.archive == archive) {
          EXPECT_EQ(d.status, 0) << label << d.err;
          EXPECT_TRUE(file == std::string(in.data.begin(), in.data.end())) << label;
        } else {
          EXPECT_EQ(d.status, 1) << label;
        }
        if (!first) {
          first = d;
          first_file = file;
          EXPECT_GT(std::count(d.out.begin(), d.out.end(), '\r'), 1) << label << d.out;
          continue;
        }
        EXPECT_EQ(d.status, first->status) << label;
        EXPECT_EQ(d.out, first->out) << label;
        EXPECT_EQ(d.err, first->err) << label;
        EXPECT_TRUE(file == first_file) << label;
      }
    }
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Formats, Parallel, ::testing::ValuesIn(built_formats().begin(), built_formats().end()),
                         [](const auto& info) { return std::string(info.param.program); });

}  // namespace
}  // namespace qpk
