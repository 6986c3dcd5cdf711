// The fixed phrase tables: per context 2 x dict_limit slots, all contexts
// in one shared mapping, for dict_limit up to 65536. Open addressing keyed
// by (parent, next byte): a key is parent << 8 | byte (what a parent is
// belongs to the format), the value the phrase_number (1-based), and the
// probe that misses is the one that inserts, so a walk costs one probe a
// matched byte. The smaller the table, the fewer the cache misses, which is
// where compressing spends its time; hence three layouts by dict_limit:
//   CompactHashTries (dict_limit <= 2048): 4-byte slots without generations
//     (4 MiB at 2048 for all 256 contexts);
//   MidHashTries (dict_limit 4096): 4-byte slots and a bitmap for the
//     phrase number's top bit (8 MiB and 256 KiB);
//   HashTries (dict_limit <= 65536): 8-byte slots carrying the generation
//     in which they were written (16 MiB at 4096), so that a restart or a
//     block start is one increment: a slot of another generation reads as
//     empty, and before a counter would wrap the context is zeroed, so stale
//     slots never turn live again. Past 32 MiB (dict_limit 16384 on) only
//     for blocks that fill them or touch little of them (table_footprint.h).
// They move to huge pages when a large block is coded (prefer_huge_pages),
// which spares most TLB misses; a small file keeps small pages, since one
// touched byte of a huge page costs 2 MiB of zeroing.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "core/base/table_memory.h"
#include "core/compress/start_mix.h"

namespace qpk {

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
    [[gnu::always_inline]] uint32_t find_or_insert_at(uint32_t ctx, uint32_t key, uint32_t phrase_number,
                                                      uint32_t start) const {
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

}  // namespace qpk
