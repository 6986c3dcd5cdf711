// 0.05's naive model as the differential target's code words.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/differential.h"
#include "tests/support/reference05.h"

namespace qpk::fuzz {

void differential_model(std::span<const uint8_t> block, const CodingProfile& profile, uint32_t dict_limit,
                        std::vector<CodeWord>& out) {
  for (const auto& c : test::reference_codes05({block.begin(), block.end()}, profile, dict_limit)) {
    out.push_back({c.value, c.width});
  }
}

}  // namespace qpk::fuzz
