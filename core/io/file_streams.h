// Byte sources and sinks over stdio files, and the system's text for an
// error number.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/bits/bitstream.h"

namespace qpk {

// The system's text for an error number.
std::string system_error_text(int error_number);

class FileSource final : public ByteSource {
 public:
  explicit FileSource(std::FILE* file) : file_(file) {}
  size_t read(uint8_t* data, size_t n) override;
  int error() const { return error_; }  // errno of a failed read, 0 if none

 private:
  std::FILE* file_;
  int error_ = 0;
};

class FileSink final : public ByteSink {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}
  void write(const uint8_t* data, size_t n) override;
  int error() const { return error_; }

 private:
  std::FILE* file_;
  int error_ = 0;
};

}  // namespace qpk
