/*
 * Walks a name from left to right, copying what may be printed and writing the other bytes as
 * \xHH. Bytes below 0x80 are judged singly; higher ones must begin a sequence that utf8_sequence
 * accepts, and its code point then decides whether the whole sequence is kept.
 */
#include "core/base/printable_name.h"

#include <cstdint>
#include <cstdio>

namespace qpk {
namespace {

// Length of the valid UTF-8 sequence at name[i] (0 if there is none) and
// its code point.
size_t utf8_sequence(std::string_view name, size_t i, uint32_t& code_point) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(name[k]); };
  const uint8_t lead = byte(i);
  size_t length;
  uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms. For C3 A9 the lead
  // leaves 3, and the second byte makes it 3 << 6 | 0x29 = 0xE9.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Checked before the loop, so a sequence cut off by the name's end is rejected without reading
  // past it.
  if (i + length > name.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const uint8_t b = byte(i + k);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
    code_point = (code_point << 6) | (b & 0x3F);
  }
  return length;
}

bool is_bidi_control(uint32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string printable_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto escape = [&](size_t from, size_t length) {
    for (size_t k = from; k < from + length; ++k) {
      // Room for the backslash, the x, two digits and the terminating zero.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(static_cast<uint8_t>(name[k])));
      out += hex;
    }
  };
  for (size_t i = 0; i < name.size();) {
    const uint8_t c = static_cast<uint8_t>(name[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        escape(i, 1);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t code_point = 0;
    const size_t length = utf8_sequence(name, i, code_point);
    if (length == 0) {
      // Only one byte is consumed, so the next is judged afresh: E2 28 gives \xE2 and then a plain
      // "(".
      escape(i, 1);
      ++i;
      continue;
    }
    if (code_point <= 0x9F || is_bidi_control(code_point)) {
      escape(i, length);  // C1 controls are U+0080 to U+009F
    } else {
      out.append(name.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace qpk
