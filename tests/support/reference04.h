// A naive model of the format 0.04 compressor.
//
// The model keeps per context a std::map from phrase text to phrase_number
// and finds the longest match by trying every length. It knows nothing of
// rows, links or generation bases, so the row trie must agree with it code
// for code however often its contexts restart.
#pragma once

#include <array>
#include <vector>

#include "tests/support/naive_model.h"

namespace qpk::test {

// Appends the code values of one block, coded with empty dictionaries, and
// counts in restarts (when given) how often each context filled up.
inline void reference_block04(const std::vector<uint8_t>& block, const CodingProfile& profile, uint32_t dict_limit,
                              std::vector<Code>& out, std::array<uint32_t, 256>* restarts = nullptr) {
  NaiveContexts contexts;
  // A phrase is two bytes or more: one byte is always a literal, and a
  // literal adds itself and the next byte.
  naive_walk(block, profile, dict_limit, {2, 1, 1}, contexts,
             [&](const NaiveMatch& m, size_t pos, uint32_t k) { naive_put_code(out, profile, m, block[pos], k); });
  if (restarts) {
    for (size_t c = 0; c < 256; ++c) (*restarts)[c] += contexts.restarts[c];
  }
}

inline uint32_t code_limit04(const CodingProfile& profile, uint32_t dict_limit) {
  return profile.flagged_literals ? dict_limit : dict_limit + 256;
}

inline std::vector<uint8_t> reference_stream04(const CodingProfile& profile, uint32_t dict_limit,
                                               const std::vector<std::vector<uint8_t>>& blocks) {
  std::vector<Code> codes;
  for (const auto& block : blocks) reference_block04(block, profile, dict_limit, codes);
  return code_stream(codes, code_limit04(profile, dict_limit));
}

}  // namespace qpk::test
