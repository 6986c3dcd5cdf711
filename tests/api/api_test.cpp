// The public API: archives byte-exact in every built-in format, round trips,
// damaged archives as error values, caller mistakes as exceptions, and the
// verdicts of identify.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "qpk/qpk.h"
#include "tests/support/hex.h"

namespace qpk {

// Readable parameters in failure messages.
void PrintTo(Format f, std::ostream* os) { *os << "format " << format_name(f); }

namespace {

using test::bytes_of;
using test::hex;

std::string case_name(Format f) { return std::string("f") + (format_name(f) + 2); }

// Offset of the byte after the header's TypeCode, and of the TypeCode.
size_t type_code_offset(Format f, size_t name_length) { return (f == Format::f01 ? 10 : 9) + name_length; }

// The library's version is the headers' (both come from the project's).
TEST(Version, LibraryAndHeadersAgree) {
  const std::string parts = std::to_string(QPK_VERSION_MAJOR) + "." + std::to_string(QPK_VERSION_MINOR) + "." +
                            std::to_string(QPK_VERSION_PATCH);
  EXPECT_EQ(parts, QPK_VERSION_STRING);
  EXPECT_STREQ(version(), QPK_VERSION_STRING);
}

class EveryFormat : public ::testing::TestWithParam<Format> {};

std::string param_name(const ::testing::TestParamInfo<Format>& info) { return case_name(info.param); }

// 1000 bytes without a signature, named a.txt, mode 3: the header of each
// format as its program writes it.
TEST_P(EveryFormat, HeaderOfATxtIsTheFormatsLayout) {
  const Format f = GetParam();
  const std::vector<uint8_t> data = test::wordy_text(1000, 7);
  const std::vector<uint8_t> archive = compress(f, 3, "a.txt", data);
  std::vector<uint8_t> expected;
  switch (f) {
    case Format::f05:
      // input_length 1000 | name length 5 | "a.txt" | TypeCode 9 | dict_limit 4096 (u32)
      expected = hex("E8 03 00 00 00 00 00 00  05  61 2E 74 78 74  09  00 10 00 00");
      break;
    case Format::f04:
    case Format::f03:
      // input_length 1000 | name length 5 | "a.txt" | TypeCode 9 | dict_limit 4096 (u16)
      expected = hex("E8 03 00 00 00 00 00 00  05  61 2E 74 78 74  09  00 10");
      break;
    case Format::f01:
      // input_length 1000 | mode 3 | name length 5 | "a.txt" | TypeCode 9
      expected = hex("E8 03 00 00 00 00 00 00  03  05  61 2E 74 78 74  09");
      break;
  }
  ASSERT_GT(archive.size(), expected.size());
  EXPECT_EQ(std::vector<uint8_t>(archive.begin(), archive.begin() + expected.size()), expected);

  const Restored r = restore(f, archive);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.bytes, data);
  EXPECT_EQ(r.path, "a.txt");
  EXPECT_EQ(r.header.stored_name, "a.txt");
  EXPECT_EQ(r.header.input_length, 1000u);
  EXPECT_EQ(r.header.type_code, 9);
  EXPECT_EQ(r.header.type_message, " Text ");
  EXPECT_EQ(r.header.dict_limit, 4096u);
  EXPECT_EQ(r.header.mode, 3);
}

struct Input {
  const char* label;
  const char* name;
  std::vector<uint8_t> data;
};

std::vector<Input> inputs() {
  return {
      {"empty", "empty.txt", {}},
      {"one_byte", "one", {0x41}},
      {"executable", "tool.exe", test::exe_like(150'000, 3)},
      {"noise", "noise.bin", test::random_bytes(60'000, 5)},
      {"text", "dir/words.txt", test::wordy_text(400'000, 9)},
  };
}

// Every input in both the lowest and the highest mode: restores to the same
// name and bytes, compresses the same twice, and identify names the format.
TEST_P(EveryFormat, RoundTripsAndIsIdentified) {
  const Format f = GetParam();
  for (const Input& in : inputs()) {
    for (int mode : {1, max_mode(f)}) {
      SCOPED_TRACE(std::string(in.label) + " mode " + std::to_string(mode));
      const std::vector<uint8_t> archive = compress(f, mode, in.name, in.data);
      EXPECT_EQ(compress(f, mode, in.name, in.data), archive);
      const Restored r = restore(f, archive);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.bytes, in.data);
      EXPECT_EQ(r.header.stored_name, in.name);
      const Identification id = identify(archive);
      EXPECT_EQ(id.verdict, Verdict::sound);
      EXPECT_EQ(id.archive_bytes, archive.size());
      const std::vector<Format> sound = id.sound_formats();
      EXPECT_NE(std::find(sound.begin(), sound.end(), f), sound.end());
      ASSERT_NE(id.best(), nullptr);
      EXPECT_EQ(id.best()->header.input_length, in.data.size());
    }
  }
}

// A damaged archive is a value that names the fault; it never throws and
// hands out no bytes.
TEST_P(EveryFormat, DamagedArchivesAreErrorValues) {
  const Format f = GetParam();
  const std::vector<uint8_t> data = test::wordy_text(200'000, 11);
  const std::vector<uint8_t> archive = compress(f, 2, "a.txt", data);
  const size_t type_at = type_code_offset(f, 5);

  struct Damage {
    const char* label;
    std::vector<uint8_t> bytes;
    DecodeError expected;
  };
  std::vector<Damage> cases;
  cases.push_back(
      {"cut in the header", std::vector<uint8_t>(archive.begin(), archive.begin() + 9), DecodeError::truncated_header});
  std::vector<uint8_t> bad_type = archive;
  bad_type[type_at] = 200;
  cases.push_back({"TypeCode 200", bad_type, DecodeError::bad_type_code});
  std::vector<uint8_t> bad_dict = archive;
  if (f == Format::f01) {
    bad_dict[8] = 5;  // the mode byte
    cases.push_back({"mode 5", bad_dict, DecodeError::bad_mode});
  } else {
    bad_dict[type_at + 1] = 0x01;  // 3073 or so: no mode's dict_limit
    cases.push_back({"dict_limit off any mode", bad_dict, DecodeError::bad_dict_limit});
  }
  std::vector<uint8_t> huge = archive;
  huge[7] = 0x01;  // input_length of 2^56 and more
  cases.push_back({"length beyond the stream", huge, DecodeError::length_too_large});

  for (const Damage& d : cases) {
    SCOPED_TRACE(d.label);
    Restored r;
    ASSERT_NO_THROW(r = restore(f, d.bytes));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status.error, d.expected);
    EXPECT_EQ(r.error(), describe(d.expected));
    EXPECT_TRUE(r.bytes.empty());
  }

  // Cut inside the coded stream: a fault of the stream, with its place.
  const std::vector<uint8_t> half(archive.begin(), archive.begin() + archive.size() / 2);
  Restored r;
  ASSERT_NO_THROW(r = restore(f, half));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status.error == DecodeError::phrase_index_out_of_range ||
              r.status.error == DecodeError::copy_past_block_end || r.status.error == DecodeError::bad_literal ||
              r.status.error == DecodeError::stream_ended_early)
      << r.error();
  EXPECT_NE(r.error().find("(block 0, position "), std::string::npos) << r.error();
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_EQ(r.header.stored_name, "a.txt");
}

TEST_P(EveryFormat, CallerMistakesThrow) {
  const Format f = GetParam();
  const std::vector<uint8_t> data = bytes_of("some bytes");
  EXPECT_THROW(compress(f, 0, "a", data), std::invalid_argument);
  EXPECT_THROW(compress(f, max_mode(f) + 1, "a", data), std::invalid_argument);
  EXPECT_THROW(compress(f, 1, std::string(256, 'n'), data), std::invalid_argument);
  EXPECT_THROW(compress(f, 1, "", data), std::invalid_argument);
  EXPECT_THROW(compress(f, 1, "dir/", data), std::invalid_argument);
  // 255 bytes is the longest name a header holds.
  const std::string longest(255, 'n');
  const Restored r = restore(f, compress(f, 1, longest, data));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.header.stored_name, longest);
}

// Names from outside stay inside the current directory: path is where the
// programs restore them.
TEST_P(EveryFormat, StoredNamesReachingOutsideRestoreInside) {
  const Format f = GetParam();
  const std::vector<uint8_t> data = bytes_of("x");
  EXPECT_EQ(restore(f, compress(f, 1, "/etc/passwd", data)).path, "passwd");
  EXPECT_EQ(restore(f, compress(f, 1, "../up/notes.txt", data)).path, "notes.txt");
  EXPECT_EQ(restore(f, compress(f, 1, "sub/notes.txt", data)).path, "sub/notes.txt");
}

// A clean decode is not enough: the stored TypeCode must be what detection
// gives, and the stream must end with the archive.
TEST_P(EveryFormat, IdentifyRulesOutArchivesNoProgramWrites) {
  const Format f = GetParam();
  const std::vector<uint8_t> archive = compress(f, 1, "a.txt", test::wordy_text(5000, 13));

  // TypeCode 1 (LOG file) codes exactly as TypeCode 9 (Text), so this decodes cleanly.
  std::vector<uint8_t> relabelled = archive;
  relabelled[type_code_offset(f, 5)] = 1;
  ASSERT_TRUE(restore(f, relabelled).ok());
  Identification id = identify(relabelled);
  EXPECT_EQ(id.verdict, Verdict::damaged);
  ASSERT_NE(id.best(), nullptr);
  EXPECT_EQ(id.best()->format, f);
  EXPECT_EQ(id.best()->reason, "TypeCode 1 is stored, but compressing the restored file gives 9");

  for (size_t extra : {1u, 2u}) {
    std::vector<uint8_t> longer = archive;
    longer.insert(longer.end(), extra, 0x5A);
    ASSERT_TRUE(restore(f, longer).ok());
    id = identify(longer);
    EXPECT_EQ(id.verdict, Verdict::damaged) << extra;
    ASSERT_NE(id.best(), nullptr);
    EXPECT_EQ(id.best()->format, f);
    EXPECT_NE(id.best()->reason.find(" bytes before the archive does"), std::string::npos) << id.best()->reason;
  }

  id = identify(std::vector<uint8_t>(archive.begin(), archive.end() - 2));
  EXPECT_EQ(id.verdict, Verdict::damaged);
}

TEST_P(EveryFormat, IdentifyFileAgreesWithIdentifyInMemory) {
  const Format f = GetParam();
  const std::vector<uint8_t> archive = compress(f, 2, "tool.exe", test::exe_like(40'000, 17));
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("qpk_api_test_" + case_name(f) + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  const Identification from_file = identify_file(path.string());
  std::filesystem::remove(path);
  const Identification in_memory = identify(archive);
  EXPECT_EQ(from_file.verdict, Verdict::sound);
  EXPECT_EQ(from_file.archive_bytes, archive.size());
  ASSERT_EQ(from_file.trials.size(), in_memory.trials.size());
  for (size_t i = 0; i < from_file.trials.size(); ++i) {
    EXPECT_EQ(from_file.trials[i].sound, in_memory.trials[i].sound);
    EXPECT_EQ(from_file.trials[i].reason, in_memory.trials[i].reason);
    EXPECT_EQ(from_file.trials[i].restored_bytes, in_memory.trials[i].restored_bytes);
  }
  EXPECT_EQ(from_file.best()->header.type_code, 4);
}

INSTANTIATE_TEST_SUITE_P(Api, EveryFormat, ::testing::ValuesIn(available_formats()), param_name);

TEST(Formats, NamesAndAvailability) {
  const std::vector<std::pair<Format, std::pair<const char*, const char*>>> names = {
      {Format::f05, {"0.05", "qpk05"}},
      {Format::f04, {"0.04", "qpk04"}},
      {Format::f03, {"0.03", "qpk03"}},
      {Format::f01, {"0.01", "qpk01"}},
  };
  for (const auto& [f, n] : names) {
    EXPECT_STREQ(format_name(f), n.first);
    EXPECT_STREQ(program_name(f), n.second);
    if (format_available(f)) {
      EXPECT_EQ(max_mode(f), f == Format::f05 ? 20 : 4);
    } else {
      EXPECT_EQ(max_mode(f), 0);
      EXPECT_THROW(compress(f, 1, "a", bytes_of("a")), std::invalid_argument);
      EXPECT_THROW(restore(f, bytes_of("a")), std::invalid_argument);
    }
  }
  const std::vector<Format> built = available_formats();
  ASSERT_FALSE(built.empty());
  EXPECT_TRUE(std::is_sorted(built.begin(), built.end()));
}

TEST(Identify, WhatNoFormatsHeaderFitsIsNotAnArchive) {
  for (const std::vector<uint8_t>& bytes :
       {std::vector<uint8_t>{}, bytes_of("plain text, as any text file begins"), test::random_bytes(4096, 21)}) {
    const Identification id = identify(bytes);
    EXPECT_EQ(id.verdict, Verdict::not_qpk);
    EXPECT_EQ(id.best(), nullptr);
    EXPECT_EQ(id.trials.size(), available_formats().size());
    for (const FormatTrial& t : id.trials) {
      EXPECT_FALSE(t.header_fits);
      EXPECT_FALSE(t.reason.empty());
    }
  }
  EXPECT_THROW(identify_file("no such archive here"), std::system_error);
}

// Format 0.03 stores every PDF with dict_limit 256; any other value comes
// from no 0.03 program, although the header's ranges allow it.
TEST(Identify, Format03PdfWithoutDictLimit256IsRuledOut) {
  if (!format_available(Format::f03)) GTEST_SKIP() << "format 0.03 not built";
  std::vector<uint8_t> pdf = bytes_of("%PDF-1.4\n");
  const std::vector<uint8_t> body = test::wordy_text(3000, 23);
  pdf.insert(pdf.end(), body.begin(), body.end());
  std::vector<uint8_t> archive = compress(Format::f03, 4, "doc.pdf", pdf);
  const size_t dict_at = type_code_offset(Format::f03, 7) + 1;
  EXPECT_EQ(archive[dict_at], 0x00);
  EXPECT_EQ(archive[dict_at + 1], 0x01);  // 256
  EXPECT_EQ(identify(archive).verdict, Verdict::sound);
  archive[dict_at + 1] = 0x04;  // 1024, mode 1's value
  const Identification id = identify(archive);
  for (const FormatTrial& t : id.trials) {
    if (t.format != Format::f03) continue;
    EXPECT_TRUE(t.header_fits);
    EXPECT_FALSE(t.sound);
    EXPECT_EQ(t.restored_bytes, 0u);
    EXPECT_EQ(t.reason, "dict_limit 1024 with TypeCode 7, which format 0.03 always stores with dict_limit 256");
  }
}

}  // namespace
}  // namespace qpk
