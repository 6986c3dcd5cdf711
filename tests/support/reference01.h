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
  // Every phrase is a flag and the phrase_number in the width of the count,
  // every literal a flag and eight bits; a literal adds itself as a phrase.
  naive_walk(block, profile, dict_limit, {1, 0, 1}, contexts, [&](const NaiveMatch& m, size_t pos, uint32_t k) {
    if (m.length == 0) {
      run.fields.push_back({0, 1});
      run.fields.push_back({block[pos], 8});
    } else {
      run.fields.push_back({1, 1});
      run.fields.push_back({m.value - 1, bit_length(k)});
    }
  });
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
