/*
 * Runs the shared program on format 0.03's configuration and returns its result as exit status.
 */
#include "core/cli/program.h"
#include "format03/config.h"

int main(int argc, char** argv) { return qpk::run_program(qpk::f03::program_config(), argc, argv); }
