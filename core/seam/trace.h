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
// A record is one 64-bit word:
//   bits  0-29  code value (below 2^30)
//   bits 30-34  width in bits (at most 31)
//   bit  35     a progress check follows this record
//   bits 36-63  the block position of that check (blocks are below 2^28 bytes)
// Records are kept in fixed chunks, so a long trace never moves in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace qpk {

class CodeTrace {
 public:
  static constexpr size_t kChunkRecords = size_t{1} << 20;

  void put_code(uint32_t value, uint32_t width) {
    if (used_ == kChunkRecords || chunks_.empty()) new_chunk();
    chunks_.back()[used_++] = value | (static_cast<uint64_t>(width) << 30);
  }

  // Marks a progress check at pos after the last record.
  void check(uint32_t pos) {
    if (chunks_.empty()) return;
    chunks_.back()[used_ - 1] |= (uint64_t{1} << 35) | (static_cast<uint64_t>(pos) << 36);
  }

  void clear() {
    chunks_.clear();
    used_ = 0;
  }

  // Moves the records out, leaving this trace empty.
  CodeTrace take() {
    CodeTrace out;
    out.chunks_ = std::move(chunks_);
    out.used_ = used_;
    chunks_.clear();
    used_ = 0;
    return out;
  }

  // Calls put(value, width) for every record and check(pos) where marked.
  template <typename Put, typename Check>
  void replay(Put put, Check check) const {
    for (size_t c = 0; c < chunks_.size(); ++c) {
      const uint64_t* r = chunks_[c].get();
      const size_t count = c + 1 == chunks_.size() ? used_ : kChunkRecords;
      for (size_t i = 0; i < count; ++i) {
        const uint64_t rec = r[i];
        put(static_cast<uint32_t>(rec & 0x3FFFFFFF), static_cast<uint32_t>((rec >> 30) & 31));
        if (rec & (uint64_t{1} << 35)) check(static_cast<uint32_t>(rec >> 36));
      }
    }
  }

  size_t bytes() const { return chunks_.size() * kChunkRecords * sizeof(uint64_t); }

 private:
  void new_chunk() {
    chunks_.push_back(std::unique_ptr<uint64_t[]>(new uint64_t[kChunkRecords]));
    used_ = 0;
  }

  std::vector<std::unique_ptr<uint64_t[]>> chunks_;
  size_t used_ = 0;  // records in the last chunk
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
