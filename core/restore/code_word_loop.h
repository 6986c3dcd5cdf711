// What the two restoring loops (core/restore/pair_phrase_decoder.h and
// short_phrase_decoder.h) share around their code word: the queue of
// trailing copies, the checks that the stream has not run dry, and the
// progress checks, made only where one can be due.
//
// Everything here is inlined into the loop, so its state stays in the
// loop's own variables (see those headers on why that matters).
#pragma once

#include <cstdint>

#include "core/base/status.h"
#include "core/restore/phrase.h"
#include "core/seam/progress.h"

namespace qpk {

// The copies that trail the parse (PendingCopy in core/restore/phrase.h).
class CopyQueue {
 public:
  CopyQueue() {
    for (PendingCopy& c : copies_) c = idle_copy(sink_);
  }
  CopyQueue(const CopyQueue&) = delete;
  CopyQueue& operator=(const CopyQueue&) = delete;

  // Queues a copy, running the oldest one, and prefetches its source.
  [[gnu::always_inline]] void defer(const uint8_t* src, uint8_t* dst, uint32_t len) {
    PendingCopy& slot = copies_[made_ % kCopyLag];
    run_copy(slot);
    slot = PendingCopy{src, dst, len};
    __builtin_prefetch(src);
    ++made_;
  }
  // Runs every queued copy: the block is then complete up to the last code word.
  [[gnu::always_inline]] void drain() { drain_copies(copies_, made_, sink_); }

 private:
  PendingCopy copies_[kCopyLag];
  uint8_t sink_[8];
  uint32_t made_ = 0;
};

// True, with status set, when the stream has surely run dry at pos.
template <typename Bits>
[[gnu::always_inline]] inline bool stream_dry(const Bits& bits, uint32_t pos, DecodeStatus& status) {
  if (!bits.surely_overran()) return false;
  status = decode_failure(DecodeError::stream_ended_early, pos);
  return true;
}

// Runs code words from pos until pos reaches end or one fails (false).
// step(ctx) restores the code word at pos in context ctx and moves pos past
// it, or returns false with status set. The first two positions of a block
// use context 0; after them each code word uses next_ctx, which step
// leaves behind. The queued copies have all run on return.
template <typename Bits, typename Step>
[[gnu::always_inline]] inline bool run_code_words(Step&& step, uint32_t& pos, const uint32_t& next_ctx, uint32_t end,
                                                  const Bits& bits, Progress::Local& progress, CopyQueue& copies,
                                                  DecodeStatus& status) {
  // A code word, then the progress check after it. The check may hand the
  // block's front to the writer: the queued copies run first.
  auto checked_step = [&](uint32_t ctx) __attribute__((always_inline)) {
    if (stream_dry(bits, pos, status)) return false;
    const uint32_t start = pos;
    if (!step(ctx)) return false;
    if (progress.due(start)) {
      copies.drain();
      progress.fire(start);
    }
    return true;
  };
  bool sound = true;
  while (sound && pos < end && pos < 2) sound = checked_step(0);
  // From quiet_end on the code words need their check; before it they run
  // with none.
  while (sound && pos < end) {
    const uint32_t quiet = progress.quiet_end(end);
    while (sound && pos < quiet) {
      if (stream_dry(bits, pos, status)) {
        sound = false;
        break;
      }
      sound = step(next_ctx);
    }
    if (sound && pos < end) sound = checked_step(next_ctx);
  }
  copies.drain();
  return sound;
}

}  // namespace qpk
