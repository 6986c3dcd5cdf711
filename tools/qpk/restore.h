#pragma once

#include <string>

#include "tools/qpk/run.h"

namespace qpk::tool {

// Restores (or, under -t, tests) the archive name (a file, or "-"), every
// member of a concatenation into one output; reports what goes wrong.
void restore_one(Run& run, const std::string& name);

}  // namespace qpk::tool
