/*
 * Checks how a file's leading bytes and name choose a type code, and what coding settings that
 * code then selects. Detection takes the extension from extension_of and runs once for each of the
 * two type tables, since the same file can get different codes from them. The remaining tests pin
 * the extension rule itself, then the profiles, messages and code ranges.
 */
#include "core/analysis/profile.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace qpk {
namespace {

using test::hex;

// The name becomes part of the generated test's name, so it must be unique and hold only letters,
// digits and underscores.
struct DetectCase {
  const char* name;
  const char* file_name;
  const char* first_bytes;
  uint8_t full;    // formats 0.05 and 0.04
  uint8_t short_;  // formats 0.03 and 0.01
};

class Detection : public ::testing::TestWithParam<DetectCase> {};

// The extension goes through extension_of rather than being written in the case, so a change to
// that rule shows up here too.
TEST_P(Detection, BothTables) {
  const DetectCase& c = GetParam();
  auto bytes = hex(c.first_bytes);
  std::string ext = extension_of(c.file_name);
  EXPECT_EQ(detect_type(bytes, ext, TypeTable::full), c.full);
  EXPECT_EQ(detect_type(bytes, ext, TypeTable::short_), c.short_);
}

// The signature needs more than its first two bytes: mz_other_bytes also starts 4D 5A but differs
// at the third, and gets TypeDefault.
constexpr const char* kMz = "4D 5A 90 00 03 00 00 00 04 00";
constexpr const char* kCompound = "D0 CF 11 E0 A1 B1 1A E1 00 00";
constexpr const char* kPng = "89 50 4E 47 0D 0A 1A 0A 00 00";

// A known extension is decided before the bytes: 42 4D named notes.txt is text, but named pic it
// is a bitmap. The tables part on PNG: the short one gives TypeBmp for the .png name and
// TypeDefault for the signature under .dat. Extensions match in lower or upper case, as .PPS does,
// but not mixed, as in .Exe.
INSTANTIATE_TEST_SUITE_P(
    Cases, Detection,
    ::testing::Values(DetectCase{"exe_signature_any_name", "tool.bin", kMz, TypeExe, TypeExe},
                      DetectCase{"exe_by_extension", "tool.exe", "00 01 02", TypeExe, TypeExe},
                      DetectCase{"dll_by_extension", "tool.dll", "", TypeExe, TypeExe},
                      DetectCase{"mz_other_bytes", "tool", "4D 5A 50 00 02 00 00 00", TypeDefault, TypeDefault},
                      DetectCase{"mixed_case_extension_ignored", "tool.Exe", "", TypeDefault, TypeDefault},
                      DetectCase{"extension_beats_signature", "notes.txt", "42 4D 00 00", TypeText, TypeText},
                      DetectCase{"bmp_signature", "pic", "42 4D 00 00", TypeBmp, TypeBmp},
                      DetectCase{"compound_named_doc", "report.doc", kCompound, TypeDoc, TypeDoc},
                      DetectCase{"compound_named_dat", "report.dat", kCompound, TypePps, TypeDoc},
                      DetectCase{"png_named_png", "image.png", kPng, TypePng, TypeBmp},
                      DetectCase{"png_named_dat", "image.dat", kPng, TypePng, TypeDefault},
                      DetectCase{"second_dot_belongs_to_extension", "a.b.txt", "00", TypeDefault, TypeDefault},
                      DetectCase{"short_file_misses_signature", "x", "4D 5A 90", TypeDefault, TypeDefault},
                      DetectCase{"empty_text_file", "x.txt", "", TypeText, TypeText},
                      DetectCase{"jpeg_e1_is_not_jfif", "photo", "FF D8 FF E1 00 10 4A 46 49 46", TypeDefault,
                                 TypeDefault},
                      DetectCase{"jfif", "photo", "FF D8 FF E0 00 10 4A 46 49 46", TypeJpeg, TypeJpeg},
                      DetectCase{"pdf", "paper", "25 50 44 46 2D 31", TypePdf, TypePdf},
                      DetectCase{"riff", "sound", "52 49 46 46 00", TypeWave, TypeWave},
                      DetectCase{"doom_save", "game", "06 01 02 03 44 4F 4F 4D 20", TypeSaveGame, TypeSaveGame},
                      DetectCase{"help", "h", "3F 5F 03 00", TypeHelp, TypeHelp},
                      DetectCase{"id3", "song", "49 44 33 03 00", TypeMpeg, TypeDefault},
                      DetectCase{"mp3_extension", "song.mp3", "", TypeMpeg, TypeDefault},
                      DetectCase{"pps_extension", "show.PPS", "", TypePps, TypeDefault},
                      DetectCase{"save_extension", "slot.SAVE", "", TypeSaveGame, TypeSaveGame}),
    [](const auto& info) { return std::string(info.param.name); });

// The search is for the first dot in the whole string and ignores path separators, so a dot in a
// directory name counts: dir.d/file gives d/file.
TEST(Extension, TakenAfterTheFirstDot) {
  EXPECT_EQ(extension_of("a.b.txt"), "b.txt");
  EXPECT_EQ(extension_of("..\\a.txt"), ".\\a.txt");
  EXPECT_EQ(extension_of("noext"), "");
  EXPECT_EQ(extension_of("dir.d/file"), "d/file");
}

TEST(Profile, TableValues) {
  CodingProfile exe = select_profile(TypeExe, TypeTable::full);
  EXPECT_TRUE(exe.branch_filter);
  EXPECT_TRUE(exe.flagged_literals);
  CodingProfile bmp = select_profile(TypeBmp, TypeTable::full);
  EXPECT_EQ(bmp.prev1_shift, 4);
  EXPECT_EQ(bmp.prev2_shift, 4);
  EXPECT_FALSE(select_profile(TypeDoc, TypeTable::short_).flagged_literals);
  // Walks all sixteen codes of the full table, so a branch filter switched on for another type is
  // caught.
  for (uint8_t code = 0; code < 16; ++code) {
    EXPECT_EQ(select_profile(code, TypeTable::full).branch_filter, code == TypeExe);
  }
  EXPECT_STREQ(type_message(TypeText), " Text ");
  EXPECT_STREQ(type_message(TypeDefault), " Default");
  EXPECT_STREQ(type_message(TypeExe), " EXE file ");
  // The last known code is 15 in the full table and 12 in the short one; each is tested with the
  // code just past it.
  EXPECT_TRUE(type_code_known(15, TypeTable::full));
  EXPECT_FALSE(type_code_known(16, TypeTable::full));
  EXPECT_TRUE(type_code_known(12, TypeTable::short_));
  EXPECT_FALSE(type_code_known(13, TypeTable::short_));
}

}  // namespace
}  // namespace qpk
