// XXH64 of the original bytes, the checksum of qpk's trailer, computed as
// the bytes pass: the input as compressing reads it, the restored file as
// restoring writes it.
//
// The hash is Debian's libxxhash; only this tool links it, the four
// programs depend on the standard library alone.
#pragma once

#include <cstdint>
#include <span>

#include "core/bits/bitstream.h"

namespace qpk::tool {

class Xxh64 {
 public:
  explicit Xxh64(uint64_t seed = 0);
  ~Xxh64();
  Xxh64(const Xxh64&) = delete;
  Xxh64& operator=(const Xxh64&) = delete;
  void update(const uint8_t* data, size_t n);
  uint64_t digest() const;  // of everything so far; update may go on

 private:
  void* state_;  // XXH64_state_t, kept out of this header
};

uint64_t xxh64(std::span<const uint8_t> data, uint64_t seed = 0);

// A source that hashes what it hands out, and counts it.
class HashingSource final : public ByteSource {
 public:
  explicit HashingSource(ByteSource& inner) : inner_(inner) {}
  size_t read(uint8_t* data, size_t n) override {
    const size_t got = inner_.read(data, n);
    hash.update(data, got);
    count += got;
    return got;
  }
  Xxh64 hash;
  uint64_t count = 0;

 private:
  ByteSource& inner_;
};

// A sink that hashes and counts what passes on to another (or to nothing).
class HashingSink final : public ByteSink {
 public:
  explicit HashingSink(ByteSink* inner = nullptr) : inner_(inner) {}
  void set_inner(ByteSink* inner) { inner_ = inner; }
  void write(const uint8_t* data, size_t n) override {
    hash.update(data, n);
    count += n;
    if (inner_) inner_->write(data, n);
  }
  Xxh64 hash;
  uint64_t count = 0;

 private:
  ByteSink* inner_;
};

}  // namespace qpk::tool
