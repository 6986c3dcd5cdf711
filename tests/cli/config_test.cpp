// What each program prints, against a table of the programs' texts: the
// usage text and banner, and the command lines refused with the usage
// text.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "core/cli/program.h"
#include "core/seam/formats.h"

namespace qpk {
namespace {

// One row per format. The tag only finds the row; format_name is the text that must follow "QPK
// v." in the box.
struct Expected {
  const char* tag;
  const char* format_name;
  // Counts trailing spaces too. The usage text is 74 columns in every format, so only the banner
  // needs a width of its own.
  size_t banner_width;
  bool banner_is_the_box;  // else qpk05's lettering
  // The closing lines of the usage text without their trailing spaces, matched from the end
  // backwards.
  std::vector<std::string> usage_tail;
};

const std::vector<std::string> kMemoryModes = {
    " 1= 128 MB to compress  2MB  to decompress",
    " 2= 256 MB to compress  4MB  to decompress",
    " 3= 512 MB to compress  8MB  to decompress",
    " 4= 1   GB to compress 16MB  to decompress",
};

// Puts the four lines common to all formats before the options: qpk05's tail comes to 4 + 1 = 5
// lines, a tail with memory modes to 4 + 4 + 1 = 9.
std::vector<std::string> instructions_then(std::vector<std::string> options) {
  std::vector<std::string> tail = {std::string(31, ' ') + "INSTRUCTIONS", " To compress:   qpk c mode in out",
                                   " To decompress: qpk d input", " options:"};
  tail.insert(tail.end(), options.begin(), options.end());
  return tail;
}

std::vector<std::string> memory_modes_then(const std::string& total) {
  // Works on a copy, so that the shared list stays at four lines for the next caller.
  std::vector<std::string> options = kMemoryModes;
  options.push_back(total);
  return instructions_then(options);
}

const std::vector<Expected>& expected() {
  // Built on the first call, which comes from a running test, so kMemoryModes is already
  // constructed. The texts are matched byte for byte, spelling and inner spaces included.
  static const std::vector<Expected> table = {
      {"05", "0.05", 77, false, instructions_then({" 1 - 16 -> 1=fast   16=slow"})},
      {"04", "0.04", 74, true, memory_modes_then(" Total Memory = Memory mode + file buffer")},
      {"03", "0.03", 74, true, memory_modes_then(" Total Memory = Merory mode + 100 MB")},
      {"01", "0.01", 74, true, memory_modes_then(" Total Memory = Merory mode + 100 MB")},
  };
  return table;
}

const Expected& expected_for(const BuiltFormat& f) {
  for (const Expected& e : expected()) {
    if (std::string(e.tag) == f.tag) return e;
  }
  // Records a failure without stopping; the first row is returned only so that the reference stays
  // valid.
  ADD_FAILURE() << "no expectations for format " << f.tag;
  return expected().front();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line, so back() on the result is the last line printed.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class Config : public ::testing::TestWithParam<BuiltFormat> {
 protected:
  const ProgramConfig& config() const { return *GetParam().config; }
  const Expected& want() const { return expected_for(GetParam()); }
};

// A format without a trace encoder would code every file on one thread.
TEST_P(Config, LargeFilesUseTheCores) { EXPECT_NE(config().coder.make_trace_encoder, nullptr); }

TEST_P(Config, UsageTextIsTheBoxThenTheInstructions) {
  const std::string text = usage_text(config());
  // Checked on the raw text, because lines_of gives the same lines with or without the last
  // newline.
  ASSERT_EQ(text.back(), '\n');
  const auto lines = lines_of(text);
  for (const auto& l : lines) EXPECT_EQ(l.size(), 74u) << l;
  const std::vector<std::string>& tail = want().usage_tail;
  // Fatal, since the indexing and the iterator arithmetic below need these lines. For qpk05 that
  // is at least 5 + 5 = 10.
  ASSERT_GE(lines.size(), 5 + tail.size());
  // A space and 72 underscores make 73 columns; the 74th is padding, which trimmed removes.
  EXPECT_EQ(trimmed(lines[0]), std::string(" ").append(72, '_'));
  EXPECT_EQ(lines[1], std::string("|").append(72, ' ') + "|");
  EXPECT_EQ(lines[2], std::string("|               QPK v.").append(want().format_name) +
                          "    file compressor/archiver                   |");
  EXPECT_EQ(lines[3], std::string("|").append(72, '_') + "|");
  std::vector<std::string> last(lines.end() - static_cast<long>(tail.size()), lines.end());
  for (auto& l : last) l = trimmed(l);
  EXPECT_EQ(last, tail);
}

TEST_P(Config, BannerEndsWithTheTestingLine) {
  const auto usage = lines_of(usage_text(config()));
  const auto banner = lines_of(banner_text(config()));
  // Five lines of box and at least the testing line; the loop below indexes the first five.
  ASSERT_GE(banner.size(), 6u);
  for (const auto& l : banner) EXPECT_EQ(l.size(), want().banner_width) << l;
  if (want().banner_is_the_box) {
    // The box and its title line, as in the usage text.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(banner[i], usage[i]);
    // The sentence has 21 characters and stands centred: (74 - 21) / 2 gives 26 spaces here, (77 -
    // 21) / 2 gives 28 for the lettering.
    EXPECT_EQ(trimmed(banner.back()), std::string(26, ' ') + "Use only for TESTING.");
  } else {
    EXPECT_EQ(trimmed(banner.back()), std::string(28, ' ') + "Use only for TESTING.");
  }
}

// Runs the program in memory; the console's text and the exit status.
std::pair<int, StringConsole> run(const ProgramConfig& config, std::vector<std::string> args) {
  // The argument strings are this function's own copies, so the pointers into them stay valid and
  // writable until run_program returns.
  std::vector<char*> argv = {const_cast<char*>(config.program)};
  for (std::string& a : args) argv.push_back(a.data());
  StringConsole console;
  const int status = run_program(config, static_cast<int>(argv.size()), argv.data(), console);
  return {status, console};
}

TEST_P(Config, RefusedCommandLinesPrintTheUsage) {
  const std::string too_high = std::to_string(config().max_mode + 1);
  // Three bad modes (zero, one above the highest, a number with a sign), then a compression
  // without its output name and a restoration with one name too many.
  const std::vector<std::vector<std::string>> refused = {
      {"c", "0", "in", "never_written.qpk"},
      {"c", too_high, "in", "never_written.qpk"},
      {"c", "+3", "in", "never_written.qpk"},
      {"c", "3", "in"},
      {"d", "a", "b"},
  };
  for (const auto& args : refused) {
    const auto [status, console] = run(config(), args);
    EXPECT_EQ(status, 1) << args.size() << " arguments, mode " << args[1];
    EXPECT_EQ(console.out_text, usage_text(config())) << args.size() << " arguments, mode " << args[1];
  }
  // A refusal has to come before the output is created. The name is relative, so a file left in
  // the working directory would fail this too.
  EXPECT_FALSE(std::filesystem::exists("never_written.qpk"));
}

// The highest mode is accepted: the banner comes, then the input cannot be opened.
TEST_P(Config, HighestModeIsAccepted) {
  const auto [status, console] =
      run(config(), {"c", std::to_string(config().max_mode), "no_such_input.bin", "never_written.qpk"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(console.out_text, banner_text(config()));
  // rfind from position 0 tests for a prefix; the reason after the name is left open.
  EXPECT_EQ(console.err_text.rfind("no_such_input.bin: ", 0), 0u) << console.err_text;
  EXPECT_FALSE(std::filesystem::exists("never_written.qpk"));
}

// The program's name becomes part of the test's name, so it must be unique and hold only
// characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Formats, Config, ::testing::ValuesIn(built_formats().begin(), built_formats().end()),
                         [](const auto& info) { return std::string(info.param.program); });

}  // namespace
}  // namespace qpk
