// A naive model of the format 0.04 compressor, and the coder driven
// directly (any profile, any dict_limit, any cut into blocks).
//
// The model keeps per context a std::map from phrase text to phrase_number
// and finds the longest match by trying every length. It knows nothing of
// rows, links or generation bases, so the row trie must agree with it code
// for code however often its contexts restart.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "core/bits/bitstream.h"
#include "core/bits/codeword.h"
#include "core/analysis/profile.h"
#include "format04/coder.h"
#include "tests/support/coder_run.h"

namespace qpk::test {

struct Code {
  uint32_t value;
  uint32_t width;
  bool operator==(const Code&) const = default;
};

// Appends the code values of one block, coded with empty dictionaries, and
// counts in restarts (when given) how often each context filled up.
inline void reference_block04(const std::vector<uint8_t>& block, const CodingProfile& profile, uint32_t dict_limit,
                              std::vector<Code>& out, std::array<uint32_t, 256>* restarts = nullptr) {
  std::array<std::map<std::string, uint32_t>, 256> dict;
  std::array<uint32_t, 256> count{};  // phrases made, stored or not
  const uint32_t n = static_cast<uint32_t>(block.size());
  auto text = [&](uint32_t from, uint32_t len) {
    return std::string(block.begin() + from, block.begin() + from + len);
  };
  uint32_t pos = 0;
  while (pos < n) {
    const uint32_t ctx =
        pos < 2 ? 0 : (block[pos - 1] >> profile.prev1_shift) + 16 * (block[pos - 2] >> profile.prev2_shift);
    auto& d = dict[ctx];
    const uint32_t k = count[ctx];
    uint32_t best = 0, m = 0;
    for (uint32_t len = 2; pos + len <= n; ++len) {
      auto it = d.find(text(pos, len));
      if (it == d.end()) break;
      best = it->second;
      m = len;
    }
    const uint32_t coded = m ? m : 1;
    if (pos + coded < n) d[text(pos, coded + 1)] = k + 1;
    count[ctx] = k + 1;
    if (count[ctx] == dict_limit) {
      d.clear();
      count[ctx] = 0;
      if (restarts) ++(*restarts)[ctx];
    }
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
}

inline uint32_t code_limit04(const CodingProfile& profile, uint32_t dict_limit) {
  return profile.flagged_literals ? dict_limit : dict_limit + 256;
}

// The coded stream those code values make, final byte included.
inline std::vector<uint8_t> code_stream(const std::vector<Code>& codes, uint32_t code_limit) {
  VectorSink sink;
  BitWriterLsb bits(sink);
  CodeWordWriter words(bits, code_limit);
  for (const Code& c : codes) words.put_code(c.value, c.width);
  words.finish();
  bits.flush();
  return sink.bytes;
}

inline std::vector<uint8_t> reference_stream04(const CodingProfile& profile, uint32_t dict_limit,
                                               const std::vector<std::vector<uint8_t>>& blocks) {
  std::vector<Code> codes;
  for (const auto& block : blocks) reference_block04(block, profile, dict_limit, codes);
  return code_stream(codes, code_limit04(profile, dict_limit));
}

// The real coder over the blocks in order, as one run.
inline std::vector<uint8_t> encode_blocks04(const CodingProfile& profile, uint32_t dict_limit,
                                            const std::vector<std::vector<uint8_t>>& blocks) {
  return encode_blocks(f04::format_coder(), profile, dict_limit, blocks);
}

inline DecodedBlocks decode_blocks04(const CodingProfile& profile, uint32_t dict_limit,
                                     const std::vector<uint8_t>& stream, const std::vector<size_t>& sizes) {
  return decode_blocks(f04::format_coder(), profile, dict_limit, stream, sizes);
}

}  // namespace qpk::test
