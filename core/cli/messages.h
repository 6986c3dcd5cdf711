// The one way from a failed status to the words of its message, for the
// four programs and for qpk. They tell the same failures, mostly in the
// same words; where their words differ, each keeps its own, side by side in
// one table (messages.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/io/files.h"

namespace qpk {

// Whose words: the four programs', or qpk's.
enum class Voice : uint8_t { programs, qpk };

// Why one file's part of a run failed: a status from the flows or the file
// layer, or what a create or commit of an output refused.
struct Cause {
  RunStatus status;
  OutputRefusal refusal = OutputRefusal::none;
  std::string link_path;    // link_in_path: the directory component that is a link
  std::string stored_path;  // link_in_path: the stored name it was met in
  bool restoring = false;   // what a refusal leaves unwritten: a restored file, or an archive
};

inline Cause cause_of(const RunStatus& status) { return Cause{status, OutputRefusal::none, {}, {}, false}; }
// Why a create or commit of file failed; restoring as in Cause.
Cause cause_of(const OutputFile& file, bool restoring);

// The reason a message gives, the part after "NAME: ".
std::string failure_reason(const Cause& cause, Voice voice);

// The whole message line for a failure about name: "NAME: reason" from the
// programs, but "PROGRAM: out of memory" (not a file's fault); "qpk: NAME:
// reason" from qpk. name is made printable here.
std::string failure_line(std::string_view program, const std::string& name, const Cause& cause, Voice voice);

}  // namespace qpk
