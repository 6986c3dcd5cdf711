// The writer that takes restored bytes to the sink while the next ones are
// decoded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/bits/bitstream.h"

namespace qpk {

class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(ByteSink& inner) : inner_(inner) {}
  void write(const uint8_t* data, size_t n) override {
    count += n;
    inner_.write(data, n);
  }
  uint64_t count = 0;

 private:
  ByteSink& inner_;
};

// Writes restored blocks to the sink, on a thread of its own when
// overlapped: publish(end) offers bytes [written, end) of the current block,
// finish_block writes the rest and waits, so the block buffer can be reused.
class BlockWriter {
 public:
  BlockWriter(ByteSink& sink, bool overlapped) : sink_(sink), overlapped_(overlapped) {
    if (!overlapped_) return;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      overlapped_ = false;  // no thread to be had (a build without threads has none): written here
    }
  }
  ~BlockWriter() { abandon(); }
  bool overlapped() const { return overlapped_; }

  void begin_block(const uint8_t* block) {
    std::lock_guard<std::mutex> guard(lock_);
    block_ = block;
    offered_ = written_ = 0;
  }
  void publish(uint64_t end) {
    std::lock_guard<std::mutex> guard(lock_);
    if (end > offered_) offered_ = end;
    changed_.notify_all();
  }
  // False when the writer thread's sink threw (out of memory: only the
  // memory sinks throw); the run then fails with that status. Without the
  // thread the bytes are written here, and what the sink throws goes to
  // the caller.
  bool finish_block(uint64_t length) {
    if (!overlapped_) {
      sink_.write(block_, length);
      return true;
    }
    std::unique_lock<std::mutex> guard(lock_);
    offered_ = length;
    changed_.notify_all();
    changed_.wait(guard, [&] { return written_ == length || failed_; });
    return !failed_;
  }
  void abandon() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      quit_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      changed_.wait(guard, [&] { return quit_ || offered_ > written_; });
      if (quit_) return;
      const uint64_t from = written_, to = offered_;
      const uint8_t* block = block_;
      guard.unlock();
      bool ok = true;
      try {
        sink_.write(block + from, to - from);
      } catch (...) {
        ok = false;
      }
      guard.lock();
      if (!ok) {
        failed_ = true;
        changed_.notify_all();
        return;
      }
      written_ = to;
      changed_.notify_all();
    }
  }

  ByteSink& sink_;
  bool overlapped_;  // set before the thread starts, never after
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  const uint8_t* block_ = nullptr;
  uint64_t offered_ = 0, written_ = 0;  // positions in the current block
  bool quit_ = false;
  bool failed_ = false;  // the sink threw; nothing more is written
};

}  // namespace qpk
