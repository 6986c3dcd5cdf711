// The restoring side of formats 0.03 and 0.01, whose literals are one-byte
// phrases: per context a fixed table of dict_limit entries, allocated once.
//
// An entry is a phrase's span in the block buffer plus the bytes the decoder
// needs without reading the span: its first byte, and its last two (the
// next code word's context comes from the last two bytes restored). Keeping
// them here takes the copy's source load, a cache miss into a large block,
// off the path from one code word to the next, so the copy runs beside it.
// The span of a phrase made by a phrase code word reaches one byte into the
// next code word, so its last byte is filled in one code word later.
//
// Promise: never a read or write outside the table and the block buffer
// (plus its slack), whatever the archive holds. Every index is checked
// against the phrase count, every copy against the block end, and a stream
// that runs dry is noticed within the block.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/coder.h"
#include "core/phrase.h"
#include "core/progress.h"
#include "core/status.h"
#include "core/table_memory.h"

namespace qpk {

struct ShortPhraseEntry {
  uint32_t first;       // block position of the first byte
  uint32_t length;      // 1 for a literal's phrase, else at least 2
  uint8_t head;         // the first byte
  uint8_t before_last;  // the byte before the last (length >= 2)
  uint8_t last;         // the last byte; for a phrase's phrase, set by the next code word
  uint8_t unused;
};

class ShortPhraseTables {
 public:
  explicit ShortPhraseTables(uint32_t dict_limit) : dict_limit_(dict_limit) {
    table_.allocate(static_cast<size_t>(dict_limit) * 256, false);
  }

  // Entries below a context's count were all written in this block since
  // its last restart, so nothing is ever cleared.
  void reset_dictionaries() { counts_.fill(0); }

  // ReadCode(k) returns the next code value for a context holding k phrases:
  // a literal byte (below 256) or 256 + phrase index; Overran() tells that
  // the archive's bits have run out.
  template <typename ReadCode, typename Overran>
  DecodeStatus decode_block(std::span<uint8_t> block, Progress& progress, const CodingProfile& profile,
                            ReadCode read_code, Overran surely_overran) {
    uint8_t* buf = block.data();
    const uint32_t n = static_cast<uint32_t>(block.size());
    const uint32_t s1 = profile.prev1_shift, s2 = profile.prev2_shift;
    const uint32_t limit = dict_limit_;
    ShortPhraseEntry* const entries = table_.data();  // kept in a register: stored bytes may alias members
    ShortPhraseEntry scratch{};
    ShortPhraseEntry* pending = &scratch;  // the entry whose last byte this code word's first byte is
    uint32_t b1 = 0, b2 = 0;               // buf[pos - 1] and buf[pos - 2], once they exist
    uint32_t pos = 0;
    while (pos < n) {
      if (surely_overran()) return decode_failure(DecodeError::stream_ended_early, pos);
      const uint32_t ctx = pos < 2 ? 0 : (b1 >> s1) + 16 * (b2 >> s2);
      const uint32_t k = counts_[ctx];
      ShortPhraseEntry* table = entries + static_cast<size_t>(ctx) * limit;
      const uint32_t v = read_code(k);
      uint32_t len = 1;
      if (v <= 255) {
        const uint8_t byte = static_cast<uint8_t>(v);
        buf[pos] = byte;
        pending->last = byte;
        pending = &scratch;
        table[k] = ShortPhraseEntry{pos, 1, byte, 0, byte, 0};
        b2 = b1;
        b1 = byte;
      } else {
        const uint32_t index = v - 256;
        if (index >= k) return decode_failure(DecodeError::phrase_index_out_of_range, pos);
        const uint8_t head = table[index].head;
        pending->last = head;  // first, in case the phrase named is that very entry
        const ShortPhraseEntry e = table[index];
        len = e.length;
        if (len > n - pos) return decode_failure(DecodeError::copy_past_block_end, pos);
        copy_phrase(buf, e.first, pos, len);
        // The phrase's bytes now also stand at pos, the latest copy of them,
        // which its next use will more likely find in cache.
        table[index].first = pos;
        if (len >= 2) {
          b1 = e.last;
          b2 = e.before_last;
        } else {
          b2 = b1;
          b1 = e.last;
        }
        table[k] = ShortPhraseEntry{pos, len + 1, head, static_cast<uint8_t>(b1), 0, 0};
        pending = &table[k];
      }
      counts_[ctx] = k + 1 == limit ? 0 : k + 1;
      progress.check(pos);
      pos += len;
    }
    return {};
  }

 private:
  ZeroedTable<ShortPhraseEntry> table_;
  uint32_t dict_limit_;
  std::array<uint32_t, 256> counts_{};  // 0 to dict_limit - 1
};

}  // namespace qpk
