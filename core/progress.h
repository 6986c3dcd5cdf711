// Progress lines, rewritten in place with a carriage return.
//
// A line is due when bytes_done = total_done + pos (pos being where the code
// word just coded began) exceeds progress_count * progress_step; at most one
// line per code word, however many steps a long phrase spans. The check runs
// after every code word, so it is one inline comparison against a cached
// threshold; formatting happens out of line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qpk {

class CodeTrace;
class Console;
class PhraseEncoder;

class Progress {
 public:
  void check(uint32_t pos) {
    if (total_done + pos > threshold_) [[unlikely]] line(pos);
  }

  // Set by the front end for a printing run; a default Progress is silent.
  void start(Console& console, bool compressing, std::string first_name,
             std::chrono::steady_clock::time_point start_time);
  // Called by the flow once the length is known (restoring: from the header).
  void begin(uint64_t input_length, uint64_t step, std::string second_name);
  void attach_encoder(const PhraseEncoder* encoder) { encoder_ = encoder; }
  // A worker's Progress: every check is recorded in the trace (to be
  // replayed on the main thread) and nothing is printed. total_done is then
  // 1 so that a check at position 0 is recorded too.
  void record_into(CodeTrace& trace) {
    recorder_ = &trace;
    total_done = 1;
    threshold_ = 0;
  }

  uint64_t total_done = 0;  // bytes of the blocks already finished

 private:
  void line(uint32_t pos);

  uint64_t threshold_ = UINT64_MAX;  // progress_count * progress_step
  uint64_t step_ = 0;
  uint64_t count_ = 0;
  Console* console_ = nullptr;
  bool compressing_ = true;
  std::string first_name_, second_name_;
  uint64_t input_length_ = 0;
  std::chrono::steady_clock::time_point start_time_{};
  const PhraseEncoder* encoder_ = nullptr;
  CodeTrace* recorder_ = nullptr;
};

}  // namespace qpk
