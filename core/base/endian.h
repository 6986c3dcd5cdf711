// Multi-byte values between byte buffers and integers, in a fixed byte
// order whatever the host's.
//
// The header's fields and the branch filter's displacements are
// little-endian; the bit stream moves its pending bits as big-endian words
// (first bit highest, so the first stream byte is the word's top byte).
// Every load or store of more than one byte that an archive or a block sees
// goes through these helpers, so no other code depends on the host's byte
// order, and none may copy an integer's bytes with memcpy.
//
// On a little-endian host (chosen at compile time) a little-endian value is
// one unaligned move and a big-endian one adds a byte swap (bswap or movbe
// on x86-64): the bit stream's hot loops stay a load and a swap per word.
// Any other host assembles the value from its bytes, which is correct for
// every byte order; compilers turn it back into a load where they can.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace qpk {

// The byte-by-byte forms: the definition of each order, used on hosts that
// are not little-endian and compared with the fast forms by the tests.
namespace bytewise {

template <typename T>
inline T load_le(const uint8_t* p) {
  T v = 0;
  for (unsigned i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
  return v;
}
template <typename T>
inline T load_be(const uint8_t* p) {
  T v = 0;
  for (unsigned i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
  return v;
}
template <typename T>
inline void store_le(uint8_t* p, T v) {
  for (unsigned i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
template <typename T>
inline void store_be(uint8_t* p, T v) {
  for (unsigned i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

}  // namespace bytewise

namespace endian_detail {

inline constexpr bool kLittleHost = std::endian::native == std::endian::little;

inline uint16_t byte_swap(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }
inline uint32_t byte_swap(uint32_t v) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_bswap32(v);
#else
  return (v << 24) | ((v << 8) & 0x00FF0000u) | ((v >> 8) & 0x0000FF00u) | (v >> 24);
#endif
}
inline uint64_t byte_swap(uint64_t v) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_bswap64(v);
#else
  return (static_cast<uint64_t>(byte_swap(static_cast<uint32_t>(v))) << 32) | byte_swap(static_cast<uint32_t>(v >> 32));
#endif
}

template <typename T>
[[gnu::always_inline]] inline T load_le(const uint8_t* p) {
  if constexpr (kLittleHost) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    return bytewise::load_le<T>(p);
  }
}
template <typename T>
[[gnu::always_inline]] inline T load_be(const uint8_t* p) {
  if constexpr (kLittleHost) {
    return byte_swap(load_le<T>(p));
  } else {
    return bytewise::load_be<T>(p);
  }
}
template <typename T>
[[gnu::always_inline]] inline void store_le(uint8_t* p, T v) {
  if constexpr (kLittleHost) {
    std::memcpy(p, &v, sizeof v);
  } else {
    bytewise::store_le<T>(p, v);
  }
}
template <typename T>
[[gnu::always_inline]] inline void store_be(uint8_t* p, T v) {
  if constexpr (kLittleHost) {
    store_le<T>(p, byte_swap(v));
  } else {
    bytewise::store_be<T>(p, v);
  }
}

}  // namespace endian_detail

// p needs no alignment; it must hold the value's bytes.
inline uint16_t load_le16(const uint8_t* p) { return endian_detail::load_le<uint16_t>(p); }
inline uint32_t load_le32(const uint8_t* p) { return endian_detail::load_le<uint32_t>(p); }
inline uint64_t load_le64(const uint8_t* p) { return endian_detail::load_le<uint64_t>(p); }
inline uint32_t load_be32(const uint8_t* p) { return endian_detail::load_be<uint32_t>(p); }
inline uint64_t load_be64(const uint8_t* p) { return endian_detail::load_be<uint64_t>(p); }

inline void store_le16(uint8_t* p, uint16_t v) { endian_detail::store_le<uint16_t>(p, v); }
inline void store_le32(uint8_t* p, uint32_t v) { endian_detail::store_le<uint32_t>(p, v); }
inline void store_le64(uint8_t* p, uint64_t v) { endian_detail::store_le<uint64_t>(p, v); }
inline void store_be32(uint8_t* p, uint32_t v) { endian_detail::store_be<uint32_t>(p, v); }
inline void store_be64(uint8_t* p, uint64_t v) { endian_detail::store_be<uint64_t>(p, v); }

}  // namespace qpk
