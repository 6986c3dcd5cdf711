// The named temporary files outputs are written under, and the signals that
// must remove them: where no unnamed file is possible, or while a finished
// file that replaces another has its hidden name, a signal that ends the
// run would otherwise leave that file behind.
#pragma once

#include <signal.h>

#include <string>

namespace qpk {

// Every signal in the set that ends a process (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF)
// first removes the named temporary files being written, then ends the
// process with the signal's usual status. A signal ignored when the program
// started stays ignored. SIGXFSZ is ignored, so that a file size limit fails
// a write with a message instead of killing the process.
void install_signal_handlers();

// Removes the named temporary files being written, if any, and ends the
// process at once with status; for a console that can no longer be written
// (EPIPE), where going on would only write a file nobody sees the end of.
[[noreturn]] void end_run_now(int status);

// The pieces the outputs (core/io/output_file.cpp) name their files with.
namespace io {

// Blocks the ending signals for its lifetime, so that a file is never
// created or renamed without the handler knowing of it.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// Call with the ending signals blocked. Returns the slot, or -1 when all are
// taken (the file is then not removed by a signal, but still by abandon).
int track_temp(int dir_fd, const std::string& name);
void untrack_temp(int& slot);

// A hidden name for a temporary file: ".qpk-" and 16 random hex digits.
std::string random_temp_name();

// A run killed (SIGKILL, a crash) while its file had a hidden name left that
// file behind. Every writer holds a lock on its file, which the kernel drops
// when the writer dies: a hidden file of this user's whose lock can be taken
// has no writer any more, and goes. Swept wherever a file is replaced, the
// only time a hidden name is given where unnamed files exist.
void sweep_leftovers(int dir_fd);

}  // namespace io
}  // namespace qpk
