/*
 * Turns a Cause into the text of a failure message. cause_of reduces an output file's refusal or
 * system error to a Cause, failure_reason picks a single reason from it in a fixed order of
 * precedence, and failure_line adds the prefix that the voice calls for and the newline. Fixed
 * wordings come from a table indexed by Reason; the rest is built from the caller's damage text,
 * the decode status or the system's error text.
 */
#include "core/run/messages.h"

#include <iterator>

#include "core/base/printable_name.h"

namespace qpk {
namespace {

// The reasons that are words of their own, not the system's text for an
// error number or the archive's damage.
enum class Reason : uint8_t {
  out_of_memory,
  changed_while_read,  // a read came short with no error: the file shrank meanwhile
  no_reader,
  same_as_stdout_archive,
  same_as_stdout_restored,
  not_regular,
  link_in_path,  // {link}: the link; {stored}: the stored name it was met in
  exists,
  name_not_storable,
  input_not_regular,
  count
};

struct Words {
  const char* programs;
  const char* qpk;
};

// Rows must stand in the order of Reason, whose value is the index. The assertion below checks
// only their number, so two swapped rows would still compile.
constexpr Words kWords[] = {
    {"out of memory", "out of memory"},
    {"file changed while it was being read", "changed while it was being read"},
    {"a FIFO that no process is reading", "is a FIFO that no process reads"},
    {"is standard output, where the console lines go; no archive written", "is standard output itself"},
    {"is standard output, where the console lines go; nothing restored", "is standard output itself"},
    {"is a FIFO or a device, not a regular file; nothing restored",
     "is a FIFO or a device, not a regular file (use -f to replace it)"},
    {"stored name {stored} passes through the symbolic link {link}; nothing restored",
     "passes through the symbolic link {link}; nothing restored"},
    {"already exists; not overwritten", "already exists; not overwritten"},
    {"name is longer than the 255 bytes an archive can store",
     "the name cannot be stored in an archive (at most 255 bytes, a file's name)"},
    {"not a regular file: its length is not known in advance",
     "is not a regular file -- ignored (use -f to read it whole)"},
};
static_assert(std::size(kWords) == static_cast<size_t>(Reason::count));

// Replaces the first occurrence of field; text without it comes back unchanged, so words can pass
// every reason through here.
std::string filled(std::string text, std::string_view field, const std::string& value) {
  const size_t at = text.find(field);
  if (at != std::string::npos) text.replace(at, field.size(), printable_name(value));
  return text;
}

std::string words(Reason reason, Voice voice, const Cause& cause) {
  const Words& w = kWords[static_cast<size_t>(reason)];
  std::string text = voice == Voice::programs ? w.programs : w.qpk;
  return filled(filled(std::move(text), "{stored}", cause.stored_path), "{link}", cause.link_path);
}

}  // namespace

Cause cause_of(const OutputFile& file, bool restoring) {
  Cause cause;
  cause.refusal = file.refusal();
  cause.restoring = restoring;
  if (cause.refusal == OutputRefusal::link_in_path) cause.link_path = file.link_path();
  // A system error is folded into none so that failure_reason passes over the refusal and reaches
  // the status, which carries file.error(). stored_path is not set here; a caller whose message
  // names {stored} must add it.
  if (cause.refusal == OutputRefusal::none || cause.refusal == OutputRefusal::system_error) {
    cause.refusal = OutputRefusal::none;
    cause.status = io_failure(IoFailure::open_output, file.error());
  }
  return cause;
}

std::string failure_reason(const Cause& cause, Voice voice) {
  // The first match wins: the run's own refusal, then the output's, then the caller's damage text,
  // then the status.
  switch (cause.refused) {
    case Refused::none: break;
    case Refused::name_not_storable: return words(Reason::name_not_storable, voice, cause);
    case Refused::input_not_regular: return words(Reason::input_not_regular, voice, cause);
  }
  switch (cause.refusal) {
    case OutputRefusal::none:
    case OutputRefusal::system_error: break;
    case OutputRefusal::link_in_path: return words(Reason::link_in_path, voice, cause);
    case OutputRefusal::no_reader: return words(Reason::no_reader, voice, cause);
    case OutputRefusal::same_as_stdout:
      return words(cause.restoring ? Reason::same_as_stdout_restored : Reason::same_as_stdout_archive, voice, cause);
    case OutputRefusal::not_regular: return words(Reason::not_regular, voice, cause);
    case OutputRefusal::exists: return words(Reason::exists, voice, cause);
  }
  constexpr const char* kDamaged = "damaged archive: ";
  if (!cause.damage.empty()) return kDamaged + cause.damage;
  const RunStatus& status = cause.status;
  // Tested before the decode status, so that running out of memory is never reported as a damaged
  // archive.
  if (status.io == IoFailure::out_of_memory) return words(Reason::out_of_memory, voice, cause);
  if (!status.status.ok()) return kDamaged + status_text(status.status);
  if (status.error_number != 0) return system_error_text(status.error_number);
  // What remains has no errno. The flows leave error_number 0, so a caller must fill it in from
  // its source or sink first, or a read error ends up with these words.
  return words(Reason::changed_while_read, voice, cause);
}

std::string failure_line(std::string_view program, const std::string& name, const Cause& cause, Voice voice) {
  const std::string reason = failure_reason(cause, voice);
  if (voice == Voice::qpk) return "qpk: " + printable_name(name) + ": " + reason + "\n";
  // The refusal is tested too because failure_reason ranks it above the status: the reason is then
  // about the file, and the line must name it.
  if (cause.refusal == OutputRefusal::none && cause.status.io == IoFailure::out_of_memory) {
    return std::string(program) + ": " + reason + "\n";
  }
  return printable_name(name) + ": " + reason + "\n";
}

}  // namespace qpk
