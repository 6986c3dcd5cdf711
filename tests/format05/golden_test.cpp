/*
 * Pins format 0.05 archives to exact bytes, and the coded stream behind the header to lists of
 * code values. Each test compresses in memory through q05(). Where only the stream matters,
 * body_of() drops a header whose length follows from the file name, and code_stream() packs the
 * expected codes for the comparison. Those codes are written by hand for tiny inputs and come from
 * reference_codes05() for large ones.
 */
#include <gtest/gtest.h>

#include "format05/config.h"
#include "tests/support/golden.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"
#include "tests/support/reference05.h"

namespace qpk {
namespace {

using test::Code;
using test::hex;

const ProgramConfig& q05() { return f05::program_config(); }

std::vector<uint8_t> body_of(const std::vector<uint8_t>& archive, size_t header) {
  return test::archive_body(archive, header);
}

TEST(Golden05, ATxtHeader) {
  auto text = test::wordy_text(1000, 7);
  auto archive = test::compress_memory(q05(), 3, "a.txt", text);
  ASSERT_GT(archive.size(), 19u);
  EXPECT_EQ(std::vector<uint8_t>(archive.begin(), archive.begin() + 19),
            hex("E8 03 00 00 00 00 00 00 05 61 2E 74 78 74 09 00 10 00 00"));
  test::expect_restores(q05(), archive, text, "a.txt");
}

struct TenCase {
  const char* name;
  const char* file_name;
  // Without flags, literals share the code word with phrases, so the limit is 1024 + 256 = 1280;
  // with flags it is 1024.
  uint32_t code_limit;
  std::vector<Code> codes;
};

class TenBytes : public ::testing::TestWithParam<TenCase> {};

// Ten bytes of value 97 at mode 1 (dict_limit 1024): the values and widths
// of the worked example make exactly the archive's coded stream.
TEST_P(TenBytes, CodesAndRestore) {
  const TenCase& c = GetParam();
  const std::vector<uint8_t> data(10, 97);
  auto archive = test::compress_memory(q05(), 1, c.file_name, data);
  const size_t header = 8 + 1 + std::string(c.file_name).size() + 1 + 4;
  EXPECT_EQ(body_of(archive, header), test::code_stream(c.codes, c.code_limit));
  test::expect_restores(q05(), archive, data);
}

// Without flags: positions 0 and 1 use context 0, giving literal 97 and then phrase 256 (two
// bytes). Position 3 starts in a fresh context, so literal and 256 repeat; 257 then copies three
// bytes from position 6. At position 9 fewer than four bytes remain, so the last 97 is a plain
// 8-bit literal, without a flag bit even in flags_on.
INSTANTIATE_TEST_SUITE_P(
    Cases, TenBytes,
    ::testing::Values(
        TenCase{"flags_off", "a", 1280, {{97, 8}, {256, 9}, {97, 8}, {256, 9}, {257, 9}, {97, 8}}},
        TenCase{"bitmap_shifts_same_values", "a.bmp", 1280, {{97, 8}, {256, 9}, {97, 8}, {256, 9}, {257, 9}, {97, 8}}},
        TenCase{"flags_on",
                "a.doc",
                1024,
                {{0, 1}, {97, 8}, {1, 1}, {0, 1}, {0, 1}, {97, 8}, {1, 1}, {0, 1}, {1, 1}, {1, 1}, {97, 8}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Golden05, TenBytesArchiveBytes) {
  // 97:8, 256:9, 97:8, 256:9, 257:9, 97:8 = 51 bits, lsb_first.
  auto archive = test::compress_memory(q05(), 1, "a", std::vector<uint8_t>(10, 97));
  // Codes enter high bit first while bytes fill from the low bit: 97 is 01100001, which gives 86.
  EXPECT_EQ(test::to_hex(archive), test::to_hex(hex("0A 00 00 00 00 00 00 00 01 61 00 00 04 00 00 "
                                                    "86 01 0C 03 04 34 04")));
}

TEST(Golden05, EmptyFileIsHeaderAndOneZeroByte) {
  auto archive = test::compress_memory(q05(), 3, "x.txt", {});
  EXPECT_EQ(archive, hex("00 00 00 00 00 00 00 00 05 78 2E 74 78 74 09 00 10 00 00 00"));
  auto restored = test::restore_memory(q05(), archive);
  ASSERT_TRUE(restored.result.ok());
  EXPECT_TRUE(restored.bytes.empty());
}

TEST(Golden05, ShortBlocksAreTailLiteralsOnly) {
  for (size_t n = 1; n <= 3; ++n) {
    std::vector<uint8_t> data(n, 'z');
    std::vector<Code> codes(n, Code{'z', 8});
    // With fewer than four bytes left no phrase is looked up or added, so the width stays 8.
    auto archive = test::compress_memory(q05(), 1, "s", data);
    EXPECT_EQ(body_of(archive, 15), test::code_stream(codes, 1280)) << n;
    EXPECT_EQ(test::restore_memory(q05(), archive).bytes, data);
  }
}

// The trie agrees with the naive model on inputs that exercise long
// matches, many restarts (mode 1) and both literal modes.
TEST(Golden05, AgreesWithNaiveModel) {
  struct Input {
    const char* name;
    std::vector<uint8_t> data;
  };
  std::vector<Input> inputs = {
      {"text.txt", test::wordy_text(60000, 1)},       {"random", test::random_bytes(20000, 2)},
      {"runs.doc", std::vector<uint8_t>(30000, 'a')}, {"mixed.doc", test::wordy_text(40000, 3)},
      {"pic.bmp", test::random_bytes(5000, 4)},
  };
  for (auto& in : inputs) {
    // The repeating start gives the random input matches to find; its other 16000 bytes stay
    // random.
    for (int b = 0; b < 4000 && std::string(in.name) == "random"; ++b) in.data[b] = static_cast<uint8_t>(b % 7);
    for (int mode : {1, 2, 3, 8}) {
      auto archive = test::compress_memory(q05(), mode, in.name, in.data);
      // The type is read back from the archive, so the model uses the profile the compressor
      // recorded.
      const uint8_t type = archive[8 + 1 + std::string(in.name).size()];
      CodingProfile profile = select_profile(type, TypeTable::full);
      const uint32_t dict = dict_limit_for_mode(mode);
      auto codes = test::reference_codes05(in.data, profile, dict);
      const size_t header = 8 + 1 + std::string(in.name).size() + 1 + 4;
      ASSERT_EQ(body_of(archive, header), test::code_stream(codes, profile.flagged_literals ? dict : dict + 256))
          << in.name << " mode " << mode;
    }
  }
}

}  // namespace
}  // namespace qpk
