#pragma once

#include <string>

#include "tools/qpk/run.h"

namespace qpk::tool {

// Compresses the input name (a file, or "-") into its archive, with its
// trailer unless --no-check; reports what goes wrong.
void compress_one(Run& run, const std::string& name);

}  // namespace qpk::tool
