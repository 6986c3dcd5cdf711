// The pieces the programs' usage texts and banners are made of: the title
// box with the program's version, the instructions, the memory table of
// the four-mode programs and the testing line. Each format's config.cpp
// joins them at compile time into the lines its ProgramConfig points to.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace qpk::texts {

template <size_t N>
using Lines = std::array<const char*, N>;

// "|               QPK v.0.04    file compressor/archiver                   |"
struct BoxName {
  char text[75];
};

// version is four characters ("0.04"); another length fails to compile.
constexpr BoxName box_name(std::string_view version) {
  if (version.size() != 4) throw "qpk: a version in the box is four characters";
  BoxName line{"|               QPK v.?.??    file compressor/archiver                   |"};
  for (size_t i = 0; i < 4; ++i) line.text[22 + i] = version[i];
  return line;
}

// The box around name, and the title line under it: how the usage text
// and the banner begin. name must outlive the lines (a constexpr at
// namespace scope).
constexpr Lines<5> title_box(const BoxName& name, const char* title) {
  return {" ________________________________________________________________________",
          "|                                                                        |", name.text,
          "|________________________________________________________________________|", title};
}

inline constexpr Lines<5> kInstructions = {
    "",
    "                               INSTRUCTIONS",
    " To compress:   qpk c mode in out",
    " To decompress: qpk d input",
    " options:",
};

// The options of the programs with modes 1 to 4.
inline constexpr Lines<4> kMemoryModes = {
    " 1= 128 MB to compress  2MB  to decompress",
    " 2= 256 MB to compress  4MB  to decompress",
    " 3= 512 MB to compress  8MB  to decompress",
    " 4= 1   GB to compress 16MB  to decompress",
};

// How the banners under a title box end.
inline constexpr Lines<2> kTestingOnly = {"", "                          Use only for TESTING."};

// The parts one after another.
template <size_t... N>
constexpr Lines<(N + ...)> join(const Lines<N>&... parts) {
  Lines<(N + ...)> all{};
  size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), all.begin() + at), at += parts.size()), ...);
  return all;
}

// The usage text and banner of qpk04, qpk03 and qpk01: the box and title,
// then the instructions with the memory table and total_memory, or the
// testing line.
struct FourModeTexts {
  Lines<15> usage;
  Lines<7> banner;
};

constexpr FourModeTexts four_mode_texts(const BoxName& name, const char* title, const char* total_memory) {
  const Lines<5> box = title_box(name, title);
  return {join(box, kInstructions, kMemoryModes, Lines<1>{total_memory}), join(box, kTestingOnly)};
}

}  // namespace qpk::texts
