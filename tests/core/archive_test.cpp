/*
 * Pins the bytes of the archive header and the handling of the names stored in it. Headers are
 * encoded in three layouts, compared with literal bytes, and read back through a SpanSource both
 * whole and cut short. Stored names then go two ways: restore_target turns one into a path to
 * write or an error, and printable_name turns one into text fit for a console. The tests share no
 * state and can run in any order.
 */
#include "core/container/archive.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace qpk {
namespace {

using test::hex;

// The length 1000 is 0x3E8, stored low byte first in eight bytes; then come the name's length, 05,
// the name and the type code. The limit 4096 is 0x1000 and closes the header as 00 10 00 00 or 00
// 10. The mode_byte layout has no limit and puts the mode, 03, before the name's length.
TEST(Header, ATxtInEveryLayout) {
  ArchiveHeader h;
  h.input_length = 1000;
  h.mode = 3;
  h.stored_name = "a.txt";
  h.type_code = 9;
  h.dict_limit = 4096;
  EXPECT_EQ(encode_header(h, HeaderLayout::dict32), hex("E8 03 00 00 00 00 00 00 05 61 2E 74 78 74 09 00 10 00 00"));
  EXPECT_EQ(encode_header(h, HeaderLayout::dict16), hex("E8 03 00 00 00 00 00 00 05 61 2E 74 78 74 09 00 10"));
  EXPECT_EQ(encode_header(h, HeaderLayout::mode_byte), hex("E8 03 00 00 00 00 00 00 03 05 61 2E 74 78 74 09"));
}

TEST(Header, ReadsBackAndRefusesEveryTruncation) {
  ArchiveHeader h;
  h.input_length = 0x123456789ull;  // 64-bit lengths are stored whole
  h.mode = 2;
  // The longest name that a one-byte length can describe.
  h.stored_name = std::string(255, 'n');
  h.type_code = 4;
  h.dict_limit = 1u << 29;
  for (HeaderLayout layout : {HeaderLayout::dict32, HeaderLayout::dict16, HeaderLayout::mode_byte}) {
    auto bytes = encode_header(h, layout);
    // Index 8 follows the eight length bytes. With mode_byte the mode stands there and the name's
    // length moves to index 9.
    if (layout != HeaderLayout::mode_byte) {
      EXPECT_EQ(bytes[8], 0xFF);
    }
    // The last pass, with cut equal to the size, reads the whole header. In dict32 that is 8 + 1 +
    // 255 + 1 + 4 = 269 bytes, so cuts 0 to 268 must all be refused, the empty input among them.
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      std::vector<uint8_t> part(bytes.begin(), bytes.begin() + cut);
      SpanSource src(part);
      ArchiveHeader out;
      uint64_t used = 0;
      DecodeStatus st = read_header(src, layout, out, used);
      if (cut < bytes.size()) {
        ASSERT_EQ(st.error, DecodeError::truncated_header) << cut;
      } else {
        ASSERT_TRUE(st.ok());
        EXPECT_EQ(used, bytes.size());
        EXPECT_EQ(out.input_length, h.input_length);
        EXPECT_EQ(out.stored_name, h.stored_name);
        EXPECT_EQ(out.type_code, 4);
        // The other layouts do not store the mode, so nothing is expected of it there.
        if (layout == HeaderLayout::mode_byte) {
          EXPECT_EQ(out.mode, 2);
        }
        if (layout == HeaderLayout::dict16) {
          EXPECT_EQ(out.dict_limit, 0u);  // 2^29 does not fit 16 bits
        }
      }
    }
  }
}

// For a refused name only the error is compared; path and moved are then fillers.
struct NameCase {
  const char* name;
  // A std::string, because one case has a zero byte inside, where a C string would end.
  std::string stored;
  DecodeError error;
  const char* path;
  // True when directories were dropped to keep the file below the current one: "../../x" becomes
  // "x". A harmless "./a.txt" is kept as it is and does not count as moved.
  bool moved;
};

class StoredNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(StoredNames, RestoreTarget) {
  const NameCase& c = GetParam();
  RestoreTarget t = restore_target(c.stored);
  EXPECT_EQ(t.error, c.error);
  if (c.error == DecodeError::ok) {
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.moved, c.moved);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredNames,
    ::testing::Values(NameCase{"plain", "a.txt", DecodeError::ok, "a.txt", false},
                      NameCase{"relative_dir_kept", "sub/a.txt", DecodeError::ok, "sub/a.txt", false},
                      NameCase{"dot_dir_kept", "./a.txt", DecodeError::ok, "./a.txt", false},
                      NameCase{"backslashes_are_name_bytes", "..\\a.txt", DecodeError::ok, "..\\a.txt", false},
                      NameCase{"absolute_brought_in", "/etc/passwd", DecodeError::ok, "passwd", true},
                      NameCase{"parent_brought_in", "../../x", DecodeError::ok, "x", true},
                      NameCase{"inner_parent_brought_in", "a/../../b", DecodeError::ok, "b", true},
                      NameCase{"empty_refused", "", DecodeError::empty_stored_name, "", false},
                      NameCase{"zero_byte_refused", std::string("a\0b", 3), DecodeError::unsafe_stored_name, "", false},
                      NameCase{"trailing_slash_refused", "dir/", DecodeError::unsafe_stored_name, "", false},
                      NameCase{"root_refused", "/", DecodeError::unsafe_stored_name, "", false},
                      NameCase{"dot_refused", "a/.", DecodeError::unsafe_stored_name, "", false},
                      NameCase{"dotdot_refused", "..", DecodeError::unsafe_stored_name, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Well-formed UTF-8 passes through unless it is a control or a direction mark; other bytes are
// escaped one by one, so U+202E, E2 80 AE, becomes three escapes.
TEST(StoredNames, ControlCharactersPrintEscaped) {
  struct Row {
    const char* raw;
    const char* shown;
  };
  // The "csi" literal is split because a hex escape takes in every hex digit that follows:
  // unsplit, the 2 would join \x9B.
  const Row rows[] = {
      {"plain name.txt", "plain name.txt"},
      {"a\x1b[2Jb\n", "a\\x1B[2Jb\\x0A"},  // C0 controls
      {"del\x7F", "del\\x7F"},
      {"csi\xC2\x9B"
       "2J",
       "csi\\xC2\\x9B2J"},  // C1 CSI as UTF-8
      {"c1\xC2\x80\xC2\x9F", "c1\\xC2\\x80\\xC2\\x9F"},
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},                 // first character past C1 kept
      {"rlo\xE2\x80\xAEtxt", "rlo\\xE2\\x80\\xAEtxt"},  // U+202E
      {"\xE2\x80\xAA\xE2\x80\xAD", "\\xE2\\x80\\xAA\\xE2\\x80\\xAD"},
      {"\xE2\x81\xA6\xE2\x81\xA9", "\\xE2\\x81\\xA6\\xE2\\x81\\xA9"},  // U+2066, U+2069
      {"\xE2\x80\x8E\xD8\x9C", "\\xE2\\x80\\x8E\\xD8\\x9C"},           // U+200E, U+061C
      {"\xE2\x80\xA9\xE2\x81\xAA", "\xE2\x80\xA9\xE2\x81\xAA"},        // neighbours kept
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"bad\xFF\xFE", "bad\\xFF\\xFE"},                    // never valid
      {"cut\xE2\x80", "cut\\xE2\\x80"},                    // sequence cut short
      {"over\xC0\xAF", "over\\xC0\\xAF"},                  // overlong '/'
      {"sur\xED\xA0\x80", "sur\\xED\\xA0\\x80"},           // a surrogate
      {"big\xF4\x90\x80\x80", "big\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
      {"lone\x80", "lone\\x80"},
  };
  // The message shows the escaped form, which keeps raw control bytes off the terminal when a row
  // fails.
  for (const Row& r : rows) EXPECT_EQ(printable_name(r.raw), r.shown) << r.shown;
}

}  // namespace
}  // namespace qpk
