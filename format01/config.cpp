/*
 * Joins the 0.01 phrase coder, its fixed limits and its screen texts into the one configuration
 * that the shared program runs from.
 */
#include "format01/config.h"

#include "core/seam/program_texts.h"
#include "format01/coder.h"

namespace qpk::f01 {
namespace {

constexpr texts::BoxName kName = texts::box_name("0.01");
constexpr texts::FourModeTexts kTexts =
    texts::four_mode_texts(kName, "  Context LZW: flagged code words, 256 phrase dictionaries per block.",
                           " Total Memory = Merory mode + 100 MB");

}  // namespace

const ProgramConfig& program_config() {
  // The values are positional, so their order must follow ProgramConfig's members; a swapped pair
  // of numbers could still compile.
  static const ProgramConfig config{
      "qpk01", "0.01", 4, 100'000'000, 10, HeaderLayout::mode_byte, TypeTable::short_, false,
      kTexts.usage, kTexts.banner, 74, 74, format_coder(),
  };
  return config;
}

}  // namespace qpk::f01
