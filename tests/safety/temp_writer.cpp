// qpk_temp_writer NAME...: starts writing each NAME in the current directory
// through a named temporary file, all at once, says "ready" on standard
// output and waits for a signal, as a program in the middle of a long run
// would. Exit status 2 if a file could not be started.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "core/io/files.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  qpk::install_signal_handlers();
  std::vector<std::unique_ptr<qpk::OutputFile>> files;
  for (int i = 1; i < argc; ++i) {
    files.push_back(std::make_unique<qpk::OutputFile>());
    files.back()->avoid_unnamed_temporary();
    if (!files.back()->create_beneath(AT_FDCWD, argv[i], qpk::OutputAccess{.mode_bits = 0644})) return 2;
    const uint8_t bytes[] = "partial content";
    files.back()->sink().write(bytes, sizeof bytes);
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  for (;;) pause();
}
