// The restoring side of formats 0.05 and 0.04, whose phrases are two bytes
// or longer: a code word's phrase is the string it restored plus the byte
// after it. Format 0.05 codes the last three positions of a block as bare
// 8-bit literals that add no phrase (TailRule); format 0.04 codes every
// position alike.
//
// Promise: never a read or write outside the tables and the block buffer
// (plus its slack), whatever the archive holds. Every index is checked
// against the phrase count, every copy against the block end, and a stream
// that runs dry is noticed within the block.
//
// The loop's shape. One code word cannot start before the one before it has
// its context: the context's count gives the width of the next field. That
// context, with the phrase's first byte and its length, is all the parse
// needs from a phrase, so a phrase is kept in two arrays and the parse loads
// from the smaller one alone:
//   tag   32 bits: the context that follows the phrase (formed from its last
//         two bytes) in bits 0-7, its first byte in bits 8-15, its length
//         in bits 16-31 (0: a longer phrase, kept apart; a phrase of length
//         L needs phrases of every length below L in its context, over
//         L^2 / 2 bytes, so only blocks beyond 2 GiB could make one);
//   first 32 bits: where its bytes are, for the copy alone.
// 8 bytes a phrase (4 for most phrases of random bytes in the large modes'
// compact contexts: PairPhraseGrowingTables). The loop never reads the
// block, so the copies trail
// it (PendingCopy in core/restore/phrase.h), their sources prefetched. A phrase's last byte is the first byte of the
// code word after the one that made it: its tag holds the share of the byte before the last until then, and the next
// code word adds the rest (the pending tag). A phrase once copied points at its new copy, the latest, which its next
// use more likely finds in cache.
//
// All state the loop changes per code word (the bit word, the code-word
// coder's flags, the context, the pending tag, the progress threshold) lives
// in the loop's own variables; bytes stored into the block, which may alias
// anything in memory, would otherwise send them to memory and back. The
// first two positions of a block use context 0, and the loop handles them
// before its main part, so that the context of a code word depends on the
// phrase before it alone.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "core/base/status.h"
#include "core/base/table_memory.h"
#include "core/bits/bitstream.h"
#include "core/bits/codeword.h"
#include "core/restore/copy_thread.h"
#include "core/restore/fixed_tables.h"
#include "core/restore/phrase.h"
#include "core/restore/restoring_decoder.h"
#include "core/seam/coder.h"
#include "core/seam/progress.h"

namespace qpk {

// qpk05 names the fixed tables by the decoder they serve.
using PairPhraseFixedTables = FixedPhraseTables;

// A phrase of three bytes or more in a compact context: where its latest
// copy is, its first byte and its length.
struct LongPhrase {
  uint32_t from;
  uint32_t head_len;  // first byte in bits 0-7, length in bits 8-31
};

// One context's arrays in the growing tables: firsts while the context
// keeps the fixed tables' layout (wide), longs once it is compact.
struct GrowingPhraseRow {
  uint32_t* tags;
  uint32_t* firsts;  // nullptr in a compact context
  LongPhrase* longs;
};

// Tables that grow with the phrases actually made, for the large modes. A
// context starts wide, 8 bytes a phrase as in the fixed tables, and when it
// has made kDecideAt phrases it becomes compact if most of them were pairs
// (phrases of two bytes), as with random bytes (about 0.86 phrases a byte,
// nearly all of two or three bytes while the dictionaries are young). Such
// a phrase is known by its bytes, so in a compact context a phrase is one
// 32-bit tag, the context that follows it in bits 0-7 (all the parse waits
// for, as in a wide one), and in bits 8-31 either
//   kPairTag and up: a pair, its first byte in bits 8-15 and its second in
//         16-23 (where contexts come from the previous byte alone, the
//         context is the second byte, and the loop reads that instead);
//   kTripleTag and up (only from the previous byte alone): a triple, its
//         first two bytes in bits 8-23, its context the third;
//   below kSpilled: the index of its LongPhrase in the context's array of
//         them, filled in the order the phrases are made;
//   kSpilled: its LongPhrase is at its own phrase index in the context's
//         spill array (a context that made kSpilled long phrases since its
//         restart, which only a block of 50 MB or more could make).
// Pairs and triples are copied from the bytes held in the copy's record
// (held_or_phrase), with no block position. 10 MB of random bytes restored
// in 48 MiB against 79 with every context wide, but a LongPhrase is a
// second cache miss after the tag's, and the one waits for the other: with
// text, mostly long phrases, the corpus restored 1.4 times as slowly with
// every context compact. So contexts of text stay wide, and an archive
// known to be under 0.6 of its length (few_phrases_for) is restored by the
// wide loop alone: the compact path in the loop costs text 4% even unused.
// Lengths fit 24 bits: a phrase of length L needs phrases of every length
// below L in its context, over L^2 / 2 bytes of the block. The entries of a
// context are never read past its count, so a restart leaves its
// LongPhrases free for reuse from the first one. Each array grows in steps,
// moved rather than copied (GrowingTable), so memory follows the phrases
// made with no doubling.
class PairPhraseGrowingTables {
 public:
  static constexpr bool kMixed = true;
  static constexpr uint32_t kPairTag = 0xFF000000;
  static constexpr uint32_t kTripleTag = 0xFE000000;
  static constexpr uint32_t kSpilled = 0xFDFFFF;
  static constexpr uint32_t kDecideAt = 8192;  // the first size of a context's arrays

  explicit PairPhraseGrowingTables(uint32_t /*dict_limit*/) {}
  struct Rows {
    PairPhraseGrowingTables& t;
    GrowingPhraseRow row(uint32_t ctx) const { return t.rows_[ctx]; }
    void make_room(uint32_t ctx, uint32_t k, GrowingPhraseRow& row) const {
      if (k >= t.capacity_[ctx]) [[unlikely]]
        row = t.grow(ctx);
    }
    // A wide context with kDecideAt phrases becomes compact if most are
    // pairs.
    bool mostly_pairs(const GrowingPhraseRow& row) const { return t.mostly_pairs(row); }
    // With block, a pair's second byte is read from it (every copy must
    // have run); else it is the pair's context. The pending tag's last byte
    // is not known yet: pending_pair then says whether it is a pair's.
    void make_compact(uint32_t ctx, GrowingPhraseRow& row, const uint8_t* block, const uint32_t* pending,
                      uint32_t& pending_pair) const {
      t.make_compact(ctx, row, block, pending, pending_pair);
    }
    // Where a phrase of a compact context that is no pair keeps its
    // LongPhrase (a pair reads and writes an idle one instead).
    LongPhrase* long_phrase(uint32_t ctx, uint32_t index, uint32_t tag, const GrowingPhraseRow& row) const {
      const uint32_t at = tag >> 8;
      if (at == kSpilled) [[unlikely]]
        return t.spills_[ctx].data() + index;
      return tag >= kTripleTag ? &t.idle_ : row.longs + at;
    }
    // The LongPhrase for the new phrase k, kept if keep is 1 (else the next
    // one made is the same); sets its tag's bits 8-31 in ref.
    LongPhrase* new_long(uint32_t ctx, uint32_t k, GrowingPhraseRow& row, uint32_t& ref, uint32_t keep) const {
      const uint32_t at = t.longs_made_[ctx];
      if (at >= t.long_capacity_[ctx]) [[unlikely]]
        return t.grow_longs(ctx, k, row, ref, keep);
      t.longs_made_[ctx] = at + keep;
      ref = at;
      return row.longs + at;
    }
    void restart(uint32_t ctx) const { t.longs_made_[ctx] = 0; }
  };
  Rows rows() { return Rows{*this}; }
  void expect_block(size_t /*block_bytes*/) {}
  // Every context wide again; arrays past their first size given back.
  void reset() {
    for (uint32_t ctx = 0; ctx < 256; ++ctx) {
      if (capacity_[ctx] > kDecideAt || long_capacity_[ctx] != 0) {
        tables_[ctx].tags.release();
        tables_[ctx].firsts.release();
        tables_[ctx].longs.release();
        capacity_[ctx] = 0;
        long_capacity_[ctx] = 0;
        rows_[ctx] = {};
      }
      spills_[ctx].release();
      longs_made_[ctx] = 0;
    }
  }

 private:
  static constexpr uint32_t kStepEntries = 65536;
  static constexpr uint32_t kStepLongs = 8192;
  struct Arrays {
    GrowingTable<uint32_t> tags;
    GrowingTable<uint32_t> firsts;
    GrowingTable<LongPhrase> longs;
  };
  [[gnu::noinline]] GrowingPhraseRow grow(uint32_t ctx) {
    Arrays& a = tables_[ctx];
    const uint32_t size = capacity_[ctx] < kDecideAt ? kDecideAt : capacity_[ctx] + kStepEntries;
    a.tags.resize(size);
    if (long_capacity_[ctx] == 0) a.firsts.resize(size);
    capacity_[ctx] = size;
    rows_[ctx].tags = a.tags.data();
    rows_[ctx].firsts = long_capacity_[ctx] == 0 ? a.firsts.data() : nullptr;
    return rows_[ctx];
  }
  [[gnu::noinline]] bool mostly_pairs(const GrowingPhraseRow& row) const {
    uint32_t pairs = 0;
    for (uint32_t i = 0; i < kDecideAt; ++i) pairs += (row.tags[i] >> 16) == 2;
    return pairs >= kDecideAt / 4 * 3;
  }
  [[gnu::noinline]] void make_compact(uint32_t ctx, GrowingPhraseRow& row, const uint8_t* block,
                                      const uint32_t* pending, uint32_t& pending_pair) {
    uint32_t* const tags = row.tags;
    const uint32_t* const firsts = row.firsts;
    uint32_t longs = 0;
    for (uint32_t i = 0; i < kDecideAt; ++i) longs += (tags[i] >> 16) != 2;
    Arrays& a = tables_[ctx];
    long_capacity_[ctx] = longs + kStepLongs;
    a.longs.resize(long_capacity_[ctx]);
    LongPhrase* const records = a.longs.data();
    longs = 0;
    for (uint32_t i = 0; i < kDecideAt; ++i) {
      const uint32_t tag = tags[i];
      const uint32_t len = tag >> 16;
      if (len == 2) {
        const uint32_t second = tags + i == pending ? 0 : block ? block[firsts[i] + 1] : tag & 0xFF;
        tags[i] = (tag & 0xFFFF) | second << 16 | kPairTag;
      } else {
        records[longs] = LongPhrase{firsts[i], ((tag >> 8) & 0xFF) | len << 8};
        tags[i] = (tag & 0xFF) | longs << 8;
        ++longs;
      }
    }
    if (tags + kDecideAt - 1 == pending) pending_pair = (tags[kDecideAt - 1] >= kPairTag) ? 0xFF0000 : 0;
    longs_made_[ctx] = longs;
    a.firsts.release();
    rows_[ctx] = {tags, nullptr, records};
    row = rows_[ctx];
  }
  [[gnu::noinline]] LongPhrase* grow_longs(uint32_t ctx, uint32_t k, GrowingPhraseRow& row, uint32_t& ref,
                                           uint32_t keep) {
    const uint32_t at = longs_made_[ctx];
    if (at < kSpilled) {
      Arrays& a = tables_[ctx];
      const uint32_t size = std::min(long_capacity_[ctx] + kStepLongs, kSpilled);
      a.longs.resize(size);
      long_capacity_[ctx] = size;
      rows_[ctx].longs = a.longs.data();
      row.longs = a.longs.data();
      longs_made_[ctx] = at + keep;
      ref = at;
      return row.longs + at;
    }
    GrowingTable<LongPhrase>& spill = spills_[ctx];
    if (k >= spill.size()) spill.resize(static_cast<size_t>(k) + kStepEntries);
    ref = kSpilled;
    return spill.data() + k;
  }
  std::array<GrowingPhraseRow, 256> rows_{};
  std::array<uint32_t, 256> capacity_{};       // entries the context's tags have room for
  std::array<uint32_t, 256> long_capacity_{};  // LongPhrases its array has room for, 0 while it is wide
  std::array<uint32_t, 256> longs_made_{};     // LongPhrases made since its restart, up to kSpilled
  std::array<Arrays, 256> tables_;
  std::array<GrowingTable<LongPhrase>, 256> spills_;
  LongPhrase idle_{};
};

template <typename Tables, bool TailRule>
class PairPhraseDecoder final : public RestoringDecoder<PairPhraseDecoder<Tables, TailRule>, BitReaderLsb> {
  using Base = RestoringDecoder<PairPhraseDecoder<Tables, TailRule>, BitReaderLsb>;
  friend Base;
  using Base::bits_, Base::copy_thread_, Base::counts_, Base::halves_, Base::key, Base::long_lengths_, Base::words_;
  // The tables of a decoder that refuses every block, which it never uses.
  static constexpr uint32_t kIdleDictLimit = 1024;

 public:
  // The format's dict_limits are the powers of two from smallest to
  // largest. The front end refuses any other before it gets here; a decoder
  // made with one anyway refuses every block rather than size its tables by
  // it (a count that never meets dict_limit would run past them).
  PairPhraseDecoder(const CoderSetup& setup, ByteSource& in, uint32_t smallest, uint32_t largest)
      : Base(setup.profile, in, setup.profile.flagged_literals ? setup.dict_limit : setup.dict_limit + kLiteralValues),
        profile_(setup.profile),
        dict_limit_(setup.dict_limit),
        usable_(setup.dict_limit >= smallest && setup.dict_limit <= largest &&
                (setup.dict_limit & (setup.dict_limit - 1)) == 0),
        mixed_(!setup.few_phrases),
        tables_(usable_ ? setup.dict_limit : kIdleDictLimit) {}

  void reset_dictionaries() override {
    counts_.fill(0);
    tables_.reset();
    long_lengths_.clear();
  }

 private:
  // Halves: contexts from the high halves of the two previous bytes (shifts
  // 4 and 4); else from the previous byte alone (shifts 0 and 8). The share
  // of the byte two back in a context is then `byte & carried`, and the
  // share of the last byte of a context c, one byte later, `(c << 4) & carried`.
  template <typename Copies>
  DecodeStatus decode_with(std::span<uint8_t> block, Progress& progress) {
    if constexpr (Tables::kMixed) {
      if (mixed_) return decode_layouts<true, Copies>(block, progress);
    }
    return decode_layouts<false, Copies>(block, progress);
  }

  template <bool Mixed, typename Copies>
  DecodeStatus decode_layouts(std::span<uint8_t> block, Progress& progress) {
    if (profile_.flagged_literals) {
      return halves_ ? decode_codes<true, true, Mixed, Copies>(block, progress)
                     : decode_codes<false, true, Mixed, Copies>(block, progress);
    }
    return halves_ ? decode_codes<true, false, Mixed, Copies>(block, progress)
                   : decode_codes<false, false, Mixed, Copies>(block, progress);
  }

  // Mixed: contexts may turn compact. Without it the loop is the wide one
  // alone, which restores text a few percent faster.
  template <bool Halves, bool Flagged, bool Mixed, typename Copies>
  DecodeStatus decode_codes(std::span<uint8_t> block, Progress& run_progress) {
    constexpr uint32_t s1 = Halves ? 4 : 0;
    constexpr uint32_t carried = Halves ? 0xF0 : 0;
    uint8_t* const buf = block.data();
    const uint32_t n = static_cast<uint32_t>(block.size());
    const uint32_t limit = dict_limit_;
    uint32_t* const counts = counts_.data();
    const typename Tables::Rows tables = tables_.rows();
    BitReaderLsb::Local bits(bits_);
    BasicCodeWordReader<BitReaderLsb::Local> words(bits, words_);
    Progress::Local progress(run_progress);
    uint32_t scratch = 0;
    uint32_t* pending = &scratch;  // the tag whose context this code word's first byte completes
    // With Halves, 0xFF0000 when that tag is a compact pair's, whose second
    // byte it is too (from the previous byte alone, a pair's context is its
    // second byte).
    constexpr bool kSecondBytes = Mixed && Halves;
    uint32_t pending_pair = 0;
    uint32_t next_ctx = 0;  // the context formed from the two bytes before pos
    uint32_t pos = 0;
    DecodeStatus status;
    typename Copies::Home copy_home(copy_thread_);
    Copies copies(copy_home, buf);

    // Damage at pos: sets the status; false, for the step to return.
    auto fail = [&](DecodeError error) __attribute__((always_inline)) {
      status = decode_failure(error, pos);
      return false;
    };
    // One ordinary code word at pos in context ctx; false on damage.
    auto step = [&](uint32_t ctx) __attribute__((always_inline)) {
      const uint32_t k = counts[ctx];
      auto row = tables.row(ctx);
      bool compact = false;
      if constexpr (Mixed) {
        if (k == Tables::kDecideAt && !row.longs && tables.mostly_pairs(row)) [[unlikely]] {
          // A pair's second byte is its context's share when contexts come
          // from the previous byte alone; else it is read from the block.
          if constexpr (Halves) copies.drain();
          tables.make_compact(ctx, row, Halves ? buf : nullptr, pending, pending_pair);
        }
        compact = row.longs != nullptr;
      }
      uint32_t index;
      bool phrase;
      if constexpr (!Flagged) {
        const uint32_t v = words.get_code(bit_length(kLiteralValues + k - 1));
        phrase = v >= kLiteralValues;
        index = phrase ? v - kLiteralValues : v;
      } else {
        phrase = words.get_code(1) != 0;
        if (!phrase) {
          index = words.get_code(8);
        } else {
          if (k == 0) return fail(DecodeError::phrase_index_out_of_range);
          index = words.get_code(bit_length(k - 1));
        }
      }
      uint32_t len = 0;
      uint32_t head;
      if (compact) {
        if constexpr (Mixed) {
          if (!phrase) {
            head = index & 0xFF;
            copies.literal(head, pos);
            *pending += (head >> s1) + (kSecondBytes ? (head << 16) & pending_pair : 0);
            len = 1;
            next_ctx = (head >> s1) + ((next_ctx << 4) & carried);
            tables.make_room(ctx, k, row);
            row.tags[k] = ((next_ctx << 4) & carried) | head << 8 | Tables::kPairTag;
            if constexpr (kSecondBytes) pending_pair = 0xFF0000;
          } else {
            if (index >= k) return fail(DecodeError::phrase_index_out_of_range);
            // Loaded before the pending tag is completed, as below.
            uint32_t tag = row.tags[index];
            next_ctx = tag & 0xFF;
            const bool held = tag >= Tables::kTripleTag;
            const bool is_pair = tag >= Tables::kPairTag;
            LongPhrase* const named = tables.long_phrase(ctx, index, tag, row);
            const uint32_t from = named->from;
            const uint32_t head_len = named->head_len;
            head = held ? (tag >> 8) & 0xFF : head_len & 0xFF;
            len = held ? (is_pair ? 2 : 3) : head_len >> 8;
            *pending += (head >> s1) + (kSecondBytes ? (head << 16) & pending_pair : 0);
            if (row.tags + index == pending) [[unlikely]] {
              tag = *pending;
              next_ctx = tag & 0xFF;
            }
            if (len > n - pos) return fail(DecodeError::copy_past_block_end);
            // The bytes of a held phrase; from the previous byte alone, its
            // context is its last byte.
            uint32_t bytes;
            if constexpr (kSecondBytes) {
              bytes = (tag >> 8) & 0xFFFF;
            } else {
              bytes = ((tag >> 8) & 0xFF) | (is_pair ? (tag & 0xFF) << 8 : ((tag >> 8) & 0xFF00) | (tag & 0xFF) << 16);
            }
            copies.held_or_phrase(held, bytes, from, pos, len);
            named->from = pos;
            tables.make_room(ctx, k, row);
            // A pair and the byte after it make a triple, held in its tag too
            // where contexts come from the previous byte alone.
            const bool triple = !Halves && is_pair;
            uint32_t ref;
            LongPhrase* const made = tables.new_long(ctx, k, row, ref, triple ? 0 : 1);
            *made = LongPhrase{pos, head | (len + 1) << 8};
            row.tags[k] = triple ? (bytes << 8 | Tables::kTripleTag) : ((next_ctx << 4) & carried) | ref << 8;
            if constexpr (kSecondBytes) pending_pair = 0;
          }
        }
      } else {
        if (!phrase) {
          head = index & 0xFF;
          copies.literal(head, pos);
          *pending += (head >> s1) + (kSecondBytes ? (head << 16) & pending_pair : 0);
          len = 1;
          next_ctx = (head >> s1) + ((next_ctx << 4) & carried);
        } else {
          if (index >= k) return fail(DecodeError::phrase_index_out_of_range);
          // The tag is loaded before the pending tag is completed: a store
          // ahead of the load would make it wait for the store's data in case
          // they overlap. They do when the phrase named is the pending one.
          const uint32_t tag = row.tags[index];
          head = (tag >> 8) & 0xFF;
          next_ctx = tag & 0xFF;
          *pending += (head >> s1) + (kSecondBytes ? (head << 16) & pending_pair : 0);
          if (row.tags + index == pending) [[unlikely]]
            next_ctx = *pending & 0xFF;
          len = tag >> 16;
          if (len == 0) [[unlikely]]
            len = long_lengths_[key(ctx, index)];
          if (len > n - pos) return fail(DecodeError::copy_past_block_end);
          copies.phrase(row.firsts[index], pos, len);
          row.firsts[index] = pos;
        }
        tables.make_room(ctx, k, row);
        const uint32_t tag = ((next_ctx << 4) & carried) | head << 8;
        row.firsts[k] = pos;
        if (len + 1 <= kLongestInTag) [[likely]] {
          row.tags[k] = tag | (len + 1) << 16;
        } else {
          row.tags[k] = tag;
          long_lengths_[key(ctx, k)] = len + 1;
        }
        if constexpr (kSecondBytes) pending_pair = 0;
      }
      pending = row.tags + k;
      if (k + 1 == limit) [[unlikely]] {
        counts[ctx] = 0;
        tables.restart(ctx);
      } else {
        counts[ctx] = k + 1;
      }
      pos += len;
      return true;
    };

    // Positions from body_end on are tail literals (pos + 4 > n).
    const uint32_t body_end = !TailRule ? n : n >= 3 ? n - 3 : 0;
    // A code word that begins at pos, then the progress check after it.
    // The check may hand the block's front to the writer: the queued copies
    // run first.
    auto checked_step = [&](uint32_t ctx) __attribute__((always_inline)) {
      if (bits.surely_overran()) return fail(DecodeError::stream_ended_early);
      const uint32_t start = pos;
      if (!step(ctx)) return false;
      if (progress.due(start)) {
        copies.before_check();
        progress.fire(start);
      }
      return true;
    };
    bool sound = true;
    while (sound && pos < body_end && pos < kContextZeroPositions) sound = checked_step(0);
    // From quiet_end on the code words need their check; before it they
    // run with none.
    while (sound && pos < body_end) {
      const uint32_t quiet = progress.quiet_end(body_end);
      while (sound && pos < quiet) {
        if (bits.surely_overran()) {
          sound = fail(DecodeError::stream_ended_early);
          break;
        }
        sound = step(next_ctx);
      }
      if (sound && pos < body_end) sound = checked_step(next_ctx);
    }
    copies.drain();
    while (sound && pos < n) {
      if (bits.surely_overran()) {
        fail(DecodeError::stream_ended_early);
        break;
      }
      const uint32_t v = words.get_code(8);
      if (v >= kLiteralValues) {
        fail(DecodeError::bad_literal);
        break;
      }
      buf[pos] = static_cast<uint8_t>(v);
      *pending += (v >> s1) + (kSecondBytes ? (v << 16) & pending_pair : 0);
      if constexpr (kSecondBytes) pending_pair = 0;
      pending = &scratch;
      progress.check(pos);
      ++pos;
    }
    words_.set_state(words.state());
    return status;
  }

  bool dict_limit_usable() const { return usable_; }
  void expect_block(size_t block_bytes) { tables_.expect_block(block_bytes); }

  CodingProfile profile_;
  uint32_t dict_limit_;
  bool usable_;
  bool mixed_;  // contexts may turn compact (growing tables, archive not known to hold few phrases)
  Tables tables_;
};

}  // namespace qpk
