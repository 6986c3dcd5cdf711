// File contents that reach every TypeCode and every kind of coding: the
// signatures detection looks for, the extensions of its tables, and bodies
// from plain noise to long repeats and x86-like code. Used for fuzz seeds,
// the hostile tests and the soak test.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qpk::fuzz {

struct Signature {
  std::vector<uint8_t> bytes;  // what the file begins with
  const char* what;
};

// Every signature detection knows (formats 0.03 and 0.01 know the first eight).
inline const std::vector<Signature>& signatures() {
  static const std::vector<Signature> list = {
      {{0x42, 0x4D}, "bmp"},
      {{0x4D, 0x5A, 0x90, 0x00, 0x03, 0x00, 0x00, 0x00}, "exe"},
      {{0x25, 0x50, 0x44, 0x46}, "pdf"},
      {{0x3F, 0x5F, 0x03, 0x00}, "hlp"},
      {{0xD0, 0xCF, 0x11, 0xE0}, "doc"},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46}, "jpeg"},
      {{0x52, 0x49, 0x46, 0x46}, "wave"},
      {{0x06, 0x01, 0x02, 0x03, 0x44, 0x4F, 0x4F, 0x4D, 0x20}, "savegame"},
      {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, "pps"},
      {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, "png"},
      {{0x49, 0x44, 0x33, 0x03}, "mpeg"},
  };
  return list;
}

// Every extension of the detection tables, in both cases where they differ.
inline constexpr const char* kExtensions[] = {
    "log",  "bmp", "dic", "exe", "hlp", "doc", "xls", "pdf", "jpg", "dll", "txt", "iso", "wav",
    "save", "mp3", "mp2", "m2a", "aac", "vob", "pps", "png", "LOG", "EXE", "TXT", "PNG", "SAVE",
};

enum class Body : uint8_t { text, noise, runs, records, x86, mixed, count };

// n bytes of the given kind.
inline std::vector<uint8_t> body(Body kind, size_t n, std::mt19937& gen) {
  std::vector<uint8_t> out;
  out.reserve(n);
  switch (kind) {
    case Body::text: {
      static const char* words[] = {"the ", "quick ", "brown ", "fox ",  "jumps ", "over ",  "lazy ", "dog ",
                                    "and ", "runs ",  "far ",   "away ", ". \n",   "again ", "home "};
      while (out.size() < n) {
        for (const char* p = words[gen() % 15]; *p && out.size() < n; ++p) out.push_back(static_cast<uint8_t>(*p));
      }
      break;
    }
    case Body::noise:
      while (out.size() < n) out.push_back(static_cast<uint8_t>(gen()));
      break;
    case Body::runs:
      // Long runs of one byte make phrases that copy over themselves and
      // contexts that fill up and restart.
      while (out.size() < n) {
        const uint8_t b = static_cast<uint8_t>(gen() % 4 == 0 ? gen() : 'a');
        for (size_t len = 1 + gen() % 3000; len > 0 && out.size() < n; --len) out.push_back(b);
      }
      break;
    case Body::records: {
      // Fixed-size records with a counter: near repeats, as in tables and images.
      uint32_t counter = gen();
      while (out.size() < n) {
        const uint8_t rec[12] = {0x10,
                                 0x20,
                                 static_cast<uint8_t>(counter),
                                 static_cast<uint8_t>(counter >> 8),
                                 0,
                                 0,
                                 0xFF,
                                 0x7F,
                                 static_cast<uint8_t>(gen() % 3),
                                 1,
                                 2,
                                 3};
        for (uint8_t b : rec) {
          if (out.size() < n) out.push_back(b);
        }
        ++counter;
      }
      break;
    }
    case Body::x86:
      while (out.size() < n) {
        if (gen() % 4 == 0 && out.size() + 5 <= n) {
          out.push_back((gen() & 1) ? 0xE8 : 0xE9);
          const uint32_t target = static_cast<uint32_t>(gen() % (n + 64)) - 32u;
          const uint32_t v =
              gen() % 8 == 0 ? static_cast<uint32_t>(gen()) : target - static_cast<uint32_t>(out.size() + 4);
          for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
        } else {
          out.push_back(static_cast<uint8_t>("\x55\x8B\xEC\x83\xC4\x90\x33\xC0"[gen() % 8]));
        }
      }
      break;
    case Body::mixed:
    case Body::count:
      while (out.size() < n) {
        const size_t part = 1 + gen() % 4096;
        const auto piece = body(static_cast<Body>(gen() % static_cast<unsigned>(Body::mixed)),
                                part < n - out.size() ? part : n - out.size(), gen);
        out.insert(out.end(), piece.begin(), piece.end());
      }
      break;
  }
  return out;
}

}  // namespace qpk::fuzz
