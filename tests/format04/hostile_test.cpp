// What the damage tables of tests/hostile/ cannot reach through an archive:
// the format 0.04 decoder on its own, without the front end's header check.
#include <gtest/gtest.h>

#include "format04/coder.h"
#include "tests/support/coder_run.h"
#include "tests/support/hex.h"

namespace qpk {
namespace {

using test::hex;

// A decoder made without the front end's header check still never sizes
// its tables by a dict_limit that no mode writes.
TEST(Hostile04, DecoderRefusesOtherDictLimitsOnItsOwn) {
  const auto stream = hex("82 00");
  for (uint32_t dict_limit : {0u, 256u, 1000u, 3072u, 16384u}) {
    auto decoded = test::decode_blocks(f04::format_coder(), CodingProfile{}, dict_limit, stream, {1});
    EXPECT_EQ(decoded.status.error, DecodeError::bad_dict_limit) << dict_limit;
  }
  auto decoded = test::decode_blocks(f04::format_coder(), CodingProfile{}, 8192, stream, {1});
  ASSERT_TRUE(decoded.status.ok());
  EXPECT_EQ(decoded.blocks[0], hex("41"));
}

}  // namespace
}  // namespace qpk
