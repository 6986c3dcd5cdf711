// qpk: one program for the four formats, with the conventions of gzip and
// zstd. run_qpk is the whole program; main only calls it.
#pragma once

namespace qpk::tool {

// Returns the exit status: 0 success, 1 error, 2 warning (gzip's meaning).
int run_qpk(int argc, char** argv);

}  // namespace qpk::tool
