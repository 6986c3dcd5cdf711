/*
 * Fixes the settings of the 0.01 program and the exact text it shows. The usage and banner texts
 * are split into lines, checked for a constant width of 74 characters, and then compared with
 * their padding removed. The banner is also held against the usage text, as both must begin with
 * the same box.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "core/cli/program.h"
#include "format01/config.h"

namespace qpk {
namespace {

const ProgramConfig& q01() { return f01::program_config(); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the newline, and one at the very end adds no empty line: "a\nb\n" gives two
  // lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Strips the padding on the right but keeps leading spaces, because the indentation is part of
// what is compared.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(Config01, Constants) {
  const ProgramConfig& c = q01();
  EXPECT_STREQ(c.program, "qpk01");
  EXPECT_STREQ(c.format_name, "0.01");
  EXPECT_EQ(c.max_mode, 4);
  EXPECT_EQ(c.block_size, 100'000'000u);
  EXPECT_EQ(c.compress_progress_divisor, 10u);
  EXPECT_EQ(c.layout, HeaderLayout::mode_byte);
  EXPECT_EQ(c.types, TypeTable::short_);
  EXPECT_FALSE(c.pdf_jpeg_dict_256);
}

TEST(Config01, UsageText) {
  const auto lines = lines_of(usage_text(q01()));
  // Checked on the raw text, since lines_of gives the same result with or without a final newline.
  ASSERT_EQ(usage_text(q01()).back(), '\n');
  for (const auto& l : lines) EXPECT_EQ(l.size(), 74u) << l;
  // Must stop the test here: lines[2] and the step back over the nine lines of tail would
  // otherwise run outside a shorter vector.
  ASSERT_GE(lines.size(), 11u);
  EXPECT_NE(lines[2].find("QPK v.0.01"), std::string::npos);
  EXPECT_NE(lines[2].find("file compressor/archiver"), std::string::npos);
  const std::vector<std::string> tail = {
      std::string(31, ' ') + "INSTRUCTIONS",
      " To compress:   qpk c mode in out",
      " To decompress: qpk d input",
      " options:",
      " 1= 128 MB to compress  2MB  to decompress",
      " 2= 256 MB to compress  4MB  to decompress",
      " 3= 512 MB to compress  8MB  to decompress",
      " 4= 1   GB to compress 16MB  to decompress",
      " Total Memory = Merory mode + 100 MB",
  };
  std::vector<std::string> last(lines.end() - static_cast<long>(tail.size()), lines.end());
  for (auto& l : last) l = trimmed(l);
  EXPECT_EQ(last, tail);
}

TEST(Config01, BannerIsTheBoxAndTheTestingLine) {
  const auto usage = lines_of(usage_text(q01()));
  const auto banner = lines_of(banner_text(q01()));
  // Four box lines and at least one more, so that banner.back() is not part of the box.
  ASSERT_GE(banner.size(), 5u);
  for (const auto& l : banner) EXPECT_EQ(l.size(), 74u) << l;
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(banner[i], usage[i]);
  EXPECT_EQ(trimmed(banner.back()), std::string(26, ' ') + "Use only for TESTING.");
}

}  // namespace
}  // namespace qpk
