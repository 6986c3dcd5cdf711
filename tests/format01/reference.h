// A naive model of the format 0.01 compressor: per context a std::map from
// phrase text to phrase_number, longest match by trying every length, and a
// restart that throws the whole map away. It is slow and obviously right;
// the trie, with its generation bases, must agree with it code for code.
#pragma once

#include <array>
#include <vector>

#include "core/bits/bitstream.h"
#include "tests/support/naive_model.h"

namespace qpk::test {

// One field of a code word as written: value in width bits.
using Field = Code;

struct ReferenceRun {
  std::vector<Field> fields;
  std::array<uint32_t, 256> restarts{};  // per context, within the block
};

inline ReferenceRun reference_block01(const std::vector<uint8_t>& block, const CodingProfile& profile,
                                      uint32_t dict_limit) {
  ReferenceRun run;
  NaiveContexts contexts;
  const size_t n = block.size();
  size_t pos = 0;
  while (pos < n) {
    const uint32_t ctx = naive_context(block, pos, profile);
    const uint32_t k = contexts.count[ctx];
    const NaiveMatch m = naive_longest(contexts.dict[ctx], block, pos, 1);
    // The new phrase (the match and the byte that ended it); at the block
    // end it is counted but has no text.
    if (pos + m.length < n) contexts.dict[ctx][naive_text(block, pos, m.length + 1)] = k + 1;
    contexts.counted(ctx, dict_limit);
    if (m.length == 0) {
      run.fields.push_back({0, 1});
      run.fields.push_back({block[pos], 8});
    } else {
      run.fields.push_back({1, 1});
      run.fields.push_back({m.value - 1, bit_length(k)});
    }
    pos += m.length ? m.length : 1;
  }
  run.restarts = contexts.restarts;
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
