// What the compressing and the restoring side share about blocks: the
// buffers a block is coded from or restored into, how many workers the
// machine affords for blocks side by side, and where a block begins in the
// coded stream.
#pragma once

#include <cstdint>
#include <memory>

namespace qpk {

// A block buffer of bytes plus the coders' slack, left uninitialised.
std::unique_ptr<uint8_t[]> allocate_block(uint64_t bytes);

// Workers for blocks blocks, each needing per_worker bytes at its worst:
// one per block, at most most (0: one per core and at most 8), and no more
// than half the machine's memory holds. At least 1.
unsigned block_workers(uint64_t blocks, unsigned most, uint64_t per_worker);

// Where a block begins for a reader that starts there rather than at the
// stream's start: the bit of its first code word (from the coded stream's
// first bit) and the code-word reader's flags there
// (pack_reader_state). Recorded for qpk's block index.
struct BlockStart {
  uint64_t bit = 0;
  uint8_t coder_state = 0;
};

}  // namespace qpk
