/*
 * Rewrites branch operands in place; encoding and decoding share one left-to-right scan and differ
 * only in the rule they pass to it.
 */
#include "core/analysis/filter.h"

#include "core/base/endian.h"

namespace qpk {
namespace {

// n is at most the largest block, 200,000,000, so every sum below fits int32.
template <typename Rewrite>
void scan(std::span<uint8_t> block, Rewrite rewrite) {
  const int32_t n = static_cast<int32_t>(block.size());
  if (n <= 4) return;
  uint8_t* b = block.data();
  int32_t i = 0;
  while (i < n - 4) {
    if (b[i] == 0xE8 || b[i] == 0xE9) {
      const int32_t j = i + 1;
      const int32_t v = rewrite(static_cast<int32_t>(load_le32(b + j)), j, n);
      store_le32(b + j, static_cast<uint32_t>(v));
      // Skipping the operand keeps its changed bytes from being read as opcodes in the other
      // direction.
      i += 5;
    } else {
      ++i;
    }
  }
}

}  // namespace

void filter_encode(std::span<uint8_t> block) {
  scan(block, [](int32_t v, int32_t j, int32_t n) {
    if (-j <= v && v < n - j) return v + j;
    // With j = 1 and n = 100, 10 becomes 11 above and 99 becomes -1 here.
    if (0 < v && v < n) return v - n;
    return v;
  });
}

void filter_decode(std::span<uint8_t> block) {
  scan(block, [](int32_t v, int32_t j, int32_t n) {
    if (v < 0) return v + j >= 0 ? v + n : v;
    return v < n ? v - j : v;
  });
}

}  // namespace qpk
