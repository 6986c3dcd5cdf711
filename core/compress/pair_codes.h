// The code words of formats 0.05 and 0.04, whose phrases are two bytes or
// longer, k being the context's phrase count before the position:
//   flags off: one value, the byte or 256 + index, in bit_length(k + 255)
//              bits (code_limit dict_limit + 256);
//   flags on:  flag 0 + byte in 8 bits, or flag 1 + index in
//              bit_length(k - 1) bits (code_limit dict_limit).
// Format 0.03's code values are split into bytes and phrases alike
// (kLiteralCodes). Each walk writes its code words itself: written through
// a shared function, the walk of qpk05's large modes lost an eighth of its
// speed.
#pragma once

#include <cstdint>

#include "core/seam/coder.h"

namespace qpk {

// Code values below kLiteralCodes are literal bytes; kLiteralCodes + i
// names the phrase of index i (phrase_number i + 1).
inline constexpr uint32_t kLiteralCodes = 256;

inline uint32_t pair_code_limit(const CoderSetup& setup) {
  return setup.profile.flagged_literals ? setup.dict_limit : setup.dict_limit + kLiteralCodes;
}

}  // namespace qpk
