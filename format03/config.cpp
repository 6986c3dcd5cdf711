#include "format03/config.h"

#include <array>

#include "format03/coder.h"

namespace qpk::f03 {
namespace {

constexpr std::array<const char*, 15> kUsage = {
    " ________________________________________________________________________",
    "|                                                                        |",
    "|               QPK v.0.03    file compressor/archiver                   |",
    "|________________________________________________________________________|",
    "  Context LZW, format 0.03: 256 phrase dictionaries per block.",
    "",
    "                               INSTRUCTIONS",
    " To compress:   qpk c mode in out",
    " To decompress: qpk d input",
    " options:",
    " 1= 128 MB to compress  2MB  to decompress",
    " 2= 256 MB to compress  4MB  to decompress",
    " 3= 512 MB to compress  8MB  to decompress",
    " 4= 1   GB to compress 16MB  to decompress",
    " Total Memory = Merory mode + 100 MB",  // the program's own spelling, kept as it is
};

constexpr std::array<const char*, 7> kBanner = {
    " ________________________________________________________________________",
    "|                                                                        |",
    "|               QPK v.0.03    file compressor/archiver                   |",
    "|________________________________________________________________________|",
    "  Context LZW, format 0.03: 256 phrase dictionaries per block.",
    "",
    "                          Use only for TESTING.",
};

}  // namespace

const ProgramConfig& program_config() {
  static const ProgramConfig config{
      "qpk03", "0.03", 4, 100'000'000, 10, HeaderLayout::dict16, TypeTable::short_, true,
      kUsage, kBanner, 74, 74, format_coder(),
  };
  return config;
}

}  // namespace qpk::f03
