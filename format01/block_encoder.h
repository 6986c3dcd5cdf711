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
//                         the lookup beginning at start (core/compress/start_mix.h)
//   prefetch(ctx, key), prefetch_at(ctx, start)
//                         hints that a lookup may follow
//   restart(ctx)          forgets every phrase of the context
// The program uses core/compress/fixed_tables.h's HashTries (a restart is one increment
// of a generation tag). bench/row_trie.h's RowTrie, rows of 256 links with a
// generation base, and a store that clears its rows on every restart, as the
// format describes it, give the same code words only slower; the restart
// benchmark compares them.
#pragma once

#include <cstdint>

#include "core/bits/bitstream.h"
#include "core/compress/match_finder.h"
#include "core/compress/root_walk.h"

namespace qpk::f01 {

// Code words straight to the msb_first BitWriter (or a worker's trace),
// each with its flag in front.
struct FlaggedCodeWords {
  template <class Words>
  [[gnu::always_inline]] static void put(Words& bits, uint32_t k, RootMatch match, uint8_t byte) {
    if (match.length == 0) {
      bits.put_bits(byte, 9);
    } else {
      // phrase index = phrase_number - 1.
      const uint32_t width = bit_length(k);
      bits.put_bits((1u << width) | (match.phrase_number - 1), width + 1);
    }
  }
};

template <class Trie>
using BlockEncoder = ContextMatchFinder<Trie, RootWalkLoop<FlaggedCodeWords>>;

}  // namespace qpk::f01
