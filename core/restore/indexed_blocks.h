// Restoring the blocks of one archive side by side, where an index (qpk's
// trailer) says where each block's bits begin and the code-word reader's
// flags there.
//
// Every block starts with empty dictionaries, so only the bit position and
// the reader's flags run on from one block into the next; with both known a
// block decodes alone. Each worker decodes whole blocks into its own buffer
// with its own decoder, reading the archive through a source of its own,
// and writes its block to the sink when every block before it has been
// written: the output is in file order and the same bytes as a restore one
// block after another. Memory is one block buffer and one decoder's tables
// per worker.
//
// An index is a claim, not a proof: a block decoded from a wrong place
// fails, or yields bytes that the caller's checksums refuse.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/base/status.h"
#include "core/bits/bitstream.h"
#include "core/seam/blocks.h"
#include "core/seam/coder.h"
#include "core/seam/program_config.h"

namespace qpk {

struct RestoreIndex {
  std::vector<BlockStart> blocks;  // one per block; start bits from the archive's first byte
  // The archive from byte offset on, to the coded stream's end; called once
  // per block, from the workers.
  std::function<std::unique_ptr<ByteSource>(uint64_t offset)> open_at;
  unsigned threads = 0;  // workers
  // Each worker with a copy thread of its own behind its parse
  // (core/restore/copy_thread.h), where the machine has the cores.
  bool copy_threads = false;
  // Called on the worker that restored block b, with its bytes, before it
  // waits for its turn to write them: work on a block (its checksum) runs
  // side by side too.
  std::function<void(uint64_t b, std::span<const uint8_t> bytes)> on_block;
};

struct IndexedOutcome {
  DecodeStatus status;  // block and position of the first block that failed
  bool out_of_memory = false;
  uint64_t archive_bytes = 0;  // to the last byte the last block consumed, from the archive's first
  uint64_t restored_bytes = 0;
};

// Workers for input_length bytes in blocks of config.block_size: one per
// block, at most most (0: one per core, at most 8), and no more than half
// the machine's memory holds at a block buffer and a decoder each.
unsigned indexed_restore_threads(const ProgramConfig& config, uint64_t input_length, unsigned most);

// Restores every block of input_length bytes to sink, in order, on
// index.threads workers (the calling thread among them).
IndexedOutcome restore_indexed_blocks(const ProgramConfig& config, const CoderSetup& setup, uint64_t input_length,
                                      const RestoreIndex& index, ByteSink& sink);

}  // namespace qpk
