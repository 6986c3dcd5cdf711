// 0.05's own round trip: a context whose phrase numbers pass 2^24.
#include <gtest/gtest.h>

#include "format05/config.h"
#include "tests/support/hex.h"
#include "tests/support/round_trip.h"

namespace qpk {
namespace {

// Random half-bytes in a BMP: both previous bytes are below 16, so every
// position is in context 0, whose phrase numbers pass 2^24 near byte 88
// million at mode 16. Keys formed in 32 bits wrapped there and named
// other phrases: the archive could not be restored.
TEST(RoundTrip05Slow, ContextPastTwoToThe24Phrases) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "too large for the sanitizer build";
#endif
  std::vector<uint8_t> data = test::random_bytes(96'000'000, 22);
  for (uint8_t& b : data) b &= 15;
  test::expect_round_trip(f05::program_config(), "nibbles.bmp", data, 16);
}

}  // namespace
}  // namespace qpk
