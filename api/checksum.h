// XXH64 of the original bytes, the checksum of qpk's trailer, for the
// library's own restores and compresses. The hash is Debian's libxxhash
// when the build found it (QPK_HAVE_XXHASH); a build without it (a cross or
// WebAssembly build) can still check a trailer's length, and says that it
// checked no more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qpk::api {

inline constexpr bool kHaveXxh64 =
#if defined(QPK_HAVE_XXHASH)
    true;
#else
    false;
#endif

// The running hash; update and digest do nothing useful without libxxhash.
class Xxh64 {
 public:
  explicit Xxh64(uint64_t seed = 0);
  ~Xxh64();
  Xxh64(const Xxh64&) = delete;
  Xxh64& operator=(const Xxh64&) = delete;
  void update(const uint8_t* data, size_t n);
  uint64_t digest() const;  // of everything so far; update may go on

 private:
  [[maybe_unused]] void* state_ = nullptr;  // XXH64_state_t, kept out of this header (none without libxxhash)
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

}  // namespace qpk::api
