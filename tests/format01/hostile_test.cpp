// Damaged archives end in a DecodeStatus error or in a clean restore, never
// in a crash, a hang or an access outside the buffers (the sanitizer build
// runs these too).
#include <gtest/gtest.h>

#include "format01/config.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"

namespace qpk {
namespace {

const ProgramConfig& q01() { return f01::program_config(); }

TEST(Hostile01, EveryTruncationIsRefusedOrExact) {
  const auto text = test::wordy_text(3000, 5);
  for (const char* name : {"t.txt", "n.bmp"}) {
    for (int mode : {1, 4}) {
      auto archive = test::compress_memory(q01(), mode, name, text);
      for (size_t cut = 0; cut < archive.size(); ++cut) {
        std::vector<uint8_t> part(archive.begin(), archive.begin() + static_cast<long>(cut));
        auto r = test::restore_memory(q01(), part);
        if (cut < 8 + 1 + 1 + std::string(name).size() + 1) {
          EXPECT_EQ(r.result.status.error, DecodeError::truncated_header) << name << " cut " << cut;
        } else if (r.result.ok()) {
          // Only the final byte may go, and only when it carries no bits.
          EXPECT_EQ(cut, archive.size() - 1) << name;
          EXPECT_EQ(archive.back(), 0) << name;
          EXPECT_EQ(r.bytes, text) << name;
        }
      }
    }
  }
}

TEST(Hostile01, BitFlipsNeverCrash) {
  auto archive = test::compress_memory(q01(), 1, "f.txt", test::wordy_text(800, 6));
  int refused = 0;
  for (size_t bit = 8 * 16; bit < archive.size() * 8; ++bit) {
    auto bad = archive;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    if (!test::restore_memory(q01(), bad).result.ok()) ++refused;
  }
  EXPECT_GT(refused, 0);
}

struct BadCase {
  const char* name;
  const char* bytes;
  DecodeError error;
  uint64_t position;  // in the block, for the coded-stream cases
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadArchives01 : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadArchives01, Refused) {
  const BadCase& c = GetParam();
  auto r = test::restore_memory(q01(), test::hex(c.bytes));
  EXPECT_EQ(r.result.status.error, c.error) << describe(r.result.status.error);
  EXPECT_EQ(r.result.status.position, c.position);
  EXPECT_TRUE(r.bytes.empty());
}

// Header: input_length (8) | mode | name length | name | TypeCode, then the
// coded stream. The eight-97 archive is 08 .. 01 01 61 00 30 C6 1A D0.
INSTANTIATE_TEST_SUITE_P(
    F01, BadArchives01,
    ::testing::Values(
        BadCase{"ends_in_length", "08 00 00", DecodeError::truncated_header, 0},
        BadCase{"ends_before_mode", "08 00 00 00 00 00 00 00", DecodeError::truncated_header, 0},
        BadCase{"ends_in_name", "08 00 00 00 00 00 00 00 01 05 61", DecodeError::truncated_header, 0},
        BadCase{"ends_before_type", "08 00 00 00 00 00 00 00 01 01 61", DecodeError::truncated_header, 0},
        BadCase{"mode_0", "08 00 00 00 00 00 00 00 00 01 61 00 30 C6 1A D0", DecodeError::bad_mode, 0},
        BadCase{"mode_5", "08 00 00 00 00 00 00 00 05 01 61 00 30 C6 1A D0", DecodeError::bad_mode, 0},
        BadCase{"mode_255", "08 00 00 00 00 00 00 00 FF 01 61 00 30 C6 1A D0", DecodeError::bad_mode, 0},
        BadCase{"type_code_13", "08 00 00 00 00 00 00 00 01 01 61 0D 30 C6 1A D0", DecodeError::bad_type_code, 0},
        BadCase{"empty_name", "08 00 00 00 00 00 00 00 01 00 00 30 C6 1A D0", DecodeError::empty_stored_name, 0},
        BadCase{"length_beyond_stream", "00 E1 F5 05 00 00 00 00 01 01 61 00 30 C6 1A D0",
                DecodeError::length_too_large, 0},
        // 1 0: a phrase in a context that holds none yet.
        BadCase{"flag_1_at_count_0", "01 00 00 00 00 00 00 00 01 01 61 00 80 00",
                DecodeError::phrase_index_out_of_range, 0},
        // 0 01100001 | 1 1: index 1 at count 1.
        BadCase{"index_at_count", "02 00 00 00 00 00 00 00 01 01 61 00 30 E0",
                DecodeError::phrase_index_out_of_range, 1},
        // Three zeros: 0 00000000 | 1 0 | 1 01, the 2-byte phrase at position 2.
        BadCase{"copy_past_block_end", "03 00 00 00 00 00 00 00 01 01 61 00 00 54",
                DecodeError::copy_past_block_end, 2},
        // 0 1111111 and then the archive ends: the fill bit completes the
        // literal FF, but the block took a bit the archive does not hold.
        BadCase{"stream_ends_early", "01 00 00 00 00 00 00 00 01 01 61 00 7F", DecodeError::stream_ended_early, 1},
        // The eight-97 stream without its last two bytes: the literal at
        // position 2 takes four fill bits (0x6F), and the flag 1 after it
        // names a phrase in context 0x6F, which holds none. Found past the
        // archive's end, that is reported as the stream ending early.
        BadCase{"stream_cut_short", "08 00 00 00 00 00 00 00 01 01 61 00 30 C6",
                DecodeError::stream_ended_early, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qpk
