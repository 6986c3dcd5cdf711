// qpk_temp_writer NAME: starts writing NAME in the current directory through
// a named temporary file, says "ready" on standard output and waits for a
// signal, as a program in the middle of a long run would. Exit status 2 if
// the file could not be started.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "core/files.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  qpk::install_signal_handlers();
  qpk::OutputFile file;
  file.avoid_unnamed_temporary();
  if (!file.create_beneath(AT_FDCWD, argv[1], 0644)) return 2;
  const uint8_t bytes[] = "partial content";
  file.sink().write(bytes, sizeof bytes);
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  for (;;) pause();
}
