#include "core/compress/fixed_tables.h"
#include "core/compress/growing_tables.h"
#include "core/compress/start_mix.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <set>
#include <vector>

#include "tests/support/corpus.h"
#include "tests/support/hex.h"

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
        starts.step(mix, bytes.data(), end + 1, 1024);
      }
      EXPECT_GT(slots.size(), 600u) << "seed " << seed << ", period of " << period.size();  // about 800 at random
    }
  }
}

// The pairs whose k x 0x9E3779B1 falls in one narrow window all started in
// one run of slots while a first key's start was (k + seed) times that
// number, whatever the seed, and an input made of them ran at a fifth of
// the speed of random bytes. Under every seed they must spread over the
// table as any keys would.
TEST(Tries, CrowdedPairsSpreadUnderEverySeed) {
  std::vector<uint32_t> crowded;
  for (uint32_t k = 0; k < 65536; ++k) {
    if (k * 0x9E3779B1u < (1u << 26)) crowded.push_back(k);  // the lowest 1/64
  }
  ASSERT_GT(crowded.size(), 900u);
  for (uint64_t seed : {uint64_t{0}, uint64_t{1}, uint64_t{0x123456789}}) {
    const StartMix mix(seed);
    std::set<uint32_t> slots;
    for (uint32_t k : crowded) slots.insert(mix.first(k) >> 21);  // 2048 slots
    EXPECT_GT(slots.size(), 600u) << "seed " << seed;             // about 800 at random
  }
}

// Probes counted: the compact slots as they are, each read of a slot
// counted (a lookup reads one a probe).
struct CountingSlots : CompactSlots {
  static inline uint64_t reads = 0;
  struct Cursor : CompactSlots::Cursor {
    using CompactSlots::Cursor::Cursor;
    static bool free(Slot s) {
      ++reads;
      return s == 0;
    }
  };
};

// A run of full slots, however it was made, costs a lookup that starts in
// it kProbeLimit probes and a fresh start, which lands in the run only as
// often as the run is a share of the table, and then again kProbeLimit:
// about 2 x kProbeLimit here, where half the table is one run. A lookup
// that went on slot by slot after its first jump probed to the end of the
// run, a thousand slots on average.
TEST(Tries, ARunOfFullSlotsCostsBoundedProbes) {
  for (uint64_t seed : {uint64_t{0}, uint64_t{7}}) {
    FixedHashTries<CountingSlots, ZeroOnRestart> t(2048, StartMix(seed));  // 4096 slots a context
    auto&& walk = walk_view(t);
    const unsigned shift = 32 - 12;
    const uint32_t first = 100, run = 2047;  // slots 100 to 2146 full: as many phrases as a context holds
    for (uint32_t j = 0; j < run; ++j) ASSERT_EQ(walk.find_or_insert_at(5, j + 1, j + 1, (first + j) << shift), 0u);
    const uint32_t lookups = 400;
    CountingSlots::reads = 0;
    for (uint32_t j = 0; j < lookups; ++j) {
      // A key not stored yet, from a start inside the run: found missing, and stored.
      ASSERT_EQ(walk.find_or_insert_at(5, 100000 + j, 1, (first + j * 5 % (run - kProbeLimit)) << shift), 0u);
    }
    EXPECT_LT(CountingSlots::reads, uint64_t{lookups} * 3 * kProbeLimit) << "seed " << seed;
    for (uint32_t j = 0; j < run; ++j) ASSERT_EQ(walk.find_or_insert_at(5, j + 1, 9, (first + j) << shift), j + 1);
    for (uint32_t j = 0; j < lookups; ++j) {
      ASSERT_EQ(walk.find_or_insert_at(5, 100000 + j, 9, (first + j * 5 % (run - kProbeLimit)) << shift), 1u);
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

// Starts that pile every phrase on one slot, for the growing tables, which
// work the starts out again as they grow.
struct OneStart {
  static uint64_t parent(uint64_t /*key*/) { return 0; }
  static PhraseStart of_first(const StartMix& /*mix*/, uint64_t /*key*/) { return {0x12345678, 0}; }
  static PhraseStart of_child(const StartMix& /*mix*/, PhraseStart parent, uint64_t /*key*/) { return parent; }
};

TEST(Tries, APileOnOneStartIsFound) {
  a_pile_on_one_start_is_found<CompactHashTries>(2048);
  a_pile_on_one_start_is_found<MidHashTries>(4096);
  a_pile_on_one_start_is_found<HashTries>(8192);
  a_pile_on_one_start_is_found<GrowingHashTries<OneStart>>(1 << 15);  // grows five times on the way
}

// QPK_START_SEED fixes the mix; without it every run draws its own.
TEST(Tries, SeedsMakeTheirOwnStarts) {
  const StartMix a(1), b(1), c(2);
  EXPECT_EQ(a.first(0x4142), b.first(0x4142));
  EXPECT_EQ(a.first_length_term(), b.first_length_term());
  EXPECT_NE(a.first(0x4142), c.first(0x4142));
  EXPECT_NE(a.first_length_term(), c.first_length_term());
  EXPECT_NE(a.jump(99, 1), c.jump(99, 1));
  EXPECT_NE(a.jump(99, 1), a.jump(99, 2));
  // The bytes' words are the seed's too: the same start and length term
  // extend elsewhere under another seed.
  EXPECT_EQ(a.extend(0x1234, 'x', 77), b.extend(0x1234, 'x', 77));
  EXPECT_NE(a.extend(0x1234, 'x', 77), c.extend(0x1234, 'x', 77));
  EXPECT_NE(a.extend(0x1234, 'x', 77), a.extend(0x1234, 'y', 77));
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

// Lookups into the growing tables as a pair walk makes them: each phrase
// from the start its bytes give it, which the walk knows from its parent's
// (kept here by context and phrase number).
class PairWalker {
 public:
  explicit PairWalker(WideHashTries& tries) : tries_(tries) {}

  // The phrase_number of (parent, byte), parent 0 being the pair
  // first_byte, byte; or 0 after storing phrase_number there.
  uint32_t find_or_insert(uint32_t ctx, uint32_t parent, uint8_t byte, uint32_t phrase_number, uint8_t first_byte = 0) {
    std::vector<PhraseStart>& starts = starts_[ctx];
    const uint64_t key = parent ? (uint64_t{256} + parent) << 8 | byte : uint64_t{first_byte} << 8 | byte;
    const PhraseStart start = parent ? starts.at(parent).child(tries_.mix(), byte)
                                     : PhraseStart::of_first(tries_.mix(), static_cast<uint32_t>(key));
    const uint32_t found = tries_.find_or_insert_at(ctx, key, phrase_number, start.start);
    if (found == 0) {
      if (starts.size() <= phrase_number) starts.resize(phrase_number + 1);
      starts[phrase_number] = start;
    }
    return found;
  }
  void restart(uint32_t ctx) {
    tries_.restart(ctx);
    starts_[ctx].clear();
  }

 private:
  WideHashTries& tries_;
  std::array<std::vector<PhraseStart>, 256> starts_;
};

// Along a walk, WalkStarts makes each phrase's start from the one before it
// as the growing tables make it from the phrase's parent: both must agree,
// or a grown table loses what it held.
TEST(Tries, WalkStartsFollowTheChainOfParents) {
  const StartMix mix(0x5eed);
  const std::vector<uint8_t> bytes = test::random_bytes(64, 3);
  WalkStarts walk = WalkStarts::begin(mix, mix.first(bytes[0] << 8 | bytes[1]), bytes.data(), 1, 64);
  PhraseStart chain = PhraseStart::of_first(mix, bytes[0] << 8 | bytes[1]);
  for (uint32_t end = 1; end + 1 < 64; ++end) {
    ASSERT_EQ(walk.here, chain.start) << end;
    chain = chain.child(mix, bytes[end + 1]);
    walk.step(mix, bytes.data(), end + 1, 64);
  }
}

// The growing tables have no generations: a restart empties the table it
// has grown to, and phrases stored after it are found from there.
TEST(Tries, LargeRestartAfterGrowingForgets) {
  WideHashTries t(1 << 20);
  PairWalker walk(t);
  // One chain of 5000 phrases: the pair 1, 0, then each the child of the one before.
  auto add = [&](uint32_t k, uint32_t number) {
    return walk.find_or_insert(0, k, static_cast<uint8_t>(k * 11), number, 1);
  };
  for (uint32_t k = 0; k < 5000; ++k) ASSERT_EQ(add(k, k + 1), 0u) << k;
  walk.restart(0);
  for (uint32_t k = 0; k < 5000; ++k) ASSERT_EQ(add(k, k + 1), 0u) << k;
  for (uint32_t k = 0; k < 5000; ++k) ASSERT_EQ(add(k, 1), k + 1) << k;
}

// A context that grows past a few MiB gives its old slots back while it
// places them again (in steps of 1 MiB): every phrase must still be found
// after, in it and in a context beside it, and none found twice. With huge
// pages (a large block) the tables share the arena's chunks, so a table
// given back lies between ones still held.
void grows_past_many_steps_keeping_every_phrase(bool huge_pages) {
  WideHashTries t(1 << 22);
  if (huge_pages) t.prefer_huge_pages();
  PairWalker walk(t);
  constexpr uint32_t kPhrases = 700000;  // the table ends past 7 MiB, grown twice past 1 MiB
  // Phrase k + 1 is a pair for k < 256, else a child of phrase k / 3.
  auto add = [&](uint32_t ctx, uint32_t k, uint32_t number) {
    return k < 256 ? walk.find_or_insert(ctx, 0, static_cast<uint8_t>(k), number, 9)
                   : walk.find_or_insert(ctx, k / 3, static_cast<uint8_t>(k * 7), number);
  };
  for (uint32_t k = 0; k < kPhrases; ++k) {
    ASSERT_EQ(add(200, k, k + 1), 0u) << k;
    if (k % 1000 == 0) {
      ASSERT_EQ(walk.find_or_insert(201, k / 1000 ? k / 1000 : 0, static_cast<uint8_t>(k), k / 1000 + 1, 5), 0u) << k;
    }
  }
  for (uint32_t k = 0; k < kPhrases; ++k) {
    ASSERT_EQ(add(200, k, kPhrases + 1), k + 1) << k;
    if (k % 1000 == 0) {
      ASSERT_EQ(walk.find_or_insert(201, k / 1000 ? k / 1000 : 0, static_cast<uint8_t>(k), kPhrases + 1, 5),
                k / 1000 + 1)
          << k;
    }
  }
}

TEST(Tries, LargeGrowingPastManyStepsKeepsEveryPhrase) { grows_past_many_steps_keeping_every_phrase(false); }
TEST(Tries, LargeGrowingOnHugePagesKeepsEveryPhrase) { grows_past_many_steps_keeping_every_phrase(true); }

// Slots are as wide as a table's size needs: a context that grows from
// 4- through 5- to 6-byte slots re-packs every phrase at each change of
// width (and a store keeps the slots beside its own), so every phrase is
// still found, and none twice, in it and in a context beside it.
TEST(Tries, LargeSlotsWidenAsTheTableGrows) {
  WideHashTries t(1 << 22);
  PairWalker walk(t);
  constexpr uint32_t kPhrases = 120000;  // grows past 2^16 phrases: 6-byte slots
  auto add = [&](uint32_t ctx, uint32_t k, uint32_t number) {
    return k < 256 ? walk.find_or_insert(ctx, 0, static_cast<uint8_t>(k), number, 3)
                   : walk.find_or_insert(ctx, k / 2, static_cast<uint8_t>(k * 5), number);
  };
  std::vector<unsigned> widths;
  for (uint32_t k = 0; k < kPhrases; ++k) {
    ASSERT_EQ(add(40, k, k + 1), 0u) << k;
    if (k % 100 == 0) {
      ASSERT_EQ(add(41, k / 100, k / 100 + 1), 0u) << k;
    }
    if (widths.empty() || widths.back() != t.slot_width(40)) {
      widths.push_back(t.slot_width(40));
      for (uint32_t j = 0; j <= k; ++j)
        ASSERT_EQ(add(40, j, kPhrases + 1), j + 1) << j << " at width " << widths.back();
    }
  }
  EXPECT_EQ(widths, (std::vector<unsigned>{4, 5, 6}));
  for (uint32_t k = 0; k < kPhrases; ++k) {
    ASSERT_EQ(add(40, k, kPhrases + 1), k + 1) << k;
    if (k % 100 == 0) {
      ASSERT_EQ(add(41, k / 100, kPhrases + 1), k / 100 + 1) << k;
    }
  }
}

// The widest key and phrase number a table holds before it grows are
// stored in its slots as they are; anything wider (up to the largest key
// and phrase number a block can make, 36 and 28 bits) widens the table to
// 8-byte slots rather than lose its top bits, and what it held stays.
TEST(Tries, LargeKeysAtTheEdgeOfTheSlotWidth) {
  WideHashTries t(1 << 22);
  PairWalker walk(t);
  ASSERT_EQ(walk.find_or_insert(9, 0, 7, 1, 7), 0u);  // the table is made for this pair
  const uint32_t holds = static_cast<uint32_t>(t.grows_at(9));
  const unsigned width = t.slot_width(9);
  for (uint32_t p = 2; p < holds; ++p) ASSERT_EQ(walk.find_or_insert(9, p - 1, static_cast<uint8_t>(p), p), 0u) << p;
  // Phrase holds - 1's child by 255, numbered holds: the largest of both.
  ASSERT_EQ(walk.find_or_insert(9, holds - 1, 255, holds), 0u);
  EXPECT_EQ(t.slot_width(9), width);
  EXPECT_EQ(t.grows_at(9), holds);
  ASSERT_EQ(walk.find_or_insert(9, holds - 1, 255, holds + 1), holds);
  for (uint32_t p = 2; p < holds; ++p) ASSERT_EQ(walk.find_or_insert(9, p - 1, static_cast<uint8_t>(p), 1), p) << p;

  const uint64_t widest_key = (uint64_t{1} << SlotShape::kKeyBits) - 2;  // key + 1 of 36 bits
  const uint32_t widest_number = (1u << SlotShape::kNumberBits) - 1;
  EXPECT_EQ(t.find_or_insert(9, widest_key, widest_number), 0u);
  EXPECT_EQ(t.slot_width(9), 8u);
  EXPECT_EQ(t.find_or_insert(9, widest_key, 1), widest_number);
  ASSERT_EQ(walk.find_or_insert(9, 0, 7, 2, 7), 1u);
  for (uint32_t p = 2; p < holds; ++p) ASSERT_EQ(walk.find_or_insert(9, p - 1, static_cast<uint8_t>(p), 1), p) << p;
  ASSERT_EQ(walk.find_or_insert(9, holds - 1, 255, 1), holds);
}

// A table is given room to grow into, half as much again as it holds: past
// 2^28 - 256 phrases that room alone asked for more than 64 bits a slot
// (as the worst-case estimate would for blocks past about 250 MB). No more
// is ever stored than a block makes, which 8 bytes hold.
TEST(Tries, LargeSlotsNeverPassEightBytes) {
  for (const uint64_t grow_at : {uint64_t{1} << 27, (uint64_t{1} << 28) - 257, (uint64_t{1} << 28) - 256,
                                 uint64_t{3} << 27, uint64_t{1} << 40}) {
    const SlotShape shape = SlotShape::for_table(grow_at);
    EXPECT_EQ(shape.width, 8u) << grow_at;
    EXPECT_EQ(shape.number_bits, SlotShape::kNumberBits) << grow_at;
    EXPECT_EQ(shape.key_bits, SlotShape::kKeyBits) << grow_at;
  }
  EXPECT_EQ(WideHashTries::widest_slot(SlotShape::kLargestBlock), 8u);
}

}  // namespace
}  // namespace qpk
