#include <filesystem>

#include <gtest/gtest.h>

#include "format05/config.h"
#include "tests/support/corpus.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"
#include "tests/support/round_trip.h"

namespace qpk {
namespace {

const ProgramConfig& q05() { return f05::program_config(); }

void expect_round_trip(const std::string& name, const std::vector<uint8_t>& data, int mode) {
  test::expect_round_trip(q05(), name, data, mode);
}

TEST(RoundTrip05, CorpusInSeveralModes) {
  QPK_NEED_CORPUS();
  auto files = test::corpus_files();
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    auto data = test::read_file(path.string());
    for (int mode : {1, 3, 8}) expect_round_trip(path.filename().string(), data, mode);
  }
}

TEST(RoundTrip05, CorpusArchivesAreTheSameEveryRun) {
  QPK_NEED_CORPUS();
  auto data = test::read_file(test::corpus_dir() + "/calgary/paper1");
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(test::compress_memory(q05(), 3, "paper1", data), test::compress_memory(q05(), 3, "paper1", data));
}

#if defined(__SANITIZE_ADDRESS__) || defined(QPK_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The corpus tests' paths on generated files, for a clone without the corpus.
TEST(RoundTrip05, GeneratedCorpusInSeveralModes) {
  for (const auto& file : test::generated_corpus(kSanitized)) {
    for (int mode : {1, 3, 8}) expect_round_trip(file.name, file.bytes, mode);
  }
}

// The generated text outgrows the dictionaries of mode 1, which restart,
// and a larger mode, keeping more phrases, codes it smaller.
TEST(RoundTrip05, GeneratedTextFillsTheDictionaries) {
  const test::GeneratedFile book = test::generated_corpus(kSanitized).front();
  EXPECT_GT(test::compress_memory(q05(), 1, book.name, book.bytes).size(),
            test::compress_memory(q05(), 8, book.name, book.bytes).size());
}

TEST(RoundTrip05, GeneratedArchivesAreTheSameEveryRun) {
  for (const auto& file : test::generated_corpus(kSanitized)) {
    EXPECT_EQ(test::compress_memory(q05(), 3, file.name, file.bytes),
              test::compress_memory(q05(), 3, file.name, file.bytes))
        << file.name;
  }
}

struct Generated {
  const char* name;
  std::vector<uint8_t> (*make)();
};

class GeneratedInputs : public ::testing::TestWithParam<Generated> {};

TEST_P(GeneratedInputs, RoundTripInModes1And4And20) {
  auto data = GetParam().make();
  for (int mode : {1, 4, 20}) expect_round_trip(GetParam().name, data, mode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GeneratedInputs,
    ::testing::Values(
        Generated{"random", [] { return test::random_bytes(300000, 11); }},
        Generated{"one_byte_run", [] { return std::vector<uint8_t>(500000, 0); }},
        Generated{"restarting_text.txt", [] { return test::wordy_text(2000000, 12); }},
        Generated{"x.exe", [] { return test::exe_like(400000, 13); }},
        Generated{"flagged.doc", [] { return test::wordy_text(300000, 14); }},
        Generated{"image.bmp", [] { return test::random_bytes(100000, 15); }},
        Generated{"four_bytes", [] { return test::hex("01 02 01 02"); }},
        Generated{"five_bytes", [] { return test::hex("01 02 01 02 01"); }}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& c : n) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

// 200,000,000 bytes are one block; one byte more makes a second block of
// one byte.
TEST(RoundTrip05Slow, BlockBoundary) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "too large for the sanitizer build";
#endif
  for (size_t n : {size_t{200'000'000}, size_t{200'000'001}}) {
    std::vector<uint8_t> data = test::wordy_text(n, 21);
    for (size_t i = 0; i < n; i += 4093) data[i] = static_cast<uint8_t>(i >> 12);
    expect_round_trip("big.bin", data, 3);
  }
}

// Random half-bytes in a BMP: both previous bytes are below 16, so every
// position is in context 0, whose phrase numbers pass 2^24 near byte 88
// million at mode 16. Keys formed in 32 bits wrapped there and named
// other phrases: the archive could not be restored.
TEST(RoundTrip05Slow, ContextPastTwoToThe24Phrases) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "too large for the sanitizer build";
#endif
  std::vector<uint8_t> data = test::random_bytes(96'000'000, 22);
  for (uint8_t& b : data) b &= 15;
  expect_round_trip("nibbles.bmp", data, 16);
}

}  // namespace
}  // namespace qpk

namespace qpk {
namespace {

// Blocks coded on several threads make the same archive, and the same
// progress lines, as blocks coded one after the other.
TEST(Parallel05, SameArchiveAndLinesForEveryThreadCount) {
  ProgramConfig small = f05::program_config();
  small.block_size = 50'000;
  for (const char* name : {"text.txt", "prog.exe", "mixed.doc"}) {
    auto data = std::string(name) == "prog.exe" ? test::exe_like(777'777, 3) : test::wordy_text(777'777, 4);
    const auto serial = test::compress_with_lines(small, 2, name, data, 1);
    for (unsigned threads : {2u, 3u, 8u}) {
      const auto parallel = test::compress_with_lines(small, 2, name, data, threads);
      EXPECT_EQ(parallel.archive, serial.archive) << name << threads;
      EXPECT_EQ(parallel.lines, serial.lines) << name;
    }
    auto restored = test::restore_memory(small, serial.archive);
    ASSERT_TRUE(restored.result.ok());
    EXPECT_TRUE(restored.bytes == data);
  }
}

}  // namespace
}  // namespace qpk
