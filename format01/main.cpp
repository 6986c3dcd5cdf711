/*
 * Runs the shared program on format 0.01's configuration and returns its result as exit status.
 */
#include "core/cli/program.h"
#include "format01/config.h"

int main(int argc, char** argv) { return qpk::run_program(qpk::f01::program_config(), argc, argv); }
