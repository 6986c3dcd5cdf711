// The pieces the naive models of tests/support/referenceNN.h share: a code
// value with its width, the two-byte context, a longest match found by trying
// every length in a std::map, per-context counts that restart at dict_limit,
// the walk over a block of formats 0.04 to 0.01, and the lsb_first code-word
// stream a list of codes makes. The models know
// nothing of tries, rows, links or generation bases, so a coder that agrees
// with them code for code is right by a route of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "core/analysis/profile.h"
#include "core/bits/bitstream.h"
#include "core/bits/codeword.h"

namespace qpk::test {

// One code value as written: value in width bits.
struct Code {
  uint32_t value;
  uint32_t width;
  bool operator==(const Code&) const = default;
};

inline void PrintTo(const Code& c, std::ostream* os) { *os << c.value << ":" << c.width; }

// The context of the byte at pos: 0 for the first two bytes of a block,
// then the two bytes before it, each shifted as the profile says.
inline uint32_t naive_context(std::span<const uint8_t> block, size_t pos, const CodingProfile& profile) {
  return pos < 2 ? 0 : (block[pos - 1] >> profile.prev1_shift) + 16 * (block[pos - 2] >> profile.prev2_shift);
}

inline std::string naive_text(std::span<const uint8_t> block, size_t from, size_t len) {
  return std::string(reinterpret_cast<const char*>(block.data()) + from, len);
}

struct NaiveMatch {
  uint32_t length = 0;  // 0: no phrase matches
  uint32_t value = 0;   // what the dictionary holds for the matched text
};

// The longest text at pos, from shortest bytes on, that dict holds. Every
// phrase of these dictionaries is a shorter phrase plus one byte, so the
// first length that misses ends the search.
inline NaiveMatch naive_longest(const std::map<std::string, uint32_t>& dict, std::span<const uint8_t> block, size_t pos,
                                uint32_t shortest) {
  NaiveMatch m;
  for (uint32_t len = shortest; pos + len <= block.size(); ++len) {
    auto it = dict.find(naive_text(block, pos, len));
    if (it == dict.end()) break;
    m = {len, it->second};
  }
  return m;
}

// Per context, the phrases by text and the count of phrases made (stored or
// not); a context whose count reaches dict_limit starts again empty.
struct NaiveContexts {
  std::array<std::map<std::string, uint32_t>, 256> dict;
  std::array<uint32_t, 256> count{};
  std::array<uint32_t, 256> restarts{};  // how often each context filled up

  void counted(uint32_t ctx, uint32_t dict_limit) {
    if (++count[ctx] == dict_limit) {
      dict[ctx].clear();
      count[ctx] = 0;
      ++restarts[ctx];
    }
  }
};

// How a model makes its phrases.
struct NaiveRules {
  uint32_t shortest;       // the shortest phrase a code word names: 1 or 2 bytes
  uint32_t literal_bytes;  // a literal's new phrase: 0, the byte alone; 1, the byte and the next
  uint32_t first_number;   // what the first phrase of a context is called: 0 (index) or 1 (phrase_number)
};

// Walks a block with empty dictionaries (those of formats 0.04 to 0.01):
// at each position the longest phrase, then the new one, the match (or
// literal_bytes) plus the byte after it; emit(match, pos, k) writes the code
// of what stood at pos, with k phrases made in its context before it.
template <class Emit>
void naive_walk(std::span<const uint8_t> block, const CodingProfile& profile, uint32_t dict_limit,
                const NaiveRules& rules, NaiveContexts& contexts, Emit emit) {
  const size_t n = block.size();
  size_t pos = 0;
  while (pos < n) {
    const uint32_t ctx = naive_context(block, pos, profile);
    const uint32_t k = contexts.count[ctx];
    const NaiveMatch m = naive_longest(contexts.dict[ctx], block, pos, rules.shortest);
    const uint32_t base = m.length ? m.length : rules.literal_bytes;
    // At the block end there is no byte to end the new phrase: it is
    // counted only.
    if (pos + base < n) contexts.dict[ctx][naive_text(block, pos, base + 1)] = k + rules.first_number;
    contexts.counted(ctx, dict_limit);
    emit(m, pos, k);
    pos += m.length ? m.length : 1;
  }
}

// The code of a phrase (match.length > 0) or of the literal at k phrases
// in the context: one width for both without flags, a flag bit and then the
// phrase_number or the byte with them.
inline void naive_put_code(std::vector<Code>& out, const CodingProfile& profile, const NaiveMatch& match,
                           uint8_t literal, uint32_t k) {
  if (!profile.flagged_literals) {
    out.push_back({match.length ? match.value + 255 : literal, bit_length(k + 255)});
  } else if (match.length) {
    out.push_back({1, 1});
    out.push_back({match.value - 1, bit_length(k - 1)});
  } else {
    out.push_back({0, 1});
    out.push_back({literal, 8});
  }
}

// The lsb_first code-word stream those code values make, final byte included.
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
