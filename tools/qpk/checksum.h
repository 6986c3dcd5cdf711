// XXH64 of the original bytes, the checksum of qpk's trailer, computed as
// the bytes pass: the input as compressing reads it, the restored file as
// restoring writes it.
//
// The hash is Debian's libxxhash; only this tool links it, the four
// programs depend on the standard library alone.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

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

// XXH64 of each block_bytes of a stream, as the bytes pass in pieces of
// any size: the blocks' checksums of qpk's block index.
class BlockHashes {
 public:
  explicit BlockHashes(uint64_t block_bytes) : block_bytes_(block_bytes) {}
  void update(const uint8_t* data, size_t n) {
    while (n > 0) {
      if (!current_) current_ = std::make_unique<Xxh64>();
      const uint64_t room = block_bytes_ - filled_;
      const size_t take = n < room ? n : static_cast<size_t>(room);
      current_->update(data, take);
      filled_ += take;
      data += take;
      n -= take;
      if (filled_ == block_bytes_) end_block();
    }
  }
  // The checksums of every block, the last one (shorter) included.
  const std::vector<uint64_t>& finish() {
    if (current_) end_block();
    return digests_;
  }

 private:
  void end_block() {
    digests_.push_back(current_->digest());
    current_.reset();
    filled_ = 0;
  }
  uint64_t block_bytes_;
  uint64_t filled_ = 0;
  std::unique_ptr<Xxh64> current_;
  std::vector<uint64_t> digests_;
};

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
