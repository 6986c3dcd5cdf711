// The one way from a failed status to the words of its message, for the
// four programs and for qpk. They tell the same failures, mostly in the
// same words; where their words differ, each keeps its own, side by side in
// one table (messages.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/status.h"
#include "core/io/files.h"

namespace qpk {

// Whose words: the four programs', or qpk's.
enum class Voice : uint8_t { programs, qpk };

// What a run refuses of its own accord, before anything is read.
enum class Refused : uint8_t {
  none,
  name_not_storable,  // longer than the 255 bytes a header holds (qpk: or not a file's name)
  input_not_regular,  // a pipe or device: no length for the header (qpk: without -f)
};

// Why one file's part of a run failed: a status from the flows or the file
// layer, what a create or commit of an output refused, or what the run
// refused itself.
struct Cause {
  RunStatus status;
  OutputRefusal refusal = OutputRefusal::none;
  Refused refused = Refused::none;
  std::string link_path;    // link_in_path: the directory component that is a link
  std::string stored_path;  // link_in_path: the stored name it was met in
  bool restoring = false;   // what a refusal leaves unwritten: a restored file, or an archive
  std::string damage;       // the archive's damage, in words of the caller's (qpk's trials)
};

inline Cause cause_of(const RunStatus& status) {
  Cause cause;
  cause.status = status;
  return cause;
}
inline Cause damage_cause(std::string damage) {
  Cause cause;
  cause.damage = std::move(damage);
  return cause;
}
inline Cause cause_of(Refused refused) {
  Cause cause;
  cause.refused = refused;
  return cause;
}
// Whether cause says something failed.
inline bool failed(const Cause& cause) {
  return !cause.status.ok() || cause.refusal != OutputRefusal::none || cause.refused != Refused::none ||
         !cause.damage.empty();
}
// Why a create or commit of file failed; restoring as in Cause.
Cause cause_of(const OutputFile& file, bool restoring);

// The reason a message gives, the part after "NAME: ".
std::string failure_reason(const Cause& cause, Voice voice);

// The whole message line for a failure about name: "NAME: reason" from the
// programs, but "PROGRAM: out of memory" (not a file's fault); "qpk: NAME:
// reason" from qpk. name is made printable here.
std::string failure_line(std::string_view program, const std::string& name, const Cause& cause, Voice voice);

}  // namespace qpk
