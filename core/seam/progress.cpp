#include "core/seam/progress.h"

#include <cinttypes>
#include <climits>
#include <cstdio>

#include "core/seam/coder.h"
#include "core/cli/console.h"
#include "core/seam/trace.h"

namespace qpk {

void Progress::start(Console& console, bool compressing, std::string first_name,
                     std::chrono::steady_clock::time_point start_time) {
  console_ = &console;
  compressing_ = compressing;
  first_name_ = std::move(first_name);
  start_time_ = start_time;
}

void Progress::begin(uint64_t input_length, uint64_t step, std::string second_name) {
  input_length_ = input_length;
  step_ = step;
  count_ = 0;
  second_name_ = std::move(second_name);
  print_at_ = console_ ? 0 : UINT64_MAX;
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
    recorder_->check(pos);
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
  print_at_ = count_ * step_;
  char text[4096];
  if (compressing_) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start_time_).count();
    float seconds = static_cast<float>(ms) / 1000.0f;
    long long speed = 0;
    if (ms > 0) {
      float kbs = static_cast<float>(bytes_done) / seconds / 1024.0f;
      speed = kbs >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<long long>(kbs);
    }
    uint64_t coded = encoder_ ? encoder_->coded_bytes() : 0;
    double ratio = static_cast<double>(coded) / static_cast<double>(bytes_done);
    std::snprintf(text, sizeof text, "pack %s %" PRIu64 " to %" PRIu64 " %lldKB/s. ratio %f\r",
                  first_name_.c_str(), bytes_done, coded, speed, ratio);
  } else {
    std::snprintf(text, sizeof text, "unpack %s to %s %" PRIu64 " / %" PRIu64 " bytes\r",
                  first_name_.c_str(), second_name_.c_str(), bytes_done, input_length_);
  }
  console_->out(text);
}

}  // namespace qpk
