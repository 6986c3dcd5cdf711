// The command-line program: arguments, banner, the file layer around the
// two flows, messages and the summary line.
#pragma once

#include <string>

#include "core/run/console.h"
#include "core/run/flows.h"
#include "core/seam/program_config.h"

namespace qpk {

// The texts a program prints before any work.
std::string usage_text(const ProgramConfig& config);
std::string banner_text(const ProgramConfig& config);

// The whole command-line program; returns the exit status.
int run_program(const ProgramConfig& config, int argc, char** argv);

// Same, with a chosen console (tests).
int run_program(const ProgramConfig& config, int argc, char** argv, Console& console);

}  // namespace qpk
