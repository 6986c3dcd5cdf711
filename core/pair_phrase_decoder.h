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
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/bitstream.h"
#include "core/codeword.h"
#include "core/coder.h"
#include "core/phrase.h"
#include "core/progress.h"
#include "core/status.h"
#include "core/table_memory.h"

namespace qpk {

// A restoring-side phrase: its span in the block buffer and its first byte,
// so that neither the next context nor the byte that completes the previous
// phrase waits for a load from the block (a cache miss into a large block).
//
// Beside every entry, in an array of its own, is the context that follows
// the phrase, formed from its last two bytes. It is the one value on the
// path from a code word to the next (the next code word's width depends on
// it), so that path loads one byte from a table of 256 x dict_limit bytes
// (1 MiB at dict_limit 4096, mostly in cache) while the entry's own load,
// needed only for the copy, overlaps with the following code words. A
// phrase's last byte is the first byte of the code word after the one that
// made it: its context byte holds the share of the byte before the last
// until then, and the next code word adds the rest.

// Phrases of a dict_limit up to 65536 are at most 65537 bytes long (a
// context's phrase k is one byte longer than a phrase below k, or two bytes
// long), so the length shares a word with the first byte.
struct PackedPhraseEntry {
  uint32_t first;
  uint32_t length_head;  // length in the low 24 bits, the first byte above
  uint32_t length() const { return length_head & 0xFFFFFF; }
  uint8_t head() const { return static_cast<uint8_t>(length_head >> 24); }
  static PackedPhraseEntry make(uint32_t first, uint32_t length, uint8_t head) {
    return {first, length | static_cast<uint32_t>(head) << 24};
  }
};

struct WidePhraseEntry {
  uint32_t first;
  uint32_t len;
  uint8_t first_byte;
  uint32_t length() const { return len; }
  uint8_t head() const { return first_byte; }
  static WidePhraseEntry make(uint32_t first, uint32_t length, uint8_t head) { return {first, length, head}; }
};

// dict_limit entries per context at once, in one mapping whose untouched
// pages cost nothing (up to 144 MiB of address space at mode 7).
class PairPhraseFixedTables {
 public:
  using Entry = PackedPhraseEntry;
  static constexpr uint32_t kLargestDictLimit = 65536;
  explicit PairPhraseFixedTables(uint32_t dict_limit) : per_context_(dict_limit) {
    table_.allocate(static_cast<size_t>(dict_limit) * 256, false);
    next_.allocate(static_cast<size_t>(dict_limit) * 256, false);
  }
  // The tables' addresses in a block loop's own variables: stored bytes
  // (which may alias anything) would otherwise make it reload them.
  struct Rows {
    Entry* entries;
    uint8_t* next;
    size_t per_context;
    Entry* row(uint32_t ctx) const { return entries + ctx * per_context; }
    uint8_t* next_row(uint32_t ctx) const { return next + ctx * per_context; }
    void make_room(uint32_t /*ctx*/, uint32_t /*k*/) const {}
  };
  Rows rows() { return Rows{table_.data(), next_.data(), per_context_}; }
  void reset() {}

 private:
  ZeroedTable<Entry> table_;
  ZeroedTable<uint8_t> next_;
  uint32_t per_context_;
};

// Tables that grow with the phrases actually made, for the large modes.
class PairPhraseGrowingTables {
 public:
  using Entry = WidePhraseEntry;
  explicit PairPhraseGrowingTables(uint32_t /*dict_limit*/) {}
  struct Rows {
    PairPhraseGrowingTables& t;
    Entry* row(uint32_t ctx) const { return t.tables_[ctx].data(); }
    uint8_t* next_row(uint32_t ctx) const { return t.next_[ctx].data(); }
    void make_room(uint32_t ctx, uint32_t k) const { t.make_room(ctx, k); }
  };
  Rows rows() { return Rows{*this}; }
  // Room for index k; may move the context's entries.
  void make_room(uint32_t ctx, uint32_t k) {
    std::vector<Entry>& t = tables_[ctx];
    if (k >= t.size()) {
      const size_t size = t.size() < kInitialEntries ? kInitialEntries : t.size() * 2;
      t.resize(size);
      next_[ctx].resize(size);
    }
  }
  void reset() {
    for (uint32_t ctx = 0; ctx < 256; ++ctx) {
      if (tables_[ctx].size() > kInitialEntries) {
        std::vector<Entry>().swap(tables_[ctx]);
        std::vector<uint8_t>().swap(next_[ctx]);
      }
    }
  }

 private:
  static constexpr size_t kInitialEntries = 8192;
  std::array<std::vector<Entry>, 256> tables_;
  std::array<std::vector<uint8_t>, 256> next_;
};

template <typename Tables, bool TailRule>
class PairPhraseDecoder final : public PhraseDecoder {
 public:
  // The format's dict_limits are the powers of two from smallest to
  // largest. The front end refuses any other before it gets here; a decoder
  // made with one anyway refuses every block rather than size its tables by
  // it (a count that never meets dict_limit would run past them).
  PairPhraseDecoder(const CoderSetup& setup, ByteSource& in, uint32_t smallest, uint32_t largest)
      : profile_(setup.profile),
        dict_limit_(setup.dict_limit),
        usable_(setup.dict_limit >= smallest && setup.dict_limit <= largest &&
                (setup.dict_limit & (setup.dict_limit - 1)) == 0),
        bits_(in),
        words_(bits_, setup.profile.flagged_literals ? setup.dict_limit : setup.dict_limit + 256),
        tables_(usable_ ? setup.dict_limit : 0) {}

  void reset_dictionaries() override {
    counts_.fill(0);
    tables_.reset();
  }

  DecodeStatus decode_block(std::span<uint8_t> block, Progress& progress) override {
    if (!usable_) return decode_failure(DecodeError::bad_dict_limit);
    const DecodeStatus status = read_locally(
        bits_, words_, [&](auto& bits, auto& words) { return decode_codes(block, progress, bits, words); });
    if (status.ok() && bits_.overran()) return decode_failure(DecodeError::stream_ended_early, block.size());
    return status;
  }

  uint64_t bytes_consumed() const override { return bits_.bytes_consumed(); }
  bool overran() const override { return bits_.overran(); }

 private:
  template <typename Bits, typename Words>
  DecodeStatus decode_codes(std::span<uint8_t> block, Progress& progress, Bits& bits, Words& words) {
    using Entry = typename Tables::Entry;
    uint8_t* buf = block.data();
    const uint32_t n = static_cast<uint32_t>(block.size());
    const uint32_t s1 = profile_.prev1_shift;
    // The profiles form a context from the previous byte alone (shifts 0
    // and 8) or from the high halves of the two previous bytes (4 and 4).
    // The share of the byte two back is then `byte & carried`, and the
    // share of the last byte of a context c, one byte later, is
    // `(c << 4) & carried`.
    const uint32_t carried = profile_.prev2_shift < 8 ? 0xF0 : 0;
    const bool flagged = profile_.flagged_literals;
    uint8_t scratch = 0;
    uint8_t* pending = &scratch;  // the context byte that this code word's first byte completes
    uint32_t next_ctx = 0;        // the context of pos, once pos >= 2
    const typename Tables::Rows tables = tables_.rows();
    uint32_t pos = 0;
    while (pos < n) {
      if (bits.surely_overran()) return decode_failure(DecodeError::stream_ended_early, pos);
      if (TailRule && pos + 4 > n) {
        uint32_t v = words.get_code(8);
        if (v > 255) return decode_failure(DecodeError::bad_literal, pos);
        buf[pos] = static_cast<uint8_t>(v);
        *pending = static_cast<uint8_t>(*pending + (v >> s1));
        pending = &scratch;
        progress.check(pos);
        ++pos;
        continue;
      }
      const uint32_t ctx = pos < 2 ? 0 : next_ctx;
      const uint32_t k = counts_[ctx];
      uint32_t index;
      bool phrase;
      if (!flagged) {
        uint32_t v = words.get_code(bit_length(k + 255));
        phrase = v > 255;
        index = phrase ? v - 256 : v;
      } else {
        phrase = words.get_code(1) != 0;
        if (!phrase) {
          index = words.get_code(8);
        } else {
          if (k == 0) return decode_failure(DecodeError::phrase_index_out_of_range, pos);
          index = words.get_code(bit_length(k - 1));
        }
      }
      uint32_t len;
      uint8_t head;
      uint32_t share;  // of the new phrase's byte before the last in its context byte
      uint8_t* next_row = tables.next_row(ctx);
      if (!phrase) {
        head = static_cast<uint8_t>(index);
        buf[pos] = head;
        *pending = static_cast<uint8_t>(*pending + (head >> s1));
        len = 1;
        share = head & carried;
        next_ctx = (head >> s1) + ((next_ctx << 4) & carried);
      } else {
        if (index >= k) return decode_failure(DecodeError::phrase_index_out_of_range, pos);
        // Both loads come before the pending byte is completed: a store
        // ahead of them would make the processor wait for its data (the
        // head, a slow load) in case they overlap. They do when the phrase
        // named is the pending one itself, whose last byte is its own head.
        next_ctx = next_row[index];
        const Entry e = tables.row(ctx)[index];
        head = e.head();
        *pending = static_cast<uint8_t>(*pending + (head >> s1));
        if (next_row + index == pending) [[unlikely]] next_ctx = *pending;
        len = e.length();
        if (len > n - pos) return decode_failure(DecodeError::copy_past_block_end, pos);
        copy_phrase(buf, e.first, pos, len);
        share = (next_ctx << 4) & carried;
      }
      tables.make_room(ctx, k);
      next_row = tables.next_row(ctx);
      tables.row(ctx)[k] = Entry::make(pos, len + 1, head);
      next_row[k] = static_cast<uint8_t>(share);
      pending = next_row + k;
      counts_[ctx] = k + 1 == dict_limit_ ? 0 : k + 1;
      progress.check(pos);
      pos += len;
    }
    return {};
  }


  CodingProfile profile_;
  uint32_t dict_limit_;
  bool usable_;
  BitReaderLsb bits_;
  CodeWordReader words_;
  std::array<uint32_t, 256> counts_{};
  Tables tables_;
};

}  // namespace qpk
