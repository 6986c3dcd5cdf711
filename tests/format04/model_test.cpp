// The row trie against the naive model: code for code, on random and on
// crafted inputs, across many restarts and generations of a context.
#include <algorithm>
#include <array>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/run/flows.h"
#include "format04/coder.h"
#include "tests/support/coder_run.h"
#include "tests/support/hex.h"
#include "tests/support/reference04.h"

namespace qpk {
namespace {

CodingProfile profile_of(uint8_t type) { return select_profile(type, TypeTable::full); }

// Bytes 0 to 15 only: under the bitmap shifts every position from 2 on is
// in context 0, so one context restarts again and again.
std::vector<uint8_t> nibbles(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen() % 16);
  return out;
}

// A short pattern repeated with a few changes: long matches, and after a
// restart the same strings come back, so a stale link taken for live would
// show at once as a longer match than the model's.
std::vector<uint8_t> repeated_pattern(size_t n, size_t period, uint32_t seed, int symbols) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> pattern(period);
  for (auto& b : pattern) b = static_cast<uint8_t>(gen() % symbols);
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = pattern[i % period];
    if (gen() % 97 == 0) out[i] = static_cast<uint8_t>(gen() % symbols);
  }
  return out;
}

void expect_agreement(const CodingProfile& profile, uint32_t dict_limit,
                      const std::vector<std::vector<uint8_t>>& blocks, const std::string& what) {
  auto stream = test::encode_blocks(f04::format_coder(), profile, dict_limit, blocks);
  ASSERT_EQ(stream, test::reference_stream04(profile, dict_limit, blocks)) << what;
  std::vector<size_t> sizes;
  for (const auto& b : blocks) sizes.push_back(b.size());
  auto decoded = test::decode_blocks(f04::format_coder(), profile, dict_limit, stream, sizes);
  ASSERT_TRUE(decoded.status.ok()) << what << ": " << describe(decoded.status.error) << " at "
                                   << decoded.status.position;
  EXPECT_TRUE(decoded.blocks == blocks) << what;
}

struct ModelCase {
  const char* name;
  uint8_t type;
  std::vector<uint8_t> (*make)();
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class AgreesWithModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(AgreesWithModel, InEveryMode) {
  const ModelCase& c = GetParam();
  const auto data = c.make();
  for (int mode = 1; mode <= 4; ++mode) {
    expect_agreement(profile_of(c.type), dict_limit_for_mode(mode), {data},
                     std::string(c.name) + " mode " + std::to_string(mode));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgreesWithModel,
    ::testing::Values(ModelCase{"random", TypeDefault, [] { return test::random_bytes(200000, 1); }},
                      ModelCase{"text", TypeText, [] { return test::wordy_text(600000, 2); }},
                      ModelCase{"text_flagged", TypeDoc, [] { return test::wordy_text(300000, 3); }},
                      ModelCase{"nibbles_one_context", TypeBmp, [] { return nibbles(300000, 4); }},
                      ModelCase{"pattern_flagged", TypePng, [] { return repeated_pattern(400000, 700, 5, 4); }},
                      ModelCase{"one_byte_run", TypeDefault, [] { return std::vector<uint8_t>(100000, 'z'); }},
                      ModelCase{"exe_like", TypeExe, [] { return test::exe_like(200000, 6); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Mode 1: context 0 restarts every 1024 phrases, and its 64th restart within
// the block is the one where the generation base cannot rise again and the
// rows are cleared. More than 128 restarts go through two clearings; the
// codes before, between and after them must all be the model's.
TEST(Generations04, ClearingRestartsWithinOneBlock) {
  const CodingProfile bitmap = profile_of(TypeBmp);
  for (const auto& [name, data] :
       {std::pair{"nibbles", nibbles(450000, 7)}, std::pair{"pattern", repeated_pattern(1500000, 1500, 8, 16)}}) {
    std::vector<test::Code> codes;
    std::array<uint32_t, 256> restarts{};
    test::reference_block04(data, bitmap, 1024, codes, &restarts);
    ASSERT_GT(restarts[0], 128u) << name;
    expect_agreement(bitmap, 1024, {data}, name);
  }
}

// The same second block B after first blocks A of different lengths: A
// leaves context 0 at a different point of its 64 generations (the block
// start is a restart too), so the clearing restart falls at a different
// code word of B each time, or not at all. B's code values do not depend on
// A (every block starts empty), and the model gives them; the trie must
// match B before and after its clearing alike.
TEST(Generations04, ClearingRestartAnywhereInALaterBlock) {
  const CodingProfile bitmap = profile_of(TypeBmp);
  const auto b = repeated_pattern(300000, 900, 9, 16);
  std::set<uint32_t> phases;
  for (size_t a_len : {size_t{0}, size_t{1}, size_t{40000}, size_t{90000}, size_t{150000}, size_t{210000}}) {
    const auto a = nibbles(a_len, 10);
    std::vector<test::Code> codes;
    std::array<uint32_t, 256> restarts{};
    test::reference_block04(a, bitmap, 1024, codes, &restarts);
    phases.insert(restarts[0] % 64);
    expect_agreement(bitmap, 1024, {a, b}, "first block of " + std::to_string(a_len));
  }
  EXPECT_GE(phases.size(), 4u);
}

// Cuts into blocks anywhere: mid-phrase, blocks of one and two bytes. A link
// written in an earlier block must be dead in the next.
TEST(Generations04, BlocksOfEveryShape) {
  const auto data = test::wordy_text(60000, 11);
  std::mt19937 gen(12);
  for (uint8_t type : {TypeText, TypeDoc}) {
    std::vector<std::vector<uint8_t>> blocks;
    size_t at = 0;
    while (at < data.size()) {
      size_t len = gen() % 4 == 0 ? 1 + gen() % 3 : 1 + gen() % 5000;
      len = std::min(len, data.size() - at);
      blocks.emplace_back(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + len));
      at += len;
    }
    blocks.push_back(blocks.front());  // the same bytes again, after many blocks
    expect_agreement(profile_of(type), 2048, blocks, "type " + std::to_string(type));
  }
}

}  // namespace
}  // namespace qpk
