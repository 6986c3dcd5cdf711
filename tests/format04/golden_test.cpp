// Exact archives: header fields, and coded streams worked out by hand from
// the code values, their widths and the lsb_first bit order.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/run/progress_lines.h"
#include "format04/config.h"
#include "tests/support/golden.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"
#include "tests/support/reference04.h"

namespace qpk {
namespace {

using test::Code;
using test::hex;

const ProgramConfig& q04() { return f04::program_config(); }

// Bytes of the header of a format 0.04 archive whose stored name is name.
size_t header_size(const std::string& name) { return 8 + 1 + name.size() + 1 + 2; }

std::vector<uint8_t> body_of(const std::vector<uint8_t>& archive, const std::string& name) {
  return test::archive_body(archive, header_size(name));
}

TEST(Golden04, ATxtHeader) {
  auto text = test::wordy_text(1000, 7);
  auto archive = test::compress_memory(q04(), 3, "a.txt", text);
  ASSERT_GT(archive.size(), 17u);
  EXPECT_EQ(test::to_hex(std::vector<uint8_t>(archive.begin(), archive.begin() + 17)),
            test::to_hex(hex("E8 03 00 00 00 00 00 00"  // input_length 1000
                             "05 61 2E 74 78 74"        // stored name a.txt
                             "09"                       // TypeText
                             "00 10")));                // dict_limit 4096, the coded stream follows
  test::expect_restores(q04(), archive, text, "a.txt");
}

struct ExactCase {
  const char* name;
  const char* file_name;
  std::vector<uint8_t> data;
  const char* archive;  // the whole archive, hex
  uint32_t code_limit;
  std::vector<Code> codes;  // the same coded stream as code values
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class Exact : public ::testing::TestWithParam<ExactCase> {};

TEST_P(Exact, ArchiveBytesCodesAndRestore) {
  const ExactCase& c = GetParam();
  auto archive = test::compress_memory(q04(), 1, c.file_name, c.data);
  EXPECT_EQ(test::to_hex(archive), test::to_hex(hex(c.archive)));
  EXPECT_EQ(body_of(archive, c.file_name), test::code_stream(c.codes, c.code_limit));
  test::expect_restores(q04(), archive, c.data);
}

// Ten bytes of value 97, mode 1 (dict_limit 1024), context = previous byte.
// Without flags (code_limit 1280) a value is held back only at widths of 11
// bits and more, so the stream is the plain concatenation of
//   97:8  256:9  97:8  256:9  257:9  97:9        (52 bits)
// where the last literal is an ordinary code word of context 97 (k = 3).
// Written top bit first, the bits are
//   01100001 100000000 01100001 100000000 100000001 001100001
// and packed from bit 0 of each byte up they make 86 01 0C 03 04 64, then
// the final byte 08 holding the last four bits.
// With flags (x.doc, TypeDoc; code_limit 1024, nothing is ever held):
//   0:1 97:8  1:1 0:1  0:1 97:8  1:1 0:1  1:1 1:1  0:1 97:8   (33 bits)
//   0 01100001 1 0 0 01100001 1 0 1 1 0 01100001  ->  0C 63 D8 0C, final 01.
// A block of one byte is one literal of width 8 in context 0: 41 reversed is
// 82, and the final byte is a whole 00.
INSTANTIATE_TEST_SUITE_P(
    Cases, Exact,
    ::testing::Values(
        ExactCase{"ten_bytes_flags_off",
                  "a",
                  std::vector<uint8_t>(10, 97),
                  "0A 00 00 00 00 00 00 00  01 61  00  00 04  86 01 0C 03 04 64 08",
                  1280,
                  {{97, 8}, {256, 9}, {97, 8}, {256, 9}, {257, 9}, {97, 9}}},
        ExactCase{"ten_bytes_flags_on",
                  "x.doc",
                  std::vector<uint8_t>(10, 97),
                  "0A 00 00 00 00 00 00 00  05 78 2E 64 6F 63  06  00 04  0C 63 D8 0C 01",
                  1024,
                  {{0, 1}, {97, 8}, {1, 1}, {0, 1}, {0, 1}, {97, 8}, {1, 1}, {0, 1}, {1, 1}, {1, 1}, {0, 1}, {97, 8}}},
        // Bitmap shifts give contexts 102 instead of 97 and the same values.
        ExactCase{"ten_bytes_bitmap_shifts",
                  "a.bmp",
                  std::vector<uint8_t>(10, 97),
                  "0A 00 00 00 00 00 00 00  05 61 2E 62 6D 70  02  00 04  86 01 0C 03 04 64 08",
                  1280,
                  {{97, 8}, {256, 9}, {97, 8}, {256, 9}, {257, 9}, {97, 9}}},
        ExactCase{
            "one_byte_flags_off", "b", {0x41}, "01 00 00 00 00 00 00 00  01 62  00  00 04  82 00", 1280, {{0x41, 8}}},
        ExactCase{"one_byte_flags_on",
                  "b.doc",
                  {0x41},
                  "01 00 00 00 00 00 00 00  05 62 2E 64 6F 63  06  00 04  04 01",
                  1024,
                  {{0, 1}, {0x41, 8}}},
        ExactCase{"empty_file", "x.txt", {}, "00 00 00 00 00 00 00 00  05 78 2E 74 78 74  09  00 04  00", 1280, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every block ends in an ordinary code word that counts a phrase, whatever
// its context holds: with blocks of 4 bytes, ten bytes of 97 are
//   aaaa: 97:8 256:9 97:8 (position 3 is the first code word of context 97)
//   aaaa: the same, the dictionaries being empty again
//   aa:   97:8 97:9 (position 1 is context 0 again, which holds "aa" by then,
//         but with no byte after it the pair cannot be matched)
TEST(Golden04, LastPositionOfEveryBlockIsALiteral) {
  ProgramConfig small = q04();
  small.block_size = 4;
  const std::vector<uint8_t> data(10, 97);
  auto archive = test::compress_memory(small, 1, "a", data);
  const std::vector<Code> codes = {{97, 8}, {256, 9}, {97, 8}, {97, 8}, {256, 9}, {97, 8}, {97, 8}, {97, 9}};
  EXPECT_EQ(body_of(archive, "a"), test::code_stream(codes, 1280));
  test::expect_restores(small, archive, data);
}

// progress.check follows every code word, the last ones of each block
// included: ten bytes (progress_step 1) make code words at 0, 1, 3, 4, 6
// and 9, and each one after position 0 passes the next threshold.
TEST(Golden04, ProgressLineAfterEveryCodeWord) {
  const std::vector<uint8_t> data(10, 97);
  for (bool compressing : {true, false}) {
    StringConsole console;
    Progress progress;
    ProgressLines lines(console, compressing, "a", std::chrono::steady_clock::now());
    progress.print_to(lines);
    if (compressing) {
      SpanSource input(data);
      VectorSink output;
      compress_archive(q04(), 1, "a", data.size(), input, output, progress, console);
    } else {
      auto archive = test::compress_memory(q04(), 1, "a", data);
      SpanSource input(archive);
      test::VectorRestoreOutput output;
      auto result = restore_archive(q04(), input, archive.size(), output, progress, console);
      ASSERT_TRUE(result.ok());
    }
    EXPECT_EQ(std::count(console.out_text.begin(), console.out_text.end(), '\r'), 5) << console.out_text;
  }
}

}  // namespace
}  // namespace qpk
