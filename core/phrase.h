// Restoring-side phrases: a phrase is never stored as text but as the span
// of block positions [first, last] (inclusive) where its bytes already are.
#pragma once

#include <cstdint>
#include <cstring>

namespace qpk {

struct PhraseSpan {
  uint32_t first;
  uint32_t last;  // may be one past the bytes restored so far (the next code word's first byte)
};

// Copies len bytes from buf[from] to buf[to], from < to, front to back: a
// source that overlaps its destination (to - from < len) reads bytes this
// copy has just written, which is what LZW's immediate phrase reuse needs.
// Sources 8 or more bytes behind move a word at a time and may write up to
// 7 bytes past to + len (the block buffer's slack, or bytes written later).
[[gnu::always_inline]] inline void copy_phrase(uint8_t* buf, uint32_t from, uint32_t to, uint32_t len) {
  uint8_t* dst = buf + to;
  const uint8_t* src = buf + from;
  if (to - from >= 8) {
    // Most phrases are short: the first word alone, with no loop set-up.
    uint64_t w;
    std::memcpy(&w, src, 8);
    std::memcpy(dst, &w, 8);
    for (uint32_t j = 8; j < len; j += 8) {
      std::memcpy(&w, src + j, 8);
      std::memcpy(dst + j, &w, 8);
    }
  } else {
    for (uint32_t j = 0; j < len; ++j) dst[j] = src[j];
  }
}

}  // namespace qpk
