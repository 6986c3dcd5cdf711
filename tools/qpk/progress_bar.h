// The progress bar on standard error: one line rewritten in place, with the
// share done, the rate and the time left. It is drawn only when standard
// error is a terminal and the run is not quiet, at most ten times a second.
//
// Updates come from the flow's thread and, when restoring, from the thread
// that writes the restored blocks, so they hold a lock.
//
// The core's flows report progress through Progress, whose lines
// ProgressLines prints to a Console; ProgressTap is that Console, and reads
// the byte count back out of each line, so the flows need no second way to
// report.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/run/console.h"

namespace qpk::tool {

class ProgressBar {
 public:
  ProgressBar(bool enabled, std::string label, uint64_t total);
  ~ProgressBar() { clear(); }
  bool enabled() const { return enabled_; }
  void update(uint64_t done);
  void set_total(uint64_t total) {
    std::lock_guard<std::mutex> guard(lock_);
    total_ = total;
  }
  void clear();  // removes the line, if one was drawn

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex lock_;
  bool enabled_;
  std::string label_;
  uint64_t total_;
  uint64_t done_ = 0;
  Clock::time_point start_, last_draw_;
  bool drawn_ = false;
};

// Takes the progress lines of the core's flows ("pack x N to ..." and
// "unpack x to NAME N / L bytes") to a bar; everything else is dropped.
class ProgressTap final : public Console {
 public:
  explicit ProgressTap(ProgressBar& bar) : bar_(bar) {}
  void out(std::string_view text) override;
  void err(std::string_view) override {}

 private:
  ProgressBar& bar_;
};

// "1.5 MB", "12 KB": a byte count for people.
std::string human_bytes(double bytes);

}  // namespace qpk::tool
