// The formats this build has, for the seed generator and the tests that
// run over every format: the registry's entries under the names these
// callers use.
#pragma once

#include <vector>

#include "core/cli/program.h"
#include "core/seam/formats.h"

namespace qpk::fuzz {

using Format = BuiltFormat;

inline std::vector<Format> available_formats() {
  const auto formats = built_formats();
  return {formats.begin(), formats.end()};
}

}  // namespace qpk::fuzz
