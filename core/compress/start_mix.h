// Where a phrase's lookup begins and where it goes on when the slots there
// are full, for every layout of the phrase tables: the keyed start mix
// (StartMix), the probe order a lookup keeps to (kProbeLimit, kJumps), the
// chain of starts a walk follows one byte at a time (WalkStarts,
// PhraseStart), and the pair walks' key layout, from which a growing table
// works a start out again (PairWalkStarts). The tables themselves
// (fixed_tables.h, growing_tables.h) build on this and on nothing of each
// other, so that both find a phrase from the same start.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>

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
    seed ^= static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()) ^ (local << 17);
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
  uint64_t round_seed_ = 1;                 // odd
  std::array<uint32_t, 256> byte_words_{};  // drawn from the seed, as are the two below
  std::array<uint32_t, 256> low_words_{};   // of a first key's low byte
  std::array<uint32_t, 256> high_words_{};  // of its high byte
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
// (kFirstByteRows + the parent's phrase_number) << 8 | byte and starts one
// extend past its parent. What a growing table needs to place a phrase
// again from its slot alone.
struct PairWalkStarts {
  // Parents 0 to 255 are a pair's first byte; kFirstByteRows + p is the
  // phrase with phrase_number p.
  static constexpr uint32_t kFirstByteRows = 256;

  // The parent's phrase_number, 0 for a walk's first key.
  static uint64_t parent(uint64_t key) {
    return key < (uint64_t{kFirstByteRows} << 8) ? 0 : (key >> 8) - kFirstByteRows;
  }
  static PhraseStart of_first(const StartMix& mix, uint64_t key) {
    return PhraseStart::of_first(mix, static_cast<uint32_t>(key));
  }
  static PhraseStart of_child(const StartMix& mix, PhraseStart parent, uint64_t key) {
    return parent.child(mix, static_cast<uint8_t>(key));
  }
};

}  // namespace qpk
