// DecodeStatus and its texts are part of the library's public interface
// (qpk/status.h); the decoders build them with decode_failure. RunStatus
// adds the failures that are not the archive's fault, so that a flow and
// the file layer around it hand back one status, and the program turns any
// failure into its message in one place (core/cli/program.cpp).
#pragma once

#include <cstdint>

#include "qpk/status.h"

namespace qpk {

// Why a run failed when it was not the archive's fault.
enum class IoFailure : uint8_t {
  none,
  read,   // reading the input (error_number 0: it ended early, or changed size)
  write,  // writing or putting in place the output
  open_input,
  open_output,
  out_of_memory,  // also a sink that threw: only the memory sinks do
};

struct RunStatus {
  DecodeStatus status;  // the archive's fault, if any
  IoFailure io = IoFailure::none;
  int error_number = 0;  // errno of the failed call, 0 when there was none
  bool ok() const { return status.ok() && io == IoFailure::none; }
};

inline RunStatus io_failure(IoFailure io, int error_number = 0) {
  RunStatus failed;
  failed.io = io;
  failed.error_number = error_number;
  return failed;
}

inline DecodeStatus decode_failure(DecodeError error, uint64_t position = 0) {
  return DecodeStatus{error, 0, position};
}

}  // namespace qpk
