#pragma once

#include "core/seam/program_config.h"

namespace qpk::f05 {

// qpk05's constants, tables and texts.
const ProgramConfig& program_config();

}  // namespace qpk::f05
