#pragma once

#include "core/seam/program_config.h"

namespace qpk::f04 {

// qpk04's constants, tables and texts.
const ProgramConfig& program_config();

}  // namespace qpk::f04
