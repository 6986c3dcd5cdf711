#include "core/compress/hash_trie.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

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
// walked the pile). The same for a repeated four-byte period, whose starts
// an affine mix sent back to one of four slots: each seed, fixed or not.
TEST(Tries, StartsOfARunOrAPeriodSpreadOverTheTable) {
  const std::vector<std::vector<uint8_t>> periods = {
      {0}, {1}, {15}, {128}, {255}, {0x2A, 0xB0, 0x57, 0x8D}, {0x0B, 0xAF, 0x0D, 0x67}, {0, 0, 0, 1}};
  for (uint64_t seed : {uint64_t{0}, uint64_t{1}, uint64_t{0x123456789}}) {
    const StartMix mix(seed);
    for (const auto& period : periods) {
      std::vector<uint8_t> bytes;
      while (bytes.size() < 1024) bytes.insert(bytes.end(), period.begin(), period.end());
      std::set<uint32_t> slots;
      WalkStarts starts = WalkStarts::begin(mix, mix.first(bytes[0] << 8 | bytes[1]), bytes.data(), 1, 1024);
      for (uint32_t end = 1; end < 1023; ++end) {
        slots.insert(starts.here >> 21);  // 2048 slots, as at dict_limit 1024
        starts.step(bytes.data(), end + 1, 1024);
      }
      EXPECT_GT(slots.size(), 600u) << "seed " << seed << ", period of " << period.size();  // about 800 at random
    }
  }
}

// Past kProbeLimit slots a lookup goes on from a start drawn from the key:
// phrases that all start at one slot (as an input aimed at a known seed
// might make them) are still found, each where its key sends it, and a
// growing table places them by the same rule.
template <typename Tries>
void a_pile_on_one_start_is_found(uint32_t dict_limit) {
  Tries t(dict_limit);
  auto&& walk = walk_view(t);
  const uint32_t phrases = dict_limit - 1;
  const uint32_t start = 0x12345678;
  for (uint32_t key = 0; key < phrases; ++key) EXPECT_EQ(walk.find_or_insert_at(3, key * 7 + 1, key + 1, start), 0u);
  for (uint32_t key = 0; key < phrases; ++key) EXPECT_EQ(walk.find_or_insert_at(3, key * 7 + 1, 1, start), key + 1);
  EXPECT_EQ(walk.find_or_insert_at(3, 2, 1, start), 0u);  // a key never stored is missed
}

TEST(Tries, APileOnOneStartIsFound) {
  a_pile_on_one_start_is_found<CompactHashTries>(2048);
  a_pile_on_one_start_is_found<MidHashTries>(4096);
  a_pile_on_one_start_is_found<HashTries>(8192);
  a_pile_on_one_start_is_found<WideHashTries>(1 << 15);  // grows five times on the way
}

// QPK_START_SEED fixes the mix; without it every run draws its own.
TEST(Tries, SeedsMakeTheirOwnStarts) {
  const StartMix a(1), b(1), c(2);
  EXPECT_EQ(a.first(0x4142), b.first(0x4142));
  EXPECT_EQ(a.first_length_term(), b.first_length_term());
  EXPECT_NE(a.first(0x4142), c.first(0x4142));
  EXPECT_NE(a.first_length_term(), c.first_length_term());
  EXPECT_NE(a.of_key(99), c.of_key(99));
  if (!std::getenv("QPK_START_SEED")) {
    EXPECT_NE(StartMix::for_run().first(0x4142), StartMix::for_run().first(0x4142));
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

// The growing tables have no generations: a restart empties the table it
// has grown to, and phrases stored after it are found from there.
TEST(Tries, LargeRestartAfterGrowingForgets) {
  WideHashTries t(1 << 20);
  for (uint32_t key = 0; key < 5000; ++key) EXPECT_EQ(t.find_or_insert(0, key * 11 + (uint64_t{1} << 35), key + 1), 0u);
  t.restart(0);
  for (uint32_t key = 0; key < 5000; ++key) EXPECT_EQ(t.find_or_insert(0, key * 11 + (uint64_t{1} << 35), 7), 0u);
  for (uint32_t key = 0; key < 5000; ++key) EXPECT_EQ(t.find_or_insert(0, key * 11 + (uint64_t{1} << 35), 1), 7u);
}

// A context that grows past a few MiB gives its old slots back while it
// places them again (in steps of 1 MiB): every phrase must still be found
// after, in it and in a context beside it, and none found twice. With huge
// pages (a large block) the tables share the arena's chunks, so a table
// given back lies between ones still held.
void grows_past_many_steps_keeping_every_phrase(bool huge_pages) {
  WideHashTries t(1 << 22);
  if (huge_pages) t.prefer_huge_pages();
  constexpr uint32_t kPhrases = 700000;  // the table ends past 7 MiB, grown twice past 1 MiB
  auto key = [](uint32_t k) { return (uint64_t{256} + k / 3) << 8 | (k * 7 & 0xFF); };
  for (uint32_t k = 0; k < kPhrases; ++k) {
    ASSERT_EQ(t.find_or_insert(200, key(k), k + 1), 0u) << k;
    if (k % 1000 == 0) {
      ASSERT_EQ(t.find_or_insert(201, key(k), k / 1000 + 1), 0u) << k;
    }
  }
  for (uint32_t k = 0; k < kPhrases; ++k) {
    ASSERT_EQ(t.find_or_insert(200, key(k), kPhrases + 1), k + 1) << k;
    if (k % 1000 == 0) {
      ASSERT_EQ(t.find_or_insert(201, key(k), kPhrases + 1), k / 1000 + 1) << k;
    }
  }
}

TEST(Tries, LargeGrowingPastManyStepsKeepsEveryPhrase) { grows_past_many_steps_keeping_every_phrase(false); }
TEST(Tries, LargeGrowingOnHugePagesKeepsEveryPhrase) { grows_past_many_steps_keeping_every_phrase(true); }

}  // namespace
}  // namespace qpk
