/*
 * Hands the command line and format 0.05's configuration to the shared program.
 */
#include "core/cli/program.h"
#include "format05/config.h"

int main(int argc, char** argv) { return qpk::run_program(qpk::f05::program_config(), argc, argv); }
