/*
 * Checks the integer loads and stores of both byte orders in two ways. Byte strings written out by
 * hand fix which order each function means, whatever the host, and random values then compare the
 * fast forms with the bytewise templates. The two need each other: agreement alone would also hold
 * if both forms had the same order wrong.
 */
#include "core/base/endian.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tests/support/hex.h"

namespace qpk {
namespace {

using test::hex;

// Fixed bytes and the values they are in each order, whatever the host's.
TEST(Endian, LoadsReadTheArchiveOrder) {
  // The eight bytes all differ, so a swapped or repeated byte changes the value read.
  const auto b = hex("01 02 03 04 05 06 07 88");
  EXPECT_EQ(load_le16(b.data()), 0x0201u);
  EXPECT_EQ(load_le32(b.data()), 0x04030201u);
  EXPECT_EQ(load_le64(b.data()), 0x8807060504030201ull);
  EXPECT_EQ(load_be32(b.data()), 0x01020304u);
  EXPECT_EQ(load_be64(b.data()), 0x0102030405060788ull);
  // Unaligned: one byte in.
  EXPECT_EQ(load_le32(b.data() + 1), 0x05040302u);
  EXPECT_EQ(load_be32(b.data() + 1), 0x02030405u);
}

TEST(Endian, StoresWriteTheArchiveOrderAndNothingElse) {
  struct Case {
    // Lambdas without captures convert to a plain function pointer, so one table can hold stores
    // of different widths.
    void (*store)(uint8_t*);
    const char* bytes;
  };
  const Case cases[] = {
      {[](uint8_t* p) { store_le16(p, 0xA1B2); }, "EE B2 A1 EE EE EE EE EE EE EE"},
      {[](uint8_t* p) { store_le32(p, 0xA1B2C3D4); }, "EE D4 C3 B2 A1 EE EE EE EE EE"},
      {[](uint8_t* p) { store_le64(p, 0x0102030405060708); }, "EE 08 07 06 05 04 03 02 01 EE"},
      {[](uint8_t* p) { store_be32(p, 0xA1B2C3D4); }, "EE A1 B2 C3 D4 EE EE EE EE EE"},
      {[](uint8_t* p) { store_be64(p, 0x0102030405060708); }, "EE 01 02 03 04 05 06 07 08 EE"},
  };
  for (const Case& c : cases) {
    // The store starts at the second of ten EE bytes, so even the eight-byte forms leave one
    // untouched byte on either side. A store that is too wide or starts too early changes one of
    // them: store_le16 of A1B2 must write B2 A1 and leave the seven bytes after it as EE.
    std::vector<uint8_t> buf(10, 0xEE);
    c.store(buf.data() + 1);
    EXPECT_EQ(buf, hex(c.bytes)) << c.bytes;
  }
}

// The host's fast forms agree with the byte-by-byte definitions, which the
// hosts that are not little-endian use.
TEST(Endian, FastFormsAgreeWithBytewiseForms) {
  // A fixed seed gives the same values on each run, so a failing round can be repeated.
  std::mt19937_64 gen(17);
  uint8_t bytes[9];
  for (int round = 0; round < 2000; ++round) {
    const uint64_t v = gen();
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(gen());
    // Odd rounds read from an odd offset. The ninth byte is there for them: an eight-byte load
    // from offset 1 ends at bytes[8].
    const uint8_t* p = bytes + round % 2;
    ASSERT_EQ(load_le16(p), bytewise::load_le<uint16_t>(p));
    ASSERT_EQ(load_le32(p), bytewise::load_le<uint32_t>(p));
    ASSERT_EQ(load_le64(p), bytewise::load_le<uint64_t>(p));
    ASSERT_EQ(load_be32(p), bytewise::load_be<uint32_t>(p));
    ASSERT_EQ(load_be64(p), bytewise::load_be<uint64_t>(p));

    // Each comparison covers just the width stored, because the arrays start uninitialised and a
    // narrow store leaves the rest of them as it was.
    uint8_t fast[8], slow[8];
    store_le64(fast, v);
    bytewise::store_le<uint64_t>(slow, v);
    ASSERT_EQ(0, std::memcmp(fast, slow, 8));
    store_be64(fast, v);
    bytewise::store_be<uint64_t>(slow, v);
    ASSERT_EQ(0, std::memcmp(fast, slow, 8));
    store_le32(fast, static_cast<uint32_t>(v));
    bytewise::store_le<uint32_t>(slow, static_cast<uint32_t>(v));
    ASSERT_EQ(0, std::memcmp(fast, slow, 4));
    store_be32(fast, static_cast<uint32_t>(v));
    bytewise::store_be<uint32_t>(slow, static_cast<uint32_t>(v));
    ASSERT_EQ(0, std::memcmp(fast, slow, 4));
    store_le16(fast, static_cast<uint16_t>(v));
    bytewise::store_le<uint16_t>(slow, static_cast<uint16_t>(v));
    ASSERT_EQ(0, std::memcmp(fast, slow, 2));
    // A store read back is the value.
    store_le64(fast, v);
    ASSERT_EQ(load_le64(fast), v);
    store_be64(fast, v);
    ASSERT_EQ(load_be64(fast), v);
  }
}

}  // namespace
}  // namespace qpk
