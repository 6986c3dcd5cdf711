// The resident memory of a small file in 0.04's largest mode, whose trie
// is reserved large and zeroed.
#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/seam/formats.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"

namespace qpk {
namespace {

uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // given in kB
  }
  return 0;
}

// Samples the resident set whenever coded bytes arrive; the last arrival is
// the final flush, while the encoder and its tables still exist.
class SamplingSink final : public ByteSink {
 public:
  void write(const uint8_t* data, size_t n) override {
    peak = std::max(peak, resident_bytes());
    bytes.insert(bytes.end(), data, data + n);
  }
  std::vector<uint8_t> bytes;
  uint64_t peak = 0;
};

// Mode 4 reserves 1 GiB of zeroed trie; a small file must touch only the
// few pages it uses.
TEST(Memory04, SmallFileInMode4StaysSmall) {
  const BuiltFormat* f04 = find_format("04");
  if (!f04) GTEST_SKIP() << "format 0.04 is not in this build";
  const ProgramConfig& q04 = *f04->config;
  const uint64_t before = resident_bytes();
  if (before == 0) GTEST_SKIP() << "no resident set figure on this system";
  const auto data = test::wordy_text(200000, 31);
  SpanSource input(data);
  SamplingSink output;
  Progress progress;
  NullConsole console;
  compress_archive(q04, 4, "small.txt", data.size(), input, output, progress, console);
  ASSERT_GT(output.peak, 0u);
  RecordProperty("resident_growth_kib", std::to_string((output.peak - std::min(before, output.peak)) >> 10));
  EXPECT_LT(output.peak - std::min(before, output.peak), uint64_t{200} << 20);
  auto restored = test::restore_memory(q04, output.bytes);
  ASSERT_TRUE(restored.result.ok());
  EXPECT_TRUE(restored.bytes == data);
}

}  // namespace
}  // namespace qpk
