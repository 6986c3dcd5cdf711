/*
 * Moves bytes through stdio and holds the first failure for error() to report.
 */
#include "core/io/file_streams.h"

#include <cerrno>
#include <cstring>

namespace qpk {

std::string system_error_text(int error_number) { return std::strerror(error_number); }

size_t FileSource::read(uint8_t* data, size_t n) {
  size_t got = std::fread(data, 1, n, file_);
  // A short read without ferror is just end of file.
  if (got < n && std::ferror(file_) && !error_) error_ = errno ? errno : EIO;
  return got;
}

void FileSink::write(const uint8_t* data, size_t n) {
  // After a failed write, later bytes are dropped.
  if (error_) return;
  if (std::fwrite(data, 1, n, file_) != n) error_ = errno ? errno : EIO;
}

}  // namespace qpk
