// The progress lines the programs print, each rewritten in place with a
// carriage return: "pack NAME DONE to CODED SPEED. ratio R" while
// compressing, "unpack NAME to NAME DONE / LENGTH bytes" while restoring.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/run/console.h"
#include "core/seam/progress.h"

namespace qpk {

class ProgressLines final : public ProgressPrinter {
 public:
  // first_name is the name the lines begin with; the speed of a compressing
  // run is counted from start_time.
  ProgressLines(Console& console, bool compressing, std::string first_name,
                std::chrono::steady_clock::time_point start_time)
      : console_(console), compressing_(compressing), first_name_(std::move(first_name)), start_time_(start_time) {}

  void begin(uint64_t input_length, std::string second_name) override {
    input_length_ = input_length;
    second_name_ = std::move(second_name);
  }
  void line(uint64_t bytes_done, uint64_t coded_bytes) override;

 private:
  Console& console_;
  bool compressing_;
  std::string first_name_, second_name_;
  uint64_t input_length_ = 0;
  std::chrono::steady_clock::time_point start_time_;
};

}  // namespace qpk
