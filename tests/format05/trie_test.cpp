#include "core/hash_trie.h"

#include <gtest/gtest.h>

#include <set>

namespace qpk {
namespace {

template <typename Tries>
void finds_what_it_inserted(uint32_t dict_limit) {
  Tries t(dict_limit);
  const uint32_t phrases = dict_limit - 1;  // a context never holds more
  for (uint32_t key = 0; key < phrases; ++key) EXPECT_EQ(t.find_or_insert(7, key * 3, key + 1), 0u);
  for (uint32_t key = 0; key < phrases; ++key) EXPECT_EQ(t.find_or_insert(7, key * 3, 1), key + 1);
  EXPECT_EQ(t.find_or_insert(8, 3, 5), 0u);  // other contexts are apart
  t.restart(7);
  EXPECT_EQ(t.find_or_insert(7, 3, 42), 0u);  // a restart forgets everything
  EXPECT_EQ(t.find_or_insert(7, 3, 43), 42u);
  EXPECT_EQ(t.find_or_insert(8, 3, 6), 5u);
}

TEST(Tries, CompactFindsInsertsAndForgets) { finds_what_it_inserted<CompactHashTries>(2048); }
TEST(Tries, MidFindsInsertsAndForgets) { finds_what_it_inserted<MidHashTries>(4096); }
TEST(Tries, SmallFindsInsertsAndForgets) { finds_what_it_inserted<HashTries>(4096); }
TEST(Tries, LargeFindsInsertsAndForgets) { finds_what_it_inserted<WideHashTries>(4096); }

// The phrases of a long run (a, aa, aaa, ...) are where a walk spends the
// most probes; placed by their bytes they must spread over the table, not
// share a slot (a zero run once put every phrase on slot 0, and every probe
// walked the pile).
TEST(Tries, StartsOfARunSpreadOverTheTable) {
  for (uint32_t byte : {0u, 1u, 15u, 128u, 255u}) {
    std::set<uint32_t> slots;
    uint32_t start = string_start(byte << 8 | byte);
    for (int length = 2; length <= 1024; ++length) {
      slots.insert(start >> 21);  // 2048 slots, as at dict_limit 1024
      start = string_extend(start, static_cast<uint8_t>(byte));
    }
    EXPECT_GT(slots.size(), 600u) << "byte " << byte;  // about 800 for random places
  }
}

// A slot written in generation 1 must stay dead when the 23-bit generation
// counter comes round to 1 again: the table is zeroed at the wrap.
TEST(Tries, SmallGenerationWrapNeverRevivesStaleSlots) {
  HashTries t(1024);
  EXPECT_EQ(t.find_or_insert(0, 77, 1), 0u);
  for (uint32_t i = 0; i < (1u << 23) - 1; ++i) t.restart(0);
  EXPECT_EQ(t.find_or_insert(0, 77, 2), 0u);
  EXPECT_EQ(t.find_or_insert(0, 77, 3), 2u);
}

TEST(Tries, LargeGenerationWrapZeroesTheTable) {
  WideHashTries t(1 << 20, WideHashTries::kLastGeneration);
  EXPECT_EQ(t.find_or_insert(0, 77, 1), 0u);
  t.restart(0);  // wraps: zeroed, generation 1
  EXPECT_EQ(t.find_or_insert(0, 77, 2), 0u);
  EXPECT_EQ(t.find_or_insert(0, 77, 3), 2u);
}

}  // namespace
}  // namespace qpk
