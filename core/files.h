// The thin file layer: buffered sources and sinks over C streams, and output
// files that appear under their name only when complete.
//
// An output is written to a fresh temporary file beside its target and
// renamed over it on commit(), so a failed run leaves an existing file of
// that name as it was and no partial file behind. Special files (a device
// such as /dev/null, a pipe) are written in place, since they cannot be
// renamed over. The temporary file gets the permissions a newly created file
// normally gets (0666 less the umask), as fopen gives it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/bitstream.h"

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

// An input opened for compressing: a regular file with a known length.
struct InputFile {
  std::FILE* file = nullptr;
  uint64_t length = 0;
  int error = 0;               // errno when it could not be opened
  bool not_regular = false;    // a directory, device or pipe
  bool is_directory = false;
  ~InputFile();
};
void open_input(const std::string& path, InputFile& input);

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // removes the temporary file unless committed

  // False with error() set when the file cannot be created.
  bool create(const std::string& target);
  FileSink& sink() { return *sink_; }
  // Flushes, closes and renames into place; false with error() set on failure
  // (the temporary file is then removed).
  bool commit();
  void abandon();
  int error() const { return error_; }
  uint64_t bytes_written() const;

 private:
  std::string target_, temp_;
  std::FILE* file_ = nullptr;
  FileSink* sink_ = nullptr;
  bool in_place_ = false;
  int error_ = 0;
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary file being written,
// and lets a file size limit fail a write instead of killing the process.
void install_signal_handlers();

}  // namespace qpk
