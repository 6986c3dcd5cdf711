/*
 * Formats a run's figures into one line for the console, in the compressing or restoring form
 * fixed at construction. The restoring form prints the name and length stored by begin(), which
 * therefore has to come first.
 */
#include "core/run/progress_lines.h"

#include <cinttypes>
#include <climits>
#include <cstdio>

namespace qpk {

void ProgressLines::line(uint64_t bytes_done, uint64_t coded_bytes) {
  char text[4096];
  if (compressing_) {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_time_).count();
    float seconds = static_cast<float>(ms) / 1000.0f;
    long long speed = 0;
    // Within the first millisecond the speed stays 0, avoiding a division by zero.
    if (ms > 0) {
      float kbs = static_cast<float>(bytes_done) / seconds / 1024.0f;
      // 10240000 bytes in 2000 ms give 5000.
      speed = kbs >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<long long>(kbs);
    }
    double ratio = static_cast<double>(coded_bytes) / static_cast<double>(bytes_done);
    std::snprintf(text, sizeof text, "pack %s %" PRIu64 " to %" PRIu64 " %lldKB/s. ratio %f\r", first_name_.c_str(),
                  bytes_done, coded_bytes, speed, ratio);
  } else {
    std::snprintf(text, sizeof text, "unpack %s to %s %" PRIu64 " / %" PRIu64 " bytes\r", first_name_.c_str(),
                  second_name_.c_str(), bytes_done, input_length_);
  }
  console_.out(text);
}

}  // namespace qpk
