// Damaged archives end in a DecodeStatus error or in a clean restore,
// never in a crash, a hang or an access outside the buffers (the sanitizer
// build runs these too).
#include <gtest/gtest.h>

#include "format05/config.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"

namespace qpk {
namespace {

const ProgramConfig& q05() { return f05::program_config(); }

// The text is generated from fixed arguments, and the truncation test generates it again to
// compare, so both calls must keep the same length and seed.
std::vector<uint8_t> sample_archive(const char* name, int mode) {
  auto text = test::wordy_text(3000, 5);
  return test::compress_memory(q05(), mode, name, text);
}

TEST(Hostile05, EveryTruncationIsRefusedOrExact) {
  // The two names lead to different literal modes, unflagged for .txt and flagged for .doc, so
  // cuts fall in both kinds of stream.
  for (const char* name : {"t.txt", "t.doc"}) {
    auto archive = sample_archive(name, 1);
    auto text = test::wordy_text(3000, 5);
    // Cuts run from the empty archive to one byte short of the whole, so the intact archive is
    // never tried here.
    for (size_t cut = 0; cut < archive.size(); ++cut) {
      std::vector<uint8_t> part(archive.begin(), archive.begin() + static_cast<long>(cut));
      auto r = test::restore_memory(q05(), part);
      if (r.result.ok()) {
        // Only the final byte may go, when it carries no bits.
        EXPECT_EQ(cut, archive.size() - 1) << name;
        EXPECT_EQ(r.bytes, text);
      }
    }
  }
}

TEST(Hostile05, BitFlipsNeverCrash) {
  auto archive = sample_archive("f.txt", 1);
  int refused = 0, restored = 0;
  // Bits are numbered from the lowest bit of byte 0, so bit 72 is the lowest bit of byte 9, the
  // first letter of the name. Each pass damages a fresh copy, so flips do not add up.
  for (size_t bit = 0; bit < archive.size() * 8; ++bit) {
    auto bad = archive;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto r = test::restore_memory(q05(), bad);
    (r.result.ok() ? restored : refused)++;
  }
  // Refusals must occur, since some flips hit checked fields such as the high word of the length.
  // A flip that restores is only counted, its bytes not compared, because damage can decode to
  // other data without breaking a rule.
  EXPECT_GT(refused, 0);
  EXPECT_GT(restored + refused, 0);
}

struct HeaderCase {
  const char* name;
  const char* bytes;
  DecodeError error;
};

class BadHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BadHeaders, Refused) {
  auto r = test::restore_memory(q05(), test::hex(GetParam().bytes));
  // Only the kind of error is compared here, not the position where it was found.
  EXPECT_EQ(r.result.status.error, GetParam().error);
  // This holds for stream errors too: in phrase_index_out_of_range the first code is a sound
  // literal 97, yet no byte of the unfinished block may come out.
  EXPECT_TRUE(r.bytes.empty());
}

// Fields follow the order length (8 bytes), name length, name, type code, dict_limit (4 bytes),
// stream. For example, E8 03 00 00 is a dict_limit of 1000, and 00 C2 EB 0B declares 200,000,000
// bytes over a three-byte stream. The row stream_ends_early is the ten-byte archive without its
// last byte, leaving 48 of the 51 bits its codes need.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadHeaders,
    ::testing::Values(
        HeaderCase{"ends_in_length", "0A 00 00", DecodeError::truncated_header},
        HeaderCase{"name_longer_than_archive", "0A 00 00 00 00 00 00 00 09 61", DecodeError::truncated_header},
        HeaderCase{"type_code_16", "01 00 00 00 00 00 00 00 01 61 10 00 04 00 00 30 00", DecodeError::bad_type_code},
        HeaderCase{"dict_limit_1000", "01 00 00 00 00 00 00 00 01 61 00 E8 03 00 00 30 00", DecodeError::bad_dict_limit},
        HeaderCase{"dict_limit_512", "01 00 00 00 00 00 00 00 01 61 00 00 02 00 00 30 00", DecodeError::bad_dict_limit},
        HeaderCase{"dict_limit_2_30", "01 00 00 00 00 00 00 00 01 61 00 00 00 00 40 30 00", DecodeError::bad_dict_limit},
        HeaderCase{"empty_name", "01 00 00 00 00 00 00 00 00 00 00 04 00 00 86 00", DecodeError::empty_stored_name},
        HeaderCase{"name_with_zero_byte", "01 00 00 00 00 00 00 00 02 61 00 00 00 04 00 00 86 00",
                   DecodeError::unsafe_stored_name},
        HeaderCase{"length_beyond_stream", "00 C2 EB 0B 00 00 00 00 01 61 00 00 04 00 00 86 01 0C",
                   DecodeError::length_too_large},
        HeaderCase{"high_word_set", "0A 00 00 00 FF FF FF FF 01 61 00 00 04 00 00 86 01 0C",
                   DecodeError::length_too_large},
        // A phrase index at or above the phrase count: 9-bit 256 + 5 at k = 1.
        HeaderCase{"phrase_index_out_of_range", "0A 00 00 00 00 00 00 00 01 61 00 00 04 00 00 86 41 00 00",
                   DecodeError::phrase_index_out_of_range},
        HeaderCase{"stream_ends_early", "0A 00 00 00 00 00 00 00 01 61 00 00 04 00 00 86 01 0C 03 04 34",
                   DecodeError::stream_ended_early}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qpk
