// The shell command that starts one of this build's programs from a test. A
// cross build's programs run under the emulator that runs its tests
// (qemu-user, QPK_TEST_EMULATOR), since the shell cannot start them itself.
#pragma once

#include <string>

namespace qpk::test {

// quoted_path is already quoted for the shell.
inline std::string program_command(const std::string& quoted_path) {
#ifdef QPK_TEST_EMULATOR
  return std::string(QPK_TEST_EMULATOR) + " " + quoted_path;
#else
  return quoted_path;
#endif
}

}  // namespace qpk::test
