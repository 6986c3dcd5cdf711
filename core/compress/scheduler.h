// Coding the blocks of a large file on several threads: each worker codes
// whole blocks into memory (BlockCode, core/compress/trace.h), and the run puts
// them in file order into its one stream, so the archive is the same for
// every thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/status.h"
#include "core/bits/bitstream.h"
#include "core/seam/coder.h"
#include "core/seam/program_config.h"

namespace qpk {

// Worker threads for a file of input_length bytes coded with dict_limit:
// one per block, at most most (0: one per core and at most 8), and no more
// than half the machine's memory allows at a worker's worst case (the block,
// the block coded in up to 4 bytes per byte, the tables at their largest,
// see worst_table_bytes in core/compress/table_footprint.h).
unsigned compress_threads(const ProgramConfig& config, uint64_t input_length, uint32_t dict_limit, unsigned most = 0);

// Codes the blocks of input_length bytes on threads workers and replays
// them through encoder. first_block holds block 0, already read (detection
// needed it); block_capacity is the size of a block buffer. Returns read
// when the input could not be read, out_of_memory when a worker ran out of
// memory. starts, when given, gets where each block begins in the stream.
IoFailure compress_blocks_parallel(const ProgramConfig& config, const CoderSetup& setup, uint64_t input_length,
                                   ByteSource& input, std::unique_ptr<uint8_t[]> first_block, size_t block_capacity,
                                   unsigned threads, PhraseEncoder& encoder, Progress& progress,
                                   std::vector<BlockStart>* starts = nullptr);

}  // namespace qpk
