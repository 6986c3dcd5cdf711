#include "core/restore/copy_thread.h"

namespace qpk {
namespace {

// How long a side that has caught up with the other spins before it sleeps:
// about the time the parse takes for a batch and a half, so that a copy
// thread running beside the parse mostly finds the next batch while
// spinning, and one whose parse has stopped (the block's end, the archive's
// reading) gives its core back soon.
constexpr auto kSpinFor = std::chrono::microseconds(15);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until ready() holds or kSpinFor has passed; returns whether it held.
template <typename Ready>
bool spin_until(Ready ready) {
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 1;; ++i) {
    if (ready()) return true;
    cpu_relax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() - start > kSpinFor) return ready();
  }
}

// Records a copy thread looks ahead to prefetch their sources.
constexpr uint64_t kLead = 16;
// Records it runs at most before it publishes its tail.
constexpr uint64_t kRunMost = 4096;

}  // namespace

CopyThread::CopyThread() : records_(new CopyRecord[kRecords]) {
  thread_ = std::thread([this] { run(); });
}

CopyThread::~CopyThread() {
  {
    std::lock_guard<std::mutex> guard(sleep_lock_);
    quit_.store(true, std::memory_order_relaxed);
  }
  copies_wake_.notify_one();
  thread_.join();
}

void CopyThread::wake_copies() {
  // A copy thread between its last look at the head and its sleep holds
  // the lock: taking it here makes the notification find it asleep.
  { std::lock_guard<std::mutex> guard(sleep_lock_); }
  copies_wake_.notify_one();
}

void CopyThread::publish_head(uint64_t head) {
  order_records();
  head_.store(head, std::memory_order_release);
  // A copy thread that has just gone to sleep may not be seen here; the
  // next batch sees it, and the waits below (which may depend on it) look
  // with a full fence.
  if (head >= wake_at_.load(std::memory_order_relaxed)) wake_copies();
}

uint64_t CopyThread::room_until(uint64_t wanted) {
  const uint64_t tail = tail_.load(std::memory_order_acquire);
  if (tail + kRecords >= wanted) return tail + kRecords;
  // The head published last, again as a sequentially consistent operation
  // (a fence would do, but thread sanitizers do not follow fences): either
  // this sees a copy thread's sleep or the copy thread sees the head.
  head_.fetch_add(0, std::memory_order_seq_cst);
  if (wake_at_.load(std::memory_order_seq_cst) != UINT64_MAX) wake_copies();
  return wait_for_tail(wanted - kRecords) + kRecords;
}

void CopyThread::wait_until_run(uint64_t head) {
  order_records();
  head_.store(head, std::memory_order_seq_cst);
  if (wake_at_.load(std::memory_order_seq_cst) != UINT64_MAX) wake_copies();
  wait_for_tail(head);
}

uint64_t CopyThread::wait_for_tail(uint64_t at_least) {
  uint64_t tail = 0;
  if (spin_until([&] { return (tail = tail_.load(std::memory_order_acquire)) >= at_least; })) return tail;
  std::unique_lock<std::mutex> guard(sleep_lock_);
  parse_waiting_.store(true, std::memory_order_seq_cst);
  while ((tail = tail_.load(std::memory_order_seq_cst)) < at_least) parse_wake_.wait(guard);
  parse_waiting_.store(false, std::memory_order_relaxed);
  return tail;
}

// The head once it is past tail, or tail when the thread is to quit.
uint64_t CopyThread::wait_for_records(uint64_t tail) {
  uint64_t head = tail;
  auto ready = [&] {
    head = head_.load(std::memory_order_acquire);
    return head != tail || quit_.load(std::memory_order_relaxed);
  };
  if (spin_until(ready)) return head;
  std::unique_lock<std::mutex> guard(sleep_lock_);
  wake_at_.store(tail + kWakeRecords, std::memory_order_seq_cst);
  while ((head = head_.load(std::memory_order_seq_cst)) == tail && !quit_.load(std::memory_order_relaxed)) {
    copies_wake_.wait(guard);
  }
  wake_at_.store(UINT64_MAX, std::memory_order_relaxed);
  return head;
}

void CopyThread::run() {
  uint64_t tail = 0;
  uint8_t* base = nullptr;  // the current block
  uint8_t* dst = nullptr;   // its finished front: records are contiguous
  uint64_t published = 0;
  for (;;) {
    const uint64_t head = wait_for_records(tail);
    if (head == tail) return;
    const uint64_t end = head - tail > kRunMost ? tail + kRunMost : head;
    for (; tail < end; ++tail) {
      if (tail + kLead < end) {
        // Integer arithmetic: a record of a block start has no source.
        const uintptr_t ahead = reinterpret_cast<uintptr_t>(base) + record_from(records_[(tail + kLead) % kRecords]);
        __builtin_prefetch(reinterpret_cast<const void*>(ahead));
      }
      const CopyRecord r = records_[tail % kRecords];
      const uint32_t from = record_from(r), len = record_len(r);
      if (len != 0) {
        run_copy(PendingCopy{base + from, dst, len});
        dst += len;
      } else if (from < 256) {
        *dst++ = static_cast<uint8_t>(from);
      } else if (from >= kHeldBase) {
        const uint32_t n = from >> 24;
        for (uint32_t j = 0; j < n; ++j) dst[j] = static_cast<uint8_t>(from >> (8 * j));
        dst += n;
      } else {
        base = dst = block_;
        published = 0;
      }
    }
    // Before the tail: every publication for a block comes before the
    // parse's wait at its end returns.
    const uint64_t front = static_cast<uint64_t>(dst - base);
    if (publish_ && front - published >= interval_) {
      published = front;
      publish_(static_cast<uint32_t>(front));
    }
    tail_.store(tail, std::memory_order_seq_cst);
    if (parse_waiting_.load(std::memory_order_seq_cst)) {
      { std::lock_guard<std::mutex> guard(sleep_lock_); }
      parse_wake_.notify_one();
    }
  }
}

}  // namespace qpk
