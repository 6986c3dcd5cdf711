/*
 * Gathers format 0.03's constants, screen texts and phrase coder into one configuration, built on
 * the first request and handed out by reference.
 */
#include "format03/config.h"

#include "core/seam/program_texts.h"
#include "format03/coder.h"

namespace qpk::f03 {
namespace {

constexpr texts::BoxName kName = texts::box_name("0.03");
// "Merory": the program's own spelling, kept as it is.
constexpr texts::FourModeTexts kTexts =
    texts::four_mode_texts(kName, "  Context LZW, format 0.03: 256 phrase dictionaries per block.",
                           " Total Memory = Merory mode + 100 MB");

}  // namespace

const ProgramConfig& program_config() {
  // Being static, the object outlives the call, so the returned reference stays good and later
  // calls get the same object.
  static const ProgramConfig config{
      "qpk03", "0.03", 4, 100'000'000, 10, HeaderLayout::dict16, TypeTable::short_, true,
      kTexts.usage, kTexts.banner, 74, 74, format_coder(),
  };
  return config;
}

}  // namespace qpk::f03
