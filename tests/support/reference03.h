// A naive model of the format 0.03 compressor: per context a std::map from
// phrase text to phrase index, the longest match found by trying every
// length. It is slow and obviously right; the RowTrie coder must agree with
// it code for code, across restarts, clearing restarts and block starts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "tests/support/naive_model.h"

namespace qpk::test {

struct ReferenceStats {
  std::array<uint32_t, 256> restarts{};  // dictionary restarts per context, over all blocks
};

// Appends the code words of one block (dictionaries start empty).
inline void reference_block03(std::span<const uint8_t> block, const CodingProfile& profile, uint32_t dict_limit,
                              std::vector<Code>& out, ReferenceStats* stats = nullptr) {
  NaiveContexts contexts;
  // A literal adds its byte; a phrase adds itself plus the next byte. One
  // code word holds a literal (0 to 255) or 256 + phrase index.
  naive_walk(block, profile, dict_limit, {1, 0, 0}, contexts, [&](const NaiveMatch& m, size_t pos, uint32_t k) {
    out.push_back({m.length ? 256 + m.value : block[pos], bit_length(k + 256)});
  });
  if (stats) {
    for (size_t c = 0; c < 256; ++c) stats->restarts[c] += contexts.restarts[c];
  }
}

inline std::vector<Code> reference_codes03(std::span<const uint8_t> block, const CodingProfile& profile,
                                           uint32_t dict_limit, ReferenceStats* stats = nullptr) {
  std::vector<Code> out;
  reference_block03(block, profile, dict_limit, out, stats);
  return out;
}

// Format 0.03 codes without flags: the code-word limit is dict_limit + 256.
inline uint32_t code_limit03(uint32_t dict_limit) { return dict_limit + 256; }

}  // namespace qpk::test
