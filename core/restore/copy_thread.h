// Restoring on two threads: the parse on the calling thread, the copies on
// a thread of their own behind it.
//
// A restoring loop never reads the block (core/restore/phrase.h), so what it
// hands on per code word is small: where the phrase's bytes already are and
// how long it is, or the literal byte. The copy thread runs those records in
// their order, which is all the copies need (a copy reads only bytes at
// earlier positions or its own), and hands the finished front of the block
// to the writer. The parse bounds the restore (about 17 ns a code word
// against about 2 for its copy), so the ring is built for the parse's side:
//   - records of 8 bytes, streamed past the caches (write_record), the head
//     published once per kBatch records (and the room behind it checked
//     then), so that the parse's only shared write is one store per batch;
//   - room for about 4 ms of the parse, so that a copy thread that a busy
//     machine keeps off a core for a time slice holds up the parse rarely;
//   - the two sides' indices on cache lines of their own;
//   - a copy thread that has caught up spins briefly, then sleeps until the
//     parse is kWakeRecords ahead (the parse checks one flag per batch and
//     rings only then), so that an idle copy thread costs no core and the
//     parse one wake-up per kWakeRecords code words;
//   - at a block's end the parse waits for the copies: the block buffer is
//     not doubled, and the next block's parse may not start before its
//     tables' positions name bytes that exist.
// RingCopies is the parse's end, a drop-in for CopyQueue (phrase.h) in the
// loops, so that the loops stay one text with the two copy policies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/restore/phrase.h"

namespace qpk {

// A phrase copied from block position from (len bytes), or, with len 0, the
// literal byte from (below 256), the start of a block (kBlockStart) or, from
// kHeldBase on, n = from >> 24 bytes held in the record itself (the first
// in bits 0-7): from in bits 0-31, len in bits 32-63.
using CopyRecord = uint64_t;
inline constexpr CopyRecord make_record(uint32_t from, uint32_t len) { return static_cast<uint64_t>(len) << 32 | from; }
inline constexpr uint32_t record_from(CopyRecord r) { return static_cast<uint32_t>(r); }
inline constexpr uint32_t record_len(CopyRecord r) { return static_cast<uint32_t>(r >> 32); }

// Makes the records written with write_record visible before what the
// thread stores next (the head).
inline void order_records() {
#if defined(__x86_64__)
  __builtin_ia32_sfence();
#endif
}

class CopyThread {
 public:
  static constexpr uint32_t kRecords = 1u << 18;      // 2 MiB of records: about 4 ms of the parse
  static constexpr uint32_t kBatch = 512;             // records per publication of the head
  static constexpr uint32_t kWakeRecords = 1u << 15;  // how far ahead the parse is when it wakes the copies
  static constexpr uint32_t kBlockStart = 256;
  static constexpr uint32_t kHeldBase = 2u << 24;
  static_assert(kRecords % kBatch == 0 && kWakeRecords + kBatch <= kRecords);

  // Starts the thread; throws std::system_error when it cannot.
  CopyThread();
  ~CopyThread();
  CopyThread(const CopyThread&) = delete;
  CopyThread& operator=(const CopyThread&) = delete;

  // Called with the finished front of the current block (bytes before it
  // never change again) once at least interval bytes have been finished
  // since the last call or the block's start, on the copy thread. Every call
  // for a block returns before the parse's wait at the block's end does.
  // Set before the first block.
  void set_publisher(std::function<void(uint32_t front)> publish, uint64_t interval) {
    publish_ = std::move(publish);
    interval_ = interval;
  }

 private:
  friend class RingCopies;
  using Clock = std::chrono::steady_clock;

  // The parse's side, all on the calling thread.
  void start_block(uint8_t* block) { block_ = block; }
  // Publishes head (records below it are written) and wakes the copy
  // thread when it sleeps and the parse is far enough ahead.
  void publish_head(uint64_t head);
  // Waits until records may be written up to wanted (the records kRecords
  // before it have been run); returns the end of that room.
  uint64_t room_until(uint64_t wanted);
  // Publishes head and waits until every record below it has been run.
  void wait_until_run(uint64_t head);
  void wake_copies();
  uint64_t wait_for_tail(uint64_t at_least);

  void run();
  uint64_t wait_for_records(uint64_t tail);

  std::unique_ptr<CopyRecord[]> records_;
  uint8_t* block_ = nullptr;  // written by the parse only while no record is unrun
  std::function<void(uint32_t)> publish_;
  uint64_t interval_ = UINT64_MAX;

  // Written by the parse: records below head_ may be run.
  alignas(64) std::atomic<uint64_t> head_{0};
  // Written by the copy thread.
  alignas(64) std::atomic<uint64_t> tail_{0};  // records below it have been run
  std::atomic<uint64_t> wake_at_{UINT64_MAX};  // sleeping until head_ reaches it
  // The two sides' sleeps.
  alignas(64) std::mutex sleep_lock_;
  std::condition_variable copies_wake_;
  std::condition_variable parse_wake_;
  std::atomic<bool> parse_waiting_{false};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// The parse's end of the ring, in a block loop's own variables (like
// CopyQueue): its address is never taken, the slow paths get its values, so
// that the head stays in a register however many bytes the loop stores.
class RingCopies {
 public:
  struct Home {
    explicit Home(CopyThread* thread) : thread(*thread) {}
    CopyThread& thread;
  };
  // The ring is empty here: the last block's loop waited for its copies.
  RingCopies(Home& home, uint8_t* block)
      : thread_(&home.thread),
        records_(home.thread.records_.get()),
        head_(home.thread.head_.load(std::memory_order_relaxed)),
        room_end_(head_ + CopyThread::kRecords) {
    thread_->start_block(block);
    push(CopyThread::kBlockStart, 0);
  }
  ~RingCopies() { drain(); }
  RingCopies(const RingCopies&) = delete;
  RingCopies& operator=(const RingCopies&) = delete;

  [[gnu::always_inline]] void literal(uint32_t byte, uint32_t /*pos*/) { push(byte, 0); }
  [[gnu::always_inline]] void phrase(uint32_t from, uint32_t /*pos*/, uint32_t len) { push(from, len); }
  [[gnu::always_inline]] void held_or_phrase(bool held, uint32_t bytes, uint32_t from, uint32_t /*pos*/, uint32_t len) {
    push(held ? len << 24 | bytes : from, held ? 0 : len);
  }
  // A progress line prints from the parse's position alone, and the copy
  // thread publishes the front itself: nothing to wait for.
  void before_check() {}
  // Every record run: the block is then complete up to the last code word.
  // Also on the way out of an exception, before the block can go.
  void drain() {
    if (drained_ != head_) {
      thread_->wait_until_run(head_);
      drained_ = head_;
    }
  }

 private:
  [[gnu::always_inline]] void push(uint32_t from, uint32_t len) {
    write_record(records_ + head_ % CopyThread::kRecords, from, len);
    ++head_;
    if (head_ % CopyThread::kBatch == 0) [[unlikely]]
      room_end_ = publish(thread_, head_, room_end_);
  }
  // Publishes the batch; returns where the room for the next one ends.
  [[gnu::noinline]] static uint64_t publish(CopyThread* thread, uint64_t head, uint64_t room_end) {
    thread->publish_head(head);
    const uint64_t wanted = head + CopyThread::kBatch;
    return wanted <= room_end ? room_end : thread->room_until(wanted);
  }

  // Past the caches: a cached record line that the copy thread has read
  // must be taken back from its core before the parse can write it again,
  // and that stalled the parse by about 10 ns a code word (0.25 s against
  // 0.16 s for the corpus at qpk05 mode 3); a prefetch for writing ahead
  // of the head took back about two thirds of it. Streamed lines are
  // written whole by the parse and read sequentially by the copy thread.
  [[gnu::always_inline]] static void write_record(CopyRecord* at, uint32_t from, uint32_t len) {
#if defined(__x86_64__)
    __builtin_ia32_movnti64(reinterpret_cast<long long*>(at), static_cast<long long>(make_record(from, len)));
#else
    *at = make_record(from, len);
#endif
  }

  CopyThread* thread_;
  CopyRecord* records_;
  uint64_t head_;
  uint64_t room_end_;  // records below it may be written: the oldest unrun is kRecords before it
  uint64_t drained_ = UINT64_MAX;
};

}  // namespace qpk
