#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "format01/config.h"
#include "tests/support/corpus.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"
#include "tests/support/round_trip.h"

namespace qpk {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(QPK_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const ProgramConfig& q01() { return f01::program_config(); }

void expect_round_trip(const std::string& name, const std::vector<uint8_t>& data, int mode) {
  test::expect_round_trip(q01(), name, data, mode);
}

TEST(RoundTrip01, CorpusInAllModes) {
  QPK_NEED_CORPUS();
  auto files = test::corpus_files();
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    auto data = test::read_file(path.string());
    // The sanitizer build keeps the multi-megabyte files to modes 1 and 4.
    const bool big = data.size() > 2'000'000;
    for (int mode = 1; mode <= 4; ++mode) {
      if (kSanitized && big && (mode == 2 || mode == 3)) continue;
      expect_round_trip(path.filename().string(), data, mode);
    }
  }
}

TEST(RoundTrip01, SameArchiveEveryRun) {
  QPK_NEED_CORPUS();
  auto data = test::read_file(test::corpus_dir() + "/calgary/paper1");
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(test::compress_memory(q01(), 2, "paper1", data), test::compress_memory(q01(), 2, "paper1", data));
}

// The corpus tests' paths on generated files, for a clone without the corpus.
TEST(RoundTrip01, GeneratedCorpusInAllModes) {
  for (const auto& file : test::generated_corpus(kSanitized)) {
    for (int mode = 1; mode <= 4; ++mode) expect_round_trip(file.name, file.bytes, mode);
  }
}

// The generated text outgrows the dictionaries of mode 1, which restart,
// and a larger mode, keeping more phrases, codes it smaller.
TEST(RoundTrip01, GeneratedTextFillsTheDictionaries) {
  const test::GeneratedFile book = test::generated_corpus(kSanitized).front();
  EXPECT_GT(test::compress_memory(q01(), 1, book.name, book.bytes).size(),
            test::compress_memory(q01(), 4, book.name, book.bytes).size());
}

TEST(RoundTrip01, GeneratedArchivesAreTheSameEveryRun) {
  for (const auto& file : test::generated_corpus(kSanitized)) {
    EXPECT_EQ(test::compress_memory(q01(), 2, file.name, file.bytes),
              test::compress_memory(q01(), 2, file.name, file.bytes))
        << file.name;
  }
}

// E8/E9 operands are filtered before coding (TypeExe by the extension) and
// restored after decoding.
TEST(RoundTrip01, ExecutableThroughTheFilter) {
  auto data = test::exe_like(300000, 13);
  auto archive = test::compress_memory(q01(), 1, "x.exe", data);
  ASSERT_GT(archive.size(), 15u);
  EXPECT_EQ(archive[15], TypeExe);
  for (int mode = 1; mode <= 4; ++mode) expect_round_trip("x.exe", data, mode);
}

struct Generated {
  const char* name;
  std::vector<uint8_t> (*make)();
};

void PrintTo(const Generated& c, std::ostream* os) { *os << c.name; }

class GeneratedInputs01 : public ::testing::TestWithParam<Generated> {};

TEST_P(GeneratedInputs01, RoundTripInModes1And4) {
  auto data = GetParam().make();
  for (int mode : {1, 4}) expect_round_trip(GetParam().name, data, mode);
}

INSTANTIATE_TEST_SUITE_P(
    F01, GeneratedInputs01,
    ::testing::Values(Generated{"random", [] { return test::random_bytes(300000, 11); }},
                      Generated{"one_byte_run", [] { return std::vector<uint8_t>(3000000, 0); }},
                      Generated{"restarting_text.txt", [] { return test::wordy_text(2000000, 12); }},
                      Generated{"image.bmp", [] { return test::random_bytes(100000, 15); }},
                      Generated{"two_bytes", [] { return test::hex("01 01"); }},
                      Generated{"three_bytes", [] { return test::hex("05 05 05"); }}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& c : n) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

// 100,000,001 bytes: one full block and a second block of one byte, which
// starts with empty dictionaries in the middle of a byte of the stream.
TEST(RoundTrip01Slow, BlockAndOneByte) {
  if (kSanitized) GTEST_SKIP() << "too large for the sanitizer build; block boundaries are covered by the coder test";
  const size_t n = 100'000'001;
  std::vector<uint8_t> data = test::wordy_text(n, 21);
  for (size_t i = 0; i < n; i += 4093) data[i] = static_cast<uint8_t>(i >> 12);
  data[n - 1] = 0xA5;
  expect_round_trip("big.bin", data, 1);
}

}  // namespace
}  // namespace qpk
