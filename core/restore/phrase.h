// The restoring loops' copies: a phrase is never stored as text but as the
// block position where its bytes already are, and restoring it copies them.
#pragma once

#include <cstdint>
#include <cstring>

namespace qpk {

// Positions before this use context 0: they have no two bytes before them.
inline constexpr uint32_t kContextZeroPositions = 2;
// The contexts, and the code values that are literal bytes: a phrase index
// i is coded as kLiteralValues + i where both share one field.
inline constexpr uint32_t kContexts = 256;
inline constexpr uint32_t kLiteralValues = 256;
// The longest phrase whose length its tag holds (in 16 bits, 0 meaning
// longer); longer ones have their length kept apart.
inline constexpr uint32_t kLongestInTag = 0xFFFF;

// Copies that trail the parse. A restoring loop never reads the block (the
// next context and a phrase's first byte come from its tables), so a code
// word's bytes may be written some code words later, as long as the copies
// run in the order of their code words: a copy reads only bytes at earlier
// positions or its own. Meanwhile the source, a random place in the block
// and often a cache miss, is prefetched, and the miss no longer holds up
// the code words behind it. Literals go the same way, as copies from a
// table of the 256 byte values, so that every code word costs the same
// steps. The queue lives in the loop's own variables (CopyQueue, below):
// an array of kCopyLag entries and a count. On two threads the same
// records go to a copy thread instead (core/restore/copy_thread.h).
struct PendingCopy {
  const uint8_t* src;
  uint8_t* dst;
  uint32_t len;
};

inline constexpr uint32_t kCopyLag = 16;  // a power of two

struct ByteValues {
  uint8_t bytes[256 + 8];  // bytes[b] = b; 8 more so that a word load from any of them stays inside
  constexpr ByteValues() : bytes() {
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
  }
};
inline constexpr ByteValues kByteValues{};

// Copies len bytes front to back: a source that overlaps its destination
// (dst - src < len) reads bytes this copy has just written, which is what
// LZW's immediate phrase reuse needs. Sources 8 or more bytes behind move a
// word at a time and may write up to 7 bytes past dst + len (the block
// buffer's slack, or bytes a later copy writes).
[[gnu::always_inline]] inline void run_copy(const PendingCopy& c) {
  const uintptr_t gap = reinterpret_cast<uintptr_t>(c.dst) - reinterpret_cast<uintptr_t>(c.src);
  if (gap >= 8) {
    uint64_t w;
    std::memcpy(&w, c.src, 8);
    std::memcpy(c.dst, &w, 8);
    for (uint32_t j = 8; j < c.len; j += 8) {
      std::memcpy(&w, c.src + j, 8);
      std::memcpy(c.dst + j, &w, 8);
    }
  } else {
    for (uint32_t j = 0; j < c.len; ++j) c.dst[j] = c.src[j];
  }
}

// A queue entry that writes nowhere that matters: 8 bytes into sink.
inline PendingCopy idle_copy(uint8_t* sink) { return PendingCopy{kByteValues.bytes, sink, 0}; }

// Runs every queued copy, oldest first (made copies were queued in all), and
// leaves the queue idle. The count goes by value, so that the loop's own
// stays in a register.
inline void drain_copies(PendingCopy* queue, uint32_t made, uint8_t* sink) {
  for (uint32_t j = 0; j < kCopyLag; ++j) {
    PendingCopy& slot = queue[(made + j) % kCopyLag];
    run_copy(slot);
    slot = idle_copy(sink);
  }
}

class CopyThread;

// The queue's entries, in memory, and the loop's handle on them: two
// pointers and the count, all inlined, so that the count can stay in a
// register (the handle's address is never taken, and a byte stored into
// the block, which may alias anything in memory, cannot reach it).
struct CopySlots {
  explicit CopySlots(CopyThread* /*unused: the copies run on the loop's thread*/) {
    for (PendingCopy& c : copies) c = idle_copy(sink);
  }
  CopySlots(const CopySlots&) = delete;
  CopySlots& operator=(const CopySlots&) = delete;
  PendingCopy copies[kCopyLag];
  uint8_t sink[8];
  uint8_t held[8 * kCopyLag];  // the bytes of held copies, 8 for each entry of copies
};

// A loop's copy policy: CopyQueue, the copies on the loop's own thread, or
// RingCopies (core/restore/copy_thread.h), the copies on a thread of their
// own. Both are made from their Home and the block, and take
//   literal(byte, pos), phrase(from, pos, len): the code word at pos;
//   held_or_phrase(held, bytes, from, pos, len): when held, the len bytes
//     (2 or 3) of bytes, the first in bits 0-7, else phrase(from, pos, len);
//   before_check(): before a progress check that may publish the front;
//   drain(): before the loop touches the block itself or returns.
// The benchmark's parse-only build (QPK_LIMIT=parse) skips every copy: what
// is left of a restore is the parse, its tables and the writes.
#ifdef QPK_PARSE_ONLY
inline constexpr bool kParseOnly = true;
#else
inline constexpr bool kParseOnly = false;
#endif

class CopyQueue {
 public:
  using Home = CopySlots;
  CopyQueue(CopySlots& slots, uint8_t* block)
      : copies_(slots.copies), sink_(slots.sink), held_(slots.held), block_(block) {}

  [[gnu::always_inline]] void literal(uint32_t byte, uint32_t pos) {
    if constexpr (!kParseOnly) defer(kByteValues.bytes + byte, block_ + pos, 1);
  }
  [[gnu::always_inline]] void phrase(uint32_t from, uint32_t pos, uint32_t len) {
    if constexpr (!kParseOnly) defer(block_ + from, block_ + pos, len);
  }
  // A held copy reads its bytes from the entry's own 8 in held_, which no
  // other copy reads before this one has run.
  [[gnu::always_inline]] void held_or_phrase(bool held, uint32_t bytes, uint32_t from, uint32_t pos, uint32_t len) {
    if constexpr (!kParseOnly) {
      const uint32_t at = made_ % kCopyLag;
      run_copy(copies_[at]);
      uint8_t* const own = held_ + 8 * at;
      own[0] = static_cast<uint8_t>(bytes);
      own[1] = static_cast<uint8_t>(bytes >> 8);
      own[2] = static_cast<uint8_t>(bytes >> 16);
      const uint8_t* const src = held ? own : block_ + from;
      copies_[at] = PendingCopy{src, block_ + pos, len};
      __builtin_prefetch(src);
      ++made_;
    }
  }
  // The check may hand the block's front to the writer.
  [[gnu::always_inline]] void before_check() { drain(); }
  // Runs every queued copy: the block is then complete up to the last code word.
  [[gnu::always_inline]] void drain() { drain_copies(copies_, made_, sink_); }

 private:
  // Queues a copy, running the oldest one, and prefetches its source.
  [[gnu::always_inline]] void defer(const uint8_t* src, uint8_t* dst, uint32_t len) {
    PendingCopy& slot = copies_[made_ % kCopyLag];
    run_copy(slot);
    slot = PendingCopy{src, dst, len};
    __builtin_prefetch(src);
    ++made_;
  }

  PendingCopy* copies_;
  uint8_t* sink_;
  uint8_t* held_;
  uint8_t* block_;
  uint32_t made_ = 0;
};

}  // namespace qpk
