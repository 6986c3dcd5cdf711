// The growing phrase tables of qpk05's large modes (WideHashTries), where a
// fixed table per context would not fit: per context a table of slots
// without generations that grows by half as the context fills (kept
// between 0.53 and 0.8 full), its slots 4 to 8 bytes wide as its size needs
// (SlotShape). Keys and values as in the fixed tables (fixed_tables.h), but
// nothing is kept beside the slots: growing works each phrase's start out
// again from its parent's (start_mix.h). For large blocks the tables share
// huge pages (TableArena, core/base/table_memory.h).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/base/endian.h"
#include "core/base/table_memory.h"
#include "core/compress/start_mix.h"

namespace qpk {

// The slots of a growing table: as wide as the largest key and phrase
// number it may hold before it grows again need, so that a context of
// 27,000 phrases takes 5 bytes a slot, not 8. A slot is (key + 1) <<
// number_bits | phrase_number, 0 when empty.
struct SlotShape {
  // A context holds at most the code words of one block, and no program's
  // blocks pass kLargestBlock bytes (qpk05's), so phrase numbers fit
  // kNumberBits and keys + 1, at most (256 + phrase_number) << 8, fit
  // kKeyBits. Both together fit the widest slot: no table, however it
  // grows, needs a wider one.
  static constexpr uint64_t kLargestBlock = 200'000'000;
  static constexpr unsigned kNumberBits = std::bit_width(kLargestBlock);                                       // 28
  static constexpr unsigned kKeyBits = std::bit_width((PairWalkStarts::kFirstByteRows + kLargestBlock) << 8);  // 36
  static_assert(kNumberBits + kKeyBits <= 64, "a block's widest key and phrase number must fit an 8-byte slot");

  unsigned width;        // bytes, 4 to 8
  unsigned number_bits;  // of a phrase number
  unsigned key_bits;     // of key + 1

  // For a table that grows again once it holds grow_at phrases: until then
  // phrase numbers are at most grow_at and parents below it, so key + 1 is
  // at most (256 + grow_at) << 8; but never more than a block makes, since
  // grow_at is room to grow into (half as much again as the table held),
  // which past 2^28 - 256 phrases would alone ask for more than 64 bits.
  // Never narrower than the bits given: the table's before, or those of a
  // key or phrase number past that rule (within kKeyBits and kNumberBits).
  static SlotShape for_table(uint64_t grow_at, unsigned number_bits_at_least = 0, unsigned key_bits_at_least = 0) {
    unsigned number_bits = std::min(static_cast<unsigned>(std::bit_width(grow_at)), kNumberBits);
    unsigned key_bits =
        std::min(static_cast<unsigned>(std::bit_width((PairWalkStarts::kFirstByteRows + grow_at) << 8)), kKeyBits);
    if (number_bits < number_bits_at_least) number_bits = number_bits_at_least;
    if (key_bits < key_bits_at_least) key_bits = key_bits_at_least;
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
  // key + 1 must fit SlotShape::kKeyBits and phrase_number
  // SlotShape::kNumberBits, as all that one block's dictionaries store do.
  [[gnu::always_inline]] uint32_t find_or_insert_at(uint32_t ctx, uint64_t key, uint32_t phrase_number,
                                                    uint32_t start) {
    Table& t = tables_[ctx];
    if (t.used >= t.grow_at) [[unlikely]]
      grow(t);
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
    const uint64_t first_grow_at = grow_at_of(kInitialSlots + kFirstSizeSpread * 255);
    const uint64_t grow_at = phrases * 3 / 2 + 6;
    return SlotShape::for_table(grow_at > first_grow_at ? grow_at : first_grow_at).width;
  }

 private:
  static constexpr uint64_t kInitialSlots = 1024;
  // A context's first table is this many slots larger than the context
  // before's (see grow).
  static constexpr uint64_t kFirstSizeSpread = 2;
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

  // A table grows once it is 0.8 full, the fullest the probe order counts
  // on (see StartMix).
  static uint64_t grow_at_of(uint64_t size) { return size / 5 * 4; }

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
    const uint64_t first = kInitialSlots + kFirstSizeSpread * static_cast<uint64_t>(&t - tables_.data());
    const uint64_t size = t.size ? t.size + t.size / 2 : first;
    place_again(t, size, SlotShape::for_table(grow_at_of(size), t.number_bits, t.key_bits));
  }

  // A key or phrase number too wide for the context's slots: placed again,
  // at the same size, in slots wide enough for it and for what it held
  // (at most 8 bytes, as find_or_insert_at asks of its keys and numbers).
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
    t.grow_at = grow_at_of(size);
    t.width = static_cast<uint8_t>(shape.width);
    t.number_bits = static_cast<uint8_t>(shape.number_bits);
    t.key_bits = static_cast<uint8_t>(shape.key_bits);
    t.mask = PackedSlots::mask_of(shape.width);
    t.number_mask = (uint64_t{1} << shape.number_bits) - 1;
    t.key_limit = (uint64_t{1} << shape.key_bits) - 1;
  }

  TableArena arena_;                             // before the slots, which give their memory back to it
  std::array<ZeroedTable<uint8_t>, 256> slots_;  // size x width bytes, and kSlotSlack
  std::array<Table, 256> tables_;
  StartMix mix_;
  bool huge_pages_ = false;
};

// The growing tables of qpk05's large modes.
using WideHashTries = GrowingHashTries<PairWalkStarts>;

}  // namespace qpk
