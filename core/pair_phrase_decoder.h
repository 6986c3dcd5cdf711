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

// A restoring-side phrase: its span in the block buffer plus the bytes the
// decoder needs without reading the span. The next code word's context comes
// from the last two bytes of the phrase just copied, so keeping them here
// takes the copy's source load (a cache miss into a large block) off the
// path from one code word to the next; the copy itself then runs beside it.
// A phrase's last byte is the first byte of the code word after the one that
// made it, so it is filled in one code word later.
struct PairPhraseEntry {
  uint32_t first;       // block position of the first byte
  uint32_t length;      // bytes, at least 2
  uint8_t head;         // the first byte
  uint8_t before_last;  // the byte before the last
  uint8_t last;         // the last byte, set by the next code word
  uint8_t unused;
};

// dict_limit entries per context at once, in one mapping whose untouched
// pages cost nothing (up to 192 MiB of address space at mode 7).
class PairPhraseFixedTables {
 public:
  static constexpr uint32_t kLargestDictLimit = 65536;
  explicit PairPhraseFixedTables(uint32_t dict_limit) : per_context_(dict_limit) {
    table_.allocate(static_cast<size_t>(dict_limit) * 256, false);
  }
  PairPhraseEntry* row(uint32_t ctx) { return table_.data() + static_cast<size_t>(ctx) * per_context_; }
  PairPhraseEntry* make_room(uint32_t ctx, uint32_t /*k*/) { return row(ctx); }
  void reset() {}

 private:
  ZeroedTable<PairPhraseEntry> table_;
  uint32_t per_context_;
};

// Tables that grow with the phrases actually made, for the large modes.
class PairPhraseGrowingTables {
 public:
  explicit PairPhraseGrowingTables(uint32_t /*dict_limit*/) {}
  PairPhraseEntry* row(uint32_t ctx) { return tables_[ctx].data(); }
  // Room for index k; may move the context's entries.
  PairPhraseEntry* make_room(uint32_t ctx, uint32_t k) {
    std::vector<PairPhraseEntry>& t = tables_[ctx];
    if (k >= t.size()) t.resize(t.size() < kInitialEntries ? kInitialEntries : t.size() * 2);
    return t.data();
  }
  void reset() {
    for (auto& t : tables_) {
      if (t.size() > kInitialEntries) std::vector<PairPhraseEntry>().swap(t);
    }
  }

 private:
  static constexpr size_t kInitialEntries = 8192;
  std::array<std::vector<PairPhraseEntry>, 256> tables_;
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
    DecodeStatus status;
    {
      BitReaderLsb::Local bits(bits_);
      BasicCodeWordReader<BitReaderLsb::Local> words(bits, words_);
      status = decode_codes(block, progress, bits, words);
      words_.set_state(words.state());
    }
    if (status.ok() && bits_.overran()) return decode_failure(DecodeError::stream_ended_early, block.size());
    return status;
  }

  uint64_t bytes_consumed() const override { return bits_.bytes_consumed(); }
  bool overran() const override { return bits_.overran(); }

 private:
  template <typename Bits, typename Words>
  DecodeStatus decode_codes(std::span<uint8_t> block, Progress& progress, Bits& bits, Words& words) {
    uint8_t* buf = block.data();
    const uint32_t n = static_cast<uint32_t>(block.size());
    const uint32_t s1 = profile_.prev1_shift, s2 = profile_.prev2_shift;
    const bool flagged = profile_.flagged_literals;
    PairPhraseEntry scratch{};
    PairPhraseEntry* pending = &scratch;  // the entry whose last byte this code word's first byte is
    uint32_t b1 = 0, b2 = 0;          // buf[pos - 1] and buf[pos - 2], once they exist
    uint32_t pos = 0;
    while (pos < n) {
      if (bits.surely_overran()) return decode_failure(DecodeError::stream_ended_early, pos);
      if (TailRule && pos + 4 > n) {
        uint32_t v = words.get_code(8);
        if (v > 255) return decode_failure(DecodeError::bad_literal, pos);
        buf[pos] = static_cast<uint8_t>(v);
        pending->last = static_cast<uint8_t>(v);
        pending = &scratch;
        progress.check(pos);
        ++pos;
        continue;
      }
      const uint32_t ctx = pos < 2 ? 0 : (b1 >> s1) + 16 * (b2 >> s2);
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
      if (!phrase) {
        head = static_cast<uint8_t>(index);
        buf[pos] = head;
        pending->last = head;
        len = 1;
        b2 = b1;
        b1 = head;
      } else {
        if (index >= k) return decode_failure(DecodeError::phrase_index_out_of_range, pos);
        PairPhraseEntry* row = tables_.row(ctx);
        head = row[index].head;
        pending->last = head;  // first, in case the phrase named is that very entry
        const PairPhraseEntry e = row[index];
        len = e.length;
        if (len > n - pos) return decode_failure(DecodeError::copy_past_block_end, pos);
        copy_phrase(buf, e.first, pos, len);
        b1 = e.last;
        b2 = e.before_last;
      }
      PairPhraseEntry* row = tables_.make_room(ctx, k);
      row[k] = PairPhraseEntry{pos, len + 1, head, static_cast<uint8_t>(b1), 0, 0};
      pending = &row[k];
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
