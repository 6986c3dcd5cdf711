#pragma once

#include "core/run.h"

namespace qpk::f03 {

// qpk03's constants, tables and texts.
const ProgramConfig& program_config();

}  // namespace qpk::f03
