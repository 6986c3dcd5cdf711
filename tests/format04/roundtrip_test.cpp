// 0.04's own round trip: an executable through the branch filter, whose
// coded stream is that of the filtered bytes.
#include <gtest/gtest.h>

#include "core/analysis/filter.h"
#include "format04/config.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"

namespace qpk {
namespace {

const ProgramConfig& q04() { return f04::program_config(); }

// x.exe is TypeExe: flagged literals and the branch filter around the coder.
TEST(RoundTrip04, ExecutableRunsTheFilter) {
  const auto data = test::exe_like(300000, 21);
  auto archive = test::compress_memory(q04(), 2, "x.exe", data);
  ASSERT_GT(archive.size(), 15u);
  EXPECT_EQ(archive[14], TypeExe);
  auto restored = test::restore_memory(q04(), archive);
  ASSERT_TRUE(restored.result.ok()) << describe(restored.result.status.error);
  EXPECT_TRUE(restored.bytes == data);
  // The coder sees the filtered block: the coded stream is that of the
  // filtered bytes under TypeDoc, the flagged profile without the filter.
  auto filtered = data;
  filter_encode(filtered);
  ASSERT_NE(filtered, data);
  auto doc = test::compress_memory(q04(), 2, "x.doc", filtered);
  EXPECT_EQ(std::vector<uint8_t>(doc.begin() + 17, doc.end()),
            std::vector<uint8_t>(archive.begin() + 17, archive.end()));
}

}  // namespace
}  // namespace qpk
