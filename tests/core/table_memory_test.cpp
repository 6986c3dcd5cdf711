#include "core/base/table_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace qpk {
namespace {

// Tables handed out side by side must each read as zero and never share a
// byte with another, including once many chunks' worth have been handed out
// and given back (chunks then go and new ones come); a table past the
// arena's largest, and every table where the system has no arena, gets a
// mapping of its own and behaves the same.
TEST(TableArena, TablesAreZeroedAndApartAcrossChunks) {
  TableArena arena;
  std::vector<ZeroedTable<uint64_t>> held;
  const size_t sizes[] = {1, 1023, 1536, 4096, 65537, 200000, (TableArena::kLargestTable / 8) + 1};
  uint64_t handed_out = 0;
  uint64_t mark = 1;
  while (handed_out < 3 * TableArena::kChunkBytes) {
    for (size_t count : sizes) {
      ZeroedTable<uint64_t> t;
      t.allocate_in(arena, count);
      ASSERT_NE(t.data(), nullptr);
      for (size_t i = 0; i < count; i += 511) ASSERT_EQ(t[i], 0u) << count;
      ASSERT_EQ(t[count - 1], 0u) << count;
      t[0] = mark;
      t[count - 1] = mark;
      handed_out += count * 8;
      held.push_back(std::move(t));
      ++mark;
    }
    // Keep the last few, give back the rest: their neighbours must not
    // lose their contents.
    while (held.size() > 5) {
      const uint64_t first = held.front()[0];
      for (size_t i = 1; i < held.size(); ++i) ASSERT_EQ(held[i][0], first + i);
      held.erase(held.begin());
    }
  }
  for (size_t i = 1; i < held.size(); ++i) ASSERT_EQ(held[i][0], held[0][0] + i);
}

// A table moved keeps its memory; the one moved from gives nothing back
// twice.
TEST(TableArena, MovedTablesKeepTheirMemory) {
  TableArena arena;
  ZeroedTable<uint32_t> a;
  a.allocate_in(arena, 5000);
  a[4999] = 9;
  ZeroedTable<uint32_t> b(std::move(a));
  EXPECT_EQ(b[4999], 9u);
  ZeroedTable<uint32_t> c;
  c.allocate_in(arena, 10);
  c = std::move(b);
  EXPECT_EQ(c[4999], 9u);
}

}  // namespace
}  // namespace qpk
