// Small sound archives of every format, the starting point of the damage
// the hostile tests do to them.
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/run/flows.h"
#include "core/seam/formats.h"
#include "tests/support/fuzz_samples.h"
#include "tests/support/memory_run.h"

namespace qpk::test {

struct SampleRecipe {
  const char* label;
  const char* name;
  int mode;
  uint32_t block_size;  // 0: the format's own
  fuzz::Body body;
  size_t size;
  const char* signature;  // what of fuzz::signatures() the file begins with, or ""
};

// Each reaches other code: the plain and the flagged code words, the
// branch filter, tail literals only, block starts within one archive, the
// PDF profile (format 0.03 fixes its dict_limit at 256), and the bitmap
// contexts at the largest mode.
inline const std::vector<SampleRecipe>& sample_specs() {
  static const std::vector<SampleRecipe> recipes = {
      {"text", "t.txt", 1, 0, fuzz::Body::text, 1200, ""},      {"exe", "p.exe", 2, 0, fuzz::Body::x86, 900, "exe"},
      {"doc", "d.doc", 1, 0, fuzz::Body::records, 900, "doc"},  {"tiny", "s", 3, 0, fuzz::Body::noise, 3, ""},
      {"blocks", "m.txt", 1, 256, fuzz::Body::mixed, 1000, ""}, {"pdf", "p", 1, 0, fuzz::Body::text, 1200, "pdf"},
      {"bitmap", "n.bmp", 4, 0, fuzz::Body::records, 900, ""},
  };
  return recipes;
}

inline void PrintTo(const SampleRecipe& s, std::ostream* os) { *os << s.label; }

struct Sample {
  ProgramConfig config;  // the format's, with the sample's block size
  std::string name;
  std::vector<uint8_t> file;
  std::vector<uint8_t> archive;
};

inline Sample make_sample(const ProgramConfig& format, const SampleRecipe& recipe) {
  Sample s{format, recipe.name, {}, {}};
  if (recipe.block_size) s.config.block_size = recipe.block_size;
  std::mt19937 gen(7);
  for (const auto& sig : fuzz::signatures()) {
    if (sig.what == std::string(recipe.signature)) s.file = sig.bytes;
  }
  auto rest = fuzz::body(recipe.body, recipe.size - s.file.size(), gen);
  s.file.insert(s.file.end(), rest.begin(), rest.end());
  s.archive = compress_memory(s.config, recipe.mode, s.name, s.file);
  return s;
}

using Restored = MemoryRestore;

inline Restored restore_bytes(const ProgramConfig& config, const std::vector<uint8_t>& archive) {
  return restore_memory(config, archive);
}

inline std::string error_name(DecodeError e) {
  switch (e) {
    case DecodeError::ok: return "ok";
    case DecodeError::truncated_header: return "truncated_header";
    case DecodeError::bad_type_code: return "bad_type_code";
    case DecodeError::bad_dict_limit: return "bad_dict_limit";
    case DecodeError::bad_mode: return "bad_mode";
    case DecodeError::empty_stored_name: return "empty_stored_name";
    case DecodeError::unsafe_stored_name: return "unsafe_stored_name";
    case DecodeError::length_too_large: return "length_too_large";
    case DecodeError::phrase_index_out_of_range: return "phrase_index_out_of_range";
    case DecodeError::copy_past_block_end: return "copy_past_block_end";
    case DecodeError::bad_literal: return "bad_literal";
    case DecodeError::stream_ended_early: return "stream_ended_early";
  }
  return "unknown";
}

// The errors a damaged coded stream can end in.
inline bool stream_error(DecodeError e) {
  return e == DecodeError::phrase_index_out_of_range || e == DecodeError::copy_past_block_end ||
         e == DecodeError::bad_literal || e == DecodeError::stream_ended_early;
}

}  // namespace qpk::test
