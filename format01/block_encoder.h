// The format 0.01 compressing side: 256 PhraseTries and their phrase counts.
//
// Model: at each position the two bytes before it select a context (0 at
// positions 0 and 1 of a block). The walk follows the context's trie from
// row 0 (the empty phrase) as far as the block allows; row r stands for the
// phrase with phrase_number r. Every position is coded by an ordinary code
// word, written straight to the msb_first BitWriter with its flag in front:
//   literal: flag 0 + the byte              = the byte in 9 bits
//   phrase:  flag 1 + phrase index in w bits, w = bit_length(k), k being the
//            context's phrase count before this code word
// Each code word adds one phrase (number k + 1): the matched phrase followed
// by the next byte, or the literal's one-byte phrase. A match that reaches
// the block end writes no link but is counted all the same, so the count
// stays with the decoder's. When the count would reach dict_limit the
// context restarts: its trie must then answer as if it were empty.
//
// Trie is the dictionary store, looked up through walk_view(trie). It supplies
//   find_or_insert_at(ctx, row << 8 | byte, phrase_number, start)
//                         the phrase "row + byte", or 0 after storing it,
//                         the lookup beginning at start (core/compress/hash_trie.h)
//   prefetch(ctx, key), prefetch_at(ctx, start)
//                         hints that a lookup may follow
//   restart(ctx)          forgets every phrase of the context
// The program uses core/compress/hash_trie.h's HashTries (a restart is one increment
// of a generation tag). bench/row_trie.h's RowTrie, rows of 256 links with a
// generation base, and a store that clears its rows on every restart, as the
// format describes it, give the same code words only slower; the restart
// benchmark compares them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>

#include "core/bits/bitstream.h"
#include "core/seam/coder.h"
#include "core/compress/context_dictionaries.h"
#include "core/compress/hash_trie.h"
#include "core/compress/root_walk.h"
#include "core/analysis/profile.h"
#include "core/seam/progress.h"

namespace qpk::f01 {

template <class Trie>
class BlockEncoder {
 public:
  BlockEncoder(const CodingProfile& profile, uint32_t dict_limit) : dicts_(dict_limit), profile_(profile) {}

  void reset_dictionaries() { dicts_.reset(); }

  // Words takes put_bits(value, width): the run's BitWriterMsb, or a
  // worker's trace (core/compress/encoders.h).
  template <class Words>
  void encode_block(std::span<const uint8_t> block, Progress& progress, Words& bits) {
    const uint8_t* buf = block.data();
    const uint32_t n = static_cast<uint32_t>(block.size());
    dicts_.begin_block(n);
    auto&& trie = walk_view(dicts_.tries());
    const uint32_t s1 = profile_.prev1_shift, s2 = profile_.prev2_shift;
    uint32_t pos = 0;
    while (pos < n) {
      const uint32_t ctx = context_id(buf, pos, s1, s2);
      const uint32_t k = dicts_.count(ctx);
      // The probe that misses stores the new phrase (k + 1).
      const RootMatch match = longest_root_match(trie, buf, pos, n, ctx, k + 1, s1, s2);
      const uint32_t row = match.phrase_number, len = match.length;
      dicts_.add_phrase(ctx, k);
      if (len == 0) {
        bits.put_bits(buf[pos], 9);
      } else {
        // phrase index = phrase_number - 1.
        const uint32_t width = bit_length(k);
        bits.put_bits((1u << width) | (row - 1), width + 1);
      }
      progress.check(pos);
      pos += len ? len : 1;
    }
  }

  const Trie& trie() const { return dicts_.tries(); }

 private:
  ContextDictionaries<Trie> dicts_;
  CodingProfile profile_;
};

}  // namespace qpk::f01
