// Progress checks, the coders' side: where progress lines are due and
// where a restoring run hands finished bytes to its writer.
//
// A line is due when bytes_done = total_done + pos (pos being where the code
// word just coded began) exceeds progress_count * progress_step; at most one
// line per code word, however many steps a long phrase spans. The check runs
// after every code word, so it is one inline comparison against a cached
// threshold; the line itself is made out of line, by a ProgressPrinter
// (the front end's, core/run/progress_lines.h).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace qpk {

class PhraseEncoder;

// Where a compressing worker's Progress records its checks, to be replayed
// on the main thread (core/compress/trace.h). check() returns the block
// position past which the next check it keeps lies (-1: the next check),
// so that the others cost the block loop no call.
class CheckRecorder {
 public:
  virtual int64_t check(uint32_t pos) = 0;

 protected:
  ~CheckRecorder() = default;
};

// Makes the lines of a printing run.
class ProgressPrinter {
 public:
  virtual ~ProgressPrinter() = default;
  // Once the run's length is known, with the name its lines end with.
  virtual void begin(uint64_t input_length, std::string second_name) = 0;
  // One line, for bytes_done bytes read (compressing) or restored, and
  // coded_bytes of archive written so far (0 when restoring).
  virtual void line(uint64_t bytes_done, uint64_t coded_bytes) = 0;
};

class Progress {
 public:
  void check(uint32_t pos) {
    if (total_done + pos > threshold_) [[unlikely]]
      line(pos);
  }

  // A block loop's copy of the next threshold, relative to the block start,
  // in the loop's own variable: the Progress itself sits in memory that every
  // restored byte (a char store may alias anything) makes the loop reload.
  // It fires exactly where check() would.
  class Local {
   public:
    explicit Local(Progress& p) : p_(p) { load(); }
    void check(uint32_t pos) {
      if (due(pos)) [[unlikely]]
        fire(pos);
    }
    // check() in two steps, for a loop that must finish the bytes before pos
    // first (a publisher may hand them to the writer).
    bool due(uint32_t pos) const { return static_cast<int64_t>(pos) > due_; }
    void fire(uint32_t pos) { due_ = fire(p_, pos); }
    // The end of the positions from which a code word needs no check, at
    // most limit: a loop runs up to it with no test of its own.
    uint32_t quiet_end(uint32_t limit) const {
      return due_ < static_cast<int64_t>(limit) - 1 ? static_cast<uint32_t>(due_ + 1) : limit;
    }

   private:
    // Static, so that the Local's address never leaves the loop.
    [[gnu::noinline]] static int64_t fire(Progress& p, uint32_t pos) {
      p.check(pos);
      return next_due(p);
    }
    static int64_t next_due(const Progress& p) {
      const uint64_t left = p.threshold_ < p.total_done ? 0 : p.threshold_ - p.total_done;
      const uint64_t most = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      return p.threshold_ < p.total_done ? -1 : static_cast<int64_t>(left < most ? left : most);
    }
    void load() { due_ = next_due(p_); }
    Progress& p_;
    int64_t due_;  // check fires once pos exceeds it
  };

  // Set by the front end for a printing run; a default Progress is silent.
  void print_to(ProgressPrinter& printer) { printer_ = &printer; }
  // Called by the flow once the length is known (restoring: from the header).
  void begin(uint64_t input_length, uint64_t step, std::string second_name);
  // Also calls publish(pos) from a check once at least interval bytes have
  // been coded since the last call (or the block start): a restoring run
  // hands the finished front of the block to its writer this way. Call
  // begin_block at every block start.
  void set_publisher(std::function<void(uint32_t pos)> publish, uint64_t interval);
  void begin_block(uint64_t block_start) {
    total_done = block_start;
    publish_at_ = publish_ ? block_start + interval_ : UINT64_MAX;
    update_threshold();
  }
  void attach_encoder(const PhraseEncoder* encoder) { encoder_ = encoder; }
  uint64_t step() const { return step_; }
  // A worker's Progress: every check goes to recorder (to be replayed on
  // the main thread) and nothing is printed. total_done is then 1 so that a
  // check at position 0 is recorded too.
  void record_into(CheckRecorder& recorder) {
    recorder_ = &recorder;
    total_done = 1;
    threshold_ = 0;
  }

  uint64_t total_done = 0;  // bytes of the blocks already finished

 private:
  void line(uint32_t pos);
  void print(uint64_t bytes_done);
  void update_threshold() {
    if (recorder_) return;
    threshold_ = print_at_ < publish_at_ ? print_at_ : publish_at_;
  }

  uint64_t threshold_ = UINT64_MAX;  // the smaller of print_at_ and publish_at_
  uint64_t print_at_ = UINT64_MAX;   // progress_count * progress_step
  uint64_t publish_at_ = UINT64_MAX;
  uint64_t interval_ = 0;
  std::function<void(uint32_t)> publish_;
  uint64_t step_ = 0;
  uint64_t count_ = 0;
  ProgressPrinter* printer_ = nullptr;
  const PhraseEncoder* encoder_ = nullptr;
  CheckRecorder* recorder_ = nullptr;
};

}  // namespace qpk
