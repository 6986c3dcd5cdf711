// A naive model of the format 0.03 compressor: per context a std::map from
// phrase text to phrase index, the longest match found by trying every
// length. It is slow and obviously right; the RowTrie coder must agree with
// it code for code, across restarts, clearing restarts and block starts.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <span>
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

inline void PrintTo(const Code& c, std::ostream* os) { *os << c.value << ":" << c.width; }

struct ReferenceStats {
  std::array<uint32_t, 256> restarts{};  // dictionary restarts per context, over all blocks
};

// Appends the code words of one block (dictionaries start empty).
inline void reference_block03(std::span<const uint8_t> block, const CodingProfile& profile, uint32_t dict_limit,
                              std::vector<Code>& out, ReferenceStats* stats = nullptr) {
  std::array<std::map<std::string, uint32_t>, 256> dict;
  std::array<uint32_t, 256> count{};
  const uint32_t n = static_cast<uint32_t>(block.size());
  auto text = [&](uint32_t from, uint32_t len) {
    return std::string(reinterpret_cast<const char*>(block.data()) + from, len);
  };
  uint32_t pos = 0;
  while (pos < n) {
    const uint32_t ctx =
        pos < 2 ? 0 : (block[pos - 1] >> profile.prev1_shift) + 16 * (block[pos - 2] >> profile.prev2_shift);
    auto& d = dict[ctx];
    const uint32_t k = count[ctx];
    // Every prefix of a phrase is a phrase, so the first miss ends the match.
    uint32_t m = 0, index = 0;
    for (uint32_t len = 1; pos + len <= n; ++len) {
      auto it = d.find(text(pos, len));
      if (it == d.end()) break;
      m = len;
      index = it->second;
    }
    out.push_back({m ? 256 + index : block[pos], bit_length(k + 256)});
    // A literal adds its byte; a phrase adds itself plus the next byte. At
    // the block end there is no next byte: the phrase is counted only.
    if (pos + m < n) d[text(pos, m + 1)] = k;
    count[ctx] = k + 1;
    if (count[ctx] == dict_limit) {
      d.clear();
      count[ctx] = 0;
      if (stats) ++stats->restarts[ctx];
    }
    pos += m ? m : 1;
  }
}

inline std::vector<Code> reference_codes03(std::span<const uint8_t> block, const CodingProfile& profile,
                                           uint32_t dict_limit, ReferenceStats* stats = nullptr) {
  std::vector<Code> out;
  reference_block03(block, profile, dict_limit, out, stats);
  return out;
}

// The coded stream those code values make, final byte included.
inline std::vector<uint8_t> code_stream03(const std::vector<Code>& codes, uint32_t dict_limit) {
  VectorSink sink;
  BitWriterLsb bits(sink);
  CodeWordWriter words(bits, dict_limit + 256);
  for (const Code& c : codes) words.put_code(c.value, c.width);
  words.finish();
  bits.flush();
  return sink.bytes;
}

}  // namespace qpk::test
