#include "format04/config.h"

#include <array>

#include "format04/coder.h"

namespace qpk::f04 {
namespace {

constexpr std::array<const char*, 15> kUsage = {
    " ________________________________________________________________________",
    "|                                                                        |",
    "|               QPK v.0.04    file compressor/archiver                   |",
    "|________________________________________________________________________|",
    "  Context LZW, format 0.04: 256 phrase dictionaries per 100 MB block.",
    "",
    "                               INSTRUCTIONS",
    " To compress:   qpk c mode in out",
    " To decompress: qpk d input",
    " options:",
    " 1= 128 MB to compress  2MB  to decompress",
    " 2= 256 MB to compress  4MB  to decompress",
    " 3= 512 MB to compress  8MB  to decompress",
    " 4= 1   GB to compress 16MB  to decompress",
    " Total Memory = Memory mode + file buffer",
};

constexpr std::array<const char*, 7> kBanner = {
    " ________________________________________________________________________",
    "|                                                                        |",
    "|               QPK v.0.04    file compressor/archiver                   |",
    "|________________________________________________________________________|",
    "  Context LZW, format 0.04: 256 phrase dictionaries per 100 MB block.",
    "",
    "                          Use only for TESTING.",
};

}  // namespace

const ProgramConfig& program_config() {
  static const ProgramConfig config{
      "qpk04", "0.04", 4, 100'000'000, 10, HeaderLayout::dict16, TypeTable::full, false,
      kUsage, kBanner, 74, 74, format_coder(),
  };
  return config;
}

}  // namespace qpk::f04
