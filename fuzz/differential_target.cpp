// libFuzzer entry for one format's differential target: the match finder
// against the naive model of tests/support/referenceNN.h. The build compiles
// this file once per format, naming the format's config header and accessor,
// and links the format's model (differential_modelNN.cpp).
#include <cstddef>
#include <cstdint>

#include QPK_FUZZ_CONFIG_HEADER
#include "fuzz/differential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qpk::fuzz::differential_one(QPK_FUZZ_CONFIG(), qpk::fuzz::differential_model, data, size);
}
