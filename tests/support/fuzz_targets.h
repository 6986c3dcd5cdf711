// The bodies of the fuzz targets, shared by the libFuzzer entry points, the
// replay programs and the hostile tests (which replay saved findings).
//
// Each body checks what must hold for any input and calls abort() when it
// does not, so a broken promise is a finding even without a sanitizer:
//   restore_one:     an archive from outside either restores exactly
//                    input_length bytes or ends in a DecodeStatus error, and
//                    the file it would create always lies inside the
//                    current directory;
//   round_trip_one:  any bytes, compressed with any mode under any name,
//                    restore to themselves (or are refused on restore for
//                    the reason the stored name gives), and compressing
//                    them again on worker threads (when the input asks and
//                    they make a few blocks) gives the same archive.
//
// Both work in memory: nothing is written to disk.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/run/flows.h"

namespace qpk::fuzz {

// Sizes beyond these would only make a run slow, not reach new code: the
// block loop, tables and checks behave alike at a few MB and at 200 MB.
inline constexpr size_t kMaxArchiveBytes = size_t{1} << 20;
inline constexpr uint64_t kMaxRestoredBytes = uint64_t{1} << 21;
inline constexpr size_t kMaxInputBytes = size_t{1} << 18;

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz target: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

inline void require(bool ok, const char* what) {
  if (!ok) broken(what);
}

// A path that stays inside the current directory: relative, without '..'
// components, without a 0 byte, naming a file rather than a directory.
inline bool path_stays_inside(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last != "." && last != "..";
}

class CountingSink final : public ByteSink {
 public:
  void write(const uint8_t*, size_t n) override { bytes += n; }
  uint64_t bytes = 0;
};

// Counts what would be restored and checks where it would go.
class DiscardRestoreOutput final : public RestoreOutput {
 public:
  ByteSink* open(const RestoreTarget& target) override {
    require(!opened, "output opened twice");
    opened = true;
    require(target.error == DecodeError::ok, "output opened for a refused name");
    require(path_stays_inside(target.path), "restore target outside the current directory");
    return &sink;
  }
  bool opened = false;
  CountingSink sink;
};

class KeepRestoreOutput final : public RestoreOutput {
 public:
  ByteSink* open(const RestoreTarget& target) override {
    require(path_stays_inside(target.path), "restore target outside the current directory");
    opened = true;
    return &sink;
  }
  bool opened = false;
  VectorSink sink;
};

// The restoring path: header, stored name, profile, phrase decoder, filter.
inline int restore_one(const ProgramConfig& config, const uint8_t* data, size_t size) {
  if (size > kMaxArchiveBytes) return 0;
  {
    SpanSource peek({data, size});
    ArchiveHeader header;
    uint64_t header_bytes = 0;
    if (read_header(peek, config.layout, header, header_bytes).ok() && header.input_length > kMaxRestoredBytes) {
      return 0;
    }
  }
  SpanSource source({data, size});
  DiscardRestoreOutput output;
  Progress progress;
  NullConsole console;
  const RestoreResult r = restore_archive(config, source, size, output, progress, console);
  require(r.io == IoFailure::none || r.io == IoFailure::open_output, "unexpected io failure");
  require(r.archive_bytes <= size, "consumed more archive than there is");
  if (r.status.ok()) {
    require(output.opened, "restored without opening the output");
    require(r.restored_bytes == r.header.input_length, "restored length differs from the header");
    require(output.sink.bytes == r.header.input_length, "written length differs from the header");
  } else {
    require(output.sink.bytes <= r.header.input_length, "wrote more than the header's length");
  }
  return 0;
}

// Names that reach each branch of detection and of the stored-name rules.
inline constexpr const char* kNames[] = {
    "f.txt",     "f.TXT", "f.exe", "f.dll",  "f.pdf",     "f.jpg",   "f.bmp",   "f.png",
    "f.wav",     "f.doc", "f.xls", "f.hlp",  "f.log",     "f.dic",   "f.iso",   "f.save",
    "f.mp3",     "f.vob", "f.pps", "f.aac",  "noext",     "a.b.txt", "d/f.txt", "/abs/f",
    "../up.txt", "..",    "",      "trail/", "..\\a.txt", ".hidden", "x.Txt",   "sub/../f.exe",
};

// Input layout: byte 0 picks the mode (low 5 bits), whether byte 2 and 3
// give a small block size (bit 7) and whether the file is compressed a
// second time (bit 6), on two or three worker threads (bit 5), when it makes
// several blocks; byte 1 picks a name from kNames, or (bit 7 set) takes
// (byte 1 & 63) raw name bytes from the input; the rest is the file. A small
// block size lets a few KB cross many block starts, where dictionaries
// reset while the bit stream runs on.
struct RoundTripCase {
  ProgramConfig config;  // the program's, with the block size the input asks for
  int mode = 1;
  bool again = false;    // compress a second time
  unsigned threads = 1;  // for the second compression
  std::string name;
  std::vector<uint8_t> file;
};

// Past a few dozen block starts more of them reach nothing new (every one
// resets the same dictionaries), they only make the run slow: a small block
// size is raised so that the file makes at most kMaxBlocks blocks. Worker
// threads are asked for only when there are blocks to share and few enough
// of them, since each block's trace costs a large allocation. A second
// compression costs as much as the first, so only the inputs that ask for
// it pay for it, and only where it runs on worker threads: on one thread it
// would only repeat the first, which the soak tests check (and each run's
// coders already get the tables earlier runs left, zeroed again, from
// fuzz/table_reuse.cpp).
inline constexpr uint64_t kMaxBlocks = 64;
inline constexpr uint64_t kMaxThreadedBlocks = 6;

inline bool parse_round_trip(const ProgramConfig& base, const uint8_t* data, size_t size, RoundTripCase& c) {
  if (size < 4 || size > kMaxInputBytes) return false;
  c.config = base;
  c.mode = 1 + (data[0] & 31) % c.config.max_mode;
  if (data[0] & 0x80) {
    const uint32_t small = static_cast<uint32_t>(data[2]) | (static_cast<uint32_t>(data[3]) << 8);
    if (small != 0) c.config.block_size = small;
  }
  size_t at = 4;
  if (data[1] & 0x80) {
    size_t len = data[1] & 63;
    if (len > size - at) len = size - at;
    c.name.assign(reinterpret_cast<const char*>(data + at), len);
    at += len;
  } else {
    c.name = kNames[data[1] % (sizeof kNames / sizeof kNames[0])];
  }
  c.file.assign(data + at, data + size);
  const uint64_t length = c.file.size();
  if ((length + c.config.block_size - 1) / c.config.block_size > kMaxBlocks) {
    c.config.block_size = static_cast<uint32_t>((length + kMaxBlocks - 1) / kMaxBlocks);
  }
  const uint64_t blocks = (length + c.config.block_size - 1) / c.config.block_size;
  c.threads = 1;
  c.again = (data[0] & 0x40) != 0 && blocks >= 2 && blocks <= kMaxThreadedBlocks;
  if (c.again) c.threads = (data[0] & 0x20) ? 3 : 2;
  return true;
}

inline std::vector<uint8_t> compress_case(const RoundTripCase& c, unsigned threads, CompressResult* result = nullptr) {
  SpanSource input(c.file);
  VectorSink archive;
  Progress progress;
  NullConsole console;
  const CompressResult r =
      compress_archive(c.config, c.mode, c.name, c.file.size(), input, archive, progress, console, threads);
  require(r.io == IoFailure::none, "compressing from memory failed");
  require(r.archive_bytes == archive.bytes.size(), "archive size differs from the count");
  if (result) *result = r;
  return std::move(archive.bytes);
}

// The first compression runs on the calling thread; the second, when the
// input asks for one and there are blocks to share, on worker threads. It
// must give the same archive: the archive does not depend on the thread
// count.
inline int round_trip_one(const ProgramConfig& base, const uint8_t* data, size_t size) {
  RoundTripCase c;
  if (!parse_round_trip(base, data, size, c)) return 0;
  const std::vector<uint8_t> archive = compress_case(c, 1);

  SpanSource source(archive);
  KeepRestoreOutput output;
  Progress progress;
  NullConsole console;
  const RestoreResult r = restore_archive(c.config, source, archive.size(), output, progress, console);
  const RestoreTarget target = restore_target(c.name);
  if (target.error != DecodeError::ok) {
    require(r.status.error == target.error, "a refused name was not refused for its reason");
    require(!output.opened, "a refused name opened an output");
  } else {
    require(r.ok(), "an archive just made does not restore");
    require(r.header.stored_name == c.name, "stored name changed");
    require(output.sink.bytes == c.file, "restored bytes differ");
    require(r.archive_bytes <= archive.size(), "consumed more archive than there is");
  }
  if (c.again) require(compress_case(c, c.threads) == archive, "compressing twice gave different archives");
  return 0;
}

}  // namespace qpk::fuzz
