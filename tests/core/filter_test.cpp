/*
 * Pins the bytes filter_encode writes over the four-byte little-endian operands after E8 and E9,
 * and checks that filter_decode restores them in the same buffer. The fixed cases compare the
 * encoded bytes before decoding, so two matching mistakes that cancel out still fail. The
 * generated blocks check the round trip alone.
 */
#include "core/analysis/filter.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace qpk {
namespace {

using test::hex;

// With n = 20 and j the operand's offset, 11 at j = 1 and 6 at j = 6 both become v + j = 12. At j
// = 11, 18 + 11 would pass the end, so it becomes 18 - n = -2. The last E8 has no operand.
TEST(BranchFilter, TwentyByteExampleBothWays) {
  const auto before = hex("E8 0B 00 00 00 E8 06 00 00 00 E9 12 00 00 00 90 90 90 90 E8");
  const auto after = hex("E8 0C 00 00 00 E8 0C 00 00 00 E9 FE FF FF FF 90 90 90 90 E8");
  auto b = before;
  filter_encode(b);
  EXPECT_EQ(b, after);
  filter_decode(b);
  EXPECT_EQ(b, before);
}

struct OperandCase {
  const char* name;
  const char* before;
  const char* after;
};

class FilterOperands : public ::testing::TestWithParam<OperandCase> {};

TEST_P(FilterOperands, EncodeThenDecode) {
  auto b = hex(GetParam().before);
  filter_encode(b);
  EXPECT_EQ(b, hex(GetParam().after));
  filter_decode(b);
  EXPECT_EQ(b, hex(GetParam().before));
}

// Worked values: 16 stays because n is 6, and -16 stays because it lies below -j = -2.
INSTANTIATE_TEST_SUITE_P(Cases, FilterOperands,
                         ::testing::Values(
                             // n <= 4: untouched.
                             OperandCase{"four_bytes_untouched", "E8 01 00 00", "E8 01 00 00"},
                             // n = 5: the one operand at j = 1; 0 becomes j.
                             OperandCase{"five_bytes_zero_becomes_j", "E8 00 00 00 00", "E8 01 00 00 00"},
                             // -j becomes 0.
                             OperandCase{"minus_j_becomes_zero", "E9 FF FF FF FF 00", "E9 00 00 00 00 00"},
                             // v >= n and v < -j stay in both directions.
                             OperandCase{"large_operand_stays", "E8 10 00 00 00 00", "E8 10 00 00 00 00"},
                             OperandCase{"far_back_operand_stays", "00 E8 F0 FF FF FF 00", "00 E8 F0 FF FF FF 00"},
                             // An E8 inside a processed operand is not an opcode; nor is one in the last four bytes.
                             OperandCase{"opcode_inside_operand_skipped", "E8 E8 00 00 00 E8 00 00 00",
                                         "E8 E8 00 00 00 E8 00 00 00"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BranchFilter, RandomBlocksRestoreExactly) {
  for (uint32_t seed = 0; seed < 40; ++seed) {
    auto original = seed % 2 ? test::exe_like(1 + seed * 97, seed) : test::random_bytes(seed * 131, seed);
    for (auto& b : original) {
      // One byte value in eight becomes E8, so opcodes often fall inside other operands.
      if (seed % 3 == 0 && (b & 7) == 0) b = 0xE8;  // dense opcodes
    }
    auto b = original;
    filter_encode(b);
    filter_decode(b);
    ASSERT_EQ(b, original) << seed;
  }
}

}  // namespace
}  // namespace qpk
