// Damaged archives end in a DecodeStatus error or in a clean restore,
// never in a crash, a hang or an access outside the buffers (the sanitizer
// build runs these too).
#include <gtest/gtest.h>

#include "format03/config.h"
#include "tests/format03/reference.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"

namespace qpk {
namespace {

using test::hex;

const ProgramConfig& q03() { return f03::program_config(); }

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Hostile03, EveryTruncationIsRefused) {
  struct Sample {
    const char* name;
    std::vector<uint8_t> data;
  };
  auto pdf = test::wordy_text(3000, 6);
  pdf[0] = '%', pdf[1] = 'P', pdf[2] = 'D', pdf[3] = 'F';
  const std::vector<Sample> samples = {{"t.txt", test::wordy_text(3000, 5)}, {"p", pdf}};
  for (const auto& s : samples) {
    auto archive = test::compress_memory(q03(), 1, s.name, s.data);
    for (size_t cut = 0; cut < archive.size(); ++cut) {
      std::vector<uint8_t> part(archive.begin(), archive.begin() + static_cast<long>(cut));
      auto r = test::restore_memory(q03(), part);
      if (r.result.ok()) {
        // Only the final byte may go, and only when it carries no bits.
        EXPECT_EQ(cut, archive.size() - 1) << s.name;
        EXPECT_EQ(archive.back(), 0) << s.name;
        EXPECT_TRUE(r.bytes == s.data) << s.name;
      } else {
        EXPECT_NE(r.result.status.error, DecodeError::ok) << s.name << " cut at " << cut;
      }
    }
  }
}

TEST(Hostile03, BitFlipsNeverCrash) {
  auto archive = test::compress_memory(q03(), 1, "f.txt", test::wordy_text(2000, 8));
  int refused = 0;
  for (size_t bit = 0; bit < archive.size() * 8; ++bit) {
    auto bad = archive;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto r = test::restore_memory(q03(), bad);
    if (!r.result.ok()) ++refused;
  }
  EXPECT_GT(refused, 0);
}

// Header of a 3-byte file named a.bmp (bitmap contexts: bytes below 16 all
// fall in context 0) with dict_limit 1024.
const char* kBmpHeader = "03 00 00 00 00 00 00 00 05 61 2E 62 6D 70 02 00 04";

struct StreamCase {
  const char* name;
  const char* header;
  std::vector<test::Code> codes;
  DecodeError error;
  uint64_t position;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class BadStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(BadStreams, Refused) {
  const StreamCase& c = GetParam();
  auto archive = concat(hex(c.header), test::code_stream03(c.codes, 1024));
  auto r = test::restore_memory(q03(), archive);
  EXPECT_EQ(r.result.status.error, c.error);
  EXPECT_EQ(r.result.status.position, c.position);
  EXPECT_EQ(r.result.status.block, 0u);
  EXPECT_TRUE(r.bytes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadStreams,
    ::testing::Values(
        // Phrase index 0 while the context holds no phrase.
        StreamCase{"index_in_empty_context", kBmpHeader, {{256, 9}}, DecodeError::phrase_index_out_of_range, 0},
        // After the literal 1 the context holds one phrase; index 1 is beyond it.
        StreamCase{"index_at_phrase_count", kBmpHeader, {{1, 9}, {257, 9}}, DecodeError::phrase_index_out_of_range, 1},
        // 1, then phrase 0 (one byte, adds [1, 2]), then phrase 1: two bytes
        // at position 2 of a 3-byte block.
        StreamCase{"copy_past_block_end", kBmpHeader, {{1, 9}, {256, 9}, {257, 9}}, DecodeError::copy_past_block_end, 2},
        // Sound code words, but one too few for the block.
        StreamCase{"stream_ends_early", kBmpHeader, {{1, 9}, {256, 9}}, DecodeError::stream_ended_early, 3}),
    [](const auto& info) { return std::string(info.param.name); });

struct HeaderCase {
  const char* name;
  const char* bytes;
  DecodeError error;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class BadHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BadHeaders, Refused) {
  auto r = test::restore_memory(q03(), hex(GetParam().bytes));
  EXPECT_EQ(r.result.status.error, GetParam().error);
  EXPECT_TRUE(r.bytes.empty());
}

// Each archive is "a" holding one byte 'a' (the 9-bit literal 61: 0C 01)
// unless its header is at fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadHeaders,
    ::testing::Values(
        HeaderCase{"ends_in_length", "01 00 00", DecodeError::truncated_header},
        HeaderCase{"ends_in_dict_limit", "01 00 00 00 00 00 00 00 01 61 00 00", DecodeError::truncated_header},
        HeaderCase{"type_code_13", "01 00 00 00 00 00 00 00 01 61 0D 00 04 0C 01", DecodeError::bad_type_code},
        HeaderCase{"type_code_15", "01 00 00 00 00 00 00 00 01 61 0F 00 04 0C 01", DecodeError::bad_type_code},
        HeaderCase{"dict_limit_512", "01 00 00 00 00 00 00 00 01 61 00 00 02 0C 01", DecodeError::bad_dict_limit},
        HeaderCase{"dict_limit_256_for_text", "01 00 00 00 00 00 00 00 01 61 09 00 01 0C 01",
                   DecodeError::bad_dict_limit},
        HeaderCase{"dict_limit_256_default", "01 00 00 00 00 00 00 00 01 61 00 00 01 0C 01",
                   DecodeError::bad_dict_limit},
        HeaderCase{"dict_limit_16384", "01 00 00 00 00 00 00 00 01 61 00 00 40 0C 01", DecodeError::bad_dict_limit},
        HeaderCase{"dict_limit_0", "01 00 00 00 00 00 00 00 01 61 00 00 00 0C 01", DecodeError::bad_dict_limit},
        HeaderCase{"dict_limit_1000", "01 00 00 00 00 00 00 00 01 61 00 E8 03 0C 01", DecodeError::bad_dict_limit},
        HeaderCase{"empty_name", "01 00 00 00 00 00 00 00 00 00 00 04 0C 01", DecodeError::empty_stored_name},
        HeaderCase{"length_beyond_stream", "00 E1 F5 05 00 00 00 00 01 61 00 00 04 0C 01",
                   DecodeError::length_too_large}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hostile03, OneByteArchiveOfTheTableIsSound) {
  auto archive = hex("01 00 00 00 00 00 00 00 01 61 00 00 04 0C 01");
  EXPECT_EQ(archive, test::compress_memory(q03(), 1, "a", {'a'}));
  auto r = test::restore_memory(q03(), archive);
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(r.bytes, std::vector<uint8_t>{'a'});
}

// The PDF and JPEG profiles fix dict_limit at 256 on restoring too: a header
// that says a mode's value is overruled, and the archive restores the same.
TEST(Hostile03, PdfProfileOverrulesTheStoredDictLimit) {
  auto data = test::wordy_text(50000, 9);
  data[0] = '%', data[1] = 'P', data[2] = 'D', data[3] = 'F';
  auto archive = test::compress_memory(q03(), 2, "q", data);
  const size_t at = 8 + 1 + 1 + 1;
  ASSERT_EQ(archive[at - 1], TypePdf);
  ASSERT_EQ(archive[at], 0x00);
  ASSERT_EQ(archive[at + 1], 0x01);
  for (uint8_t high : {0x04, 0x08, 0x20}) {
    auto patched = archive;
    patched[at + 1] = high;
    auto r = test::restore_memory(q03(), patched);
    ASSERT_TRUE(r.result.ok()) << describe(r.result.status.error);
    EXPECT_TRUE(r.bytes == data);
  }
}

}  // namespace
}  // namespace qpk
