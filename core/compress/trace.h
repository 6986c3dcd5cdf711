// Blocks coded on compressing worker threads, for the run to put into its
// one stream in file order.
//
// Every block starts with empty dictionaries, so the code values of several
// blocks can be found at once; only the code-word coder's state and the bit
// position run on from block to block. A BlockCode (below) holds a block as
// far as it can be coded without them: the code values of its first code
// words (a CodeTrace), then bits. Putting them into the stream with the
// same widths and progress checks gives the same bytes and the same console
// lines as coding the blocks one by one.
//
// CodeTrace: code values and progress checks, replayed in order (a whole
// block's, to check a match finder against a model).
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
// about L^2 / 2 bytes; the run keeps every check (step 0) when step is below
// that bound for its blocks, so that no code word is longer than step. A
// worker's Progress then asks for no check before the next that is kept
// (CheckRecorder), and the block loops make no call for the others.
// Records are kept in fixed chunks, so a long trace never moves in memory.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/bits/bitstream.h"
#include "core/bits/codeword.h"
#include "core/seam/blocks.h"
#include "core/seam/progress.h"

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
    if (!last_ || !keeps_check(pos)) return;
    *last_ |= uint32_t{1} << 31;
    push(pos);
  }

  // Whether a check at pos is to be kept, as check() decides it (for
  // checks kept elsewhere, after this trace's records).
  bool keeps_check(uint32_t pos) {
    const uint64_t at = block_start_ + pos;
    const bool keep = !checked_ || step_ == 0 || multiple_ < at;
    checked_ = true;
    // The first multiple of step from the last check on moves only when a
    // check passes it.
    if (keep && step_ != 0) multiple_ = (at + step_ - 1) / step_ * step_;
    return keep;
  }
  // The block position past which the next check to keep lies (-1: the
  // next check).
  int64_t next_kept() const {
    if (!checked_ || step_ == 0) return -1;
    return static_cast<int64_t>(multiple_ - block_start_);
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
  size_t used_ = 0;           // records in the last chunk
  uint32_t* last_ = nullptr;  // the last record written
  uint64_t block_start_ = 0, step_ = 0;
  uint64_t multiple_ = 0;  // of step_, the first from the last check on, in the file
  bool checked_ = false;   // a check of this block was seen
  int flag_ = -1;          // a 1-bit field not yet recorded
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

// One block as a compressing worker codes it, for the run to put into the
// stream in file order.
//
// Of the state that runs on from block to block, the bit position only
// shifts a block's bits, so those can be made ahead; the code-word coder's
// state (a held word, the mode) changes how the block's first code words
// come out. So a worker keeps the code values in head while they still
// depend on it, which it finds by running the coder from every state the
// blocks before can leave (held or not, in literal mode or not: what the
// held word is only changes its own bits) until all runs are in one state.
// From there on the block comes out the same whatever came before, and the
// worker writes its bits to tail, with the coder's state at the block's end
// in end. A block starts with empty dictionaries, whose first phrases are
// too short to be held, so head is a few code words; a block that never
// gets there stays in head. Format 0.01 has no such state: its blocks are
// all tail.
class BlockCode final : public CheckRecorder {
 public:
  struct TailCheck {
    uint32_t pos;   // in the block
    uint64_t bits;  // of tail before the check
  };

  CodeTrace head;
  bool has_tail = false;
  WordBits tail;
  std::vector<TailCheck> checks;  // kept as head keeps its own
  CodeWordWriterState end;        // of the code-word coder, when has_tail

  void begin_block(uint64_t block_start, uint64_t step) {
    head.begin_block(block_start, step);
    has_tail = false;
  }
  int64_t check(uint32_t pos) override {
    if (!has_tail) {
      head.check(pos);
    } else if (head.keeps_check(pos)) {
      checks.push_back({pos, tail.bit_count()});
    }
    return head.next_kept();
  }

  // Moves the block out, leaving this one empty (and where it was, for the
  // words that write to it).
  BlockCode take() {
    BlockCode out;
    out.head = head.take();
    out.has_tail = has_tail;
    std::swap(out.tail, tail);
    std::swap(out.checks, checks);
    out.end = end;
    clear();
    return out;
  }
  void clear() {
    head.clear();
    has_tail = false;
    tail.clear();
    checks.clear();
  }

  // Puts the block into the run's stream: put(value, width) for head's
  // fields, then tail's bits into bits; check(pos) for every check kept,
  // where it was. A code-word coder then takes end as its state.
  template <typename Put, typename Bits, typename Check>
  void put_into(Put put, Bits& bits, Check check) const {
    head.replay(put, check);
    if (!has_tail) return;
    uint64_t done = 0;
    for (const TailCheck& c : checks) {
      tail.put_range_into(bits, done, c.bits);
      done = c.bits;
      check(c.pos);
    }
    tail.put_range_into(bits, done, tail.bit_count());
  }
};

// A worker's Words for the formats with the code-word coder (see BlockCode).
class BlockCodeWords {
 public:
  BlockCodeWords(BlockCode& code, uint32_t code_limit)
      : code_(code),
        runs_{{{none_, code_limit}, {none_, code_limit}, {none_, code_limit}, {none_, code_limit}}},
        tail_(code.tail, code_limit) {}

  void begin_block() {
    const uint32_t k = tail_.code_limit();
    // What the held word is does not matter here, only that there is one.
    runs_[0].set_state({k, 0, 0, false});
    runs_[1].set_state({k, 0, 0, true});
    runs_[2].set_state({0, k, 1, false});
    runs_[3].set_state({0, k, 1, true});
    in_tail_ = false;
  }
  [[gnu::always_inline]] void put_code(uint32_t value, uint32_t width) {
    if (in_tail_) [[likely]] {
      tail_.put_code(value, width);
    } else {
      put_head(value, width);
    }
  }
  void end_block() {
    if (in_tail_) code_.end = tail_.state();
  }

 private:
  [[gnu::noinline]] void put_head(uint32_t value, uint32_t width) {
    code_.head.put_code(value, width);
    for (auto& run : runs_) run.put_code(value, width);
    const CodeWordWriterState s = runs_[0].state();
    for (size_t i = 1; i < runs_.size(); ++i) {
      if (!tail_.same(s, runs_[i].state())) return;
    }
    tail_.set_state(s);
    code_.has_tail = in_tail_ = true;
  }

  BlockCode& code_;
  NullBits none_;
  std::array<BasicCodeWordWriter<NullBits>, 4> runs_;
  BasicCodeWordWriter<WordBits> tail_;
  bool in_tail_ = false;
};

// A worker's Words for format 0.01's bit fields: the whole block is tail.
class BlockBits {
 public:
  explicit BlockBits(BlockCode& code) : code_(code) {}
  void begin_block() { code_.has_tail = true; }
  [[gnu::always_inline]] void put_bits(uint32_t value, uint32_t width) { code_.tail.put_bits(value, width); }
  void end_block() {}

 private:
  BlockCode& code_;
};

}  // namespace qpk
