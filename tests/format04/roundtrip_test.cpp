// Round trips through the real flows: the corpus in every mode, generated
// inputs of each profile, a file of two blocks, and the memory a small file
// costs in the largest mode.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/analysis/filter.h"
#include "format04/config.h"
#include "tests/support/corpus.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"
#include "tests/support/round_trip.h"

namespace qpk {
namespace {

using test::expect_round_trip;

const ProgramConfig& q04() { return f04::program_config(); }

#if defined(__SANITIZE_ADDRESS__) || defined(QPK_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(RoundTrip04, CorpusInEveryMode) {
  QPK_NEED_CORPUS();
  auto files = test::corpus_files();
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    auto data = test::read_file(path.string());
    for (int mode = 1; mode <= 4; ++mode) expect_round_trip(q04(), path.filename().string(), data, mode);
  }
}

TEST(RoundTrip04, SameArchiveEveryRun) {
  QPK_NEED_CORPUS();
  auto data = test::read_file(test::corpus_dir() + "/calgary/paper1");
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(test::compress_memory(q04(), 4, "paper1", data), test::compress_memory(q04(), 4, "paper1", data));
}

// The corpus tests' paths on generated files, for a clone without the corpus.
TEST(RoundTrip04, GeneratedCorpusInEveryMode) {
  for (const auto& file : test::generated_corpus(kSanitized)) {
    for (int mode = 1; mode <= 4; ++mode) expect_round_trip(q04(), file.name, file.bytes, mode);
  }
}

// The generated text outgrows the dictionaries of mode 1, which restart,
// and a larger mode, keeping more phrases, codes it smaller.
TEST(RoundTrip04, GeneratedTextFillsTheDictionaries) {
  const test::GeneratedFile book = test::generated_corpus(kSanitized).front();
  EXPECT_GT(test::compress_memory(q04(), 1, book.name, book.bytes).size(),
            test::compress_memory(q04(), 4, book.name, book.bytes).size());
}

TEST(RoundTrip04, GeneratedArchivesAreTheSameEveryRun) {
  for (const auto& file : test::generated_corpus(kSanitized)) {
    EXPECT_EQ(test::compress_memory(q04(), 4, file.name, file.bytes),
              test::compress_memory(q04(), 4, file.name, file.bytes))
        << file.name;
  }
}

// x.exe is TypeExe: flagged literals and the branch filter around the coder.
TEST(RoundTrip04, ExecutableRunsTheFilter) {
  const auto data = test::exe_like(300000, 21);
  auto archive = test::compress_memory(q04(), 2, "x.exe", data);
  ASSERT_GT(archive.size(), 15u);
  EXPECT_EQ(archive[14], TypeExe);
  auto restored = test::restore_memory(q04(), archive);
  ASSERT_TRUE(restored.result.ok()) << describe(restored.result.status.error);
  EXPECT_TRUE(restored.bytes == data);
  // The coder sees the filtered block: the coded stream is that of the
  // filtered bytes under TypeDoc, the flagged profile without the filter.
  auto filtered = data;
  filter_encode(filtered);
  ASSERT_NE(filtered, data);
  auto doc = test::compress_memory(q04(), 2, "x.doc", filtered);
  EXPECT_EQ(std::vector<uint8_t>(doc.begin() + 17, doc.end()),
            std::vector<uint8_t>(archive.begin() + 17, archive.end()));
}

struct Generated {
  const char* name;
  std::vector<uint8_t> (*make)();
};

void PrintTo(const Generated& c, std::ostream* os) { *os << c.name; }

class GeneratedInputs : public ::testing::TestWithParam<Generated> {};

TEST_P(GeneratedInputs, RoundTripInEveryMode) {
  auto data = GetParam().make();
  for (int mode = 1; mode <= 4; ++mode) expect_round_trip(q04(), GetParam().name, data, mode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GeneratedInputs,
    ::testing::Values(Generated{"random", [] { return test::random_bytes(300000, 11); }},
                      Generated{"one_byte_run", [] { return std::vector<uint8_t>(500000, 0); }},
                      Generated{"restarting_text.txt", [] { return test::wordy_text(1000000, 12); }},
                      Generated{"flagged.doc", [] { return test::wordy_text(300000, 14); }},
                      Generated{"random.wav", [] { return test::random_bytes(100000, 16); }},
                      Generated{"image.bmp", [] { return test::random_bytes(100000, 15); }},
                      Generated{"two_bytes", [] { return test::hex("01 01"); }},
                      Generated{"three_bytes.doc", [] { return test::hex("07 07 07"); }},
                      Generated{"four_bytes", [] { return test::hex("01 02 01 02"); }}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& c : n) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

// 100,000,001 bytes are two blocks, the second of one byte. The sanitizer
// build keeps the shape with blocks of 1,000,000 bytes.
TEST(RoundTrip04Slow, TwoBlocksTheSecondOfOneByte) {
  ProgramConfig config = q04();
  if (kSanitized) config.block_size = 1'000'000;
  const size_t n = size_t{config.block_size} + 1;
  std::vector<uint8_t> data = test::wordy_text(n, 21);
  for (size_t i = 0; i < n; i += 4093) data[i] = static_cast<uint8_t>(i >> 12);
  expect_round_trip(config, "big.bin", data, 3);
}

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
  const uint64_t before = resident_bytes();
  if (before == 0) GTEST_SKIP() << "no resident set figure on this system";
  const auto data = test::wordy_text(200000, 31);
  SpanSource input(data);
  SamplingSink output;
  Progress progress;
  NullConsole console;
  compress_archive(q04(), 4, "small.txt", data.size(), input, output, progress, console);
  ASSERT_GT(output.peak, 0u);
  RecordProperty("resident_growth_kib", std::to_string((output.peak - std::min(before, output.peak)) >> 10));
  EXPECT_LT(output.peak - std::min(before, output.peak), uint64_t{200} << 20);
  auto restored = test::restore_memory(q04(), output.bytes);
  ASSERT_TRUE(restored.result.ok());
  EXPECT_TRUE(restored.bytes == data);
}

}  // namespace
}  // namespace qpk
