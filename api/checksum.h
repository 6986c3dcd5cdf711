// XXH64 of the original bytes, the checksum of qpk's trailer, for the
// library's own restores and compresses. The hash is Debian's libxxhash
// when the build found it (QPK_HAVE_XXHASH); a build without it (a cross or
// WebAssembly build) can still check a trailer's length, and says that it
// checked no more.
#pragma once

#include <cstddef>
#include <cstdint>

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
  Xxh64();
  ~Xxh64();
  Xxh64(const Xxh64&) = delete;
  Xxh64& operator=(const Xxh64&) = delete;
  void update(const uint8_t* data, size_t n);
  uint64_t digest() const;  // of everything so far; update may go on

 private:
  [[maybe_unused]] void* state_ = nullptr;  // XXH64_state_t, kept out of this header (none without libxxhash)
};

}  // namespace qpk::api
