/*
 * Builds format 0.05's ProgramConfig once, on first use, from the shared facts, the coder and
 * texts made up here, since the usage and banner do not come from the four-mode texts that 0.03
 * and 0.04 share.
 */
#include "format05/config.h"

#include "core/seam/formats.h"
#include "core/seam/program_texts.h"
#include "format05/coder.h"

namespace qpk::f05 {
namespace {

constexpr const FormatFacts& kFacts = format_facts("05");
constexpr texts::BoxName kName = texts::box_name(kFacts.name);
constexpr auto kUsage =
    texts::join(texts::title_box(kName, "  Context LZW: 256 phrase dictionaries per block, one file per archive."),
                texts::kInstructions, texts::Lines<1>{" 1 - 16 -> 1=fast   16=slow"});

// Each doubled backslash prints as one character, so rows that look uneven here line up on screen.
constexpr texts::Lines<9> kBanner = {
    "      ____    _____    _  __",
    "     / __ \\  |  __ \\  | |/ /",
    "    | |  | | | |__) | | ' / ",
    "    | |__| | |  ___/  |  <  ",
    "     \\___\\_\\ |_|      |_|\\_\\   v0.05",
    "",
    "    Context LZW file compressor/archiver, format 0.05.",
    "",
    "                            Use only for TESTING.",
};

}  // namespace

const ProgramConfig& program_config() {
  // The coder works with a dict_limit of up to 2^29, which 16 bits cannot hold, hence dict32 where
  // 0.04, ending at 8192, has dict16.
  static const ProgramConfig config{
      .program = kFacts.program,
      .format_name = kFacts.name,
      .max_mode = kFacts.max_mode,
      .block_size = kFacts.block_size,
      .compress_progress_divisor = 50,
      .layout = HeaderLayout::dict32,
      .types = TypeTable::full,
      .pdf_jpeg_dict_256 = false,
      .usage_lines = kUsage,
      .banner_lines = kBanner,
      .usage_width = 74,
      .banner_width = 77,
      .coder = format_coder(),
  };
  return config;
}

}  // namespace qpk::f05
