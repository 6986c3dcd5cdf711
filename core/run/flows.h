// The two flows, compress_archive and restore_archive, over in-memory
// capable sources and sinks; the command-line program (core/cli/program.h)
// puts files around them.
//
// Lengths are 64-bit throughout (input_length, total_done, the printed
// figures), so files of 2^31 bytes and more restore exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/bits/bitstream.h"
#include "core/compress/trace.h"
#include "core/container/archive.h"
#include "core/restore/indexed_blocks.h"
#include "core/run/console.h"
#include "core/seam/program_config.h"
#include "core/seam/progress.h"

namespace qpk {

// A flow's status is the archive's fault (restoring), or io: read (the
// source gave fewer bytes than asked), open_output (RestoreOutput::open
// failed) or out_of_memory (an allocation failed, on any thread of the
// run, or a memory sink could not grow): nothing leaves a flow as
// std::bad_alloc. error_number is left 0: the source and the sink know
// their errno.
struct CompressResult : RunStatus {
  uint64_t archive_bytes = 0;
  uint8_t type_code = 0;
  uint32_t dict_limit = 0;
  // Where each block begins, its start bit counted from the archive's first
  // byte; one per block when the file has two or more, else empty.
  std::vector<BlockStart> blocks;
};

// How many threads a run may use, as the QPK_THREADS environment variable
// gives it: a decimal count from 0 to kMostThreads. threads 0 (the variable
// unset, empty or 0) lets the run choose from the machine; 1 keeps all the
// work on the calling thread. Anything else is not valid, and the run
// chooses as if it were unset (the program says so on standard error).
inline constexpr unsigned kMostThreads = 1024;
struct ThreadSetting {
  unsigned threads = 0;
  bool valid = true;
};
ThreadSetting thread_setting(const char* value);

// Compresses input_length bytes from input into output as one archive.
// stored_name must hold at most 255 bytes. progress may print; console gets
// the type message (pass a NullConsole to keep quiet). threads: at most how
// many blocks are coded at once (fewer when the blocks are fewer or memory
// is short, see compress_threads); 0 lets the run choose from the machine.
// The archive is the same for every thread count.
CompressResult compress_archive(const ProgramConfig& config, int mode, std::string_view stored_name,
                                uint64_t input_length, ByteSource& input, ByteSink& output, Progress& progress,
                                Console& console, unsigned threads = 0);

// Where restored bytes go. open() is called once, after the header has been
// checked, with the path the stored name is restored under; it returns
// nullptr when the file cannot be created (and reports that itself).
class RestoreOutput {
 public:
  virtual ~RestoreOutput() = default;
  virtual ByteSink* open(const RestoreTarget& target) = 0;
};

struct RestoreResult : RunStatus {
  ArchiveHeader header;
  RestoreTarget target;
  uint64_t archive_bytes = 0;  // header plus coded bytes consumed
  uint64_t restored_bytes = 0;
};

// Restores one archive read from archive, whose total size is archive_size
// bytes (UINT64_MAX when unknown). Prints the name line and type message to
// console as it goes; progress may print. threads 1 keeps all the work on
// the calling thread; otherwise (with 0, when the machine has two cores)
// the phrases of files from 1 MiB on are copied out by a thread of their
// own behind the parse, and large files are written by another while they
// are decoded. With an index (core/restore/indexed_blocks.h) of as many
// blocks as the header's length makes, two or more, the blocks are restored
// side by side instead, on index->threads workers. The output is the same
// either way.
RestoreResult restore_archive(const ProgramConfig& config, ByteSource& archive, uint64_t archive_size,
                              RestoreOutput& output, Progress& progress, Console& console, unsigned threads = 0,
                              const RestoreIndex* index = nullptr);

}  // namespace qpk
