// 0.05's trie tables: the fixed and the growing tables code alike.
#include <gtest/gtest.h>

#include <vector>

#include "format05/coder.h"
#include "tests/support/coder_run.h"
#include "tests/support/hex.h"

namespace qpk {
namespace {

// Blocks that can fill the fixed tables of dict_limit 16384 to 65536 take
// them, smaller ones the growing tables (BlockSizedFinder): both must code
// every block alike, restarts and a second block included. Half-bytes in a
// bitmap put every position in context 0, which restarts every dict_limit
// phrases.
TEST(Tries05, FixedAndGrowingTablesCodeAlike) {
  std::vector<uint8_t> nibbles = test::random_bytes(300'000, 12);
  for (uint8_t& b : nibbles) b &= 15;
  const struct {
    uint8_t type;
    std::vector<uint8_t> data;
  } inputs[] = {{TypeText, test::wordy_text(400'000, 11)},
                {TypeDefault, test::random_bytes(200'000, 13)},
                {TypeBmp, nibbles},
                {TypeExe, test::exe_like(200'000, 14)}};
  for (uint32_t dict_limit : {16384u, 65536u}) {
    for (const auto& in : inputs) {
      const CodingProfile profile = select_profile(in.type, TypeTable::full);
      const std::vector<std::vector<uint8_t>> blocks = {in.data, test::wordy_text(50'000, 15)};
      const auto fixed = test::encode_blocks(f05::format_coder(), profile, dict_limit, blocks, TableChoice::fixed);
      EXPECT_EQ(fixed, test::encode_blocks(f05::format_coder(), profile, dict_limit, blocks, TableChoice::growing))
          << "dict_limit " << dict_limit << ", type " << int{in.type};
      EXPECT_EQ(fixed, test::encode_blocks(f05::format_coder(), profile, dict_limit, blocks));
    }
  }
}

}  // namespace
}  // namespace qpk
