// The progress bar on standard error: one line rewritten in place, with the
// share done, the rate and the time left. It is drawn only when standard
// error is a terminal and the run is not quiet, at most ten times a second.
//
// Updates come from the flow's thread and, when restoring, from the thread
// that writes the restored blocks, so they hold a lock.
//
// The core's flows report progress through Progress, which hands its
// printer the length once it is known (a restore learns it from the header)
// and the bytes done at each step: the bar is that printer, so the flows
// need no second way to report.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/seam/progress.h"

namespace qpk::tool {

class ProgressBar final : public ProgressPrinter {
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

  void begin(uint64_t input_length, std::string) override { set_total(input_length); }
  void line(uint64_t bytes_done, uint64_t) override { update(bytes_done); }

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

// "1.5 MB", "12 KB": a byte count for people.
std::string human_bytes(double bytes);

}  // namespace qpk::tool
