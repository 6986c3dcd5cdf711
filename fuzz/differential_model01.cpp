// 0.01's naive model as the differential target's code words.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/differential.h"
#include "tests/support/reference01.h"

namespace qpk::fuzz {

void differential_model(std::span<const uint8_t> block, const CodingProfile& profile, uint32_t dict_limit,
                        std::vector<CodeWord>& out) {
  // The model gives the flag and the field apart; the coder writes each
  // pair as one put_bits of both, flag on top.
  const auto run = test::reference_block01({block.begin(), block.end()}, profile, dict_limit);
  for (size_t i = 0; i + 1 < run.fields.size(); i += 2) {
    const auto& flag = run.fields[i];
    const auto& field = run.fields[i + 1];
    out.push_back({(flag.value << field.width) | field.value, field.width + 1});
  }
}

}  // namespace qpk::fuzz
