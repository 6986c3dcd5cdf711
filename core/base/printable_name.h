// Names from archives and command lines, made safe to print to a terminal.
#pragma once

#include <string>
#include <string_view>

namespace qpk {

// The name as it may be printed to a terminal: C0 and C1 control characters,
// DEL, bytes that are not part of valid UTF-8, and the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) are shown as
// \xHH, one per byte. Every other byte, valid UTF-8 included, is kept, so an
// ordinary name prints as it is.
std::string printable_name(std::string_view name);

}  // namespace qpk
