// 0.01's own round trip: an executable through the E8/E9 filter.
#include <gtest/gtest.h>

#include "format01/config.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"
#include "tests/support/round_trip.h"

namespace qpk {
namespace {

const ProgramConfig& q01() { return f01::program_config(); }

// E8/E9 operands are filtered before coding (TypeExe by the extension) and
// restored after decoding.
TEST(RoundTrip01, ExecutableThroughTheFilter) {
  auto data = test::exe_like(300000, 13);
  auto archive = test::compress_memory(q01(), 1, "x.exe", data);
  ASSERT_GT(archive.size(), 15u);
  EXPECT_EQ(archive[15], TypeExe);
  for (int mode = 1; mode <= q01().max_mode; ++mode) test::expect_round_trip(q01(), "x.exe", data, mode);
}

}  // namespace
}  // namespace qpk
