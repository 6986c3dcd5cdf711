/*
 * Gathers format 0.03's facts, header layout, type table, texts and coder into one ProgramConfig,
 * built on the first call and handed out by reference from then on.
 */
#include "format03/config.h"

#include "core/seam/formats.h"
#include "core/seam/program_texts.h"
#include "format03/coder.h"

namespace qpk::f03 {
namespace {

constexpr const FormatFacts& kFacts = format_facts("03");
constexpr texts::BoxName kName = texts::box_name(kFacts.name);
// "Merory": the program's own spelling, kept as it is.
constexpr texts::FourModeTexts kTexts = texts::four_mode_texts(
    kName, "  Context LZW, format 0.03: 256 phrase dictionaries per block.", " Total Memory = Merory mode + 100 MB");

}  // namespace

const ProgramConfig& program_config() {
  // A function-local static is initialised once, even if threads race to the first call, and lives
  // until the program ends, so callers may keep the reference.
  static const ProgramConfig config{
      .program = kFacts.program,
      .format_name = kFacts.name,
      .max_mode = kFacts.max_mode,
      .block_size = kFacts.block_size,
      .compress_progress_divisor = 10,
      .layout = HeaderLayout::dict16,
      .types = TypeTable::short_,
      .pdf_jpeg_dict_256 = true,
      .usage_lines = kTexts.usage,
      .banner_lines = kTexts.banner,
      .usage_width = 74,
      .banner_width = 74,
      .coder = format_coder(),
  };
  return config;
}

}  // namespace qpk::f03
