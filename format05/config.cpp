/*
 * Gathers what sets format 0.05 apart, its texts, header layout, type table and coder, into one
 * constant record that shared code reads.
 */
#include "format05/config.h"

#include "core/seam/program_texts.h"
#include "format05/coder.h"

namespace qpk::f05 {
namespace {

constexpr texts::BoxName kName = texts::box_name("0.05");
constexpr auto kUsage = texts::join(
    texts::title_box(kName, "  Context LZW: 256 phrase dictionaries per block, one file per archive."),
    texts::kInstructions, texts::Lines<1>{" 1 - 16 -> 1=fast   16=slow"});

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
  // Built on the first call and kept until exit, so returned references stay valid. The values are
  // positional: their order must follow ProgramConfig.
  static const ProgramConfig config{
      "qpk05", "0.05", 20, 200'000'000, 50, HeaderLayout::dict32, TypeTable::full, false,
      kUsage, kBanner, 74, 77, format_coder(),
  };
  return config;
}

}  // namespace qpk::f05
