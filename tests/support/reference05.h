// A naive model of the format 0.05 compressor: per context a std::map from
// phrase text to phrase_number, longest match by trying every length. It is
// slow and obviously right, and the trie must agree with it code for code.
#pragma once

#include <string>
#include <vector>

#include "tests/support/naive_model.h"

namespace qpk::test {

inline std::vector<Code> reference_codes05(const std::vector<uint8_t>& block, const CodingProfile& profile,
                                           uint32_t dict_limit) {
  std::vector<Code> out;
  std::array<std::map<std::string, uint32_t>, 256> dict;
  const uint32_t n = static_cast<uint32_t>(block.size());
  uint32_t pos = 0;
  while (pos < n) {
    const uint32_t ctx = naive_context(block, pos, profile);
    if (pos + 4 > n) {
      out.push_back({block[pos], 8});
      ++pos;
      continue;
    }
    auto& d = dict[ctx];
    const uint32_t k = static_cast<uint32_t>(d.size());
    const NaiveMatch m = naive_longest(d, block, pos, 2);
    const uint32_t coded = m.length ? m.length : 1;
    if (pos + coded < n)
      d[naive_text(block, pos, coded + 1)] = k + 1;
    else
      d[std::string("\0end", 4) + std::to_string(k)] = k + 1;  // counted, never matched
    if (d.size() >= dict_limit) d.clear();
    naive_put_code(out, profile, m, block[pos], k);
    pos += coded;
  }
  return out;
}

}  // namespace qpk::test
