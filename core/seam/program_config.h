// What a program hands the core: its constants, tables, texts and coder.
// The flows never look at which program they serve beyond this record.
#pragma once

#include <cstdint>
#include <span>

#include "core/analysis/profile.h"
#include "core/container/archive.h"
#include "core/seam/coder.h"

namespace qpk {

struct ProgramConfig {
  const char* program;                 // "qpk05"
  const char* format_name;             // "0.05"
  int max_mode;                        // modes 1 to max_mode are accepted
  uint32_t block_size;                 // largest block
  uint32_t compress_progress_divisor;  // input_length / this when compressing
  HeaderLayout layout;
  TypeTable types;
  bool pdf_jpeg_dict_256;                     // format 0.03: TypePdf and TypeJpeg fix dict_limit at 256
  std::span<const char* const> usage_lines;   // printed padded to usage_width
  std::span<const char* const> banner_lines;  // printed padded to banner_width
  int usage_width;
  int banner_width;
  FormatCoder coder;
};

// dict_limit for a mode: 1 << (mode + 9).
constexpr uint32_t dict_limit_for_mode(int mode) { return 1u << (mode + 9); }

}  // namespace qpk
