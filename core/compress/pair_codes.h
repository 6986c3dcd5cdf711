// The code words of formats 0.05 and 0.04, whose phrases are two bytes or
// longer, k being the context's phrase count before the position:
//   flags off: one value, the byte or 256 + index, in bit_length(k + 255)
//              bits (code_limit dict_limit + 256);
//   flags on:  flag 0 + byte in 8 bits, or flag 1 + index in
//              bit_length(k - 1) bits (code_limit dict_limit).
#pragma once

#include <cstdint>

#include "core/bits/codeword.h"
#include "core/seam/coder.h"

namespace qpk {

inline uint32_t pair_code_limit(const CoderSetup& setup) {
  return setup.profile.flagged_literals ? setup.dict_limit : setup.dict_limit + 256;
}

// The code word of the phrase with phrase_number (1-based; its index is
// phrase_number - 1), or with phrase_number 0 of the literal byte.
template <class Words>
[[gnu::always_inline]] inline void put_pair_code(Words& words, bool flagged, uint32_t k, uint32_t phrase_number,
                                                 uint8_t byte) {
  if (!flagged) {
    words.put_code(phrase_number ? phrase_number + 255 : byte, bit_length(k + 255));
  } else if (phrase_number) {
    words.put_code(1, 1);
    words.put_code(phrase_number - 1, bit_length(k - 1));
  } else {
    words.put_code(0, 1);
    words.put_code(byte, 8);
  }
}

}  // namespace qpk
