// Damaged archives end in a DecodeStatus error or in an exact restore,
// never in a crash, a hang or an access outside the buffers (the sanitizer
// build runs these too).
#include <gtest/gtest.h>

#include "format04/config.h"
#include "tests/format04/reference.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"

namespace qpk {
namespace {

using test::Code;
using test::hex;

const ProgramConfig& q04() { return f04::program_config(); }

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Hostile04, EveryTruncationIsRefusedOrExact) {
  const auto text = test::wordy_text(3000, 5);
  for (const char* name : {"t.txt", "t.doc"}) {
    const auto archive = test::compress_memory(q04(), 1, name, text);
    for (size_t cut = 0; cut < archive.size(); ++cut) {
      std::vector<uint8_t> part(archive.begin(), archive.begin() + static_cast<long>(cut));
      auto r = test::restore_memory(q04(), part);
      if (r.result.ok()) {
        // Only the final byte may go, and only when it carries no bits.
        EXPECT_EQ(cut, archive.size() - 1) << name;
        EXPECT_EQ(r.bytes, text) << name;
      }
    }
  }
}

TEST(Hostile04, BitFlipsNeverCrash) {
  const auto text = test::wordy_text(2000, 6);
  for (const char* name : {"f.txt", "f.doc"}) {
    const auto archive = test::compress_memory(q04(), 1, name, text);
    int refused = 0;
    for (size_t bit = 0; bit < archive.size() * 8; ++bit) {
      auto bad = archive;
      bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      auto r = test::restore_memory(q04(), bad);
      if (!r.result.ok()) ++refused;
    }
    EXPECT_GT(refused, 0) << name;
  }
}

struct StreamCase {
  const char* name;
  const char* header;  // hex
  uint32_t code_limit;
  std::vector<Code> codes;
  DecodeError error;
  uint64_t position;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class DamagedStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DamagedStreams, Refused) {
  const StreamCase& c = GetParam();
  auto r = test::restore_memory(q04(), concat(hex(c.header), test::code_stream(c.codes, c.code_limit)));
  EXPECT_EQ(r.result.status.error, c.error) << describe(r.result.status.error);
  EXPECT_EQ(r.result.status.position, c.position);
  EXPECT_EQ(r.result.status.block, 0u);
}

// Headers: length, name "a", TypeCode, dict_limit 1024.
constexpr const char* kTen = "0A 00 00 00 00 00 00 00  01 61  00  00 04";
constexpr const char* kTwo = "02 00 00 00 00 00 00 00  01 61  00  00 04";
constexpr const char* kTenDoc = "0A 00 00 00 00 00 00 00  01 61  06  00 04";
constexpr const char* kElevenOfTen = "0B 00 00 00 00 00 00 00  01 61  00  00 04";

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedStreams,
    ::testing::Values(
        // Position 1 holds one phrase (index 0); 257 names index 1.
        StreamCase{"index_at_phrase_count", kTen, 1280, {{97, 8}, {257, 9}}, DecodeError::phrase_index_out_of_range, 1},
        StreamCase{"index_far_out", kTen, 1280, {{97, 8}, {511, 9}}, DecodeError::phrase_index_out_of_range, 1},
        StreamCase{"flagged_index_at_phrase_count", kTenDoc, 1024, {{0, 1}, {97, 8}, {1, 1}, {1, 1}},
                   DecodeError::phrase_index_out_of_range, 1},
        StreamCase{"flagged_phrase_in_empty_context", kTenDoc, 1024, {{1, 1}, {0, 8}},
                   DecodeError::phrase_index_out_of_range, 0},
        // Phrase 0 is [0, 1], two bytes, and one position is left.
        StreamCase{"copy_past_block_end", kTwo, 1280, {{97, 8}, {256, 9}}, DecodeError::copy_past_block_end, 1},
        // The ten-byte stream under a length of eleven: position 10 is read
        // from the four spare bits of the final byte and fill bits.
        StreamCase{"stream_ends_early", kElevenOfTen, 1280,
                   {{97, 8}, {256, 9}, {97, 8}, {256, 9}, {257, 9}, {97, 9}}, DecodeError::stream_ended_early, 11}),
    [](const auto& info) { return std::string(info.param.name); });

struct HeaderCase {
  const char* name;
  const char* archive;
  DecodeError error;  // ok: restores the one byte 41
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class Headers : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Headers, CheckedBeforeDecoding) {
  const HeaderCase& c = GetParam();
  auto r = test::restore_memory(q04(), hex(c.archive));
  EXPECT_EQ(r.result.status.error, c.error) << describe(r.result.status.error);
  if (c.error == DecodeError::ok) {
    EXPECT_EQ(r.bytes, hex("41"));
  } else {
    EXPECT_TRUE(r.bytes.empty());
  }
}

// One byte 41, name "a": the coded stream 82 00 without flags, 04 01 with.
INSTANTIATE_TEST_SUITE_P(
    Cases, Headers,
    ::testing::Values(
        HeaderCase{"dict_1024", "01 00 00 00 00 00 00 00 01 61 00 00 04 82 00", DecodeError::ok},
        HeaderCase{"dict_2048", "01 00 00 00 00 00 00 00 01 61 00 00 08 82 00", DecodeError::ok},
        HeaderCase{"dict_4096", "01 00 00 00 00 00 00 00 01 61 00 00 10 82 00", DecodeError::ok},
        HeaderCase{"dict_8192", "01 00 00 00 00 00 00 00 01 61 00 00 20 82 00", DecodeError::ok},
        HeaderCase{"dict_0", "01 00 00 00 00 00 00 00 01 61 00 00 00 82 00", DecodeError::bad_dict_limit},
        HeaderCase{"dict_256", "01 00 00 00 00 00 00 00 01 61 00 00 01 82 00", DecodeError::bad_dict_limit},
        // Format 0.03 writes 256 for PDF and JPEG; format 0.04 never does.
        HeaderCase{"dict_256_pdf", "01 00 00 00 00 00 00 00 01 61 07 00 01 04 01", DecodeError::bad_dict_limit},
        HeaderCase{"dict_512", "01 00 00 00 00 00 00 00 01 61 00 00 02 82 00", DecodeError::bad_dict_limit},
        HeaderCase{"dict_1000", "01 00 00 00 00 00 00 00 01 61 00 E8 03 82 00", DecodeError::bad_dict_limit},
        HeaderCase{"dict_3072", "01 00 00 00 00 00 00 00 01 61 00 00 0C 82 00", DecodeError::bad_dict_limit},
        HeaderCase{"dict_16384", "01 00 00 00 00 00 00 00 01 61 00 00 40 82 00", DecodeError::bad_dict_limit},
        HeaderCase{"dict_65535", "01 00 00 00 00 00 00 00 01 61 00 FF FF 82 00", DecodeError::bad_dict_limit},
        HeaderCase{"type_png_known", "01 00 00 00 00 00 00 00 01 61 0F 00 04 04 01", DecodeError::ok},
        HeaderCase{"type_16", "01 00 00 00 00 00 00 00 01 61 10 00 04 82 00", DecodeError::bad_type_code},
        HeaderCase{"ends_in_dict_limit", "01 00 00 00 00 00 00 00 01 61 00 00", DecodeError::truncated_header},
        HeaderCase{"ends_in_name", "01 00 00 00 00 00 00 00 05 61", DecodeError::truncated_header},
        HeaderCase{"length_beyond_stream", "00 E1 F5 05 00 00 00 00 01 61 00 00 04 82 00",
                   DecodeError::length_too_large}),
    [](const auto& info) { return std::string(info.param.name); });

// A decoder made without the front end's header check still never sizes
// its tables by a dict_limit that no mode writes.
TEST(Hostile04, DecoderRefusesOtherDictLimitsOnItsOwn) {
  const auto stream = hex("82 00");
  for (uint32_t dict_limit : {0u, 256u, 1000u, 3072u, 16384u}) {
    auto decoded = test::decode_blocks04(CodingProfile{}, dict_limit, stream, {1});
    EXPECT_EQ(decoded.status.error, DecodeError::bad_dict_limit) << dict_limit;
  }
  auto decoded = test::decode_blocks04(CodingProfile{}, 8192, stream, {1});
  ASSERT_TRUE(decoded.status.ok());
  EXPECT_EQ(decoded.blocks[0], hex("41"));
}

}  // namespace
}  // namespace qpk
