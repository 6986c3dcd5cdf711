// The file layer: inputs opened without blocking, outputs that appear under
// their name only when complete, and the signal handling that keeps a run
// from leaving anything behind.
//
// The whole layer, for the programs: byte streams over files and error
// texts (file_streams.h), inputs (input_file.h), outputs (output_file.h) and
// the temporary files a signal removes (temp_files.h).
#pragma once

#include "core/io/file_streams.h"
#include "core/io/input_file.h"
#include "core/io/output_file.h"
#include "core/io/temp_files.h"
