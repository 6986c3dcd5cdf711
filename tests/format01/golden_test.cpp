// Exact coded streams: the worked examples as hex, streams built from hand-
// derived code words, and agreement with the naive model of tests/support/reference01.h.
#include <gtest/gtest.h>

#include "core/analysis/filter.h"
#include "format01/coder.h"
#include "format01/config.h"
#include "tests/support/golden.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"
#include "tests/support/reference01.h"

namespace qpk {
namespace {

using test::Field;
using test::hex;

const ProgramConfig& q01() { return f01::program_config(); }

// input_length, mode, name length, name, TypeCode.
size_t header_size(const std::string& name) { return 8 + 1 + 1 + name.size() + 1; }

std::vector<uint8_t> body_of(const std::vector<uint8_t>& archive, const std::string& name) {
  return test::archive_body(archive, header_size(name));
}

TEST(Golden01, ATxtHeader) {
  auto text = test::wordy_text(1000, 7);
  auto archive = test::compress_memory(q01(), 3, "a.txt", text);
  ASSERT_GT(archive.size(), 16u);
  // input_length 1000 | mode 3 | name length 5 | "a.txt" | TypeText.
  EXPECT_EQ(test::to_hex(std::vector<uint8_t>(archive.begin(), archive.begin() + 16)),
            "E8 03 00 00 00 00 00 00 03 05 61 2E 74 78 74 09");
  const CodingProfile text_profile = select_profile(TypeText, TypeTable::short_);
  EXPECT_EQ(body_of(archive, "a.txt"), test::msb_stream(test::reference_block01(text, text_profile, 4096).fields));
  auto restored = test::restore_memory(q01(), archive);
  ASSERT_TRUE(restored.result.ok());
  EXPECT_EQ(restored.result.header.mode, 3);
  EXPECT_EQ(restored.result.target.path, "a.txt");
  EXPECT_EQ(restored.bytes, text);
}

struct StreamCase {
  const char* name;
  std::vector<uint8_t> data;
  const char* archive;  // whole archive, header included
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class WholeArchives01 : public ::testing::TestWithParam<StreamCase> {};

TEST_P(WholeArchives01, BytesAndRestore) {
  const StreamCase& c = GetParam();
  auto archive = test::compress_memory(q01(), 1, "a", c.data);
  EXPECT_EQ(test::to_hex(archive), test::to_hex(hex(c.archive)));
  test::expect_restores(q01(), archive, c.data);
}

// Name "a": TypeDefault, the context is the previous byte. Header:
// input_length (8 bytes) | mode 01 | name length 01 | 61 | TypeCode 00.
INSTANTIATE_TEST_SUITE_P(F01, WholeArchives01,
                         ::testing::Values(
                             // 0 01100001 | 1 0 | 0 01100001 | 1 0 | 1 01 | 1 01, then the final byte.
                             StreamCase{"eight_97", std::vector<uint8_t>(8, 97),
                                        "08 00 00 00 00 00 00 00 01 01 61 00  30 C6 1A D0"},
                             // 0 01100001: the second byte is the final byte.
                             StreamCase{"one_97", {97}, "01 00 00 00 00 00 00 00 01 01 61 00  30 80"},
                             // No code word: the final byte alone.
                             StreamCase{"empty", {}, "00 00 00 00 00 00 00 00 01 01 61 00  00"},
                             // All zeros stay in context 0: the index width follows the count,
                             // 1, 2, 2, 3 bits at counts 1, 2, 3, 4 (not the width of count - 1).
                             // 0 00000000 | 1 0 | 1 01 | 1 10 | 1 011.
                             StreamCase{"widths_follow_count", std::vector<uint8_t>(11, 0),
                                        "0B 00 00 00 00 00 00 00 01 01 61 00  00 57 58"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The worked example's code words, field by field: the model, the coder and
// the hex agree.
TEST(Golden01, EightBytesCodeWords) {
  const std::vector<Field> fields = {
      {0, 1}, {97, 8},  // pos 0, context 0, count 0: literal
      {1, 1}, {0, 1},   // pos 1, context 0, count 1: index 0 in 1 bit
      {0, 1}, {97, 8},  // pos 2, context 97, count 0: literal
      {1, 1}, {0, 1},   // pos 3, count 1: index 0 in 1 bit
      {1, 1}, {1, 2},   // pos 4, count 2: index 1 in 2 bits, the copy overlaps
      {1, 1}, {1, 2},   // pos 6, count 3: index 1, the match stops at the block end
  };
  const std::vector<uint8_t> data(8, 97);
  EXPECT_EQ(test::reference_block01(data, CodingProfile{}, 1024).fields, fields);
  EXPECT_EQ(test::msb_stream(fields), hex("30 C6 1A D0"));
}

// A run of zeros is one context growing one phrase per code word: code word
// j >= 1 of a cycle is the phrase of j zeros, index j - 1 in bit_length(j)
// bits. Code word dict_limit - 1 fills the dictionary, so the next one is a
// literal again at count 0, with a 1-bit index after it.
std::vector<Field> zero_run_fields(uint32_t dict_limit, uint32_t cycles, size_t& bytes) {
  std::vector<Field> f;
  bytes = 0;
  for (uint32_t c = 0; c < cycles; ++c) {
    f.push_back({0, 1});
    f.push_back({0, 8});
    bytes += 1;
    for (uint32_t j = 1; j < dict_limit; ++j) {
      f.push_back({1, 1});
      f.push_back({j - 1, bit_length(j)});
      bytes += j;
    }
  }
  // After the last restart: a literal, index 0 in 1 bit, index 1 in 2 bits.
  f.insert(f.end(), {{0, 1}, {0, 8}, {1, 1}, {0, 1}, {1, 1}, {1, 2}});
  bytes += 1 + 1 + 2;
  return f;
}

TEST(Golden01, RestartIsFollowedByALiteral) {
  for (int mode : {1, 2}) {
    const uint32_t dict_limit = dict_limit_for_mode(mode);
    const uint32_t cycles = mode == 1 ? 3 : 1;
    size_t n = 0;
    const auto fields = zero_run_fields(dict_limit, cycles, n);
    const std::vector<uint8_t> data(n, 0);
    auto archive = test::compress_memory(q01(), mode, "z", data);
    EXPECT_TRUE(body_of(archive, "z") == test::msb_stream(fields)) << "mode " << mode;
    test::expect_restores(q01(), archive, data);
  }
}

struct ModelCase {
  const char* name;  // the stored name picks the profile
  std::vector<uint8_t> (*make)();
  uint32_t min_restarts_mode1;  // in the busiest context: proves the case restarts
  uint32_t min_restarts_mode4;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> nibbles() {
  // Bytes below 16 under the bitmap shifts all fall in context 0: one
  // context restarts more than 65536 / dict_limit times, so its generation
  // base runs out and its rows are cleared at least once in both modes.
  auto data = test::random_bytes(700000, 3);
  for (auto& b : data) b &= 15;
  return data;
}

std::vector<uint8_t> runs_and_noise() {
  auto data = test::random_bytes(150000, 4);
  for (size_t i = 0; i < data.size(); i += 997) {
    for (size_t j = i; j < i + 300 && j < data.size(); ++j) data[j] = static_cast<uint8_t>(i >> 10);
  }
  return data;
}

class NaiveModel01 : public ::testing::TestWithParam<ModelCase> {};

TEST_P(NaiveModel01, TrieAgreesInModes1_3_4) {
  const ModelCase& c = GetParam();
  const auto data = c.make();
  for (int mode : {1, 3, 4}) {
    auto archive = test::compress_memory(q01(), mode, c.name, data);
    const uint8_t type = archive[header_size(c.name) - 1];
    std::vector<uint8_t> coded = data;
    if (select_profile(type, TypeTable::short_).branch_filter) filter_encode(coded);
    auto ref = test::reference_block01(coded, select_profile(type, TypeTable::short_), dict_limit_for_mode(mode));
    uint32_t most = 0;
    for (uint32_t r : ref.restarts) most = r > most ? r : most;
    EXPECT_GE(most, mode == 1 ? c.min_restarts_mode1 : c.min_restarts_mode4) << c.name << " mode " << mode;
    EXPECT_TRUE(body_of(archive, c.name) == test::msb_stream(ref.fields)) << c.name << " mode " << mode;
  }
}

INSTANTIATE_TEST_SUITE_P(F01, NaiveModel01,
                         ::testing::Values(ModelCase{"nibbles.bmp", nibbles, 65, 9},
                                           ModelCase{"text.txt", [] { return test::wordy_text(300000, 1); }, 10, 1},
                                           ModelCase{"random", [] { return test::random_bytes(100000, 2); }, 0, 0},
                                           ModelCase{"zeros", [] { return std::vector<uint8_t>(1200000, 0); }, 2, 0},
                                           ModelCase{"runs_and_noise", runs_and_noise, 0, 0},
                                           ModelCase{"x.exe", [] { return test::exe_like(200000, 5); }, 10, 1}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// Blocks handed straight to the coder: every block starts with empty
// dictionaries and context 0 at its first two positions, while the bits run
// on across the boundary with no padding. Many small blocks also use up the
// generation bases through the block-start restarts alone.
TEST(Golden01, BlocksRestartDictionariesButNotBits) {
  struct Run {
    const char* name;
    CodingProfile profile;
    uint32_t dict_limit;
    std::vector<std::vector<uint8_t>> blocks;
  };
  std::vector<Run> runs;
  runs.push_back({"text",
                  CodingProfile{},
                  1024,
                  {test::wordy_text(5000, 1), test::wordy_text(3000, 1), {}, {'t'}, test::wordy_text(40000, 2)}});
  Run many{"many_blocks", select_profile(TypeBmp, TypeTable::short_), 1024, {}};
  for (uint32_t b = 0; b < 150; ++b) {
    auto block = test::random_bytes(1500 + b, b);
    for (auto& x : block) x &= 15;
    many.blocks.push_back(block);
  }
  runs.push_back(many);

  for (const Run& run : runs) {
    const CoderSetup setup{run.profile, run.dict_limit};
    std::vector<Field> fields;
    for (const auto& block : run.blocks) {
      auto ref = test::reference_block01(block, run.profile, run.dict_limit);
      fields.insert(fields.end(), ref.fields.begin(), ref.fields.end());
    }
    VectorSink sink;
    Progress progress;
    {
      auto encoder = f01::format_coder().make_encoder(setup, sink);
      for (const auto& block : run.blocks) {
        encoder->reset_dictionaries();
        encoder->encode_block(block, progress);
      }
      encoder->finish();
    }
    ASSERT_TRUE(sink.bytes == test::msb_stream(fields)) << run.name;

    SpanSource source(sink.bytes);
    auto decoder = f01::format_coder().make_decoder(setup, source);
    for (size_t b = 0; b < run.blocks.size(); ++b) {
      std::vector<uint8_t> out(run.blocks[b].size() + kBlockSlack);
      decoder->reset_dictionaries();
      DecodeStatus status = decoder->decode_block(std::span<uint8_t>(out.data(), run.blocks[b].size()), progress);
      ASSERT_TRUE(status.ok()) << run.name << " block " << b << ": " << describe(status.error);
      out.resize(run.blocks[b].size());
      ASSERT_TRUE(out == run.blocks[b]) << run.name << " block " << b;
    }
    EXPECT_GE(decoder->bytes_consumed() + 1, sink.bytes.size()) << run.name;
  }
}

}  // namespace
}  // namespace qpk
