// Blocks coded on several threads make exactly the archive (and the
// progress lines) of blocks coded one after another, in every format.
#include <gtest/gtest.h>

#include "core/cli/program.h"
#include "core/cli/progress_lines.h"
#include "core/seam/formats.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"

namespace qpk {
namespace {

// The archive and the console text without the speeds, which vary.
std::pair<std::vector<uint8_t>, std::string> compress_with(const ProgramConfig& config, int mode,
                                                           const std::string& name,
                                                           const std::vector<uint8_t>& data, unsigned threads) {
  SpanSource input(data);
  VectorSink output;
  StringConsole console;
  Progress progress;
  ProgressLines lines(console, true, name, std::chrono::steady_clock::now());
  progress.print_to(lines);
  compress_archive(config, mode, name, data.size(), input, output, progress, console, threads);
  std::string text = console.out_text;
  size_t kb;
  while ((kb = text.find("KB/s")) != std::string::npos) {
    size_t start = text.rfind(' ', kb);
    text.erase(start, kb + 4 - start);
  }
  return {output.bytes, text};
}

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
  };
  for (const Input& in : inputs) {
    for (int mode : {1, 4}) {
      auto serial = compress_with(small, mode, in.name, in.data, 1);
      for (unsigned threads : {2u, 5u}) {
        auto parallel = compress_with(small, mode, in.name, in.data, threads);
        EXPECT_TRUE(parallel.first == serial.first) << in.name << " mode " << mode << " threads " << threads;
        EXPECT_EQ(parallel.second, serial.second) << in.name;
      }
      auto restored = test::restore_memory(small, serial.first);
      ASSERT_TRUE(restored.result.ok()) << in.name;
      EXPECT_TRUE(restored.bytes == in.data) << in.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Parallel, ::testing::ValuesIn(built_formats().begin(), built_formats().end()),
                         [](const auto& info) { return std::string(info.param.program); });

}  // namespace
}  // namespace qpk
