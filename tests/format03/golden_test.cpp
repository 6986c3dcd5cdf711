// Exact archive bytes: the header, the worked examples of the coder, the
// type rules of this format, and agreement with the naive model.
#include <gtest/gtest.h>

#include "core/analysis/filter.h"
#include "core/cli/program.h"
#include "format03/coder.h"
#include "format03/config.h"
#include "tests/support/coder_run.h"
#include "tests/support/golden.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"
#include "tests/support/reference03.h"

namespace qpk {
namespace {

using test::Code;
using test::hex;

const ProgramConfig& q03() { return f03::program_config(); }

// Header of a format 0.03 archive: length, name, TypeCode, 2-byte dict_limit.
size_t header_size(const std::string& name) { return 8 + 1 + name.size() + 1 + 2; }

std::vector<uint8_t> body_of(const std::vector<uint8_t>& archive, const std::string& name) {
  return test::archive_body(archive, header_size(name));
}

uint8_t type_code_of(const std::vector<uint8_t>& archive, const std::string& name) {
  return archive.at(8 + 1 + name.size());
}

uint32_t dict_limit_of(const std::vector<uint8_t>& archive, const std::string& name) {
  const size_t at = 8 + 1 + name.size() + 1;
  return archive.at(at) | archive.at(at + 1) << 8;
}

TEST(Golden03, UsageAndBannerTexts) {
  const std::string usage = usage_text(q03());
  const std::string banner = banner_text(q03());
  auto line = [](const std::string& text) {
    std::string l(text);
    l.resize(74, ' ');
    return l + "\n";
  };
  EXPECT_NE(usage.find("|               QPK v.0.03    file compressor/archiver                   |"),
            std::string::npos);
  EXPECT_NE(
      usage.find(
          line("                               INSTRUCTIONS") + line(" To compress:   qpk c mode in out") +
          line(" To decompress: qpk d input") + line(" options:") + line(" 1= 128 MB to compress  2MB  to decompress") +
          line(" 2= 256 MB to compress  4MB  to decompress") + line(" 3= 512 MB to compress  8MB  to decompress") +
          line(" 4= 1   GB to compress 16MB  to decompress") + line(" Total Memory = Merory mode + 100 MB")),
      std::string::npos);
  EXPECT_EQ(usage.substr(0, 4 * 75), banner.substr(0, 4 * 75));  // the same title box
  EXPECT_TRUE(banner.ends_with(line("                          Use only for TESTING.")));
  for (const std::string* text : {&usage, &banner}) {
    for (size_t at = 0; at < text->size(); at += 75) EXPECT_EQ(text->at(at + 74), '\n') << *text;
  }
}

TEST(Golden03, ATxtHeaderAndStream) {
  auto text = test::wordy_text(1000, 7);
  auto archive = test::compress_memory(q03(), 3, "a.txt", text);
  ASSERT_GT(archive.size(), 17u);
  EXPECT_EQ(test::to_hex(std::vector<uint8_t>(archive.begin(), archive.begin() + 17)),
            test::to_hex(hex("E8 03 00 00 00 00 00 00"  // input_length 1000
                             "05 61 2E 74 78 74"        // name a.txt
                             "09"                       // TypeCode 9, text
                             "00 10")));                // dict_limit 4096
  // The coded stream starts at offset 17.
  auto codes = test::reference_codes03(text, select_profile(TypeText, TypeTable::short_), 4096);
  EXPECT_EQ(body_of(archive, "a.txt"), test::code_stream(codes, test::code_limit03(4096)));
  test::expect_restores(q03(), archive, text);
}

// Eight bytes of 97 at dict_limit 1024: 97, 256, 97, 256, 257, 257, each in
// 9 bits; with code_limit 1280 nothing is holdable at width 9.
TEST(Golden03, EightBytesOf97) {
  const std::vector<uint8_t> data(8, 97);
  const std::vector<Code> expected = {{97, 9}, {256, 9}, {97, 9}, {256, 9}, {257, 9}, {257, 9}};
  EXPECT_EQ(test::reference_codes03(data, select_profile(TypeDefault, TypeTable::short_), 1024), expected);
  auto archive = test::compress_memory(q03(), 1, "a", data);
  EXPECT_EQ(test::to_hex(archive), test::to_hex(hex("08 00 00 00 00 00 00 00"  // input_length 8
                                                    "01 61"                    // name a
                                                    "00"                       // TypeCode 0
                                                    "00 04"                    // dict_limit 1024
                                                    "0C 03 30 0C 10 30"        // six 9-bit fields
                                                    "20")));                   // their last 6 bits
  test::expect_restores(q03(), archive, data);
}

TEST(Golden03, EmptyFileIsHeaderAndOneZeroByte) {
  auto archive = test::compress_memory(q03(), 2, "x.txt", {});
  EXPECT_EQ(test::to_hex(archive), test::to_hex(hex("00 00 00 00 00 00 00 00 05 78 2E 74 78 74 09 00 08 00")));
  test::expect_restores(q03(), archive, {});
}

struct ShortCase {
  const char* name;
  std::vector<uint8_t> data;
  std::vector<Code> codes;
};

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class ShortBlocks : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortBlocks, CodesAndRestore) {
  const ShortCase& c = GetParam();
  auto archive = test::compress_memory(q03(), 1, "s", c.data);
  EXPECT_EQ(body_of(archive, "s"), test::code_stream(c.codes, test::code_limit03(1024)));
  test::expect_restores(q03(), archive, c.data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortBlocks,
    ::testing::Values(ShortCase{"one_byte", {'z'}, {{'z', 9}}},
                      // The second word's match reaches the block end.
                      ShortCase{"two_equal_bytes", {'z', 'z'}, {{'z', 9}, {256, 9}}},
                      ShortCase{"two_different_bytes", {'y', 'z'}, {{'y', 9}, {'z', 9}}},
                      // Context 0 at positions 0 and 1, then context 'z'.
                      ShortCase{"three_equal_bytes", {'z', 'z', 'z'}, {{'z', 9}, {256, 9}, {'z', 9}}},
                      ShortCase{"four_equal_bytes", {'z', 'z', 'z', 'z'}, {{'z', 9}, {256, 9}, {'z', 9}, {256, 9}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct TypeCase {
  const char* name;
  const char* file_name;
  std::vector<uint8_t> data;
  uint8_t type_code;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> with_prefix(const char* prefix_hex, std::vector<uint8_t> rest) {
  std::vector<uint8_t> out = hex(prefix_hex);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<TypeCase> type_cases() {
  return {
      {"pdf", "doc.bin", with_prefix("25 50 44 46 2D 31 2E 34 0A", test::wordy_text(20000, 1)), TypePdf},
      {"jpeg", "photo.bin", with_prefix("FF D8 FF E0 00 10 4A 46 49 46 00", test::random_bytes(20000, 2)), TypeJpeg},
      {"pdf_extension", "x.pdf", test::wordy_text(5000, 3), TypePdf},
      {"jpg_extension", "x.jpg", test::random_bytes(5000, 4), TypeJpeg},
      // Signature tests 5 and 9 share a prefix; this format stops at test 8.
      {"compound_document", "report.dat", with_prefix("D0 CF 11 E0 A1 B1 1A E1", test::wordy_text(5000, 5)), TypeDoc},
      {"png_named_png", "image.png", with_prefix("89 50 4E 47 0D 0A 1A 0A", test::random_bytes(5000, 6)), TypeBmp},
      {"png_named_dat", "image.dat", with_prefix("89 50 4E 47 0D 0A 1A 0A", test::random_bytes(5000, 6)), TypeDefault},
  };
}

class Types : public ::testing::TestWithParam<TypeCase> {};

// PDF and JPEG fix dict_limit at 256 in every mode; other types take the
// mode's value.
TEST_P(Types, TypeCodeDictLimitAndRestore) {
  const TypeCase& c = GetParam();
  const bool fixed = c.type_code == TypePdf || c.type_code == TypeJpeg;
  for (int mode = 1; mode <= 4; ++mode) {
    auto archive = test::compress_memory(q03(), mode, c.file_name, c.data);
    EXPECT_EQ(type_code_of(archive, c.file_name), c.type_code);
    const uint32_t dict = fixed ? 256 : dict_limit_for_mode(mode);
    EXPECT_EQ(dict_limit_of(archive, c.file_name), dict) << "mode " << mode;
    auto codes = test::reference_codes03(c.data, select_profile(c.type_code, TypeTable::short_), dict);
    EXPECT_EQ(body_of(archive, c.file_name), test::code_stream(codes, test::code_limit03(dict))) << "mode " << mode;
    test::expect_restores(q03(), archive, c.data);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Types, ::testing::ValuesIn(type_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Golden03, PdfHeaderBytes) {
  auto archive = test::compress_memory(q03(), 4, "a.pdf", test::bytes_of("%PDF-1.4"));
  EXPECT_EQ(std::vector<uint8_t>(archive.begin(), archive.begin() + 17),
            hex("08 00 00 00 00 00 00 00 05 61 2E 70 64 66 07 00 01"));
}

// The trie agrees with the naive model through the real flow, for texts
// that fill and restart contexts, random bytes, long runs, the bitmap
// contexts and filtered executables.
TEST(Golden03, AgreesWithNaiveModel) {
  struct Input {
    const char* name;
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> crafted = test::random_bytes(20000, 8);
  for (size_t i = 0; i < 6000; ++i) crafted[i] = static_cast<uint8_t>(i % 7);
  for (size_t i = 10000; i < 14000; ++i) crafted[i] = 'q';
  const std::vector<Input> inputs = {
      {"text.txt", test::wordy_text(150000, 1)},
      {"random", test::random_bytes(30000, 2)},
      {"crafted", crafted},
      {"run", std::vector<uint8_t>(40000, 'a')},
      {"pic.bmp", test::random_bytes(20000, 4)},
      {"x.exe", test::exe_like(40000, 5)},
  };
  for (const auto& in : inputs) {
    for (int mode : {1, 2, 3, 4}) {
      auto archive = test::compress_memory(q03(), mode, in.name, in.data);
      const uint8_t type = type_code_of(archive, in.name);
      const CodingProfile profile = select_profile(type, TypeTable::short_);
      std::vector<uint8_t> block = in.data;
      if (profile.branch_filter) filter_encode(block);
      const uint32_t dict = dict_limit_for_mode(mode);
      auto codes = test::reference_codes03(block, profile, dict);
      ASSERT_EQ(body_of(archive, in.name), test::code_stream(codes, test::code_limit03(dict)))
          << in.name << " mode " << mode;
    }
  }
}

// Low-nibble bytes under the bitmap shifts all fall in context 0, so one
// context restarts again and again; the phrases stay short.
std::vector<uint8_t> one_context_bytes(size_t n, uint32_t seed) {
  auto data = test::random_bytes(n, seed);
  for (auto& b : data) b &= 0x0F;
  return data;
}

struct GenerationCase {
  const char* name;
  uint32_t dict_limit;
  size_t length;
  uint32_t clearing_restart;  // 65536 / dict_limit
};

void PrintTo(const GenerationCase& c, std::ostream* os) { *os << c.name; }

class Generations : public ::testing::TestWithParam<GenerationCase> {};

// Past the clearing restart the generation base starts again from 0: a link
// left over from before it would read as live, and the trie would part from
// the model. Blocks cut at odd places check that a block start forgets
// every phrase while the code-word stream runs on.
TEST_P(Generations, TrieAgreesWithModelPastTheClearingRestart) {
  const GenerationCase& c = GetParam();
  const CodingProfile profile = select_profile(TypeBmp, TypeTable::short_);
  const auto data = one_context_bytes(c.length, 31);

  test::ReferenceStats stats;
  auto codes = test::reference_codes03(data, profile, c.dict_limit, &stats);
  ASSERT_GT(stats.restarts[0], c.clearing_restart + 1) << "the input must pass the clearing restart";
  auto stream = test::encode_blocks(f03::format_coder(), profile, c.dict_limit, {data});
  EXPECT_EQ(stream, test::code_stream(codes, test::code_limit03(c.dict_limit)));
  auto decoded = test::decode_blocks(f03::format_coder(), profile, c.dict_limit, stream, {data.size()});
  ASSERT_TRUE(decoded.status.ok()) << describe(decoded.status.error);
  EXPECT_TRUE(decoded.blocks.at(0) == data);

  // The same bytes in several blocks, one of them empty.
  const std::vector<size_t> cuts = {c.length / 3, 5, 0, 1, c.length / 2, c.length - c.length / 3 - c.length / 2 - 6};
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<Code> block_codes;
  size_t at = 0;
  for (size_t len : cuts) {
    blocks.emplace_back(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + len));
    test::reference_block03(blocks.back(), profile, c.dict_limit, block_codes);
    at += len;
  }
  ASSERT_EQ(at, data.size());
  auto multi = test::encode_blocks(f03::format_coder(), profile, c.dict_limit, blocks);
  EXPECT_EQ(multi, test::code_stream(block_codes, test::code_limit03(c.dict_limit)));
  auto multi_decoded = test::decode_blocks(f03::format_coder(), profile, c.dict_limit, multi, cuts);
  ASSERT_TRUE(multi_decoded.status.ok()) << describe(multi_decoded.status.error);
  EXPECT_EQ(multi_decoded.blocks, blocks);
}

INSTANTIATE_TEST_SUITE_P(Cases, Generations,
                         ::testing::Values(GenerationCase{"dict_1024", 1024, 200000, 64},
                                           GenerationCase{"dict_256", 256, 200000, 256}),
                         [](const auto& info) { return std::string(info.param.name); });

// A PDF whose two contexts ('a' and 'b') each pass 256 generations through
// the real flow.
TEST(Golden03, PdfPassesTwoHundredFiftySixGenerations) {
  auto data = test::random_bytes(1200000, 9);
  for (auto& b : data) b = (b & 1) ? 'b' : 'a';
  const auto pdf = with_prefix("25 50 44 46", data);
  test::ReferenceStats stats;
  auto codes = test::reference_codes03(pdf, select_profile(TypePdf, TypeTable::short_), 256, &stats);
  ASSERT_GT(stats.restarts['a'], 257u);
  ASSERT_GT(stats.restarts['b'], 257u);
  auto archive = test::compress_memory(q03(), 3, "p", pdf);
  EXPECT_EQ(body_of(archive, "p"), test::code_stream(codes, test::code_limit03(256)));
  test::expect_restores(q03(), archive, pdf);
}

}  // namespace
}  // namespace qpk
