// Round trips through the real flows: the corpus in every mode, generated
// inputs of each profile, and files of more than one block.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include <gtest/gtest.h>

#include "format03/config.h"
#include "tests/support/corpus.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"
#include "tests/support/round_trip.h"

namespace qpk {
namespace {

using test::expect_round_trip;

const ProgramConfig& q03() { return f03::program_config(); }

#if defined(__SANITIZE_ADDRESS__) || defined(QPK_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(RoundTrip03, CorpusInEveryMode) {
  QPK_NEED_CORPUS();
  auto files = test::corpus_files();
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    auto data = test::read_file(path.string());
    for (int mode = 1; mode <= 4; ++mode) expect_round_trip(q03(), path.filename().string(), data, mode);
  }
}

TEST(RoundTrip03, SameArchiveEveryRun) {
  QPK_NEED_CORPUS();
  auto data = test::read_file(test::corpus_dir() + "/calgary/paper1");
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(test::compress_memory(q03(), 4, "paper1", data), test::compress_memory(q03(), 4, "paper1", data));
}

// The corpus tests' paths on generated files, for a clone without the corpus.
TEST(RoundTrip03, GeneratedCorpusInEveryMode) {
  for (const auto& file : test::generated_corpus(kSanitized)) {
    for (int mode = 1; mode <= 4; ++mode) expect_round_trip(q03(), file.name, file.bytes, mode);
  }
}

// The generated text outgrows the dictionaries of mode 1, which restart,
// and a larger mode, keeping more phrases, codes it smaller.
TEST(RoundTrip03, GeneratedTextFillsTheDictionaries) {
  const test::GeneratedFile book = test::generated_corpus(kSanitized).front();
  EXPECT_GT(test::compress_memory(q03(), 1, book.name, book.bytes).size(),
            test::compress_memory(q03(), 4, book.name, book.bytes).size());
}

TEST(RoundTrip03, GeneratedArchivesAreTheSameEveryRun) {
  for (const auto& file : test::generated_corpus(kSanitized)) {
    EXPECT_EQ(test::compress_memory(q03(), 4, file.name, file.bytes),
              test::compress_memory(q03(), 4, file.name, file.bytes))
        << file.name;
  }
}

struct Generated {
  const char* name;
  std::vector<uint8_t> (*make)();
};

void PrintTo(const Generated& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> pdf_like() {
  auto text = test::wordy_text(300000, 14);
  const char* magic = "%PDF-1.7\n";
  std::copy(magic, magic + 9, text.begin());
  return text;
}

std::vector<uint8_t> jpeg_like() {
  auto data = test::random_bytes(200000, 15);
  const auto head = test::hex("FF D8 FF E0 00 10 4A 46 49 46 00 01");
  std::copy(head.begin(), head.end(), data.begin());
  for (size_t i = 1000; i < data.size(); i += 3) data[i] = 0;
  return data;
}

class GeneratedInputs : public ::testing::TestWithParam<Generated> {};

TEST_P(GeneratedInputs, RoundTripInEveryMode) {
  auto data = GetParam().make();
  for (int mode = 1; mode <= 4; ++mode) expect_round_trip(q03(), GetParam().name, data, mode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GeneratedInputs,
    ::testing::Values(Generated{"random", [] { return test::random_bytes(300000, 11); }},
                      Generated{"one_byte_run", [] { return std::vector<uint8_t>(500000, 0); }},
                      Generated{"restarting_text.txt", [] { return test::wordy_text(2000000, 12); }},
                      Generated{"x.exe", [] { return test::exe_like(400000, 13); }},
                      Generated{"paper.pdf_content", pdf_like},
                      Generated{"photo.jpeg_content", jpeg_like},
                      Generated{"image.bmp", [] { return test::random_bytes(100000, 16); }},
                      Generated{"two_bytes", [] { return test::hex("01 02"); }},
                      Generated{"nine_bytes", [] { return test::hex("01 02 01 02 01 02 01 02 01"); }}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& c : n) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

// The block loop with a small block size: every block starts with empty
// dictionaries and context 0, and the coded stream runs on unbroken.
TEST(RoundTrip03, ManySmallBlocks) {
  ProgramConfig small = q03();
  small.block_size = 10007;
  for (const char* name : {"t.txt", "x.exe", "p.pdf", "b.bmp"}) {
    auto data = std::string(name) == "x.exe" ? test::exe_like(100000, 17) : test::wordy_text(100000, 17);
    for (int mode : {1, 4}) expect_round_trip(small, name, data, mode);
  }
}

// An input of exactly the largest block is one block; one byte more makes a
// second block of one byte. The sanitizer build checks the same boundary
// with a smaller block size.
TEST(RoundTrip03Slow, TwoBlocksOfTheLargestSize) {
  ProgramConfig config = q03();
  if (kSanitized) config.block_size = 1'000'000;
  const size_t n = size_t{config.block_size} + 1;
  std::vector<uint8_t> data = test::wordy_text(n, 21);
  for (size_t i = 0; i < n; i += 4093) data[i] = static_cast<uint8_t>(i >> 12);
  data[n - 1] = 0xA5;
  expect_round_trip(config, "big.bin", data, 4);
}

}  // namespace
}  // namespace qpk
