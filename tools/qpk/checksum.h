// XXH64 of the original bytes, the checksum of qpk's trailer, computed as
// the bytes pass: the input as compressing reads it, the restored file as
// restoring writes it.
//
// The hash is Debian's libxxhash, through the library; the four programs
// depend on the standard library alone.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "api/checksum.h"
#include "core/bits/bitstream.h"

namespace qpk::tool {

// The library's XXH64 and block hashes (api/checksum.h), which qpk shares.
using api::BlockHashes;
using api::xxh64;
using api::Xxh64;

// A source that hashes what it hands out, and counts it.
class HashingSource final : public ByteSource {
 public:
  explicit HashingSource(ByteSource& inner) : inner_(inner) {}
  size_t read(uint8_t* data, size_t n) override {
    const size_t got = inner_.read(data, n);
    hash.update(data, got);
    if (blocks) blocks->update(data, got);
    count += got;
    return got;
  }
  Xxh64 hash;
  uint64_t count = 0;
  std::unique_ptr<BlockHashes> blocks;  // when set, each block's hash too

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
    if (blocks) blocks->update(data, n);
    count += n;
    if (inner_) inner_->write(data, n);
  }
  Xxh64 hash;
  uint64_t count = 0;
  std::unique_ptr<BlockHashes> blocks;  // when set, each block's hash too

 private:
  ByteSink* inner_;
};

}  // namespace qpk::tool
