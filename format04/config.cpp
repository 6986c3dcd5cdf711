/*
 * Joins the shared facts of format 0.04 with its own texts and coder in a ProgramConfig that is
 * built on first use and returned by reference on every call.
 */
#include "format04/config.h"

#include "core/seam/formats.h"
#include "core/seam/program_texts.h"
#include "format04/coder.h"

namespace qpk::f04 {
namespace {

// The coder reads its largest mode from the same facts, so the dictionary sizes its decoder is
// given follow max_mode here.
constexpr const FormatFacts& kFacts = format_facts("04");
constexpr texts::BoxName kName = texts::box_name(kFacts.name);
constexpr texts::FourModeTexts kTexts =
    texts::four_mode_texts(kName, "  Context LZW, format 0.04: 256 phrase dictionaries per 100 MB block.",
                           " Total Memory = Memory mode + file buffer");

}  // namespace

const ProgramConfig& program_config() {
  // Unlike 0.03, this takes the full type table and leaves pdf_jpeg_dict_256 off.
  static const ProgramConfig config{
      .program = kFacts.program,
      .format_name = kFacts.name,
      .max_mode = kFacts.max_mode,
      .block_size = kFacts.block_size,
      .compress_progress_divisor = 10,
      .layout = HeaderLayout::dict16,
      .types = TypeTable::full,
      .pdf_jpeg_dict_256 = false,
      .usage_lines = kTexts.usage,
      .banner_lines = kTexts.banner,
      .usage_width = 74,
      .banner_width = 74,
      .coder = format_coder(),
  };
  return config;
}

}  // namespace qpk::f04
