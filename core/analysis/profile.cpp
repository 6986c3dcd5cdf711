/*
 * Classifies a first block and a name's extension into a TypeCode, and looks up the coding profile
 * and message for a code. detect_type starts from TypeDefault, tries the signatures and then the
 * extensions, and lets a later match overwrite an earlier one, so the order of the steps decides
 * the result. The profile and the message come from one table indexed by the code. All tables are
 * constant, so calls share no changing state.
 */
#include "core/analysis/profile.h"

#include <array>
#include <cstring>

namespace qpk {
namespace {

struct TypeRow {
  const char* message;
  CodingProfile profile;
};

// Indexed by TypeCode, so row n must describe code n. The profile values are prev1_shift,
// prev2_shift, flagged_literals and branch_filter, in that order.
constexpr std::array<TypeRow, 16> kTypes = {{
    {" Default", {0, 8, false, false}},
    {" LOG file", {0, 8, false, false}},
    {" IMAGE BMP", {4, 4, false, false}},
    {" Dictionary", {0, 8, false, false}},
    {" EXE file ", {0, 8, true, true}},
    {" Help file ", {0, 8, false, false}},
    {" DOC file ", {0, 8, true, false}},
    {" Acrobat Reader ", {0, 8, true, false}},
    {" IMAGE JPEG ", {0, 8, true, false}},
    {" Text ", {0, 8, false, false}},
    {" ISO image ", {0, 8, false, false}},
    {" Wave Audio ", {0, 8, true, false}},
    {" Save game ", {0, 8, false, false}},
    {" mpeg stream ", {0, 8, true, false}},
    {" pps file ", {0, 8, true, false}},
    {" png file ", {0, 8, true, false}},
}};

// Compared bytes; -1 marks a byte that is not compared.
struct Signature {
  std::array<int, 10> bytes;
  int length;
  uint8_t code;
};

constexpr int X = -1;
// Row order matters: the short table tests only the first eight rows, and the last match wins. The
// TypeDoc bytes are also the first four of the TypePps row, so a block with all eight becomes
// TypePps in the full table and stays TypeDoc in the short one.
constexpr std::array<Signature, 11> kSignatures = {{
    {{0x42, 0x4D}, 2, TypeBmp},
    {{0x4D, 0x5A, 0x90, 0x00, 0x03, 0x00, 0x00, 0x00}, 8, TypeExe},
    {{0x25, 0x50, 0x44, 0x46}, 4, TypePdf},
    {{0x3F, 0x5F, 0x03, 0x00}, 4, TypeHelp},
    {{0xD0, 0xCF, 0x11, 0xE0}, 4, TypeDoc},
    {{0xFF, 0xD8, 0xFF, 0xE0, X, X, 0x4A, 0x46, 0x49, 0x46}, 10, TypeJpeg},
    {{0x52, 0x49, 0x46, 0x46}, 4, TypeWave},
    {{0x06, X, X, X, 0x44, 0x4F, 0x4F, 0x4D, 0x20}, 9, TypeSaveGame},
    {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, 8, TypePps},
    {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, 8, TypePng},
    {{0x49, 0x44, 0x33, 0x03}, 4, TypeMpeg},
}};

struct Extension {
  const char* lower;
  const char* upper;
  uint8_t code;
};

constexpr std::array<Extension, 21> kFullExtensions = {{
    {"log", "LOG", TypeLog},  {"bmp", "BMP", TypeBmp},        {"dic", "DIC", TypeDictionary}, {"exe", "EXE", TypeExe},
    {"hlp", "HLP", TypeHelp}, {"doc", "DOC", TypeDoc},        {"xls", "XLS", TypeDoc},        {"pdf", "PDF", TypePdf},
    {"jpg", "JPG", TypeJpeg}, {"dll", "DLL", TypeExe},        {"txt", "TXT", TypeText},       {"iso", "ISO", TypeIso},
    {"wav", "WAV", TypeWave}, {"save", "SAVE", TypeSaveGame}, {"mp3", "MP3", TypeMpeg},       {"mp2", "MP2", TypeMpeg},
    {"m2a", "M2A", TypeMpeg}, {"aac", "AAC", TypeMpeg},       {"vob", "VOB", TypeMpeg},       {"pps", "PPS", TypePps},
    {"png", "PNG", TypePng},
}};

constexpr std::array<Extension, 15> kShortExtensions = {{
    {"log", "LOG", TypeLog},
    {"bmp", "BMP", TypeBmp},
    {"png", "PNG", TypeBmp},
    {"dic", "DIC", TypeDictionary},
    {"exe", "EXE", TypeExe},
    {"hlp", "HLP", TypeHelp},
    {"doc", "DOC", TypeDoc},
    {"xls", "XLS", TypeDoc},
    {"pdf", "PDF", TypePdf},
    {"jpg", "JPG", TypeJpeg},
    {"dll", "DLL", TypeExe},
    {"txt", "TXT", TypeText},
    {"iso", "ISO", TypeIso},
    {"wav", "WAV", TypeWave},
    {"save", "SAVE", TypeSaveGame},
}};

bool signature_matches(const Signature& sig, std::span<const uint8_t> block) {
  if (block.size() < static_cast<size_t>(sig.length)) return false;
  for (int i = 0; i < sig.length; ++i) {
    // A block byte compares as an int from 0 to 255, so X can never equal a real byte.
    if (sig.bytes[i] != X && block[i] != sig.bytes[i]) return false;
  }
  return true;
}

}  // namespace

// "a.tar.gz" gives "tar.gz", which matches no extension row; a name whose only dot is its last
// character gives an empty string.
std::string extension_of(std::string_view name) {
  size_t dot = name.find('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

uint8_t detect_type(std::span<const uint8_t> first_block, std::string_view extension, TypeTable table) {
  uint8_t code = TypeDefault;
  const size_t tests = table == TypeTable::full ? kSignatures.size() : 8;
  for (size_t i = 0; i < tests; ++i) {
    if (signature_matches(kSignatures[i], first_block)) code = kSignatures[i].code;
  }
  // Generic because the two tables differ in size. Only the two listed spellings match: "txt" and
  // "TXT" do, while "Txt" leaves the code the signatures chose.
  auto match = [&](const auto& rows) {
    for (const Extension& e : rows) {
      if (extension == e.lower || extension == e.upper) code = e.code;
    }
  };
  if (table == TypeTable::full) {
    match(kFullExtensions);
  } else {
    match(kShortExtensions);
  }
  return code;
}

bool type_code_known(uint8_t code, TypeTable table) { return code <= (table == TypeTable::full ? 15 : 12); }

// The index is not checked here, so callers test the code with type_code_known first.
CodingProfile select_profile(uint8_t code, TypeTable table) {
  CodingProfile profile = kTypes[code].profile;
  if (table == TypeTable::short_) profile.flagged_literals = false;
  return profile;
}

// The mask keeps the index inside the 16 rows for every code.
const char* type_message(uint8_t code) { return kTypes[code & 15].message; }

}  // namespace qpk
