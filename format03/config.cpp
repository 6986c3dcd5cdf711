#include "format03/config.h"

#include "core/seam/program_texts.h"
#include "format03/coder.h"

namespace qpk::f03 {
namespace {

constexpr texts::BoxName kName = texts::box_name("0.03");
constexpr auto kBox = texts::title_box(kName, "  Context LZW, format 0.03: 256 phrase dictionaries per block.");

constexpr auto kUsage = texts::join(kBox, texts::kInstructions, texts::kMemoryModes,
                                    // the program's own spelling, kept as it is
                                    texts::Lines<1>{" Total Memory = Merory mode + 100 MB"});
constexpr auto kBanner = texts::join(kBox, texts::kTestingOnly);

}  // namespace

const ProgramConfig& program_config() {
  static const ProgramConfig config{
      "qpk03", "0.03", 4, 100'000'000, 10, HeaderLayout::dict16, TypeTable::short_, true,
      kUsage, kBanner, 74, 74, format_coder(),
  };
  return config;
}

}  // namespace qpk::f03
