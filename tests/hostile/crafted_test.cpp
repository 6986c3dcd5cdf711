// Archives written byte by byte: header fields at and past their limits and
// coded streams that break one rule each, in the layout of one format. Each
// row says how the restore ends: the DecodeStatus and where in the block it
// was found, or the bytes restored. Unlike the damage done to real archives
// in hostile_test.cpp, a row pins the one check that must catch it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/run/flows.h"
#include "core/seam/formats.h"
#include "tests/hostile/samples.h"
#include "tests/support/hex.h"
#include "tests/support/naive_model.h"

namespace qpk {
namespace {

using test::Code;
using test::error_name;
using test::hex;
using E = DecodeError;

struct CraftedCase {
  const char* tag;  // the format, as BuiltFormat names it
  const char* name;
  std::vector<uint8_t> archive;
  DecodeError error;  // ok: the archive restores the bytes below
  uint64_t position;  // in block 0, where the error is found
  std::vector<uint8_t> restores;
};

void PrintTo(const CraftedCase& c, std::ostream* os) { *os << "qpk" << c.tag << "_" << c.name; }

// A header in hex, then the lsb_first code-word stream of codes.
std::vector<uint8_t> coded(const char* header, uint32_t code_limit, const std::vector<Code>& codes) {
  std::vector<uint8_t> archive = hex(header);
  const std::vector<uint8_t> stream = test::code_stream(codes, code_limit);
  archive.insert(archive.end(), stream.begin(), stream.end());
  return archive;
}

CraftedCase refused(const char* tag, const char* name, std::vector<uint8_t> archive, DecodeError error,
                    uint64_t position = 0) {
  return {tag, name, std::move(archive), error, position, {}};
}

CraftedCase refused(const char* tag, const char* name, const char* archive, DecodeError error, uint64_t position = 0) {
  return refused(tag, name, hex(archive), error, position);
}

CraftedCase restores(const char* tag, const char* name, const char* archive, const char* bytes) {
  return {tag, name, hex(archive), E::ok, 0, hex(bytes)};
}

// Format 0.05: input_length (8) | name length | name | TypeCode | dict_limit
// (4), then the coded stream.
void add_rows05(std::vector<CraftedCase>& rows) {
  const char* f = "05";
  rows.push_back(refused(f, "ends_in_length", "0A 00 00", E::truncated_header));
  rows.push_back(refused(f, "name_longer_than_archive", "0A 00 00 00 00 00 00 00 09 61", E::truncated_header));
  rows.push_back(refused(f, "type_code_16", "01 00 00 00 00 00 00 00 01 61 10 00 04 00 00 30 00", E::bad_type_code));
  rows.push_back(
      refused(f, "dict_limit_1000", "01 00 00 00 00 00 00 00 01 61 00 E8 03 00 00 30 00", E::bad_dict_limit));
  rows.push_back(refused(f, "dict_limit_512", "01 00 00 00 00 00 00 00 01 61 00 00 02 00 00 30 00", E::bad_dict_limit));
  rows.push_back(
      refused(f, "dict_limit_2_30", "01 00 00 00 00 00 00 00 01 61 00 00 00 00 40 30 00", E::bad_dict_limit));
  rows.push_back(refused(f, "empty_name", "01 00 00 00 00 00 00 00 00 00 00 04 00 00 86 00", E::empty_stored_name));
  rows.push_back(refused(f, "name_with_zero_byte", "01 00 00 00 00 00 00 00 02 61 00 00 00 04 00 00 86 00",
                         E::unsafe_stored_name));
  rows.push_back(
      refused(f, "length_beyond_stream", "00 C2 EB 0B 00 00 00 00 01 61 00 00 04 00 00 86 01 0C", E::length_too_large));
  rows.push_back(
      refused(f, "high_word_set", "0A 00 00 00 FF FF FF FF 01 61 00 00 04 00 00 86 01 0C", E::length_too_large));
  // A phrase index at or above the phrase count: 9-bit 256 + 5 at k = 1.
  rows.push_back(refused(f, "phrase_index_out_of_range", "0A 00 00 00 00 00 00 00 01 61 00 00 04 00 00 86 41 00 00",
                         E::phrase_index_out_of_range, 1));
  rows.push_back(refused(f, "stream_ends_early", "0A 00 00 00 00 00 00 00 01 61 00 00 04 00 00 86 01 0C 03 04 34",
                         E::stream_ended_early, 10));
}

// Format 0.04: input_length (8) | name length | name | TypeCode | dict_limit
// (2), then the coded stream.
void add_rows04(std::vector<CraftedCase>& rows) {
  const char* f = "04";
  // Headers: length, name "a", TypeCode, dict_limit 1024.
  const char* ten = "0A 00 00 00 00 00 00 00  01 61  00  00 04";
  const char* two = "02 00 00 00 00 00 00 00  01 61  00  00 04";
  const char* ten_doc = "0A 00 00 00 00 00 00 00  01 61  06  00 04";
  const char* eleven_of_ten = "0B 00 00 00 00 00 00 00  01 61  00  00 04";
  // Position 1 holds one phrase (index 0); 257 names index 1.
  rows.push_back(
      refused(f, "index_at_phrase_count", coded(ten, 1280, {{97, 8}, {257, 9}}), E::phrase_index_out_of_range, 1));
  rows.push_back(refused(f, "index_far_out", coded(ten, 1280, {{97, 8}, {511, 9}}), E::phrase_index_out_of_range, 1));
  rows.push_back(refused(f, "flagged_index_at_phrase_count", coded(ten_doc, 1024, {{0, 1}, {97, 8}, {1, 1}, {1, 1}}),
                         E::phrase_index_out_of_range, 1));
  rows.push_back(refused(f, "flagged_phrase_in_empty_context", coded(ten_doc, 1024, {{1, 1}, {0, 8}}),
                         E::phrase_index_out_of_range, 0));
  // Phrase 0 is [0, 1], two bytes, and one position is left.
  rows.push_back(refused(f, "copy_past_block_end", coded(two, 1280, {{97, 8}, {256, 9}}), E::copy_past_block_end, 1));
  // The ten-byte stream under a length of eleven: position 10 is read
  // from the four spare bits of the final byte and fill bits.
  rows.push_back(refused(f, "stream_ends_early",
                         coded(eleven_of_ten, 1280, {{97, 8}, {256, 9}, {97, 8}, {256, 9}, {257, 9}, {97, 9}}),
                         E::stream_ended_early, 11));
  // One byte 41, name "a": the coded stream 82 00 without flags, 04 01 with.
  rows.push_back(restores(f, "dict_1024", "01 00 00 00 00 00 00 00 01 61 00 00 04 82 00", "41"));
  rows.push_back(restores(f, "dict_2048", "01 00 00 00 00 00 00 00 01 61 00 00 08 82 00", "41"));
  rows.push_back(restores(f, "dict_4096", "01 00 00 00 00 00 00 00 01 61 00 00 10 82 00", "41"));
  rows.push_back(restores(f, "dict_8192", "01 00 00 00 00 00 00 00 01 61 00 00 20 82 00", "41"));
  rows.push_back(refused(f, "dict_0", "01 00 00 00 00 00 00 00 01 61 00 00 00 82 00", E::bad_dict_limit));
  rows.push_back(refused(f, "dict_256", "01 00 00 00 00 00 00 00 01 61 00 00 01 82 00", E::bad_dict_limit));
  // Format 0.03 writes 256 for PDF and JPEG; format 0.04 never does.
  rows.push_back(refused(f, "dict_256_pdf", "01 00 00 00 00 00 00 00 01 61 07 00 01 04 01", E::bad_dict_limit));
  rows.push_back(refused(f, "dict_512", "01 00 00 00 00 00 00 00 01 61 00 00 02 82 00", E::bad_dict_limit));
  rows.push_back(refused(f, "dict_1000", "01 00 00 00 00 00 00 00 01 61 00 E8 03 82 00", E::bad_dict_limit));
  rows.push_back(refused(f, "dict_3072", "01 00 00 00 00 00 00 00 01 61 00 00 0C 82 00", E::bad_dict_limit));
  rows.push_back(refused(f, "dict_16384", "01 00 00 00 00 00 00 00 01 61 00 00 40 82 00", E::bad_dict_limit));
  rows.push_back(refused(f, "dict_65535", "01 00 00 00 00 00 00 00 01 61 00 FF FF 82 00", E::bad_dict_limit));
  rows.push_back(restores(f, "type_png_known", "01 00 00 00 00 00 00 00 01 61 0F 00 04 04 01", "41"));
  rows.push_back(refused(f, "type_16", "01 00 00 00 00 00 00 00 01 61 10 00 04 82 00", E::bad_type_code));
  rows.push_back(refused(f, "ends_in_dict_limit", "01 00 00 00 00 00 00 00 01 61 00 00", E::truncated_header));
  rows.push_back(refused(f, "ends_in_name", "01 00 00 00 00 00 00 00 05 61", E::truncated_header));
  rows.push_back(
      refused(f, "length_beyond_stream", "00 E1 F5 05 00 00 00 00 01 61 00 00 04 82 00", E::length_too_large));
}

// Format 0.03: the layout of format 0.04, with 9-bit literals and phrases
// from 256 on in one code word.
void add_rows03(std::vector<CraftedCase>& rows) {
  const char* f = "03";
  // Header of a 3-byte file named a.bmp (bitmap contexts: bytes below 16
  // all fall in context 0) with dict_limit 1024.
  const char* bmp = "03 00 00 00 00 00 00 00 05 61 2E 62 6D 70 02 00 04";
  // Phrase index 0 while the context holds no phrase.
  rows.push_back(refused(f, "index_in_empty_context", coded(bmp, 1280, {{256, 9}}), E::phrase_index_out_of_range, 0));
  // After the literal 1 the context holds one phrase; index 1 is beyond it.
  rows.push_back(
      refused(f, "index_at_phrase_count", coded(bmp, 1280, {{1, 9}, {257, 9}}), E::phrase_index_out_of_range, 1));
  // 1, then phrase 0 (one byte, adds [1, 2]), then phrase 1: two bytes at
  // position 2 of a 3-byte block.
  rows.push_back(
      refused(f, "copy_past_block_end", coded(bmp, 1280, {{1, 9}, {256, 9}, {257, 9}}), E::copy_past_block_end, 2));
  // Sound code words, but one too few for the block.
  rows.push_back(refused(f, "stream_ends_early", coded(bmp, 1280, {{1, 9}, {256, 9}}), E::stream_ended_early, 3));
  // Each archive below is "a" holding one byte 'a' (the 9-bit literal 61:
  // 0C 01) unless its header is at fault.
  rows.push_back(restores(f, "one_byte", "01 00 00 00 00 00 00 00 01 61 00 00 04 0C 01", "61"));
  rows.push_back(refused(f, "ends_in_length", "01 00 00", E::truncated_header));
  rows.push_back(refused(f, "ends_in_dict_limit", "01 00 00 00 00 00 00 00 01 61 00 00", E::truncated_header));
  rows.push_back(refused(f, "type_code_13", "01 00 00 00 00 00 00 00 01 61 0D 00 04 0C 01", E::bad_type_code));
  rows.push_back(refused(f, "type_code_15", "01 00 00 00 00 00 00 00 01 61 0F 00 04 0C 01", E::bad_type_code));
  rows.push_back(refused(f, "dict_limit_512", "01 00 00 00 00 00 00 00 01 61 00 00 02 0C 01", E::bad_dict_limit));
  rows.push_back(
      refused(f, "dict_limit_256_for_text", "01 00 00 00 00 00 00 00 01 61 09 00 01 0C 01", E::bad_dict_limit));
  rows.push_back(
      refused(f, "dict_limit_256_default", "01 00 00 00 00 00 00 00 01 61 00 00 01 0C 01", E::bad_dict_limit));
  rows.push_back(refused(f, "dict_limit_16384", "01 00 00 00 00 00 00 00 01 61 00 00 40 0C 01", E::bad_dict_limit));
  rows.push_back(refused(f, "dict_limit_0", "01 00 00 00 00 00 00 00 01 61 00 00 00 0C 01", E::bad_dict_limit));
  rows.push_back(refused(f, "dict_limit_1000", "01 00 00 00 00 00 00 00 01 61 00 E8 03 0C 01", E::bad_dict_limit));
  rows.push_back(refused(f, "empty_name", "01 00 00 00 00 00 00 00 00 00 00 04 0C 01", E::empty_stored_name));
  rows.push_back(
      refused(f, "length_beyond_stream", "00 E1 F5 05 00 00 00 00 01 61 00 00 04 0C 01", E::length_too_large));
}

// Format 0.01: input_length (8) | mode | name length | name | TypeCode, then
// the msb_first coded stream. The eight-97 archive is
// 08 .. 01 01 61 00 30 C6 1A D0.
void add_rows01(std::vector<CraftedCase>& rows) {
  const char* f = "01";
  rows.push_back(refused(f, "ends_in_length", "08 00 00", E::truncated_header));
  rows.push_back(refused(f, "ends_before_mode", "08 00 00 00 00 00 00 00", E::truncated_header));
  rows.push_back(refused(f, "ends_in_name", "08 00 00 00 00 00 00 00 01 05 61", E::truncated_header));
  rows.push_back(refused(f, "ends_before_type", "08 00 00 00 00 00 00 00 01 01 61", E::truncated_header));
  rows.push_back(refused(f, "mode_0", "08 00 00 00 00 00 00 00 00 01 61 00 30 C6 1A D0", E::bad_mode));
  rows.push_back(refused(f, "mode_5", "08 00 00 00 00 00 00 00 05 01 61 00 30 C6 1A D0", E::bad_mode));
  rows.push_back(refused(f, "mode_255", "08 00 00 00 00 00 00 00 FF 01 61 00 30 C6 1A D0", E::bad_mode));
  rows.push_back(refused(f, "type_code_13", "08 00 00 00 00 00 00 00 01 01 61 0D 30 C6 1A D0", E::bad_type_code));
  rows.push_back(refused(f, "empty_name", "08 00 00 00 00 00 00 00 01 00 00 30 C6 1A D0", E::empty_stored_name));
  rows.push_back(
      refused(f, "length_beyond_stream", "00 E1 F5 05 00 00 00 00 01 01 61 00 30 C6 1A D0", E::length_too_large));
  // 1 0: a phrase in a context that holds none yet.
  rows.push_back(
      refused(f, "flag_1_at_count_0", "01 00 00 00 00 00 00 00 01 01 61 00 80 00", E::phrase_index_out_of_range, 0));
  // 0 01100001 | 1 1: index 1 at count 1.
  rows.push_back(
      refused(f, "index_at_count", "02 00 00 00 00 00 00 00 01 01 61 00 30 E0", E::phrase_index_out_of_range, 1));
  // Three zeros: 0 00000000 | 1 0 | 1 01, the 2-byte phrase at position 2.
  rows.push_back(
      refused(f, "copy_past_block_end", "03 00 00 00 00 00 00 00 01 01 61 00 00 54", E::copy_past_block_end, 2));
  // 0 1111111 and then the archive ends: the fill bit completes the literal
  // FF, but the block took a bit the archive does not hold.
  rows.push_back(refused(f, "stream_ends_early", "01 00 00 00 00 00 00 00 01 01 61 00 7F", E::stream_ended_early, 1));
  // The eight-97 stream without its last two bytes: the literal at position
  // 2 takes four fill bits (0x6F), and the flag 1 after it names a phrase in
  // context 0x6F, which holds none. Found past the archive's end, that is
  // reported as the stream ending early.
  rows.push_back(refused(f, "stream_cut_short", "08 00 00 00 00 00 00 00 01 01 61 00 30 C6", E::stream_ended_early, 3));
}

const ProgramConfig* config_of(const std::string& tag) {
  for (const auto& f : built_formats()) {
    if (tag == f.tag) return f.config;
  }
  return nullptr;
}

// The rows of the formats this build has.
std::vector<CraftedCase> crafted_cases() {
  std::vector<CraftedCase> all, built;
  add_rows05(all);
  add_rows04(all);
  add_rows03(all);
  add_rows01(all);
  for (auto& c : all) {
    if (config_of(c.tag)) built.push_back(std::move(c));
  }
  return built;
}

class Crafted : public ::testing::TestWithParam<CraftedCase> {};

TEST_P(Crafted, EndsAsTheRowSays) {
  const CraftedCase& c = GetParam();
  const test::Restored r = test::restore_bytes(*config_of(c.tag), c.archive);
  EXPECT_EQ(r.result.status.error, c.error) << error_name(r.result.status.error);
  EXPECT_EQ(r.result.status.block, 0u);
  EXPECT_EQ(r.result.status.position, c.position);
  EXPECT_EQ(r.bytes, c.restores);
  // What the header check refuses is refused before any file is made.
  if (!r.result.ok() && !test::stream_error(r.result.status.error)) {
    EXPECT_FALSE(r.opened);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Crafted, ::testing::ValuesIn(crafted_cases()),
                         [](const ::testing::TestParamInfo<CraftedCase>& info) {
                           return std::string("qpk") + info.param.tag + "_" + info.param.name;
                         });

}  // namespace
}  // namespace qpk
