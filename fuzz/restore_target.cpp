// libFuzzer entry for one format's restoring path. The build compiles this
// file once per format, naming the format's config header and accessor.
#include <cstddef>
#include <cstdint>

#include QPK_FUZZ_CONFIG_HEADER
#include "tests/support/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qpk::fuzz::restore_one(QPK_FUZZ_CONFIG(), data, size);
}
