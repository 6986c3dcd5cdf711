// libFuzzer entry for one format's differential target: the match finder
// against the naive model of tests/support/referenceNN.h. The build compiles
// this file once per format, naming the format (QPK_FUZZ_FORMAT) with its
// config header and accessor.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include QPK_FUZZ_CONFIG_HEADER
#include "fuzz/differential.h"

#if QPK_FUZZ_FORMAT == 5
#include "tests/support/reference05.h"
#elif QPK_FUZZ_FORMAT == 4
#include "tests/support/reference04.h"
#elif QPK_FUZZ_FORMAT == 3
#include "tests/support/reference03.h"
#elif QPK_FUZZ_FORMAT == 1
#include "tests/support/reference01.h"
#else
#error "QPK_FUZZ_FORMAT names no format"
#endif

namespace {

using qpk::fuzz::CodeWord;

void model(std::span<const uint8_t> block, const qpk::CodingProfile& profile, uint32_t dict_limit,
           std::vector<CodeWord>& out) {
#if QPK_FUZZ_FORMAT == 5
  for (const auto& c : qpk::test::reference_codes05({block.begin(), block.end()}, profile, dict_limit)) {
    out.push_back({c.value, c.width});
  }
#elif QPK_FUZZ_FORMAT == 4
  std::vector<qpk::test::Code> codes;
  qpk::test::reference_block04({block.begin(), block.end()}, profile, dict_limit, codes);
  for (const auto& c : codes) out.push_back({c.value, c.width});
#elif QPK_FUZZ_FORMAT == 3
  for (const auto& c : qpk::test::reference_codes03(block, profile, dict_limit)) out.push_back({c.value, c.width});
#else
  // The model gives the flag and the field apart; the coder writes each
  // pair as one put_bits of both, flag on top.
  const auto run = qpk::test::reference_block01({block.begin(), block.end()}, profile, dict_limit);
  for (size_t i = 0; i + 1 < run.fields.size(); i += 2) {
    const auto& flag = run.fields[i];
    const auto& field = run.fields[i + 1];
    out.push_back({(flag.value << field.width) | field.value, field.width + 1});
  }
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qpk::fuzz::differential_one(QPK_FUZZ_CONFIG(), model, data, size);
}
