/*
 * Writes bit fields into a VectorSink and reads them back from a SpanSource, in both bit orders.
 * The stream does not record widths, so a reader must ask for the same widths in the same sequence
 * as the writer. Short streams are compared with literal bytes, long ones by round trip, and the
 * rest covers byte counts and reads past the end.
 */
#include "core/bits/bitstream.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace qpk {
namespace {

using test::hex;

// Zero counts as one bit; otherwise the length is the place of the highest set bit, so 255 gives 8
// and 256 gives 9.
TEST(BitLength, Table) {
  const std::pair<uint32_t, uint32_t> rows[] = {{0, 1},   {1, 1},   {2, 2},    {3, 2},     {4, 3},           {255, 8},
                                                {256, 9}, {511, 9}, {512, 10}, {1278, 11}, {4294967295u, 32}};
  for (auto [v, len] : rows) EXPECT_EQ(bit_length(v), len) << v;
}

struct Field {
  uint32_t value;
  unsigned bits;
};

struct StreamCase {
  const char* name;
  std::vector<Field> fields;
  const char* lsb;
  const char* msb;
};

class BitStreamBytes : public ::testing::TestWithParam<StreamCase> {};

template <BitOrder O>
std::vector<uint8_t> write_fields(const std::vector<Field>& fields) {
  VectorSink sink;
  BitWriter<O> w(sink);
  for (const Field& f : fields) w.put_bits(f.value, f.bits);
  // Needed before the bytes are used. It adds a closing byte even after a whole number of bytes: 8
  // bits make two bytes, no bits make one.
  w.flush();
  return sink.bytes;
}

// Both orders send a field's highest bit first and differ in the end of the byte they fill. 5 in 3
// bits and 1 in 2 bits send 1,0,1,0,1: filled from the low end that is 0x15, from the high end
// 0xA8.
TEST_P(BitStreamBytes, BothOrdersGiveTheTableBytes) {
  const StreamCase& c = GetParam();
  EXPECT_EQ(write_fields<BitOrder::lsb_first>(c.fields), hex(c.lsb));
  EXPECT_EQ(write_fields<BitOrder::msb_first>(c.fields), hex(c.msb));
}

TEST_P(BitStreamBytes, ReaderGivesTheFieldsBack) {
  const StreamCase& c = GetParam();
  auto lsb = hex(c.lsb), msb = hex(c.msb);
  SpanSource ls(lsb), ms(msb);
  BitReaderLsb lr(ls);
  BitReaderMsb mr(ms);
  for (const Field& f : c.fields) {
    EXPECT_EQ(lr.get_bits(f.bits), f.value);
    EXPECT_EQ(mr.get_bits(f.bits), f.value);
  }
  EXPECT_FALSE(lr.overran());
  EXPECT_FALSE(mr.overran());
}

INSTANTIATE_TEST_SUITE_P(Fields, BitStreamBytes,
                         ::testing::Values(StreamCase{"five_in_3_one_in_2", {{5, 3}, {1, 2}}, "15", "A8"},
                                           StreamCase{"nine_bits_then_two", {{0x1A5, 9}, {3, 2}}, "4B 07", "D2 E0"},
                                           StreamCase{"whole_byte_adds_zero_byte", {{0x41, 8}}, "82 00", "41 00"},
                                           StreamCase{"no_bits_is_one_zero_byte", {}, "00", "00"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BitWriter, CodedBytesAfter89BitsIs11) {
  VectorSink sink;
  BitWriterLsb w(sink);
  // 89 bits are 11 whole bytes and one bit; coded_bytes leaves the unfinished byte out until flush
  // writes it as the twelfth.
  for (int i = 0; i < 89; ++i) w.put_bit(i & 1);
  EXPECT_EQ(w.coded_bytes(), 11u);
  w.flush();
  EXPECT_EQ(sink.bytes.size(), 12u);
}

template <BitOrder O>
void random_fields_round_trip(uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<Field> fields;
  for (int i = 0; i < 20000; ++i) {
    unsigned n = gen() % 33;
    // Shifting a 32-bit value by 32 is undefined, so full width takes the number unmasked. Width 0
    // gives the value 0 and must pass through both sides.
    uint32_t v = n == 32 ? gen() : (gen() & ((1u << n) - 1));
    fields.push_back({v, n});
  }
  auto bytes = write_fields<O>(fields);
  SpanSource src(bytes);
  BitReader<O> r(src);
  for (const Field& f : fields) ASSERT_EQ(r.get_bits(f.bits), f.value);
  EXPECT_FALSE(r.overran());
}

TEST(BitStream, RandomFieldsRoundTripInBothOrders) {
  random_fields_round_trip<BitOrder::lsb_first>(1);
  random_fields_round_trip<BitOrder::msb_first>(2);
}

TEST(BitReader, PastTheEndEveryBitIsOneAndCounted) {
  auto bytes = hex("00");
  SpanSource src(bytes);
  BitReaderLsb r(src);
  EXPECT_EQ(r.get_bits(8), 0u);
  EXPECT_FALSE(r.overran());
  // The single byte is used up, so these three bits are all made up: 111 is 7.
  EXPECT_EQ(r.get_bits(3), 7u);
  EXPECT_TRUE(r.overran());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(r.get_bits(30), (1u << 30) - 1);
  EXPECT_TRUE(r.surely_overran());
  EXPECT_EQ(r.bytes_consumed(), 1u);
}

TEST(BitReader, FieldsCrossChunkBoundaries) {
  // More than one 64 KiB chunk, read in odd widths.
  std::vector<Field> fields;
  // i % 8191 stays below 2^13, so it fits its field. 200000 fields of 13 bits make 325000 bytes,
  // almost five chunks, and 13 does not divide a chunk's 524288 bits, so fields straddle the
  // boundaries.
  for (uint32_t i = 0; i < 200000; ++i) fields.push_back({i % 8191, 13});
  auto bytes = write_fields<BitOrder::msb_first>(fields);
  SpanSource src(bytes);
  BitReaderMsb r(src);
  for (const Field& f : fields) ASSERT_EQ(r.get_bits(13), f.value);
  EXPECT_FALSE(r.overran());
}

}  // namespace
}  // namespace qpk
