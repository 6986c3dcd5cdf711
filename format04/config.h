#pragma once

#include "core/run.h"

namespace qpk::f04 {

// qpk04's constants, tables and texts.
const ProgramConfig& program_config();

}  // namespace qpk::f04
