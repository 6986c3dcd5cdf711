#include "format01/config.h"

#include <array>

#include "format01/coder.h"

namespace qpk::f01 {
namespace {

// The title box and title line shared by the usage text and the banner.
constexpr const char* kBoxTop = " ________________________________________________________________________";
constexpr const char* kBoxBlank = "|                                                                        |";
constexpr const char* kBoxName = "|               QPK v.0.01    file compressor/archiver                   |";
constexpr const char* kBoxBottom = "|________________________________________________________________________|";
constexpr const char* kTitle = "  Context LZW: flagged code words, 256 phrase dictionaries per block.";

constexpr std::array<const char*, 15> kUsage = {
    kBoxTop,
    kBoxBlank,
    kBoxName,
    kBoxBottom,
    kTitle,
    "",
    "                               INSTRUCTIONS",
    " To compress:   qpk c mode in out",
    " To decompress: qpk d input",
    " options:",
    " 1= 128 MB to compress  2MB  to decompress",
    " 2= 256 MB to compress  4MB  to decompress",
    " 3= 512 MB to compress  8MB  to decompress",
    " 4= 1   GB to compress 16MB  to decompress",
    " Total Memory = Merory mode + 100 MB",
};

constexpr std::array<const char*, 7> kBanner = {
    kBoxTop, kBoxBlank, kBoxName, kBoxBottom, kTitle, "", "                          Use only for TESTING.",
};

}  // namespace

const ProgramConfig& program_config() {
  static const ProgramConfig config{
      "qpk01", "0.01", 4, 100'000'000, 10, HeaderLayout::mode_byte, TypeTable::short_, false,
      kUsage, kBanner, 74, 74, format_coder(),
  };
  return config;
}

}  // namespace qpk::f01
