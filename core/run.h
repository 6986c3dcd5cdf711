// The run: command line, banners, header order, block loop and summary.
//
// compress_archive and restore_archive are the two flows over in-memory
// capable sources and sinks; run_program is the command-line program around
// them, with the file layer. Each program supplies a ProgramConfig (its
// constants, tables and texts) and its FormatCoder; the flows never look at
// which program they serve beyond that record.
//
// Lengths are 64-bit throughout (input_length, total_done, the printed
// figures), so files of 2^31 bytes and more restore exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/archive.h"
#include "core/coder.h"
#include "core/profile.h"
#include "core/progress.h"
#include "core/status.h"

namespace qpk {

class Console {
 public:
  virtual ~Console() = default;
  virtual void out(std::string_view text) = 0;  // standard output
  virtual void err(std::string_view text) = 0;  // standard error
  // Called before a finished file is put in place: a console that can no
  // longer be written ends the run there, with nothing left behind.
  virtual void flush() {}
};

// Collects console text, for tests and for library calls.
class StringConsole final : public Console {
 public:
  std::string out_text, err_text;
  void out(std::string_view text) override { out_text += text; }
  void err(std::string_view text) override { err_text += text; }
};

// Discards everything.
class NullConsole final : public Console {
 public:
  void out(std::string_view) override {}
  void err(std::string_view) override {}
};

struct ProgramConfig {
  const char* program;            // "qpk05"
  const char* format_name;        // "0.05"
  int max_mode;                   // modes 1 to max_mode are accepted
  uint32_t block_size;            // largest block
  uint32_t compress_progress_divisor;  // input_length / this when compressing
  HeaderLayout layout;
  TypeTable types;
  bool pdf_jpeg_dict_256;         // format 0.03: TypePdf and TypeJpeg fix dict_limit at 256
  std::span<const char* const> usage_lines;   // printed padded to usage_width
  std::span<const char* const> banner_lines;  // printed padded to banner_width
  int usage_width;
  int banner_width;
  FormatCoder coder;
};

// dict_limit for a mode: 1 << (mode + 9).
inline uint32_t dict_limit_for_mode(int mode) { return 1u << (mode + 9); }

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

// Worker threads for a file of input_length bytes: one per block, at most
// one per core and at most 8, and no more than half the machine's memory
// allows at the worst case of 18 block buffers' worth per worker (the block,
// a trace of up to two 8-byte records per byte, the tables).
unsigned compress_threads(const ProgramConfig& config, uint64_t input_length);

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

// The texts a program prints before any work.
std::string usage_text(const ProgramConfig& config);
std::string banner_text(const ProgramConfig& config);

// The whole command-line program; returns the exit status.
int run_program(const ProgramConfig& config, int argc, char** argv);

// Same, with a chosen console (tests).
int run_program(const ProgramConfig& config, int argc, char** argv, Console& console);

}  // namespace qpk
