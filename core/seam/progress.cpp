/*
 * Slow path behind the inline check: once the cached threshold is passed, it records the check, or
 * publishes and prints as due, then moves the threshold on.
 */
#include "core/seam/progress.h"

#include "core/seam/coder.h"

namespace qpk {

void Progress::begin(uint64_t input_length, uint64_t step, std::string second_name) {
  step_ = step;
  count_ = 0;
  if (printer_) printer_->begin(input_length, std::move(second_name));
  // Zero makes the first check beyond byte 0 print a line.
  print_at_ = printer_ ? 0 : UINT64_MAX;
  update_threshold();
}

void Progress::set_publisher(std::function<void(uint32_t pos)> publish, uint64_t interval) {
  publish_ = std::move(publish);
  interval_ = interval;
  publish_at_ = publish_ ? total_done + interval : UINT64_MAX;
  update_threshold();
}

void Progress::line(uint32_t pos) {
  if (recorder_) {
    // total_done is 1: a check past next has total_done + pos > next + 1.
    threshold_ = static_cast<uint64_t>(recorder_->check(pos) + 1);
    return;
  }
  const uint64_t bytes_done = total_done + pos;
  if (bytes_done > publish_at_) {
    publish_(pos);
    publish_at_ = bytes_done + interval_;
  }
  if (bytes_done > print_at_) print(bytes_done);
  update_threshold();
}

void Progress::print(uint64_t bytes_done) {
  ++count_;
  // Counts steps, not bytes: with step 100, a first line at 350 sets 100, so later checks print
  // one line each until caught up.
  print_at_ = count_ * step_;
  printer_->line(bytes_done, encoder_ ? encoder_->coded_bytes() : 0);
}

}  // namespace qpk
