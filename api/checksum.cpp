/*
 * Keeps libxxhash's streaming state behind an untyped pointer that the constructor allocates and
 * the destructor frees; without QPK_HAVE_XXHASH the same functions exist but hash nothing and
 * return 0, so callers must ask kHaveXxh64 before they store or compare a digest.
 */
#include "api/checksum.h"

#include <new>

#if defined(QPK_HAVE_XXHASH)
#include <xxhash.h>
#endif

namespace qpk::api {

#if defined(QPK_HAVE_XXHASH)
Xxh64::Xxh64(uint64_t seed) : state_(XXH64_createState()) {
  if (!state_) throw std::bad_alloc();
  XXH64_reset(static_cast<XXH64_state_t*>(state_), seed);
}
Xxh64::~Xxh64() { XXH64_freeState(static_cast<XXH64_state_t*>(state_)); }
void Xxh64::update(const uint8_t* data, size_t n) {
  if (n) XXH64_update(static_cast<XXH64_state_t*>(state_), data, n);
}
uint64_t Xxh64::digest() const { return XXH64_digest(static_cast<const XXH64_state_t*>(state_)); }
uint64_t xxh64(std::span<const uint8_t> data, uint64_t seed) { return XXH64(data.data(), data.size(), seed); }
#else
Xxh64::Xxh64(uint64_t) {}
Xxh64::~Xxh64() = default;
void Xxh64::update(const uint8_t*, size_t) {}
uint64_t Xxh64::digest() const { return 0; }
uint64_t xxh64(std::span<const uint8_t>, uint64_t) { return 0; }
#endif

}  // namespace qpk::api
