/*
 * Pins the fixed settings of the format 0.04 program and the text it shows on the console. The
 * usage and banner texts are split into lines and checked for width and wording. The same texts
 * then serve as the expected output when run_program is called with a command line: a refused one
 * must print exactly the usage text, an accepted one exactly the banner. Both kinds of run here
 * end with exit code 1.
 */
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "core/cli/console.h"
#include "core/cli/program.h"
#include "format04/config.h"

namespace qpk {
namespace {

const ProgramConfig& q04() { return f04::program_config(); }

// std::getline drops the newline and yields no extra empty line after a final one, so "a\nb\n"
// gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Strips trailing spaces only, so padded lines compare equal to short literals while their
// indentation still counts.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(Config04, Constants) {
  const ProgramConfig& c = q04();
  EXPECT_STREQ(c.program, "qpk04");
  EXPECT_STREQ(c.format_name, "0.04");
  EXPECT_EQ(c.max_mode, 4);
  EXPECT_EQ(c.block_size, 100'000'000u);
  EXPECT_EQ(c.compress_progress_divisor, 10u);
  EXPECT_EQ(c.layout, HeaderLayout::dict16);
  EXPECT_EQ(c.types, TypeTable::full);
  EXPECT_FALSE(c.pdf_jpeg_dict_256);
  EXPECT_NE(c.coder.make_trace_encoder, nullptr);  // large files use the cores
}

TEST(Config04, UsageText) {
  const std::string text = usage_text(q04());
  ASSERT_EQ(text.back(), '\n');
  const auto lines = lines_of(text);
  for (const auto& l : lines) EXPECT_EQ(l.size(), 74u) << l;
  // Guards the fixed indexes below and the step back from the end, which would leave the vector if
  // there were fewer lines than tail entries.
  ASSERT_GE(lines.size(), 14u);
  // One space and 72 underscores make 73 characters, so a line of 74 ends in one space of padding,
  // which trimmed removes.
  EXPECT_EQ(trimmed(lines[0]), std::string(" ").append(72, '_'));
  EXPECT_EQ(lines[1].front(), '|');
  EXPECT_NE(lines[2].find("QPK v.0.04"), std::string::npos);
  EXPECT_NE(lines[2].find("file compressor/archiver"), std::string::npos);
  EXPECT_EQ(trimmed(lines[3]), std::string("|").append(72, '_') + "|");
  const std::vector<std::string> tail = {
      std::string(31, ' ') + "INSTRUCTIONS",
      " To compress:   qpk c mode in out",
      " To decompress: qpk d input",
      " options:",
      " 1= 128 MB to compress  2MB  to decompress",
      " 2= 256 MB to compress  4MB  to decompress",
      " 3= 512 MB to compress  8MB  to decompress",
      " 4= 1   GB to compress 16MB  to decompress",
      " Total Memory = Memory mode + file buffer",
  };
  std::vector<std::string> last(lines.end() - static_cast<long>(tail.size()), lines.end());
  for (auto& l : last) l = trimmed(l);
  EXPECT_EQ(last, tail);
}

TEST(Config04, BannerIsTheBoxAndTheTestingLine) {
  const auto usage = lines_of(usage_text(q04()));
  const auto banner = lines_of(banner_text(q04()));
  // Six lines keep the loop over the first five in range and make the last line a separate one.
  ASSERT_GE(banner.size(), 6u);
  for (const auto& l : banner) EXPECT_EQ(l.size(), 74u) << l;
  // The box and its further title lines, as in the usage text.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(banner[i], usage[i]);
  EXPECT_EQ(trimmed(banner.back()), std::string(26, ' ') + "Use only for TESTING.");
}

struct Refusal {
  const char* name;
  std::vector<const char*> args;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, PrintsUsageAndFails) {
  // argv needs char*, so the casts drop const; the literals behind it must still never be written
  // to.
  std::vector<char*> argv = {const_cast<char*>("qpk04")};
  for (const char* a : GetParam().args) argv.push_back(const_cast<char*>(a));
  StringConsole console;
  EXPECT_EQ(run_program(q04(), static_cast<int>(argv.size()), argv.data(), console), 1);
  EXPECT_EQ(console.out_text, usage_text(q04()));
  EXPECT_FALSE(std::filesystem::exists("never_written.qpk"));
}

// Modes 0 and 5 lie just outside the range 1 to 4, while +3 has a value in range and is refused
// for its sign.
INSTANTIATE_TEST_SUITE_P(Cases, Refused,
                         ::testing::Values(Refusal{"mode_0", {"c", "0", "in", "never_written.qpk"}},
                                           Refusal{"mode_5", {"c", "5", "in", "never_written.qpk"}},
                                           Refusal{"mode_plus_3", {"c", "+3", "in", "never_written.qpk"}},
                                           Refusal{"three_arguments", {"c", "3", "in"}},
                                           Refusal{"restore_with_two", {"d", "a", "b"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Mode 4 is accepted: the banner comes, then the input cannot be opened.
TEST(Config04, Mode4IsAccepted) {
  char* argv[] = {const_cast<char*>("qpk04"), const_cast<char*>("c"), const_cast<char*>("4"),
                  const_cast<char*>("no_such_input.bin"), const_cast<char*>("never_written.qpk")};
  StringConsole console;
  EXPECT_EQ(run_program(q04(), 5, argv, console), 1);
  EXPECT_EQ(console.out_text, banner_text(q04()));
  // rfind with position 0 matches only at the start, so the message must begin with the input's
  // name; the reason after it is left open.
  EXPECT_EQ(console.err_text.rfind("no_such_input.bin: ", 0), 0u) << console.err_text;
  EXPECT_FALSE(std::filesystem::exists("never_written.qpk"));
}

}  // namespace
}  // namespace qpk
