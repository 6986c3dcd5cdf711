// A naive model of the format 0.01 compressor: per context a std::map from
// phrase text to phrase_number, longest match by trying every length, and a
// restart that throws the whole map away. It is slow and obviously right;
// the trie, with its generation bases, must agree with it code for code.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "core/bits/bitstream.h"
#include "core/analysis/profile.h"

namespace qpk::test {

// One field of a code word as written: value in width bits.
struct Field {
  uint32_t value;
  uint32_t width;
  bool operator==(const Field&) const = default;
};

struct ReferenceRun {
  std::vector<Field> fields;
  std::array<uint32_t, 256> restarts{};  // per context, within the block
};

inline ReferenceRun reference_block01(const std::vector<uint8_t>& block, const CodingProfile& profile,
                                      uint32_t dict_limit) {
  ReferenceRun run;
  std::array<std::map<std::string, uint32_t>, 256> dict;
  std::array<uint32_t, 256> count{};
  const size_t n = block.size();
  size_t pos = 0;
  while (pos < n) {
    const uint32_t ctx =
        pos < 2 ? 0 : (block[pos - 1] >> profile.prev1_shift) + 16 * (block[pos - 2] >> profile.prev2_shift);
    auto& d = dict[ctx];
    const uint32_t k = count[ctx];
    uint32_t number = 0;
    size_t len = 0;
    std::string text;  // the bytes from pos on, one more per length tried
    while (pos + len < n) {
      text.push_back(static_cast<char>(block[pos + len]));
      auto it = d.find(text);
      if (it == d.end()) break;
      number = it->second;
      ++len;
    }
    // The new phrase (the match and the byte that ended it); at the block
    // end it is counted but has no text.
    if (pos + len < n) d[text] = k + 1;
    count[ctx] = k + 1;
    if (count[ctx] == dict_limit) {
      d.clear();
      count[ctx] = 0;
      ++run.restarts[ctx];
    }
    if (len == 0) {
      run.fields.push_back({0, 1});
      run.fields.push_back({block[pos], 8});
    } else {
      run.fields.push_back({1, 1});
      run.fields.push_back({number - 1, bit_length(k)});
    }
    pos += len ? len : 1;
  }
  return run;
}

// The bytes those fields make in an msb_first stream, final byte included.
inline std::vector<uint8_t> msb_stream(const std::vector<Field>& fields) {
  VectorSink sink;
  BitWriterMsb bits(sink);
  for (const Field& f : fields) bits.put_bits(f.value, f.width);
  bits.flush();
  return sink.bytes;
}

}  // namespace qpk::test
