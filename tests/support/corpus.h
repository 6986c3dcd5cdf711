// The benchmark corpus, when it is there, and a corpus of generated files
// that every run has.
//
// The corpus directory is the CMake cache variable QPK_CORPUS_DIR. A test
// that reads it starts with QPK_NEED_CORPUS(): without the corpus the test
// is skipped with a line saying where it looked, or fails when the
// environment sets QPK_REQUIRE_CORPUS=1 (as CI does), so a missing corpus
// cannot pass unnoticed there.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hex.h"
#include "tests/support/memory_run.h"

namespace qpk::test {

inline bool corpus_required() {
  const char* v = std::getenv("QPK_REQUIRE_CORPUS");
  return v != nullptr && std::string(v) == "1";
}

// Empty when the corpus is there; otherwise why the test cannot use it.
inline std::string corpus_missing() {
  std::error_code ec;
  if (std::filesystem::is_directory(corpus_dir(), ec)) return std::string();
  return "no benchmark corpus at " + corpus_dir() +
         "; configure with -DQPK_CORPUS_DIR=<dir> to run this test (QPK_REQUIRE_CORPUS=1 makes a missing corpus fail)";
}

#define QPK_NEED_CORPUS()                                                 \
  do {                                                                    \
    const std::string qpk_corpus_missing = ::qpk::test::corpus_missing(); \
    if (!qpk_corpus_missing.empty()) {                                    \
      if (::qpk::test::corpus_required()) FAIL() << qpk_corpus_missing;   \
      GTEST_SKIP() << qpk_corpus_missing;                                 \
    }                                                                     \
  } while (0)

struct GeneratedFile {
  std::string name;  // the stored name: its extension picks the profile as a file's would
  std::vector<uint8_t> bytes;
};

// English-like text over a vocabulary of a few thousand made-up words, with
// punctuation, numbers and line breaks: its phrases outgrow every context's
// dictionary at the low modes, so dictionaries fill and restart.
inline std::vector<uint8_t> prose(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::string> words;
  const char* syllables[] = {"ka", "lo",  "mi",  "ne", "ru", "sta", "ber", "quo",
                             "in", "the", "ion", "ed", "ly", "pre", "con", "ar"};
  for (int w = 0; w < 3000; ++w) {
    std::string word;
    for (int s = 1 + static_cast<int>(gen() % 4); s > 0; --s) word += syllables[gen() % 16];
    if (gen() % 9 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    words.push_back(word);
  }
  std::vector<uint8_t> out;
  out.reserve(n + 64);
  size_t line = 0;
  while (out.size() < n) {
    // Zipf-like: a few words are everywhere, most are rare.
    const size_t pick = static_cast<size_t>(words.size() * std::pow(std::generate_canonical<double, 32>(gen), 3.0));
    std::string token = words[std::min(pick, words.size() - 1)];
    const uint32_t r = gen() % 40;
    if (r == 0) token = std::to_string(gen() % 100000);
    if (r == 1) token += ",";
    if (r == 2) token += ".";
    token += ' ';
    line += token.size();
    if (line > 70) {
      token.back() = '\n';
      line = 0;
    }
    out.insert(out.end(), token.begin(), token.end());
  }
  out.resize(n);
  return out;
}

// Records of a binary database: little-endian counters, flags, short names
// and random fields, as in object files and spreadsheets.
inline std::vector<uint8_t> records(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out;
  out.reserve(n + 32);
  for (uint32_t id = 0; out.size() < n; ++id) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(id >> (8 * b)));
    out.push_back(static_cast<uint8_t>(gen() % 4));
    out.push_back(0);
    const char* names[] = {"alpha", "beta", "gamma", "delta", "omega"};
    const std::string name = names[gen() % 5];
    out.insert(out.end(), name.begin(), name.end());
    out.resize(out.size() + (12 - name.size()), 0);
    for (int b = 0; b < 6; ++b) out.push_back(static_cast<uint8_t>(gen()));
  }
  out.resize(n);
  return out;
}

// An executable: the MZ signature, then x86-like code full of E8/E9 calls.
inline std::vector<uint8_t> executable(size_t n, uint32_t seed) {
  std::vector<uint8_t> out = exe_like(n, seed);
  const auto mz = hex("4D 5A 90 00 03 00 00 00");
  std::copy(mz.begin(), mz.end(), out.begin());
  return out;
}

// A 24-bit bitmap: the BM signature, then rows of smooth gradients with a
// little noise, like a scanned picture.
inline std::vector<uint8_t> bitmap(size_t width, size_t height, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(54, 0);
  out[0] = 0x42;
  out[1] = 0x4D;
  out.reserve(54 + 3 * width * height);
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      out.push_back(static_cast<uint8_t>(x + y + gen() % 4));
      out.push_back(static_cast<uint8_t>((x * y) >> 6));
      out.push_back(static_cast<uint8_t>(y * 2 + gen() % 2));
    }
  }
  return out;
}

// The generated stand-in for the corpus: text, binary, executable and
// bitmap inputs of a few hundred kilobytes to two megabytes. The sanitizer
// build takes a quarter of each.
inline std::vector<GeneratedFile> generated_corpus(bool sanitized) {
  const size_t k = sanitized ? 4 : 1;
  return {
      {"book.txt", prose(2'000'000 / k, 101)},
      {"records.dat", records(600'000 / k, 102)},
      {"program.exe", executable(800'000 / k, 103)},
      {"picture.bmp", bitmap(400, 500 / k, 104)},
      {"notes", prose(300'000 / k, 105)},
  };
}

}  // namespace qpk::test
