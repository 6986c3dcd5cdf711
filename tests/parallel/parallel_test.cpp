// Blocks coded on several threads make exactly the archive (and the
// progress lines) of blocks coded one after another, in every format.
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
  };
  for (const Input& in : inputs) {
    for (int mode : {1, 4}) {
      auto serial = test::compress_with_lines(small, mode, in.name, in.data, 1);
      for (unsigned threads : {2u, 5u}) {
        auto parallel = test::compress_with_lines(small, mode, in.name, in.data, threads);
        EXPECT_TRUE(parallel.archive == serial.archive) << in.name << " mode " << mode << " threads " << threads;
        EXPECT_EQ(parallel.lines, serial.lines) << in.name;
      }
      auto restored = test::restore_memory(small, serial.archive);
      ASSERT_TRUE(restored.result.ok()) << in.name;
      EXPECT_TRUE(restored.bytes == in.data) << in.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Parallel, ::testing::ValuesIn(built_formats().begin(), built_formats().end()),
                         [](const auto& info) { return std::string(info.param.program); });

}  // namespace
}  // namespace qpk
