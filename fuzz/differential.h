// The differential fuzz body: a format's real match finder against the
// naive model of its compressor (tests/support/referenceNN.h, a std::map of
// phrase texts per context, slow and obviously right).
//
// differential_one reads its input as round_trip_one does (mode, name,
// small block size, file), compresses it through the front end, takes the
// type and dict_limit the run chose, and then codes every block (filtered
// when the profile says so) twice: with the format's trace encoder, which
// records the very code values and widths the archive is made of, and with
// the model. The two sequences must agree word for word; at the first
// difference the run aborts printing both words and where they stand. The
// real archive must then restore, through the real decoder, to the file.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "core/analysis/filter.h"
#include "core/compress/trace.h"
#include "tests/support/fuzz_targets.h"

namespace qpk::fuzz {

struct CodeWord {
  uint32_t value;
  uint32_t width;
  bool operator==(const CodeWord&) const = default;
};

// A format's model: appends one block's code words to out, the block coded
// with fresh dictionaries under profile and dict_limit.
using ModelCoder = void (*)(std::span<const uint8_t> block, const CodingProfile& profile, uint32_t dict_limit,
                            std::vector<CodeWord>& out);

// The model of the format a differential target is built for, defined in
// that format's differential_modelNN.cpp.
void differential_model(std::span<const uint8_t> block, const CodingProfile& profile, uint32_t dict_limit,
                        std::vector<CodeWord>& out);

[[noreturn]] inline void words_differ(const std::vector<CodeWord>& real, const std::vector<CodeWord>& model,
                                      size_t block, size_t at) {
  auto show = [](const std::vector<CodeWord>& words, size_t i, char* text, size_t size) {
    if (i < words.size()) {
      std::snprintf(text, size, "%" PRIu32 ":%" PRIu32, words[i].value, words[i].width);
    } else {
      std::snprintf(text, size, "none (%zu words)", words.size());
    }
  };
  char a[64], b[64];
  show(real, at, a, sizeof a);
  show(model, at, b, sizeof b);
  std::fprintf(stderr, "fuzz target: block %zu, code word %zu (value:width): real %s, model %s\n", block, at, a, b);
  broken("the match finder and the naive model disagree");
}

inline int differential_one(const ProgramConfig& base, ModelCoder model, const uint8_t* data, size_t size) {
  RoundTripCase c;
  if (!parse_round_trip(base, data, size, c)) return 0;
  CompressResult made;
  const std::vector<uint8_t> archive = compress_case(c, 1, &made);
  const CodingProfile profile = select_profile(made.type_code, c.config.types);
  const CoderSetup setup{profile, made.dict_limit};

  CodeTrace trace;
  auto finder = c.config.coder.make_trace_encoder(setup, trace);
  require(finder != nullptr, "the format has no trace encoder");
  const size_t length = c.file.size(), block_size = c.config.block_size;
  std::vector<uint8_t> block;
  std::vector<CodeWord> real, expected;
  size_t block_number = 0;
  for (size_t from = 0; from < length || from == 0; from += block_size, ++block_number) {
    const size_t n = length - from < block_size ? length - from : block_size;
    block.assign(c.file.begin() + static_cast<std::ptrdiff_t>(from),
                 c.file.begin() + static_cast<std::ptrdiff_t>(from + n));
    if (profile.branch_filter) filter_encode(block);
    Progress progress;
    finder->reset_dictionaries();
    finder->encode_block(block, progress);
    real.clear();
    trace.replay([&](uint32_t v, uint32_t w) { real.push_back({v, w}); }, [](uint32_t) {});
    trace.clear();
    expected.clear();
    model(block, profile, made.dict_limit, expected);
    if (real != expected) {
      size_t at = 0;
      while (at < real.size() && at < expected.size() && real[at] == expected[at]) ++at;
      words_differ(real, expected, block_number, at);
    }
    if (length == 0) break;
  }

  // The real decoder, straight after the header, so that names the
  // restoring side refuses are decoded too.
  SpanSource source(archive);
  ArchiveHeader header;
  uint64_t header_bytes = 0;
  require(read_header(source, c.config.layout, header, header_bytes).ok(), "the archive's header does not read");
  auto decoder = c.config.coder.make_decoder(setup, source);
  std::vector<uint8_t> restored(block_size < length ? block_size + kBlockSlack : length + kBlockSlack);
  Progress progress;
  for (size_t from = 0; from < length; from += block_size) {
    const size_t n = length - from < block_size ? length - from : block_size;
    std::span<uint8_t> out(restored.data(), n);
    decoder->reset_dictionaries();
    require(decoder->decode_block(out, progress).ok(), "the real decoder refuses the real archive");
    if (profile.branch_filter) filter_decode(out);
    require(std::equal(out.begin(), out.end(), c.file.begin() + static_cast<std::ptrdiff_t>(from)),
            "the real decoder restores other bytes");
  }
  require(!decoder->overran(), "the real decoder read past the archive");
  require(header_bytes + decoder->bytes_consumed() <= archive.size(), "consumed more archive than there is");
  return 0;
}

}  // namespace qpk::fuzz
