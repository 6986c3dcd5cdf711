// The bytes [offset, offset + limit) of a file descriptor, read with pread
// alone: several sources, on several threads, can read one file at once,
// each at its own place, and none moves the descriptor's offset.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/bits/bitstream.h"

namespace qpk {

class PreadSource final : public ByteSource {
 public:
  PreadSource(int fd, uint64_t offset, uint64_t limit) : fd_(fd), at_(offset), left_(limit) {}
  size_t read(uint8_t* data, size_t n) override {
    size_t done = 0;
    while (done < n && left_ > 0) {
      const size_t want = n - done < left_ ? n - done : static_cast<size_t>(left_);
      const ssize_t got = pread(fd_, data + done, want, static_cast<off_t>(at_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got < 0) error_ = errno;
        break;
      }
      done += static_cast<size_t>(got);
      at_ += static_cast<uint64_t>(got);
      left_ -= static_cast<uint64_t>(got);
    }
    return done;
  }
  int error() const { return error_; }  // errno of a failed read, 0 if none

 private:
  int fd_;
  uint64_t at_, left_;
  int error_ = 0;
};

}  // namespace qpk
