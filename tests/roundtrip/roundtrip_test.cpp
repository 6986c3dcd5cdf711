// Round trips through the real flows, for every format of the build: the
// corpus and generated inputs of each profile in a spread of modes, the same
// archive every run, many small blocks, and an input of the largest block
// and one of a byte more. The cases that hold for one format alone stay in
// its folder (tests/formatNN).
#include <algorithm>
#include <cctype>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/seam/formats.h"
#include "tests/support/corpus.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"
#include "tests/support/round_trip.h"

namespace qpk {
namespace {

using test::expect_round_trip;

#if defined(__SANITIZE_ADDRESS__) || defined(QPK_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Every mode of a format that has few; of one with many, mode 1, the
// default 3, 4 and 8 on either side of the trie's change from fixed to
// growing tables, and the largest.
std::vector<int> sample_modes(const ProgramConfig& config) {
  if (config.max_mode <= 4) {
    std::vector<int> modes;
    for (int mode = 1; mode <= config.max_mode; ++mode) modes.push_back(mode);
    return modes;
  }
  return {1, 3, 4, 8, config.max_mode};
}

// A test name from a file name: "x.exe" -> "x_exe".
std::string identifier(std::string name) {
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class RoundTrip : public ::testing::TestWithParam<BuiltFormat> {
 protected:
  const ProgramConfig& config() const { return *GetParam().config; }
};

TEST_P(RoundTrip, CorpusInSampleModes) {
  QPK_NEED_CORPUS();
  auto files = test::corpus_files();
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    auto data = test::read_file(path.string());
    for (int mode : sample_modes(config())) expect_round_trip(config(), path.filename().string(), data, mode);
  }
}

TEST_P(RoundTrip, CorpusArchivesAreTheSameEveryRun) {
  QPK_NEED_CORPUS();
  auto data = test::read_file(test::corpus_dir() + "/calgary/paper1");
  ASSERT_FALSE(data.empty());
  for (int mode : sample_modes(config())) {
    EXPECT_EQ(test::compress_memory(config(), mode, "paper1", data),
              test::compress_memory(config(), mode, "paper1", data))
        << "mode " << mode;
  }
}

// The corpus tests' paths on generated files, for a clone without the corpus.
TEST_P(RoundTrip, GeneratedCorpusInSampleModes) {
  for (const auto& file : test::generated_corpus(kSanitized)) {
    for (int mode : sample_modes(config())) expect_round_trip(config(), file.name, file.bytes, mode);
  }
}

// The generated text outgrows the dictionaries of mode 1, which restart,
// and a larger mode, keeping more phrases, codes it smaller.
TEST_P(RoundTrip, GeneratedTextFillsTheDictionaries) {
  const test::GeneratedFile book = test::generated_corpus(kSanitized).front();
  const int larger = std::min(config().max_mode, 8);
  EXPECT_GT(test::compress_memory(config(), 1, book.name, book.bytes).size(),
            test::compress_memory(config(), larger, book.name, book.bytes).size());
}

TEST_P(RoundTrip, GeneratedArchivesAreTheSameEveryRun) {
  for (const auto& file : test::generated_corpus(kSanitized)) {
    for (int mode : sample_modes(config())) {
      EXPECT_EQ(test::compress_memory(config(), mode, file.name, file.bytes),
                test::compress_memory(config(), mode, file.name, file.bytes))
          << file.name << " mode " << mode;
    }
  }
}

// The block loop with a small block size: every block starts with empty
// dictionaries and context 0, and the coded stream runs on unbroken.
TEST_P(RoundTrip, ManySmallBlocks) {
  ProgramConfig small = config();
  small.block_size = 10007;
  for (const char* name : {"t.txt", "x.exe", "p.pdf", "b.bmp"}) {
    auto data = std::string(name) == "x.exe" ? test::exe_like(100000, 17) : test::wordy_text(100000, 17);
    for (int mode : {1, small.max_mode}) expect_round_trip(small, name, data, mode);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::ValuesIn(built_formats().begin(), built_formats().end()),
                         [](const auto& info) { return std::string(info.param.program); });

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

// Inputs of every profile the name picks (.txt, .exe, .doc, .wav, .bmp, the
// PDF and JPEG contents) and of a few bytes, where the tail rule and the
// first code words meet.
struct Generated {
  const char* name;
  std::vector<uint8_t> (*make)();
};

void PrintTo(const Generated& c, std::ostream* os) { *os << c.name; }

const Generated kGenerated[] = {
    {"random", [] { return test::random_bytes(300000, 11); }},
    {"one_byte_run", [] { return std::vector<uint8_t>(500000, 0); }},
    {"long_one_byte_run", [] { return std::vector<uint8_t>(3000000, 0); }},
    {"restarting_text.txt", [] { return test::wordy_text(2000000, 12); }},
    {"x.exe", [] { return test::exe_like(400000, 13); }},
    {"flagged.doc", [] { return test::wordy_text(300000, 14); }},
    {"random.wav", [] { return test::random_bytes(100000, 16); }},
    {"image.bmp", [] { return test::random_bytes(100000, 15); }},
    {"paper.pdf_content", pdf_like},
    {"photo.jpeg_content", jpeg_like},
    {"two_bytes", [] { return test::hex("01 01"); }},
    {"two_bytes_apart", [] { return test::hex("01 02"); }},
    {"three_bytes", [] { return test::hex("05 05 05"); }},
    {"three_bytes.doc", [] { return test::hex("07 07 07"); }},
    {"four_bytes", [] { return test::hex("01 02 01 02"); }},
    {"five_bytes", [] { return test::hex("01 02 01 02 01"); }},
    {"nine_bytes", [] { return test::hex("01 02 01 02 01 02 01 02 01"); }},
};

class GeneratedInputs : public ::testing::TestWithParam<std::tuple<BuiltFormat, Generated>> {};

TEST_P(GeneratedInputs, RoundTripInSampleModes) {
  const ProgramConfig& config = *std::get<0>(GetParam()).config;
  const Generated& input = std::get<1>(GetParam());
  const auto data = input.make();
  for (int mode : sample_modes(config)) expect_round_trip(config, input.name, data, mode);
}

INSTANTIATE_TEST_SUITE_P(Formats, GeneratedInputs,
                         ::testing::Combine(::testing::ValuesIn(built_formats().begin(), built_formats().end()),
                                            ::testing::ValuesIn(kGenerated)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).program) + "_" +
                                  identifier(std::get<1>(info.param).name);
                         });

// An input of exactly the largest block is one block; one byte more makes a
// second block of one byte, which starts with empty dictionaries in the
// middle of a byte of the stream. The sanitizer build keeps the shape with
// blocks of 1,000,000 bytes.
void largest_block_and_one_byte_more(const BuiltFormat& format) {
  ProgramConfig config = *format.config;
  if (kSanitized) config.block_size = 1'000'000;
  for (size_t n : {size_t{config.block_size}, size_t{config.block_size} + 1}) {
    std::vector<uint8_t> data = test::wordy_text(n, 21);
    for (size_t i = 0; i < n; i += 4093) data[i] = static_cast<uint8_t>(i >> 12);
    data[n - 1] = 0xA5;
    for (int mode : {1, 3, 4}) {
      if (mode <= config.max_mode) expect_round_trip(config, "big.bin", data, mode);
    }
  }
}

// One plain test a format (RoundTripSlow.LargestBlockAndOneByteMore/qpk05),
// so that CTest runs them side by side and the label "slow" can name them
// (tests/roundtrip/CMakeLists.txt): a value-parameterized case's CTest name
// carries its parameter's text.
class RoundTripSlow : public ::testing::Test {
 public:
  explicit RoundTripSlow(const BuiltFormat& format) : format_(format) {}
  void TestBody() override { largest_block_and_one_byte_more(format_); }

 private:
  const BuiltFormat& format_;
};

[[maybe_unused]] const bool kSlowRegistered = [] {
  for (const BuiltFormat& f : built_formats()) {
    const std::string name = std::string("LargestBlockAndOneByteMore/") + f.program;
    ::testing::RegisterTest("RoundTripSlow", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                            [&f]() -> ::testing::Test* { return new RoundTripSlow(f); });
  }
  return true;
}();

}  // namespace
}  // namespace qpk
