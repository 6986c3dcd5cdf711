// qpk's inputs: a regular file read where it lies, or a pipe, a device
// (under -f) or standard input spooled whole, since a header needs the
// length before any byte is coded and a restore may read an archive more
// than once.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/bits/bitstream.h"
#include "core/io/files.h"
#include "core/io/pread_source.h"
#include "tools/qpk/run.h"

namespace qpk::tool {

// One input: a regular file read where it lies, or bytes read whole from a
// pipe or standard input (in memory, or in an unnamed temporary file).
struct Input {
  std::string name;   // as given; "-" for standard input
  std::string shown;  // for messages
  bool is_stdin = false;
  InputFile opened;           // a named file's (core/io/files.h)
  std::FILE* file = nullptr;  // opened's, or the temporary file
  std::vector<uint8_t> bytes;
  bool in_memory = false;
  uint64_t size = 0;
  bool has_stat = false;
  struct stat st {};

  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (file && file != opened.file) std::fclose(file);
  }

  // Reads from its start again.
  std::unique_ptr<ByteSource> source(uint64_t limit) {
    if (in_memory) return std::make_unique<SpanSource>(std::span<const uint8_t>(bytes.data(), limit));
    std::fseek(file, 0, SEEK_SET);
    std::clearerr(file);
    return std::make_unique<FileSource>(file);
  }
  // The bytes [offset, offset + limit), which must be in the input.
  std::unique_ptr<ByteSource> source_at(uint64_t offset, uint64_t limit) {
    if (in_memory) {
      return std::make_unique<SpanSource>(std::span<const uint8_t>(bytes.data() + offset, static_cast<size_t>(limit)));
    }
    return std::make_unique<PreadSource>(fileno(file), offset, limit);
  }
  int read_error(ByteSource& source) const {
    if (in_memory) return 0;
    if (const auto* p = dynamic_cast<PreadSource*>(&source)) return p->error();
    return static_cast<FileSource&>(source).error();
  }
  // n bytes at offset; false when they are not there.
  bool read_at(uint64_t offset, uint8_t* data, size_t n) {
    if (offset > size || size - offset < n) return false;
    return source_at(offset, n)->read(data, n) == n;
  }
  // The last n bytes (fewer when the input is shorter).
  std::vector<uint8_t> tail(size_t n) {
    const size_t take = size < n ? static_cast<size_t>(size) : n;
    if (in_memory) return std::vector<uint8_t>(bytes.end() - static_cast<long>(take), bytes.end());
    std::vector<uint8_t> t(take);
    if (std::fseek(file, static_cast<long>(size - take), SEEK_SET) != 0 ||
        std::fread(t.data(), 1, take, file) != take) {
      t.clear();
    }
    return t;
  }
};

// Opens an input; false after reporting why it is skipped.
bool open_input(Run& run, const std::string& name, bool archive, Input& in);

}  // namespace qpk::tool
