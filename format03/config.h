#pragma once

#include "core/seam/program_config.h"

namespace qpk::f03 {

// qpk03's constants, tables and texts.
const ProgramConfig& program_config();

}  // namespace qpk::f03
