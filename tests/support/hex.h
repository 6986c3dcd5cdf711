// Helpers shared by the tests: hex byte strings and in-memory runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qpk::test {

// "10 5C 8F" -> {0x10, 0x5C, 0x8F}; blanks are ignored.
inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  // The high digit waiting for its partner, or -1 when none waits. Skipped characters leave it
  // alone, so "1 0" still gives 0x10, while an odd last digit is dropped: "10 5" gives {0x10}.
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// Upper case with single blanks between bytes, a form hex() reads back to the same bytes.
inline std::string to_hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  // Exactly a blank, two digits and the closing 0.
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
    s += b;
  }
  return s;
}

inline std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A file that cannot be opened gives an empty vector, just as an empty file does.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// mt19937's sequence is fixed by the standard, so a seed gives the same bytes on every platform.
inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Text-like bytes from a small vocabulary, so phrases repeat and contexts fill up.
inline std::vector<uint8_t> wordy_text(size_t n, uint32_t seed) {
  static const char* words[] = {"the ", "quick ", "brown ", "fox ",  "jumps ", "over ", "lazy ",  "dog ",
                                "and ", "runs ",  "far ",   "away ", "from ",  "home ", "again ", ". \n"};
  std::mt19937 gen(seed);
  std::vector<uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    const char* w = words[gen() % 16];
    // The last word is cut short where needed, so the result has exactly n bytes.
    for (const char* p = w; *p && out.size() < n; ++p) out.push_back(static_cast<uint8_t>(*p));
  }
  return out;
}

// x86-like bytes: many E8/E9 operands pointing inside and outside the block.
inline std::vector<uint8_t> exe_like(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n;) {
    // An opcode is placed only where its four operand bytes still fit.
    if (gen() % 4 == 0 && i + 5 <= n) {
      out[i] = (gen() & 1) ? 0xE8 : 0xE9;
      // From -32 to n + 31, so some targets fall just before the block or past its end.
      int32_t target = static_cast<int32_t>(gen() % (n + 64)) - 32;
      // Relative to the byte after the operand: at i = 10, target 100 gives 85, stored as 55 00 00
      // 00.
      int32_t v = target - static_cast<int32_t>(i + 5);
      if (gen() % 8 == 0) v = static_cast<int32_t>(gen());
      for (int b = 0; b < 4; ++b) out[i + 1 + b] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b));
      i += 5;
    } else {
      out[i++] = static_cast<uint8_t>("\x55\x8B\xEC\x83\xC4\x90\x33\xC0"[gen() % 8]);
    }
  }
  return out;
}

}  // namespace qpk::test
