// CodeTrace: the code values of one block, recorded by a compressing worker
// thread and replayed in order through the one code-word coder and bit
// writer of the run.
//
// Every block starts with empty dictionaries, so the code values of several
// blocks can be found at once; only the code-word coder's state and the bit
// position run on from block to block, and those stay on the main thread.
// Replaying the records with the same widths and progress checks gives the
// same bytes and the same console lines as coding the blocks one by one.
//
// A code word is one 32-bit record:
//   bits  0-28  the value with a 1 above its top bit (value | 1 << width), so
//               the width is the place of the highest bit set; widths go up
//               to 28 (a context holds fewer than 2^28 - 256 phrases, as a
//               block is shorter than that)
//   bits 29-30  0, or 1 + the 1-bit flag put just before the value (the
//               flagged literal or index of formats 0.05 and 0.04 in one
//               record)
//   bit  31     a progress check follows; the next record is its block
//               position
// A record of 0 (no width bit) is followed by a value and a width of their
// own, for any code word too wide for the above.
//
// Progress checks are kept only where a line could be due. A compressing
// run's line is due at bytes_done > count * step, so a check that follows
// one that was not due is due only if a multiple of step lies between their
// positions; and as long as no code word spans more than step bytes the
// threshold never falls behind the last check, so checks are kept at a
// block's first code word and where a multiple of step is crossed. A code
// word of L bytes needs earlier ones of every length below L in its block,
// about L^2 / 2 bytes; the run keeps every check when step is below that
// bound for its blocks (step 0, or blocks of few bytes per step), and a
// worker keeps every check from the first code word longer than step on.
// Records are kept in fixed chunks, so a long trace never moves in memory.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

namespace qpk {

class CodeTrace {
 public:
  static constexpr size_t kChunkRecords = size_t{1} << 20;
  static constexpr uint32_t kWidestPacked = 28;

  // The block's first byte in the file, and the run's progress step (0
  // keeps every check).
  void begin_block(uint64_t block_start, uint64_t step) {
    block_start_ = block_start;
    step_ = step;
    checked_ = false;
  }

  // A field of width bits. A 1-bit field is held until the next one, so
  // that a flag and its literal or index make one record.
  void put_code(uint32_t value, uint32_t width) {
    if (width == 1 && value <= 1) {
      settle();
      flag_ = static_cast<int>(value);
      return;
    }
    const uint32_t kind = static_cast<uint32_t>(flag_ + 1);
    flag_ = -1;
    if (width > kWidestPacked || value >> width != 0) [[unlikely]] {
      if (kind != 0) push(uint32_t{2} | (kind - 1));  // the flag as a record of its own
      push(0);
      uint32_t* const marker = last_;  // where a check's bit goes
      push(value);
      push(width);
      last_ = marker;
      return;
    }
    push(value | (uint32_t{1} << width) | (kind << 29));
  }

  // A progress check at pos after the last code word.
  void check(uint32_t pos) {
    settle();
    if (!last_) return;
    const uint64_t at = block_start_ + pos;
    bool keep = !checked_ || step_ == 0;
    if (!keep) {
      if (at - last_check_ > step_) step_ = 0;  // from a code word longer than step on, every check
      const uint64_t multiple = (last_check_ + step_ - 1) / step_ * step_;
      keep = step_ == 0 || multiple < at;
    }
    checked_ = true;
    last_check_ = at;
    if (!keep) return;
    *last_ |= uint32_t{1} << 31;
    push(pos);
  }

  void clear() {
    chunks_.clear();
    used_ = 0;
    last_ = nullptr;
    flag_ = -1;
  }

  // Moves the records out, leaving this trace empty.
  CodeTrace take() {
    settle();
    CodeTrace out;
    out.chunks_ = std::move(chunks_);
    out.used_ = used_;
    clear();
    return out;
  }

  // Calls put(value, width) for every field and check(pos) where marked.
  template <typename Put, typename Check>
  void replay(Put put, Check check) const {
    const size_t total = chunks_.empty() ? 0 : (chunks_.size() - 1) * kChunkRecords + used_;
    size_t n = 0;
    auto next = [&] {
      const uint32_t rec = chunks_[n / kChunkRecords][n % kChunkRecords];
      ++n;
      return rec;
    };
    while (n < total) {
      const uint32_t rec = next();
      const uint32_t packed = rec & 0x1FFFFFFFu;
      if (packed == 0) {
        const uint32_t value = next();
        put(value, next());
      } else {
        if (const uint32_t kind = (rec >> 29) & 3) put(kind - 1, 1);
        const uint32_t width = static_cast<uint32_t>(std::bit_width(packed)) - 1;
        put(packed ^ (uint32_t{1} << width), width);
      }
      if (rec >> 31) check(next());
    }
    if (flag_ >= 0) put(static_cast<uint32_t>(flag_), 1);  // a trace not yet taken
  }

  size_t bytes() const { return chunks_.size() * kChunkRecords * sizeof(uint32_t); }

 private:
  void settle() {
    if (flag_ < 0) return;
    push(static_cast<uint32_t>(flag_) | uint32_t{2});
    flag_ = -1;
  }
  void push(uint32_t record) {
    if (chunks_.empty() || used_ == kChunkRecords) {
      chunks_.push_back(std::unique_ptr<uint32_t[]>(new uint32_t[kChunkRecords]));
      used_ = 0;
    }
    last_ = &chunks_.back()[used_];
    chunks_.back()[used_++] = record;
  }

  std::vector<std::unique_ptr<uint32_t[]>> chunks_;
  size_t used_ = 0;            // records in the last chunk
  uint32_t* last_ = nullptr;   // the last record written
  uint64_t block_start_ = 0, step_ = 0;
  uint64_t last_check_ = 0;    // in the file
  bool checked_ = false;       // a check of this block was seen
  int flag_ = -1;              // a 1-bit field not yet recorded
};

// Stands in for a CodeWordWriter (or a BitWriter's put_bits) in a worker.
class TraceWords {
 public:
  explicit TraceWords(CodeTrace& trace) : trace_(trace) {}
  void put_code(uint32_t value, uint32_t width) { trace_.put_code(value, width); }
  void put_bits(uint32_t value, uint32_t width) { trace_.put_code(value, width); }

 private:
  CodeTrace& trace_;
};

}  // namespace qpk
