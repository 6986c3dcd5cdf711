// Where the build put each format's program: the tests that link the
// registry with PROGRAMS (tests/CMakeLists.txt) get QPKNN_PATH for each.
#pragma once

#include <string>

#include "core/seam/formats.h"

namespace qpk::test {

// The program of the format with tag ("05"); a bare name for one the build
// has no path for, left to the shell's search.
inline std::string program_path(const std::string& tag) {
#define QPK_PROGRAM_PATH_OF(t) \
  if (tag == #t) return QPK##t##_PATH;
  QPK_FORMAT_LIST(QPK_PROGRAM_PATH_OF)
#undef QPK_PROGRAM_PATH_OF
  return "qpk" + tag;
}

}  // namespace qpk::test
