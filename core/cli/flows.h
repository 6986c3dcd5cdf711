// The two flows, compress_archive and restore_archive, over in-memory
// capable sources and sinks; the command-line program (core/cli/program.h)
// puts files around them.
//
// Lengths are 64-bit throughout (input_length, total_done, the printed
// figures), so files of 2^31 bytes and more restore exactly.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/status.h"
#include "core/bits/bitstream.h"
#include "core/cli/console.h"
#include "core/container/archive.h"
#include "core/seam/progress.h"
#include "core/seam/program_config.h"

namespace qpk {

// Why a flow failed when it was not the archive's fault.
enum class IoFailure : uint8_t { none, read, write, open_output };

struct CompressResult {
  IoFailure io = IoFailure::none;
  uint64_t archive_bytes = 0;
  uint8_t type_code = 0;
  uint32_t dict_limit = 0;
};

// Compresses input_length bytes from input into output as one archive.
// stored_name must hold at most 255 bytes. progress may print; console gets
// the type message (pass a NullConsole to keep quiet). threads: how many
// blocks may be coded at once; 0 lets the run choose from the machine
// (compress_threads). The archive is the same for every thread count.
CompressResult compress_archive(const ProgramConfig& config, int mode, std::string_view stored_name,
                                uint64_t input_length, ByteSource& input, ByteSink& output,
                                Progress& progress, Console& console, unsigned threads = 0);

// Where restored bytes go. open() is called once, after the header has been
// checked, with the path the stored name is restored under; it returns
// nullptr when the file cannot be created (and reports that itself).
class RestoreOutput {
 public:
  virtual ~RestoreOutput() = default;
  virtual ByteSink* open(const RestoreTarget& target) = 0;
};

struct RestoreResult {
  DecodeStatus status;
  IoFailure io = IoFailure::none;
  ArchiveHeader header;
  RestoreTarget target;
  uint64_t archive_bytes = 0;   // header plus coded bytes consumed
  uint64_t restored_bytes = 0;
  bool ok() const { return status.ok() && io == IoFailure::none; }
};

// Restores one archive read from archive, whose total size is archive_size
// bytes (UINT64_MAX when unknown). Prints the name line and type message to
// console as it goes; progress may print.
RestoreResult restore_archive(const ProgramConfig& config, ByteSource& archive, uint64_t archive_size,
                              RestoreOutput& output, Progress& progress, Console& console);

}  // namespace qpk
