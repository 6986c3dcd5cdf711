// What the damage tables of tests/hostile/ cannot say for every format: the
// smallest archive of this format's worked example, and the PDF profile's
// dict_limit, which the restoring side takes from the profile and not from
// the header.
#include <gtest/gtest.h>

#include "format03/config.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"

namespace qpk {
namespace {

using test::hex;

const ProgramConfig& q03() { return f03::program_config(); }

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
