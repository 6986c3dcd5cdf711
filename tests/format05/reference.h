// A naive model of the format 0.05 compressor: per context a std::map from
// phrase text to phrase_number, longest match by trying every length. It is
// slow and obviously right, and the trie must agree with it code for code.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "core/bits/bitstream.h"
#include "core/bits/codeword.h"
#include "core/analysis/profile.h"

namespace qpk::test {

struct Code {
  uint32_t value;
  uint32_t width;
  bool operator==(const Code&) const = default;
};

inline std::vector<Code> reference_codes05(const std::vector<uint8_t>& block, const CodingProfile& profile,
                                           uint32_t dict_limit) {
  std::vector<Code> out;
  std::array<std::map<std::string, uint32_t>, 256> dict;
  const uint32_t n = static_cast<uint32_t>(block.size());
  uint32_t pos = 0;
  while (pos < n) {
    uint32_t ctx = pos < 2 ? 0
                           : (block[pos - 1] >> profile.prev1_shift) + 16 * (block[pos - 2] >> profile.prev2_shift);
    if (pos + 4 > n) {
      out.push_back({block[pos], 8});
      ++pos;
      continue;
    }
    auto& d = dict[ctx];
    const uint32_t k = static_cast<uint32_t>(d.size());
    uint32_t best = 0, m = 0;
    for (uint32_t len = 2; pos + len <= n; ++len) {
      auto it = d.find(std::string(block.begin() + pos, block.begin() + pos + len));
      if (it == d.end()) break;
      best = it->second;
      m = len;
    }
    uint32_t coded = m ? m : 1;
    if (pos + coded < n) d[std::string(block.begin() + pos, block.begin() + pos + coded + 1)] = k + 1;
    else d[std::string("\0end", 4) + std::to_string(k)] = k + 1;  // counted, never matched
    if (d.size() >= dict_limit) d.clear();
    if (!profile.flagged_literals) {
      out.push_back({m ? best + 255 : block[pos], bit_length(k + 255)});
    } else if (m) {
      out.push_back({1, 1});
      out.push_back({best - 1, bit_length(k - 1)});
    } else {
      out.push_back({0, 1});
      out.push_back({block[pos], 8});
    }
    pos += coded;
  }
  return out;
}

// The coded stream those code values make.
inline std::vector<uint8_t> code_stream(const std::vector<Code>& codes, uint32_t code_limit) {
  VectorSink sink;
  BitWriterLsb bits(sink);
  CodeWordWriter words(bits, code_limit);
  for (const Code& c : codes) words.put_code(c.value, c.width);
  words.finish();
  bits.flush();
  return sink.bytes;
}

}  // namespace qpk::test
