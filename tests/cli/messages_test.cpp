// The one table of failure words: the programs and qpk tell the same
// causes, each in its own words where these differ, and every name in a
// message is made printable.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/run/messages.h"

namespace qpk {
namespace {

// In the table below restoring changes only the words for same_as_stdout: "no archive written"
// becomes "nothing restored" in the programs' voice, while qpk's line stays the same.
Cause refusal(OutputRefusal why, bool restoring = false) {
  Cause cause;
  cause.refusal = why;
  cause.restoring = restoring;
  return cause;
}

// Renders each cause in both voices. The file name ends in a BEL byte, so every line that names
// the file also checks that the byte comes out as the four characters \x07.
TEST(Messages, EachVoiceKeepsItsWords) {
  // Both paths carry an ESC byte, since names inside the message must be escaped just like the
  // name in front of it.
  Cause link = refusal(OutputRefusal::link_in_path);
  link.link_path = "d\x1b";
  link.stored_path = "d\x1b/f";
  // Only the position, 9, is given here; the expected text counts it in block 0.
  const Cause damaged = cause_of(RunStatus{decode_failure(DecodeError::bad_literal, 9)});
  // The system's wording differs between platforms, so it is asked for at run time. The string
  // must outlive the table, which keeps pointers from c_str(), and it guards against a later
  // strerror call reusing its buffer.
  const std::string enospc = std::strerror(ENOSPC);
  struct Case {
    const char* label;
    Cause cause;
    const char* programs;  // the line after "a\x07: ", or the whole line when it begins with "qpk05:"
    const char* qpk;       // the line after "qpk: a\x07: "
  } cases[] = {
      {"memory", cause_of(io_failure(IoFailure::out_of_memory)), "qpk05: out of memory", "out of memory"},
      {"shrank", cause_of(io_failure(IoFailure::read)), "file changed while it was being read",
       "changed while it was being read"},
      {"no reader", refusal(OutputRefusal::no_reader), "a FIFO that no process is reading",
       "is a FIFO that no process reads"},
      {"stdout, archive", refusal(OutputRefusal::same_as_stdout),
       "is standard output, where the console lines go; no archive written", "is standard output itself"},
      {"stdout, restored", refusal(OutputRefusal::same_as_stdout, true),
       "is standard output, where the console lines go; nothing restored", "is standard output itself"},
      {"special", refusal(OutputRefusal::not_regular), "is a FIFO or a device, not a regular file; nothing restored",
       "is a FIFO or a device, not a regular file (use -f to replace it)"},
      {"link", link, "stored name d\\x1B/f passes through the symbolic link d\\x1B; nothing restored",
       "passes through the symbolic link d\\x1B; nothing restored"},
      {"taken", refusal(OutputRefusal::exists), "already exists; not overwritten", "already exists; not overwritten"},
      {"long name", cause_of(Refused::name_not_storable), "name is longer than the 255 bytes an archive can store",
       "the name cannot be stored in an archive (at most 255 bytes, a file's name)"},
      {"pipe", cause_of(Refused::input_not_regular), "not a regular file: its length is not known in advance",
       "is not a regular file -- ignored (use -f to read it whole)"},
      {"errno", cause_of(io_failure(IoFailure::write, ENOSPC)), enospc.c_str(), enospc.c_str()},
      {"damage in words", damage_cause("the trailer's length 3 is not the header's 4"),
       "damaged archive: the trailer's length 3 is not the header's 4",
       "damaged archive: the trailer's length 3 is not the header's 4"},
      {"damaged", damaged, "damaged archive: code word at the end of a block is not a literal (block 0, position 9)",
       "damaged archive: code word at the end of a block is not a literal (block 0, position 9)"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, as all rows share the same two checks.
    SCOPED_TRACE(c.label);
    const std::string programs = c.programs;
    // A text with its own "qpk05:" is the whole line, as for "memory", which names no file. Any
    // other gets the escaped name in front: "taken" becomes "a\x07: already exists; not
    // overwritten".
    EXPECT_EQ(failure_line("qpk05", "a\x07", c.cause, Voice::programs),
              (programs.rfind("qpk05:", 0) == 0 ? programs : "a\\x07: " + programs) + "\n");
    // This voice starts with "qpk: " although "qpk05" is passed, and it names the file even when
    // memory runs out.
    EXPECT_EQ(failure_line("qpk05", "a\x07", c.cause, Voice::qpk), std::string("qpk: a\\x07: ") + c.qpk + "\n");
  }
}

}  // namespace
}  // namespace qpk
