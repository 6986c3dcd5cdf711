// The format 0.03 coder driven directly, without the front end: any
// profile, any dict_limit and any cut into blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "format03/coder.h"
#include "tests/support/coder_run.h"

namespace qpk::test {

inline std::vector<uint8_t> encode_blocks03(const CodingProfile& profile, uint32_t dict_limit,
                                            const std::vector<std::vector<uint8_t>>& blocks) {
  return encode_blocks(f03::format_coder(), profile, dict_limit, blocks);
}

inline DecodedBlocks decode_blocks03(const CodingProfile& profile, uint32_t dict_limit,
                                     const std::vector<uint8_t>& stream, const std::vector<size_t>& sizes) {
  return decode_blocks(f03::format_coder(), profile, dict_limit, stream, sizes);
}

}  // namespace qpk::test
