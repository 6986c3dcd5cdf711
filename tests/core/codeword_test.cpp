#include "core/bits/codeword.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"
#include "tests/support/naive_model.h"

namespace qpk {
namespace {

using test::hex;

using Call = test::Code;

// K = 1280 (dict_limit 1024 without flags): held words, both escapes,
// literal mode, and a held word emitted by a call of smaller width.
const std::vector<Call> kExample = {{65, 11},  {956, 11}, {66, 11}, {67, 11}, {261, 11},
                                    {266, 11}, {68, 9},   {259, 9}, {72, 9}};

TEST(CodeWord, NineCallExampleBytes) {
  EXPECT_EQ(test::code_stream(kExample, 1280), hex("10 5C 8F 10 E1 00 0D 94 48 C0 24 00"));
}

TEST(CodeWord, NineCallExampleEmits89Bits) {
  VectorSink sink;
  BitWriterLsb bits(sink);
  CodeWordWriter w(bits, 1280);
  for (const Call& c : kExample) w.put_code(c.value, c.width);
  w.finish();
  EXPECT_EQ(bits.coded_bytes(), 11u);
}

TEST(CodeWord, ReaderReturnsTheExampleValues) {
  auto bytes = hex("10 5C 8F 10 E1 00 0D 94 48 C0 24 00");
  SpanSource src(bytes);
  BitReaderLsb bits(src);
  CodeWordReader r(bits, 1280);
  for (const Call& c : kExample) EXPECT_EQ(r.get_code(c.width), c.value);
  EXPECT_FALSE(bits.overran());
}

TEST(CodeWord, FinishAfterCallTwoWritesTheHeldIndexPlainly) {
  // 65 plainly, then 700 in 11 bits (01010111100) from finish.
  auto bytes = test::code_stream({{65, 11}, {956, 11}}, 1280);
  SpanSource src(bytes);
  BitReaderLsb bits(src);
  CodeWordReader r(bits, 1280);
  EXPECT_EQ(r.get_code(11), 65u);
  EXPECT_EQ(r.get_code(11), 956u);
  EXPECT_FALSE(bits.overran());
  // 22 bits: three bytes including the flush byte.
  EXPECT_EQ(bytes.size(), 3u);
}

TEST(CodeWord, FlaggedLimitIsPlainConcatenation) {
  // K = dict_limit: nothing is ever holdable, so each value is its own field.
  std::vector<Call> calls = {{0, 1}, {97, 8}, {1, 1}, {0, 1}, {1, 1}, {3, 2}};
  VectorSink plain_sink;
  BitWriterLsb plain(plain_sink);
  for (const Call& c : calls) plain.put_bits(c.value, c.width);
  plain.flush();
  EXPECT_EQ(test::code_stream(calls, 1024), plain_sink.bytes);
}

// Random widths and values as the phrase coders make them: the reader,
// given the same widths, returns the same values, across held words and
// literal mode.
TEST(CodeWord, RandomSequencesRoundTrip) {
  for (uint32_t limit : {1024u + 256, 2048u + 256, 8192u + 256, (1u << 20) + 256}) {
    std::mt19937 gen(limit);
    std::vector<Call> calls;
    for (int i = 0; i < 50000; ++i) {
      uint32_t width = 8 + gen() % (bit_length(limit - 1) - 7);
      uint32_t top = std::min<uint64_t>(limit, 1ull << width);
      uint32_t v = gen() % 3 == 0 ? gen() % 256 : gen() % top;
      calls.push_back({v, width});
    }
    auto bytes = test::code_stream(calls, limit);
    SpanSource src(bytes);
    BitReaderLsb bits(src);
    CodeWordReader r(bits, limit);
    for (const Call& c : calls) ASSERT_EQ(r.get_code(c.width), c.value) << "limit " << limit;
    EXPECT_FALSE(bits.overran());
  }
}

}  // namespace
}  // namespace qpk
