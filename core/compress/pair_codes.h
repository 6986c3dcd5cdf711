// The code words of formats 0.05 and 0.04, whose phrases are two bytes or
// longer, k being the context's phrase count before the position:
//   flags off: one value, the byte or 256 + index, in bit_length(k + 255)
//              bits (code_limit dict_limit + 256);
//   flags on:  flag 0 + byte in 8 bits, or flag 1 + index in
//              bit_length(k - 1) bits (code_limit dict_limit).
// Each walk writes its code words itself: written through a shared
// function, the walk of qpk05's large modes lost an eighth of its speed.
#pragma once

#include <cstdint>

#include "core/seam/coder.h"

namespace qpk {

inline uint32_t pair_code_limit(const CoderSetup& setup) {
  return setup.profile.flagged_literals ? setup.dict_limit : setup.dict_limit + 256;
}

}  // namespace qpk
