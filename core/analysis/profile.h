// File-type detection and coding profiles.
//
// Compressing classifies the first block by signature bytes and then by the
// name's extension (an extension match always wins). The TypeCode goes into
// the header; restoring selects the same CodingProfile from it alone.
// Formats 0.05 and 0.04 know TypeCodes 0 to 15 (the full tables); formats
// 0.03 and 0.01 know 0 to 12, apply only the first eight signatures, have
// no flagged literals, and map "png" to the bitmap profile.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qpk {

enum TypeCode : uint8_t {
  TypeDefault = 0,
  TypeLog = 1,
  TypeBmp = 2,
  TypeDictionary = 3,
  TypeExe = 4,
  TypeHelp = 5,
  TypeDoc = 6,
  TypePdf = 7,
  TypeJpeg = 8,
  TypeText = 9,
  TypeIso = 10,
  TypeWave = 11,
  TypeSaveGame = 12,
  TypeMpeg = 13,
  TypePps = 14,
  TypePng = 15,
};

enum class TypeTable : uint8_t {
  full,    // formats 0.05 and 0.04
  short_,  // formats 0.03 and 0.01
};

struct CodingProfile {
  uint8_t prev1_shift = 0;        // right shift of the byte before the position
  uint8_t prev2_shift = 8;        // right shift of the byte two before; 8 drops it
  bool flagged_literals = false;  // formats 0.05 and 0.04 only
  bool branch_filter = false;     // TypeExe only
};

// The text after the name's first '.'; empty when there is none.
std::string extension_of(std::string_view name);

uint8_t detect_type(std::span<const uint8_t> first_block, std::string_view extension, TypeTable table);

bool type_code_known(uint8_t code, TypeTable table);

// code must be known to the table.
CodingProfile select_profile(uint8_t code, TypeTable table);

// The type message exactly as printed, blanks included, without line break.
const char* type_message(uint8_t code);

}  // namespace qpk
