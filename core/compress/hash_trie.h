// Compressing-side dictionaries: one trie of phrases per context, kept in
// open-addressing hash tables keyed by (parent, next byte).
//
// A key is parent << 8 | byte; what a parent is belongs to the format (a
// pair's first byte and 256 + phrase_number in format 0.05, the empty phrase
// 0 and phrase_number p in format 0.03). The value is the phrase_number
// (1-based). Phrases are only ever found by walking from the root, so the
// longest match costs one probe per matched byte, and the probe that misses
// is the one that inserts: the slot where the lookup ends is where the new
// phrase goes.
//
// Slots carry the generation in which they were written; a slot of any other
// generation reads as empty and is reused by the next insertion. A restart or
// block start is therefore one increment, and a table only ever holds the
// phrases of one generation (at most dict_limit - 1). Before a generation
// counter would wrap, the context's table is zeroed, so stale slots can never
// turn live again.
//
// Four layouts, chosen by dict_limit (the first three are FixedHashTries,
// which differ only in how a slot is packed and what a restart does); the smaller the table, the fewer the
// cache misses, which is where compressing spends its time:
//   CompactHashTries (dict_limit <= 2048): 4-byte slots without generations,
//     2 x dict_limit per context (4 MiB at 2048 for all 256 contexts);
//   MidHashTries (dict_limit 4096): 4-byte slots and a bitmap for the
//     phrase number's top bit (8 MiB and 256 KiB);
//   HashTries (dict_limit <= 65536, keys below 2^25): per context a fixed
//     table of 2 x dict_limit 8-byte slots in one shared mapping (16 MiB at
//     dict_limit 4096): no growth, and far fewer cache and TLB misses than
//     rows of 256 links per phrase; past 32 MiB (dict_limit 16384 on) only
//     for blocks that fill them or touch little of them (fixed_tables_fill,
//     fixed_table_touch), the others taking the growing tables below;
// The fixed tables move to huge pages when a large block is coded
// (prefer_huge_pages), which spares most TLB misses; a small file keeps
// small pages, since one touched byte of a huge page costs 2 MiB of zeroing.
//   WideHashTries: per context a table of slots without generations that
//     grows by half as the context fills (kept between 0.53 and 0.8 full),
//     for the large modes where a fixed table would not fit, its slots 4 to
//     8 bytes wide as its size needs (SlotShape); nothing
//     is kept beside: growing works each phrase's start out again from its
//     parent's. For large blocks the tables share huge pages (TableArena,
//     core/base/table_memory.h).
// Every layout probes from a start that follows from the phrase's bytes and
// a per-run seed, kProbeLimit slots in a row before it turns to a fresh
// start drawn from the key (see StartMix).
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cmath>
#include <new>
#include <random>
#include <stdexcept>

#include "core/base/endian.h"
#include "core/base/table_memory.h"

namespace qpk {

// Where a lookup begins. By key the place of a phrase is known only once its
// parent has been found, so a walk is a chain of dependent cache misses, one
// per byte. By the phrase's own bytes (StartMix::first for the first key of
// a walk, StartMix::extend for every byte after it) the places of a whole
// walk follow from the input alone, and the processor loads them side by
// side while the comparisons wait. Either way a slot is matched by its full
// key, so both find the same phrases; a table must keep to one.
//
// Whoever can predict where starts fall can pile phrases onto a few slots,
// and every probe then walks the pile. Two ways were found: a first key's
// start of (key + seed) K kept the distances between keys whatever the
// seed, so pairs chosen for k K falling in one slice of the range (a
// quarter: 16,384 pairs) all started in that slice of every table under any
// seed, and a walk over them, typed as a bitmap, compressed at a fifth of
// the speed of random bytes; and an affine
// extend, h -> (h + 2 byte + 1) K, composed over a period of four bytes into
// another affine map, so a search over all 2^32 periods found ones whose
// start came back to itself. Hence:
//   - everything is seeded per run from the system's random source, so that
//     no input fixed in advance can aim at it;
//   - a first key's start is the xor of two seeded words, one for each of
//     its bytes (simple tabulation): the difference between two keys' starts
//     is a difference of unknown words, so no set of keys is crowded under
//     every seed, and tabulation is known to keep linear probing at a
//     constant expected cost on any set of keys;
//   - an extend is not affine: the start is xored with a seeded word of the
//     byte plus a term of the phrase's length, then multiplied. An xor with
//     an unknown word is affine over GF(2) but not modulo 2^32, a multiply
//     the other way round, so a period composes into neither kind of map,
//     and with the length in it even a period whose start came back to
//     itself (were the seed known) sends the next period's phrases
//     elsewhere;
//   - a lookup probes kProbeLimit slots in a row, then kProbeLimit from a
//     fresh start drawn from the key (jump: the parent's phrase number and
//     the byte, mixed with the seed), then from another, kJumps times, and
//     only then goes on slot by slot (which always ends: no table is ever
//     full). A run of full slots, however long and however it was made,
//     costs a lookup kProbeLimit probes and a cache miss for each fresh
//     start that lands in it, and each lands in an unrelated place: with
//     a fifth of the slots free (the fullest a table gets) one lands among
//     full slots with a chance of at most 0.8 even if they were all in one
//     run, so a lookup makes at most five jumps in expectation, and on
//     slots filled at random kProbeLimit full slots in a row are rare. A
//     single jump and then a scan slot by slot ran to the end of whatever
//     run it landed in.
// QPK_START_SEED (a number) fixes the seed, for benchmarks that search for
// inputs against a known seed; the archive never depends on it.
inline constexpr uint32_t kStartMultiplier = 0x9E3779B1u;
inline constexpr uint32_t kProbeLimit = 16;  // a power of two
inline constexpr uint32_t kJumps = 32;

// Whether the probe after a lookup's probes-th goes to a fresh start (the
// jump of round probes / kProbeLimit) rather than to the next slot.
[[gnu::always_inline]] inline bool jumps_after(uint32_t probes) {
  return (probes & (kProbeLimit - 1)) == 0 && probes <= kProbeLimit * kJumps;
}

class StartMix {
 public:
  explicit StartMix(uint64_t seed = 0) {
    first_length_term_ = static_cast<uint32_t>(split_mix(seed) >> 32);
    key_seed_ = split_mix(seed);
    round_seed_ = split_mix(seed) | 1;
    for (uint32_t& word : byte_words_) word = static_cast<uint32_t>(split_mix(seed) >> 32);
    for (uint32_t& word : low_words_) word = static_cast<uint32_t>(split_mix(seed) >> 32);
    for (uint32_t& word : high_words_) word = static_cast<uint32_t>(split_mix(seed) >> 32);
  }

  // The mix of a run: QPK_START_SEED if set, else the system's random
  // source (the clock and an address when it has none).
  static StartMix for_run() {
    if (const char* fixed = std::getenv("QPK_START_SEED")) return StartMix(std::strtoull(fixed, nullptr, 0));
    uint64_t seed = 0;
    try {
      std::random_device source;
      seed = (static_cast<uint64_t>(source()) << 32) ^ source();
    } catch (...) {
    }
    const uint64_t local = reinterpret_cast<uintptr_t>(&seed);
    seed ^= static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()) ^
            (local << 17);
    return StartMix(seed);
  }

  // The start of a walk's first key (a pair, or a one-byte phrase: keys
  // below 2^16; only those bits count). Two loads from tables that stay in
  // L1, as cheap as the multiply they replace.
  uint32_t first(uint32_t first_key) const {
    return low_words_[first_key & 0xFF] ^ high_words_[(first_key >> 8) & 0xFF];
  }
  // The start of a phrase one byte longer than the one starting at h;
  // length_term is first_length_term() plus kLengthStep for every extend
  // of the walk before this one. Of this only the xor and the multiply wait
  // for h: the byte's word (a load from a table that stays in L1) and the
  // length term are known from the input ahead of it.
  uint32_t extend(uint32_t h, uint8_t byte, uint32_t length_term) const {
    return (h ^ (byte_words_[byte] + length_term)) * kStartMultiplier;
  }
  // Where the round-th run of kProbeLimit probes begins (round 1 to
  // kJumps): from the key and the seed alone, a fresh place each round.
  uint32_t jump(uint64_t key, uint32_t round) const {
    uint64_t x = (key ^ key_seed_) * 0x9E3779B97F4A7C15ull + round * round_seed_;
    x = (x ^ (x >> 31)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 29)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>(x >> 32);
  }
  uint32_t first_length_term() const { return first_length_term_; }

  static constexpr uint32_t kLengthStep = 0x6C8E9CF5u;

 private:
  static uint64_t split_mix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  uint32_t first_length_term_ = 0;
  uint64_t key_seed_ = 0;
  uint64_t round_seed_ = 1;                  // odd
  std::array<uint32_t, 256> byte_words_{};   // drawn from the seed, as are the two below
  std::array<uint32_t, 256> low_words_{};    // of a first key's low byte
  std::array<uint32_t, 256> high_words_{};   // of its high byte
};

// The starts of a walk's probe and of the two after it, for the phrases
// ending at buf[end], buf[end + 1] and buf[end + 2], so that a walk can
// prefetch the slot two bytes ahead of itself at one extend a byte. A start
// is meaningful only for a phrase that ends inside the block.
struct WalkStarts {
  uint32_t here, next, after;
  uint32_t length_term;  // of the extend that makes the start after `after`

  static WalkStarts begin(const StartMix& mix, uint32_t first, const uint8_t* buf, uint32_t end, uint32_t n) {
    const uint32_t term = mix.first_length_term();
    WalkStarts w{first, 0, 0, term + 2 * StartMix::kLengthStep};
    if (end + 1 < n) w.next = mix.extend(first, buf[end + 1], term);
    if (end + 2 < n) w.after = mix.extend(w.next, buf[end + 2], term + StartMix::kLengthStep);
    return w;
  }
  // The walk's phrase now ends at buf[end], one byte further.
  void step(const StartMix& mix, const uint8_t* buf, uint32_t end, uint32_t n) {
    here = next;
    next = after;
    if (end + 2 < n) after = mix.extend(after, buf[end + 2], length_term);
    length_term += StartMix::kLengthStep;
  }
};

// The mix a walk's starts come from: the tables' own, or none for stores
// that index by key (rows of links), where a start plays no part.
template <typename Walk>
const StartMix& start_mix(const Walk& walk) {
  if constexpr (requires { walk.mix(); }) {
    return walk.mix();
  } else {
    static const StartMix unused;
    return unused;
  }
}

// What a walk looks up through. The fixed tables hand out a View, their
// addresses and sizes by value, which the walk keeps in registers: read
// through the tables themselves they would be loaded again after every slot
// stored (a uint32_t store may alias the members). Other stores are used
// as they are.
template <typename Tries>
decltype(auto) walk_view(Tries& tries) {
  if constexpr (requires { tries.view(); }) {
    return tries.view();
  } else {
    return (tries);
  }
}

// The fixed tables: per context 2 x dict_limit slots in one shared mapping,
// probed from start >> shift. What differs between them is how a slot packs
// its key and phrase number (the Packing) and what a restart does (the
// Restart); FixedHashTries holds what they share, and each layout is one
// instantiation of it.
//
// A Packing has kLargestDictLimit, Slot, its tables beside the slots (Extra,
// with allocate(slots) and a View of their addresses) and a Cursor, the
// lookups within one context: free(s), holds(s, key), number(s, i) and
// store(i, key, phrase_number). A Cursor is made once a lookup, so whatever
// is per context (its slots' address, its generation) is loaded once, not
// once a probe.
//
// A Restart has State (what it keeps per context), live(ctx), the value a
// Cursor reads its slots against, and restart(state, ctx, slots) with the
// context's slots.

// A restart zeroes the context's slots.
struct ZeroOnRestart {
  struct State {};
  static constexpr uint64_t live(const State&, uint32_t /*ctx*/) { return 0; }
  template <typename Slot>
  static void restart(State&, uint32_t /*ctx*/, Slot* slots, uint32_t per_context) {
    std::memset(slots, 0, static_cast<size_t>(per_context) * sizeof(Slot));
  }
};

// A restart raises the context's generation; only when it would wrap after
// kBits bits are the context's slots zeroed, so that stale slots can never
// turn live again.
template <unsigned kBits>
struct GenerationOnRestart {
  struct State {
    std::array<uint32_t, 256> generation;  // 1 to 2^kBits - 1; 0 is never live
    State() { generation.fill(1); }
  };
  static uint64_t live(const State& state, uint32_t ctx) { return state.generation[ctx]; }
  template <typename Slot>
  static void restart(State& state, uint32_t ctx, Slot* slots, uint32_t per_context) {
    if (++state.generation[ctx] == (1u << kBits)) {
      std::memset(slots, 0, static_cast<size_t>(per_context) * sizeof(Slot));
      state.generation[ctx] = 1;
    }
  }
};

// Nothing beside the slots.
struct NoExtraTables {
  struct View {};
  void allocate(size_t /*slots*/) {}
  View view() { return {}; }
};

// dict_limit <= 2048: 4-byte slots, key << 11 | phrase_number, 0 when
// empty. With only 11 bits of phrase number there is no room for a
// generation, so a restart zeroes the context's table: 2 x dict_limit x 4
// bytes (16 KiB at 2048) once every dict_limit code words of the context,
// which costs less than the cache misses the halved table spares.
// Keys are below (256 + 2048) << 8 < 2^20, phrase numbers below 2048.
struct CompactSlots {
  static constexpr uint32_t kLargestDictLimit = 2048;
  using Slot = uint32_t;
  using Extra = NoExtraTables;

  struct Cursor {
    Slot* slots;
    Cursor(Slot* context_slots, Extra::View, uint32_t /*ctx*/, uint32_t /*per_context*/, uint64_t /*live*/)
        : slots(context_slots) {}
    static bool free(Slot s) { return s == 0; }
    static bool holds(Slot s, uint32_t key) { return (s >> 11) == key; }
    static uint32_t number(Slot s, uint32_t /*i*/) { return s & 2047; }
    void store(uint32_t i, uint32_t key, uint32_t phrase_number) const { slots[i] = (key << 11) | phrase_number; }
  };
};

// dict_limit 4096: 4-byte slots, (key + 1) << 11 | the phrase number's low
// 11 bits, its twelfth bit in a bitmap beside the table (1 KiB a context,
// 256 KiB in all, which stays in cache). Half the footprint of HashTries at
// the price of a second, cheap load on a hit; a restart zeroes the
// context's 32 KiB of slots (its bits are rewritten with every slot).
// Keys are below (256 + 4096) << 8 < 2^21 - 1, so (key + 1) << 11 fits 32
// bits and is never 0; phrase numbers are below 4096.
struct MidSlots {
  static constexpr uint32_t kLargestDictLimit = 4096;
  using Slot = uint32_t;

  struct Extra {
    ZeroedTable<uint64_t> high_bits;
    struct View {
      uint64_t* high_bits;
    };
    void allocate(size_t slots) { high_bits.allocate(slots / 64, false); }
    View view() { return View{high_bits.data()}; }
  };

  struct Cursor {
    Slot* slots;
    uint64_t* high;
    Cursor(Slot* context_slots, Extra::View extra, uint32_t ctx, uint32_t per_context, uint64_t /*live*/)
        : slots(context_slots), high(extra.high_bits + static_cast<size_t>(ctx) * (per_context / 64)) {}
    static bool free(Slot s) { return s == 0; }
    static bool holds(Slot s, uint32_t key) { return (s & ~2047u) == (key + 1) << 11; }
    uint32_t number(Slot s, uint32_t i) const { return (s & 2047) | (((high[i >> 6] >> (i & 63)) & 1) << 11); }
    void store(uint32_t i, uint32_t key, uint32_t phrase_number) const {
      slots[i] = ((key + 1) << 11) | (phrase_number & 2047);
      const uint64_t bit = uint64_t{1} << (i & 63);
      high[i >> 6] = (phrase_number & 2048) ? (high[i >> 6] | bit) : (high[i >> 6] & ~bit);
    }
  };
};

// dict_limit <= 65536, keys below 2^25: 8-byte slots, generation (23 bits)
// | key (25 bits) | phrase_number (16 bits), so a restart is one increment
// (16 MiB at dict_limit 4096): no growth, and far fewer cache and TLB
// misses than rows of 256 links per phrase. A slot of another generation
// than the context's reads as free. Keys are below (256 + 65536) << 8 <
// 2^25; phrase numbers below 65536.
struct GenerationSlots {
  static constexpr uint32_t kLargestDictLimit = 65536;
  static constexpr unsigned kGenerationBits = 23;
  using Slot = uint64_t;
  using Extra = NoExtraTables;

  struct Cursor {
    static constexpr unsigned kGenShift = 64 - kGenerationBits;
    static constexpr uint64_t kKeyMask = (1ull << 25) - 1;
    Slot* slots;
    uint64_t generation;
    Cursor(Slot* context_slots, Extra::View, uint32_t /*ctx*/, uint32_t /*per_context*/, uint64_t live)
        : slots(context_slots), generation(live) {}
    bool free(Slot s) const { return (s >> kGenShift) != generation; }
    static bool holds(Slot s, uint32_t key) { return ((s >> 16) & kKeyMask) == key; }
    static uint32_t number(Slot s, uint32_t /*i*/) { return static_cast<uint32_t>(s & 0xFFFF); }
    void store(uint32_t i, uint32_t key, uint32_t phrase_number) const {
      slots[i] = (generation << kGenShift) | (static_cast<uint64_t>(key) << 16) | phrase_number;
    }
  };
};

template <class Packing, class Restart>
class FixedHashTries {
 public:
  using Key = uint32_t;
  using Slot = typename Packing::Slot;
  static constexpr uint32_t kLargestDictLimit = Packing::kLargestDictLimit;

  explicit FixedHashTries(uint32_t dict_limit, StartMix mix = StartMix::for_run()) : mix_(mix) {
    slots_per_context_ = 2 * dict_limit;
    shift_ = 32 - static_cast<unsigned>(__builtin_ctz(slots_per_context_));
    table_.allocate(static_cast<size_t>(slots_per_context_) * 256, false);
    extra_.allocate(static_cast<size_t>(slots_per_context_) * 256);
  }

  // The lookups, over the tables' addresses and sizes held by value (see
  // walk_view); what a restart keeps is read where restart() counts it.
  struct View {
    Slot* table;
    typename Packing::Extra::View extra;
    const typename Restart::State* restart_state;
    const StartMix* start_mix;
    uint32_t per_context;
    unsigned shift;

    // The phrase_number stored under key, or 0 after storing phrase_number
    // there. Inlined into the walk: left to the inliner, the walk of the
    // compact tables came out a tenth slower than with a table class of
    // their own.
    [[gnu::always_inline]] uint32_t find_or_insert_at(uint32_t ctx, uint32_t key, uint32_t phrase_number, uint32_t start) const {
      const typename Packing::Cursor at(table + static_cast<size_t>(ctx) * per_context, extra, ctx, per_context,
                                        Restart::live(*restart_state, ctx));
      const uint32_t mask = per_context - 1;
      uint32_t i = start >> shift;
      for (uint32_t probes = 1;; ++probes) {
        const Slot s = at.slots[i];
        if (at.free(s)) {
          at.store(i, key, phrase_number);
          return 0;
        }
        if (at.holds(s, key)) return at.number(s, i);
        i = jumps_after(probes) ? start_mix->jump(key, probes / kProbeLimit) >> shift : (i + 1) & mask;
      }
    }
    void prefetch_at(uint32_t ctx, uint32_t start) const {
      __builtin_prefetch(table + static_cast<size_t>(ctx) * per_context + (start >> shift));
    }
    void prefetch(uint32_t ctx, uint32_t first_key) const { prefetch_at(ctx, start_mix->first(first_key)); }
    const StartMix& mix() const { return *start_mix; }
  };
  View view() { return View{table_.data(), extra_.view(), &restart_state_, &mix_, slots_per_context_, shift_}; }

  // A lookup that starts where a walk's first key would (for tests).
  uint32_t find_or_insert(uint32_t ctx, uint32_t key, uint32_t phrase_number) {
    return view().find_or_insert_at(ctx, key, phrase_number, mix_.first(key));
  }

  // For large blocks, whose phrases fill the tables densely.
  void prefer_huge_pages() { table_.prefer_huge_pages(); }

  void restart(uint32_t ctx) {
    Restart::restart(restart_state_, ctx, table_.data() + static_cast<size_t>(ctx) * slots_per_context_,
                     slots_per_context_);
  }

 private:
  ZeroedTable<Slot> table_;
  typename Packing::Extra extra_;
  typename Restart::State restart_state_;
  StartMix mix_;
  uint32_t slots_per_context_ = 0;
  unsigned shift_ = 0;
};

using CompactHashTries = FixedHashTries<CompactSlots, ZeroOnRestart>;
using MidHashTries = FixedHashTries<MidSlots, ZeroOnRestart>;
using HashTries = FixedHashTries<GenerationSlots, GenerationOnRestart<GenerationSlots::kGenerationBits>>;

// A phrase's start, with the length term of the extend to its children:
// the chain that WalkStarts follows along a walk, one link a byte.
struct PhraseStart {
  uint32_t start;
  uint32_t term;  // length_term of the extend that makes a child's start

  static PhraseStart of_first(const StartMix& mix, uint32_t first_key) {
    return {mix.first(first_key), mix.first_length_term()};
  }
  PhraseStart child(const StartMix& mix, uint8_t byte) const {
    return {mix.extend(start, byte, term), term + StartMix::kLengthStep};
  }
};

// The starts the pair walks look their phrases up from: a walk's first key
// is a pair (below 2^16) and starts at StartMix::first; every other key is
// (256 + the parent's phrase_number) << 8 | byte and starts one extend past
// its parent. What a growing table needs to place a phrase again from its
// slot alone.
struct PairWalkStarts {
  // The parent's phrase_number, 0 for a walk's first key.
  static uint64_t parent(uint64_t key) { return key < (uint64_t{1} << 16) ? 0 : (key >> 8) - 256; }
  static PhraseStart of_first(const StartMix& mix, uint64_t key) {
    return PhraseStart::of_first(mix, static_cast<uint32_t>(key));
  }
  static PhraseStart of_child(const StartMix& mix, PhraseStart parent, uint64_t key) {
    return parent.child(mix, static_cast<uint8_t>(key));
  }
};

// The slots of a growing table: as wide as the largest key and phrase
// number it may hold before it grows again need, so that a context of
// 27,000 phrases takes 5 bytes a slot, not 8. A slot is (key + 1) <<
// number_bits | phrase_number, 0 when empty.
struct SlotShape {
  unsigned width;        // bytes, 4 to 8
  unsigned number_bits;  // of a phrase number
  unsigned key_bits;     // of key + 1

  // For a table that grows again once it holds grow_at phrases: until then
  // phrase numbers are at most grow_at and parents below it, so key + 1 is
  // at most (256 + grow_at) << 8. Never narrower than the bits given (the
  // table's before, which a key or phrase number past that rule may have
  // widened). Keys + 1 below 2^36 and phrase numbers below 2^28, which is
  // what a block makes, always fit.
  static SlotShape for_table(uint64_t grow_at, unsigned number_bits_at_least = 0, unsigned key_bits_at_least = 0) {
    unsigned number_bits = static_cast<unsigned>(std::bit_width(grow_at));
    unsigned key_bits = static_cast<unsigned>(std::bit_width((uint64_t{256} + grow_at) << 8));
    if (number_bits < number_bits_at_least) number_bits = number_bits_at_least;
    if (key_bits < key_bits_at_least) key_bits = key_bits_at_least;
    if (number_bits + key_bits > 64) throw std::length_error("phrase key too wide for a table slot");
    return {(number_bits + key_bits + 7) / 8, number_bits, key_bits};
  }
};

// Slots of `width` bytes side by side, each read as the little-endian
// 8-byte word at i x width (one unaligned move on a little-endian host)
// masked to the slot's bytes: a table keeps kSlotSlack bytes past its last
// slot for the word read there. A store keeps the bytes above its slot,
// which are the next slots'.
inline constexpr uint64_t kSlotSlack = 8;

struct PackedSlots {
  uint8_t* bytes;
  uint64_t mask;  // of a slot's bits in its word
  unsigned width;

  static uint64_t mask_of(unsigned width) { return ~uint64_t{0} >> (64 - 8 * width); }
  uint64_t operator[](uint64_t i) const { return load_le64(bytes + i * width) & mask; }
  void store(uint64_t i, uint64_t slot) const {
    uint8_t* const at = bytes + i * width;
    store_le64(at, (load_le64(at) & ~mask) | slot);
  }
};

// Tables that grow with their contexts, for the large modes. Nothing but
// the slots is kept: a phrase's start follows from its bytes, so a growing
// table works each start out again from the phrase's parent, whose phrase
// number is smaller (Starts: parent, of_first, of_child, as in
// PairWalkStarts). That holds for what the context dictionaries store:
// the phrases of a context are numbered 1 to `used`, and each was stored
// from the start Starts gives it.
template <class Starts>
class GrowingHashTries {
 public:
  // Keys reach (256 + 2^28) << 8, past 32 bits, so a walk must form them in
  // 64 bits.
  using Key = uint64_t;

  explicit GrowingHashTries(uint32_t /*dict_limit*/, StartMix mix = StartMix::for_run()) : mix_(mix) {}

  // A lookup of a walk's first key, from its start (for tests).
  uint32_t find_or_insert(uint32_t ctx, uint64_t key, uint32_t phrase_number) {
    return find_or_insert_at(ctx, key, phrase_number, Starts::of_first(mix_, key).start);
  }
  // Inlined into the walk (a call a byte cost qpk05 half its speed on
  // long matches); growing stays out of line. The slot's word is read
  // once: the store into an empty slot writes back the bytes above it.
  [[gnu::always_inline]] uint32_t find_or_insert_at(uint32_t ctx, uint64_t key, uint32_t phrase_number,
                                                    uint32_t start) {
    Table& t = tables_[ctx];
    if (t.used >= t.grow_at) [[unlikely]] grow(t);
    uint8_t* const bytes = t.bytes;
    const uint64_t width = t.width, mask = t.mask, number_mask = t.number_mask;
    const uint64_t tag = (key + 1) << t.number_bits;
    uint64_t i = home(start, t.size);
    for (uint32_t probes = 1;; ++probes) {
      uint8_t* const at = bytes + i * width;
      const uint64_t word = load_le64(at);
      const uint64_t s = word & mask;
      if (s == 0) {
        // What the dictionaries store always fits (see SlotShape); anything
        // past it widens the table rather than lose its top bits.
        if (key >= t.key_limit || phrase_number > number_mask) [[unlikely]] {
          return insert_widened(t, ctx, key, phrase_number, start);
        }
        store_le64(at, (word & ~mask) | tag | phrase_number);
        ++t.used;
        return 0;
      }
      if ((s & ~number_mask) == tag) return static_cast<uint32_t>(s & number_mask);
      i = next_probe(i, probes, key, t.size);
    }
  }

  // Tables grown from now on sit on huge pages: packed side by side in the
  // arena (see TableArena), or, past its largest, in mappings of their own.
  void prefer_huge_pages() { huge_pages_ = true; }
  const StartMix& mix() const { return mix_; }

  void prefetch(uint32_t ctx, uint32_t first_key) const { prefetch_at(ctx, mix_.first(first_key)); }
  void prefetch_at(uint32_t ctx, uint32_t start) const {
    const Table& t = tables_[ctx];
    if (t.size) __builtin_prefetch(t.bytes + home(start, t.size) * t.width);
  }

  // The table keeps its size and slot width: a context that filled it
  // once is likely to fill it again.
  void restart(uint32_t ctx) {
    Table& t = tables_[ctx];
    if (t.size) std::memset(t.bytes, 0, t.size * t.width);
    t.used = 0;
  }

  // A context's slot width in bytes (0 before its first phrase) and the
  // phrases it holds before it grows again (for tests).
  unsigned slot_width(uint32_t ctx) const { return tables_[ctx].width; }
  uint64_t grows_at(uint32_t ctx) const { return tables_[ctx].grow_at; }

  // The widest slots a context holding up to `phrases` phrases is given:
  // growing takes grow_at to at most 3/2 of the phrases held then, and 6.
  static unsigned widest_slot(uint64_t phrases) {
    const uint64_t first_grow_at = (kInitialSlots + 2 * 255) / 5 * 4;
    const uint64_t grow_at = phrases * 3 / 2 + 6;
    return SlotShape::for_table(grow_at > first_grow_at ? grow_at : first_grow_at).width;
  }

 private:
  // A context holds at most the code words of one block, and blocks are at
  // most 200,000,000 bytes, so phrase numbers are below 2^28 and keys + 1
  // at most (256 + 200,000,000) << 8 < 2^36: 8-byte slots hold any,
  // narrower ones those of smaller tables (SlotShape).
  static constexpr uint64_t kInitialSlots = 1024;
  static constexpr uint64_t kFetchAhead = 16;  // entries, in growing

 public:
  // New tables, and the starts worked out while growing, are mapped
  // populated up to this size.
  static constexpr uint64_t kPopulatedBytes = uint64_t{8} << 20;

 private:
  // What a lookup reads of a context, in one cache line; its slots are a
  // mapping of their own (slots_), returned to the system when replaced:
  // freed through the heap, the old tables of growing contexts stayed
  // resident.
  struct alignas(64) Table {
    uint8_t* bytes = nullptr;  // slots.data()
    uint64_t size = 0;         // slots, any number: a start maps to start x size / 2^32
    uint64_t used = 0;         // live slots, phrase numbers 1 to used
    uint64_t grow_at = 0;      // 4/5 of size
    uint64_t mask = 0;         // of a slot's bits in its word
    uint64_t number_mask = 0;  // of the phrase number's bits in a slot
    uint64_t key_limit = 0;    // keys below it fit the slot
    uint8_t width = 0;         // bytes a slot
    uint8_t number_bits = 0, key_bits = 0;

    PackedSlots packed() const { return {bytes, mask, width}; }
  };
  static_assert(sizeof(Table) == 64);

  // A start's slot, from its top 24 bits: tables of more than 2^24 slots,
  // which only a block that puts nearly all its phrases in one context
  // makes, then crowd their homes a little.
  static uint64_t home(uint32_t start, uint64_t size) { return ((start >> 8) * size) >> 24; }

  // The slot a lookup probes after slot i, its probes-th, in a table of
  // size slots: the next one, or after each kProbeLimit a fresh start from
  // the key (see jumps_after).
  [[gnu::always_inline]] uint64_t next_probe(uint64_t i, uint32_t probes, uint64_t key, uint64_t size) const {
    if (jumps_after(probes)) return home(mix_.jump(key, probes / kProbeLimit), size);
    return ++i == size ? 0 : i;
  }

  // Huge pages (large blocks) come from the arena, where small tables share
  // them; a populated mapping would have small pages. Otherwise a table is
  // made at once (one call, not a fault a page) only while small: a
  // populated table is whole from the start, beside all of the old one.
  void allocate_table(ZeroedTable<uint8_t>& table, uint64_t bytes) {
    if (huge_pages_) {
      table.allocate_in(arena_, bytes);
    } else {
      table.allocate(bytes, false, bytes <= kPopulatedBytes);
    }
  }

  // Half as many slots again (a doubling would leave the table less than
  // half full just after; a quarter more cost a tenth of the speed on text
  // and a fifth on incompressible data at mode 12, for a twentieth less
  // memory), in slots as wide as the new size needs.
  //
  // The first sizes are spread over one growth (1024 to 1534 slots, by
  // context), so that contexts filling alike, as on incompressible data,
  // grow at different times rather than all just before the same byte:
  // together they then stay about 0.65 full, instead of all swinging from
  // 0.53 to 0.8 at once.
  [[gnu::noinline]] void grow(Table& t) {
    const uint64_t first = kInitialSlots + 2 * static_cast<uint64_t>(&t - tables_.data());
    const uint64_t size = t.size ? t.size + t.size / 2 : first;
    place_again(t, size, SlotShape::for_table(size / 5 * 4, t.number_bits, t.key_bits));
  }

  // A key or phrase number too wide for the context's slots: placed again,
  // at the same size, in slots wide enough for it and for what it held.
  [[gnu::noinline]] uint32_t insert_widened(Table& t, uint32_t ctx, uint64_t key, uint32_t phrase_number,
                                            uint32_t start) {
    const unsigned number_bits = static_cast<unsigned>(std::bit_width(uint64_t{phrase_number}));
    const unsigned key_bits = static_cast<unsigned>(std::bit_width(key + 1));
    place_again(t, t.size,
                SlotShape::for_table(t.grow_at, number_bits > t.number_bits ? number_bits : t.number_bits,
                                     key_bits > t.key_bits ? key_bits : t.key_bits));
    return find_or_insert_at(ctx, key, phrase_number, start);
  }

  // The context's phrases in a new table of size slots shaped as given,
  // every phrase placed again by the probes of find_or_insert_at from its
  // start, worked out again here (keeping the starts cost 3 bytes a phrase
  // for good, a fifth of what the phrases took in 8-byte slots):
  //   1. each phrase's key, by phrase number, from the slots;
  //   2. in phrase-number order each start and length term from the
  //      parent's, 8 bytes a phrase in one array (a parent's two words share
  //      a cache line);
  //   3. the top 24 bits of the starts packed at its end, the rest given
  //      back, so that a context holding most of the phrases adds 3 bytes a
  //      phrase to its new table, not 8, while placing (as much as keeping
  //      the starts did);
  //   4. the placing, in the order of the old slots: homes follow the
  //      starts in order, so the slots are read and written nearly in
  //      sequence, and the starts, read by phrase number, are fetched a few
  //      slots ahead.
  // Steps 1 and 2 hold the old table and the 8 bytes a phrase, no new table
  // yet; steps 3 and 4 the new table, the old one as far as it is not
  // placed yet, and the 3 bytes a phrase.
  void place_again(Table& t, uint64_t size, SlotShape shape) {
    const uint64_t old_size = t.size;
    const PackedSlots old = t.packed();
    const unsigned old_number_bits = t.number_bits;
    const uint64_t old_number_mask = t.number_mask;
    if (old_size == 0) {
      allocate_table(slots_of(t), size * shape.width + kSlotSlack);
      take_shape(t, size, shape);
      return;
    }
    const uint64_t count = t.used + 1;  // phrase numbers 1 to used, and the unused 0
    // The keys and then the starts by phrase number: entries 2p and 2p + 1
    // are phrase p's key + 1 (as one 64-bit word), then its start and
    // length term.
    ZeroedTable<uint32_t> chain(2 * count, false, 8 * count <= kPopulatedBytes);
    uint32_t* c = chain.data();
    auto pair_at = [c](uint64_t p) {
      uint64_t w;
      std::memcpy(&w, c + 2 * p, sizeof w);
      return w;
    };
    auto put_pair = [c](uint64_t p, uint64_t w) { std::memcpy(c + 2 * p, &w, sizeof w); };
    // Without a branch on empty slots, which incompressible data makes
    // unpredictable: they (and phrase numbers past used, which the rule
    // above rules out) write entry 0, which no phrase has.
    for (uint64_t i = 0; i < old_size; ++i) {
      if (i + kFetchAhead < old_size) {
        const uint64_t ahead = old[i + kFetchAhead] & old_number_mask;
        __builtin_prefetch(c + 2 * (ahead < count ? ahead : 0), 1);
      }
      const uint64_t s = old[i];
      const uint64_t p = s & old_number_mask;
      put_pair(p < count ? p : 0, s >> old_number_bits);  // key + 1, below 2^36
    }
    // Pairs and longer phrases come in no order a branch could learn: both
    // starts are made, a first key's reading entry 0 as its parent.
    for (uint64_t p = 1; p < count; ++p) {
      if (p + kFetchAhead < count) {
        const uint64_t ahead = Starts::parent(pair_at(p + kFetchAhead) - 1);
        __builtin_prefetch(c + 2 * (ahead < p + kFetchAhead ? ahead : 0));
      }
      const uint64_t key = pair_at(p) - 1;
      const uint64_t parent = Starts::parent(key);
      // A parent is an older phrase (one not below p would break the rule
      // above; it is taken as a first key, to stay inside the array).
      const bool child = parent != 0 && parent < p;
      const uint64_t of_parent = pair_at(child ? parent : 0);
      const PhraseStart longer = Starts::of_child(
          mix_, PhraseStart{static_cast<uint32_t>(of_parent), static_cast<uint32_t>(of_parent >> 32)}, key);
      const PhraseStart first_key = Starts::of_first(mix_, key);
      const PhraseStart made = child ? longer : first_key;
      put_pair(p, static_cast<uint64_t>(made.term) << 32 | made.start);
    }
    // The top 24 bits of each start (all that home() reads) packed into the
    // array's last 3 x count bytes, byte 5 x count + 3p on: from the end
    // down, those of phrase p lie past every pair still to be read (the
    // phrases below p, bytes below 8p).
    uint8_t* const tops = reinterpret_cast<uint8_t*>(c) + 5 * count;
    for (uint64_t p = count; p-- > 0;) {
      const uint32_t start = static_cast<uint32_t>(pair_at(p));
      tops[3 * p] = static_cast<uint8_t>(start >> 8);
      tops[3 * p + 1] = static_cast<uint8_t>(start >> 16);
      tops[3 * p + 2] = static_cast<uint8_t>(start >> 24);
    }
    chain.give_back_below(5 * count / 4);
    // Phrase p's start but for its low 8 bits, from the byte before its
    // three on (the array's, whatever it holds).
    auto start_of = [tops](uint64_t p) { return load_le32(tops + 3 * p - 1); };

    ZeroedTable<uint8_t> fresh_slots;
    allocate_table(fresh_slots, size * shape.width + kSlotSlack);
    const PackedSlots fresh{fresh_slots.data(), PackedSlots::mask_of(shape.width), shape.width};
    // The old slots read so far are never read again: given back as the
    // placing goes, they leave the old and the new table about as much
    // memory together as the new one alone (its pages are touched in about
    // the same order), where the system can take them back.
    const uint64_t step = ZeroedTable<uint8_t>::kGiveBackStep / old.width;
    for (uint64_t done = 0; done < old_size;) {
      const uint64_t end = old_size - done > step ? done + step : old_size;
      for (uint64_t i = done; i < end; ++i) {
        if (i + kFetchAhead < old_size) {
          const uint64_t ahead = old[i + kFetchAhead] & old_number_mask;
          if (ahead < count) __builtin_prefetch(tops + 3 * ahead);
        }
        const uint64_t s = old[i];
        const uint64_t p = s & old_number_mask;
        if (s == 0 || p >= count) continue;
        const uint64_t key_plus_one = s >> old_number_bits;
        uint64_t j = home(start_of(p), size);
        for (uint32_t probes = 1; fresh[j] != 0; ++probes) j = next_probe(j, probes, key_plus_one - 1, size);
        fresh.store(j, key_plus_one << shape.number_bits | p);
      }
      done = end;
      if (done < old_size) slots_of(t).give_back_below(done * old.width);
    }
    slots_of(t) = std::move(fresh_slots);
    take_shape(t, size, shape);
  }

  ZeroedTable<uint8_t>& slots_of(const Table& t) { return slots_[static_cast<size_t>(&t - tables_.data())]; }

  void take_shape(Table& t, uint64_t size, SlotShape shape) {
    t.bytes = slots_of(t).data();
    t.size = size;
    t.grow_at = size / 5 * 4;
    t.width = static_cast<uint8_t>(shape.width);
    t.number_bits = static_cast<uint8_t>(shape.number_bits);
    t.key_bits = static_cast<uint8_t>(shape.key_bits);
    t.mask = PackedSlots::mask_of(shape.width);
    t.number_mask = (uint64_t{1} << shape.number_bits) - 1;
    t.key_limit = (uint64_t{1} << shape.key_bits) - 1;
  }

  TableArena arena_;  // before the slots, which give their memory back to it
  std::array<ZeroedTable<uint8_t>, 256> slots_;  // size x width bytes, and kSlotSlack
  std::array<Table, 256> tables_;
  StartMix mix_;
  bool huge_pages_ = false;
};

// The growing tables of qpk05's large modes.
using WideHashTries = GrowingHashTries<PairWalkStarts>;


// The fixed tables of the larger modes (64 to 256 MiB at dict_limit 16384
// to 65536) are spread over by a block with many phrases: each lands on a
// page of its own, so 1 MB of random bytes made 260 MiB resident at
// dict_limit 65536. A block that cannot fill them, and would still touch
// more of them than its own length allows, is coded with the growing
// tables, whose memory follows its phrases; both find the same phrases, so
// the archive is the same. Fixed tables up to 32 MiB cost little whatever
// the block, and larger ones pay once the block has a byte for every 8 of
// them (fixed_tables_fill); below that BlockSizedFinder works out what
// the block would touch (fixed_table_touch). The growing tables cost more
// a lookup (5 MB of XML took 1.7 times as long at dict_limit 16384), the
// fixed ones a page fault for every page touched (the growing tables took
// half the time at dict_limit 65536 on most of the corpus's files).
inline constexpr uint64_t kFixedTablesAlways = uint64_t{32} << 20;

// What the fixed tables for dict_limit take, touched all over.
inline uint64_t fixed_table_bytes(uint32_t dict_limit) {
  const uint64_t slots = 2 * static_cast<uint64_t>(dict_limit) * 256;
  if (dict_limit <= CompactHashTries::kLargestDictLimit) return slots * 4;
  if (dict_limit <= MidHashTries::kLargestDictLimit) return slots * 4 + slots / 8;
  return slots * 8;
}

inline bool fixed_tables_fill(uint32_t dict_limit, uint64_t block_len) {
  const uint64_t bytes = fixed_table_bytes(dict_limit);
  return bytes <= kFixedTablesAlways || bytes <= 8 * block_len;
}

// What a block may let the fixed tables touch: 9 bytes a byte and 10 MiB,
// so that with the block itself and the rest of a run it stays within 10
// bytes a byte and 16 MiB.
inline uint64_t fixed_touch_allowed(uint64_t block_len) { return 9 * block_len + (uint64_t{10} << 20); }

// The bytes of the fixed tables (contexts of context_bytes each) that a
// block is expected to touch, given how many of its positions fall in each
// context (positions[ctx]): every code word begins at a position and makes
// a phrase, which lands on a page of its context's at random, so a context
// of m positions over p pages touches about p (1 - e^(-m / p)) of them. A
// large block's tables sit on huge pages (huge_pages), of which a context
// may share one with its neighbours: touched when any of them has a
// position.
inline uint64_t fixed_table_touch(const std::array<uint64_t, 256>& positions, uint64_t context_bytes,
                                  bool huge_pages) {
  const uint64_t granule = huge_pages ? uint64_t{2} << 20 : uint64_t{4} << 10;
  double touched = 0;
  if (context_bytes >= granule) {
    const double pages = static_cast<double>(context_bytes / granule);
    for (uint64_t m : positions) touched += pages * (1 - std::exp(-static_cast<double>(m) / pages));
  } else {
    const uint64_t sharing = granule / context_bytes;  // contexts a granule holds
    for (uint64_t first = 0; first < 256; first += sharing) {
      uint64_t any = 0;
      for (uint64_t c = first; c < first + sharing && c < 256; ++c) any += positions[c];
      touched += any ? 1 : 0;
    }
  }
  return static_cast<uint64_t>(touched * static_cast<double>(granule));
}

// The most the dictionaries that with_hash_tries picks can take while they
// code one block of block_len bytes. The fixed tables are what they are. The
// growing ones hold at most the block's phrases, one a code word: a code
// word that is not a literal takes two bytes or more, and a literal adds
// one of the 2^16 pairs its context can hold before it restarts, which is
// after 2^17 phrases or more at these modes. So the literals are at most
// 2^24 (every context's pairs before its first restart) and half the
// phrases, and the phrases at most 2 (block_len + 2^24) / 3 and block_len.
// (dict_limit 16384 to 65536 come here only for blocks below 32 MiB,
// whose length alone bounds them; no more than dict_limit a context are
// held at once. Such a block may take the fixed tables instead, as far as
// fixed_touch_allowed, with a margin for the estimate.)
// Per phrase, at its worst just after every context has grown: a slot at a
// load of 0.8 / 1.5, each as wide as that of a context holding the most
// phrases one context can (fewer than dict_limit). A context that grows
// gives its old slots back as it places them, so the old table adds a step
// (or all of it while the new one is small enough to be mapped populated),
// not itself, where the system takes pages back (else its slots at 0.8
// full, all the phrases possibly in that one context). Its starts, worked
// out while it grows, add 3 bytes a phrase of that context beside its new
// table (8 where the system takes nothing back); before the new table is
// made they take 8 beside the old one's slots, which is more than the new
// one's and the 3 where slots are narrower than 8 bytes: 8 - 5/8 x width
// more. The huge-page arena of a large block rounds each table to
// whole pages and fills the chunk it is in: a few MiB in all, inside the
// 16 MiB added for what else a run holds.
inline uint64_t worst_table_bytes(uint32_t dict_limit, uint64_t block_len) {
  if (dict_limit <= HashTries::kLargestDictLimit && fixed_tables_fill(dict_limit, block_len)) {
    return fixed_table_bytes(dict_limit);
  }
  const uint64_t fixed_at_most =
      dict_limit <= HashTries::kLargestDictLimit ? fixed_touch_allowed(block_len) + (uint64_t{16} << 20) : 0;
  uint64_t phrases = (block_len + (uint64_t{1} << 24)) / 3 * 2 + 1;
  if (phrases > block_len) phrases = block_len;
  if (phrases > static_cast<uint64_t>(dict_limit) * 256) phrases = static_cast<uint64_t>(dict_limit) * 256;
  const uint64_t in_one_context = phrases < dict_limit ? phrases : dict_limit;
  const uint64_t width = WideHashTries::widest_slot(in_one_context);
  const uint64_t after_growth = phrases * width * 15 / 8;  // width / (0.8 / 1.5)
  const uint64_t old_table = table_memory_detail::kGivesBack
                                 ? ZeroedTable<uint8_t>::kGiveBackStep + WideHashTries::kPopulatedBytes
                                 : phrases * width * 5 / 4;
  const uint64_t eighths = 64 - 5 * width > 24 ? 64 - 5 * width : 24;  // of a byte, a phrase
  const uint64_t starts = table_memory_detail::kGivesBack
                              ? in_one_context * eighths / 8 + ZeroedTable<uint32_t>::kGiveBackStep
                              : in_one_context * 8;
  const uint64_t growing = after_growth + old_table + starts + 256 * kSlotSlack + (uint64_t{16} << 20);
  return growing > fixed_at_most ? growing : fixed_at_most;
}

}  // namespace qpk
