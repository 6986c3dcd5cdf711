// Header fields that no program of the format could have written.
#pragma once

#include <cstdint>

#include "core/seam/program_config.h"

namespace qpk {

// Whether dict_limit is one the program's modes (or its fixed types) use.
bool dict_limit_valid(const ProgramConfig& config, uint32_t dict_limit, uint8_t type_code);

// Whether coded_bytes of coded stream can restore input_length bytes.
bool length_possible(uint64_t input_length, uint64_t coded_bytes);

}  // namespace qpk
