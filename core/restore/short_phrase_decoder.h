// The restoring side of formats 0.03 and 0.01, whose literals are one-byte
// phrases: per context a fixed table of dict_limit entries, allocated once.
// The formats differ in how a code value is read (Codes, below).
//
// Promise: never a read or write outside the tables and the block buffer
// (plus its slack), whatever the archive holds. Every index is checked
// against the phrase count, every copy against the block end, and a stream
// that runs dry is noticed within the block.
//
// The loop's shape. One code word cannot start before the one before it has
// its context (the context's count gives the next field's width), and the
// context comes from the last two bytes restored. So a phrase keeps what the
// parse needs in one 32-bit tag, and where its bytes are in a second array:
//   tag   bits 0-7: for a phrase of two bytes or more, the context that
//         follows it (from its last two bytes); for a one-byte phrase, its
//         byte's share as the byte before a position; bits 8-15 its first
//         byte; bits 16-31 its length (0: a longer phrase, kept apart,
//         which only blocks beyond 2 GiB could make);
//   first the block position of its latest copy: once a phrase is restored
//         at pos its entry points there, the same bytes, which its next use
//         more likely finds in cache.
// 8 bytes a phrase. The loop never reads the block, so the copies trail
// it (PendingCopy in core/restore/phrase.h), their sources prefetched. A phrase made by a phrase code word ends with
// the first byte of the next code word: its tag holds the share of the byte before the last until then, and the next
// code word adds the rest (the pending tag).
//
// All state the loop changes per code word (the bit word, the code-word
// coder's flags, the context, the pending tag, the progress threshold) lives
// in the loop's own variables, since bytes stored into the block may alias
// anything in memory. Positions 0 and 1 of a block use context 0, and the
// loop handles them before its main part.
#pragma once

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

// Codes is the format's reading of one code value:
//   using Reader = BitReaderLsb or BitReaderMsb;
//   static uint32_t read(uint32_t k, Bits& bits, Words& words): for a
//     context holding k phrases, a literal byte (below 256) or 256 + index,
//     read from the bits or through the code-word coder over them.
template <typename Codes>
class ShortPhraseDecoder final : public RestoringDecoder<ShortPhraseDecoder<Codes>, typename Codes::Reader> {
  using Reader = typename Codes::Reader;
  using Base = RestoringDecoder<ShortPhraseDecoder<Codes>, Reader>;
  friend Base;
  using Base::bits_, Base::copy_thread_, Base::counts_, Base::halves_, Base::key, Base::long_lengths_, Base::words_;

 public:
  ShortPhraseDecoder(const CoderSetup& setup, ByteSource& in)
      : Base(setup.profile, in, setup.dict_limit + kLiteralValues),
        dict_limit_(setup.dict_limit),
        tables_(dict_limit_) {}

  void reset_dictionaries() override {
    counts_.fill(0);
    long_lengths_.clear();
  }

 private:
  template <typename Copies>
  DecodeStatus decode_with(std::span<uint8_t> block, Progress& progress) {
    return halves_ ? decode_codes<true, Copies>(block, progress) : decode_codes<false, Copies>(block, progress);
  }

  // Halves: contexts from the high halves of the two previous bytes (shifts
  // 4 and 4); else from the previous byte alone (shifts 0 and 8). The share
  // of the last byte of a context c, one byte later, is `(c << 4) & carried`.
  template <bool Halves, typename Copies>
  DecodeStatus decode_codes(std::span<uint8_t> block, Progress& run_progress) {
    constexpr uint32_t s1 = Halves ? 4 : 0;
    constexpr uint32_t carried = Halves ? 0xF0 : 0;
    uint8_t* const buf = block.data();
    const uint32_t n = static_cast<uint32_t>(block.size());
    const uint32_t limit = dict_limit_;
    uint32_t* const counts = counts_.data();
    const FixedPhraseTables::Rows tables = tables_.rows();
    typename Reader::Local bits(bits_);
    BasicCodeWordReader<typename Reader::Local> words(bits, words_);
    Progress::Local progress(run_progress);
    uint32_t scratch = 0;
    uint32_t* pending = &scratch;  // the tag whose context this code word's first byte completes
    uint32_t next_ctx = 0;         // the context formed from the two bytes before pos
    uint32_t pos = 0;
    DecodeStatus status;
    typename Copies::Home copy_home(copy_thread_);
    Copies copies(copy_home, buf);

    // Damage at pos: sets the status; false, for the step to return.
    auto fail = [&](DecodeError error) __attribute__((always_inline)) {
      status = decode_failure(error, pos);
      return false;
    };
    // One code word at pos in context ctx; false on damage.
    auto step = [&](uint32_t ctx) __attribute__((always_inline)) {
      const uint32_t k = counts[ctx];
      const PhraseRow row = tables.row(ctx);
      uint32_t* const row_tags = row.tags;
      uint32_t* const row_firsts = row.firsts;
      const uint32_t v = Codes::read(k, bits, words);
      uint32_t len = 1;
      if (v < kLiteralValues) {
        copies.literal(v, pos);
        *pending += v >> s1;
        pending = &scratch;
        row_tags[k] = (v >> s1) | v << 8 | 1u << 16;
        row_firsts[k] = pos;
        next_ctx = (v >> s1) + ((next_ctx << 4) & carried);
      } else {
        const uint32_t index = v - kLiteralValues;
        if (index >= k) return fail(DecodeError::phrase_index_out_of_range);
        // The tag is loaded before the pending tag is completed, so that the
        // load does not wait for the store's data; they meet when the phrase
        // named is the pending one (two bytes or more) itself.
        const uint32_t tag = row_tags[index];
        const uint32_t head = (tag >> 8) & 0xFF;
        *pending += head >> s1;
        const uint32_t low = row_tags + index == pending ? *pending & 0xFF : tag & 0xFF;
        len = tag >> 16;
        if (len == 0) [[unlikely]]
          len = long_lengths_[key(ctx, index)];
        next_ctx = low + (len == 1 ? (next_ctx << 4) & carried : 0);
        if (len > n - pos) return fail(DecodeError::copy_past_block_end);
        copies.phrase(row_firsts[index], pos, len);
        row_firsts[index] = pos;
        const uint32_t made = ((next_ctx << 4) & carried) | head << 8;
        if (len + 1 <= kLongestInTag) [[likely]] {
          row_tags[k] = made | (len + 1) << 16;
        } else {
          row_tags[k] = made;
          long_lengths_[key(ctx, k)] = len + 1;
        }
        row_firsts[k] = pos;
        pending = row_tags + k;
      }
      counts[ctx] = k + 1 == limit ? 0 : k + 1;
      pos += len;
      return true;
    };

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
    while (sound && pos < n && pos < kContextZeroPositions) sound = checked_step(0);
    // From quiet_end on the code words need their check; before it they
    // run with none.
    while (sound && pos < n) {
      const uint32_t quiet = progress.quiet_end(n);
      while (sound && pos < quiet) {
        if (bits.surely_overran()) {
          sound = fail(DecodeError::stream_ended_early);
          break;
        }
        sound = step(next_ctx);
      }
      if (sound && pos < n) sound = checked_step(next_ctx);
    }
    copies.drain();
    words_.set_state(words.state());
    return status;
  }

  bool dict_limit_usable() const { return dict_limit_ != 0; }  // a count would never restart
  void expect_block(size_t block_bytes) { tables_.expect_block(block_bytes); }

  uint32_t dict_limit_;
  FixedPhraseTables tables_;
};

}  // namespace qpk
