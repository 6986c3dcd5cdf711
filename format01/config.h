#pragma once

#include "core/seam/program_config.h"

namespace qpk::f01 {

// qpk01's constants, tables and texts.
const ProgramConfig& program_config();

}  // namespace qpk::f01
