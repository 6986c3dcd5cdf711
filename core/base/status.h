// DecodeStatus and its texts are part of the library's public interface
// (qpk/status.h); the decoders build them with decode_failure.
#pragma once

#include <cstdint>

#include "qpk/status.h"

namespace qpk {

inline DecodeStatus decode_failure(DecodeError error, uint64_t position = 0) {
  return DecodeStatus{error, 0, position};
}

}  // namespace qpk
