/*
 * Supplies the shared program with format 0.04's constants, screen texts and phrase coder as one
 * read-only configuration.
 */
#include "format04/config.h"

#include "core/seam/program_texts.h"
#include "format04/coder.h"

namespace qpk::f04 {
namespace {

constexpr texts::BoxName kName = texts::box_name("0.04");
constexpr texts::FourModeTexts kTexts =
    texts::four_mode_texts(kName, "  Context LZW, format 0.04: 256 phrase dictionaries per 100 MB block.",
                           " Total Memory = Memory mode + file buffer");

}  // namespace

const ProgramConfig& program_config() {
  // The first call alone runs format_coder() and fills this in; C++ makes simultaneous first
  // callers wait until it is complete.
  static const ProgramConfig config{
      "qpk04", "0.04", 4, 100'000'000, 10, HeaderLayout::dict16, TypeTable::full, false,
      kTexts.usage, kTexts.banner, 74, 74, format_coder(),
  };
  return config;
}

}  // namespace qpk::f04
