/*
 * Passes the command line to run_qpk, whose result becomes the exit status.
 */
#include "tools/qpk/qpk.h"

int main(int argc, char** argv) { return qpk::tool::run_qpk(argc, argv); }
