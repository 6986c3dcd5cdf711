// Damaged archives of every format: cut short at every length, with every
// single bit flipped, and with header fields no compressor writes. Each ends
// in a DecodeStatus error or in a restore of exactly the stored length, never
// in a crash or an access outside the buffers (the sanitizer build runs
// these too); through the real program, an error is a message on standard
// error, exit status 1 and no file.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "core/container/archive.h"
#include "tests/hostile/programs.h"
#include "tests/hostile/samples.h"
#include "tests/support/fuzz_targets.h"

namespace qpk {
namespace {

using test::error_name;
using test::Restored;
using test::Sample;
using test::SampleRecipe;

using FormatAndSample = std::tuple<BuiltFormat, SampleRecipe>;

// Outcome counts, printed as one line of the test output.
class Tally {
 public:
  // The caller decides exact by comparing the restored bytes with the original file; the flag
  // counts only when the run succeeded. A refused run is filed under its error name, so one map
  // gives both the breakdown and, summed in refused(), the total.
  void add(const Restored& r, bool exact) {
    if (r.result.ok()) {
      ++(exact ? exact_ : different_);
    } else {
      ++errors_[error_name(r.result.status.error)];
    }
  }
  int refused() const {
    int n = 0;
    for (const auto& [name, count] : errors_) n += count;
    return n;
  }
  int exact() const { return exact_; }
  int different() const { return different_; }
  // Every run lands in exactly one of the three groups, so the leading total is their sum: 3
  // exact, 0 different and 2 refused print as 5 runs. The separator starts empty and becomes a
  // comma after the first error name, so a list of one has no stray comma.
  std::string line() const {
    std::ostringstream s;
    s << exact_ + different_ + refused() << " runs: " << exact_ << " restored exactly, " << different_
      << " restored other bytes, " << refused() << " refused (";
    const char* sep = "";
    for (const auto& [name, count] : errors_) {
      s << sep << name << " " << count;
      sep = ", ";
    }
    s << ")";
    return s.str();
  }

 private:
  int exact_ = 0, different_ = 0;
  std::map<std::string, int> errors_;
};

// Each test gets a fresh fixture, so the sample is built anew for its format and recipe and no
// damage carries over from one test to another.
class Damage : public ::testing::TestWithParam<FormatAndSample> {
 protected:
  void SetUp() override { sample_ = test::make_sample(*std::get<0>(GetParam()).config, std::get<1>(GetParam())); }
  void report(const char* what, const Tally& tally) {
    std::printf("[ hostile  ] qpk%s %s, %s: %s\n", std::get<0>(GetParam()).tag, std::get<1>(GetParam()).label, what,
                tally.line().c_str());
  }
  Sample sample_;
};

// Encodes a header with placeholder numbers just to measure it. This counts on the encoded size
// depending on the stored name and the layout, not on the values of the numeric fields.
uint64_t header_size(const Sample& s) {
  return encode_header(ArchiveHeader{0, 1, s.name, 0, 0}, s.config.layout).size();
}

// A cut archive restores only when every byte the decoder reads is still
// there, and then it restores the file itself; any shorter cut is refused.
TEST_P(Damage, EveryTruncation) {
  // The undamaged archive is the yardstick for everything below, so its checks are fatal. Its
  // archive_bytes tells how much of the archive the decoder needs, which is the border between
  // cuts that must fail and cuts that must restore.
  const Restored whole = test::restore_bytes(sample_.config, sample_.archive);
  ASSERT_TRUE(whole.result.ok());
  ASSERT_EQ(whole.bytes, sample_.file);
  const uint64_t needed = whole.result.archive_bytes;
  // Only the final byte may go unread, and only when it carries no bits.
  EXPECT_GE(needed + 1, sample_.archive.size());
  if (needed < sample_.archive.size()) {
    EXPECT_EQ(sample_.archive.back(), 0);
  }
  Tally tally;
  // cut is the number of bytes kept. With a 100-byte archive of which 99 are needed, cuts 0 to 98
  // must be refused and cut 99 must restore the file.
  for (size_t cut = 0; cut < sample_.archive.size(); ++cut) {
    // The copy ends exactly at the cut, so a decoder reading past it leaves the allocation, which
    // an address sanitizer can report. A view into the full archive would hide such a read.
    std::vector<uint8_t> part(sample_.archive.begin(), sample_.archive.begin() + static_cast<long>(cut));
    const Restored r = test::restore_bytes(sample_.config, part);
    tally.add(r, r.bytes == sample_.file);
    if (cut < header_size(sample_)) {
      EXPECT_EQ(r.result.status.error, DecodeError::truncated_header) << cut;
      EXPECT_FALSE(r.opened);
    } else if (cut < needed) {
      // Which of the two it is depends on how much stream is left: with little or none, the stored
      // length is already implausible for the archive and is refused before decoding; with more,
      // the decoder starts and runs into the missing data.
      EXPECT_TRUE(test::stream_error(r.result.status.error) || r.result.status.error == DecodeError::length_too_large)
          << cut << " " << error_name(r.result.status.error);
    } else {
      EXPECT_TRUE(r.result.ok()) << cut;
      EXPECT_EQ(r.bytes, sample_.file) << cut;
    }
  }
  report("truncations", tally);
  // Without this, a cut that restored wrong bytes would show only as a number in the printed line.
  EXPECT_EQ(tally.different(), 0);
}

// A flipped bit either still restores (some file of exactly the stored
// length, under a name inside the current directory: the format has no
// checksum to tell it from the original) or is refused. The counts show how
// much damage goes unnoticed.
TEST_P(Damage, EverySingleBitFlip) {
  Tally tally;
  // Bits are numbered from the low end of each byte: bit 10 is in byte 1 and is flipped with mask
  // 4.
  for (size_t bit = 0; bit < sample_.archive.size() * 8; ++bit) {
    // A new copy for each bit keeps the damage to a single flip; reusing one buffer would pile up
    // all earlier flips.
    std::vector<uint8_t> bad = sample_.archive;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    const Restored r = test::restore_bytes(sample_.config, bad);
    tally.add(r, r.bytes == sample_.file);
    if (r.result.ok()) {
      // The length comes from the header as read from the damaged archive, not from the sample, so
      // a flip inside the length field moves the expectation with it.
      EXPECT_EQ(r.bytes.size(), r.result.header.input_length) << bit;
      EXPECT_TRUE(fuzz::path_stays_inside(r.result.target.path)) << bit;
    } else {
      // A refusal can come after part of the file was already written, so bytes may be present,
      // but never more than the header announced.
      EXPECT_LE(r.bytes.size(), r.result.header.input_length) << bit;
    }
  }
  report("bit flips", tally);
  // Guards against a loop that damages nothing: if no flip at all were refused, the test would
  // prove little.
  EXPECT_GT(tally.refused(), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, Damage,
                         ::testing::Combine(::testing::ValuesIn(built_formats()),
                                            ::testing::ValuesIn(test::sample_specs())),
                         test::format_row_name<SampleRecipe>);

// ---- Header fields and whole streams that no compressor writes ----

// The archive to damage, taken apart.
struct Parts {
  // Filled by read_header from a valid archive, so a case changes one thing and the rest of the
  // header stays as the compressor wrote it.
  ArchiveHeader header;
  std::vector<uint8_t> stream;
};

// One kind of damage with the errors that may answer it. The test calls damage on a valid
// archive's parts, which it may edit in place; an edited header is encoded again with the format's
// own layout, so one case serves several formats.
struct HeaderCase {
  const char* label;
  bool (*applies)(const ProgramConfig&);
  // Damages the parts, or returns raw bytes to use as they are.
  std::function<std::optional<std::vector<uint8_t>>(const ProgramConfig&, Parts&)> damage;
  // A set, because damage to the stream can surface as different errors depending on the format's
  // coding; header cases list a single error.
  std::set<DecodeError> expected;
};

bool always(const ProgramConfig&) { return true; }
bool has_dict_field(const ProgramConfig& c) { return c.layout != HeaderLayout::mode_byte; }
bool has_mode_byte(const ProgramConfig& c) { return c.layout == HeaderLayout::mode_byte; }
// Two conditions: the layout must store a dictionary limit at all, and the format must not accept
// 256 for these types, or the case would expect an error for a valid header.
bool dict256_not_allowed(const ProgramConfig& c) { return has_dict_field(c) && !c.pdf_jpeg_dict_256; }

// An empty optional means that the edited parts are to be encoded. It differs from an optional
// holding an empty vector, which is used as an archive of 0 bytes, as in empty_archive.
std::optional<std::vector<uint8_t>> none() { return std::nullopt; }

const std::set<DecodeError> kStreamErrors = {DecodeError::phrase_index_out_of_range, DecodeError::copy_past_block_end,
                                             DecodeError::bad_literal, DecodeError::stream_ended_early};

// The largest value the field can hold: 32 bits wide in the dict32 layout, otherwise 16. Cases
// stay within it so that encoding does not cut their value down to another one.
uint32_t dict_field_max(const ProgramConfig& c) { return c.layout == HeaderLayout::dict32 ? 0xFFFFFFFFu : 0xFFFFu; }

// The set_ helpers return closures that hold their value by copy, since they run long after this
// function has returned.
std::vector<HeaderCase> header_cases() {
  using E = DecodeError;
  auto set_type = [](uint8_t t) {
    return [t](const ProgramConfig&, Parts& p) {
      p.header.type_code = t;
      return none();
    };
  };
  auto set_dict = [](uint32_t d) {
    return [d](const ProgramConfig&, Parts& p) {
      p.header.dict_limit = d;
      return none();
    };
  };
  auto set_mode = [](uint8_t m) {
    return [m](const ProgramConfig&, Parts& p) {
      p.header.mode = m;
      return none();
    };
  };
  // The values given below also probe the width of the check: 1 << 32 has 32 zero low bits, so
  // code that kept just the low word would take the length for 0.
  auto set_length = [](uint64_t n) {
    return [n](const ProgramConfig&, Parts& p) {
      p.header.input_length = n;
      return none();
    };
  };
  auto set_name = [](std::string name) {
    return [name](const ProgramConfig&, Parts& p) {
      p.header.stored_name = name;
      return none();
    };
  };
  return {
      {"empty_archive",
       always,
       [](const ProgramConfig&, Parts&) { return std::optional(std::vector<uint8_t>{}); },
       {E::truncated_header}},
      {"ends_inside_length",
       always,
       [](const ProgramConfig&, Parts&) {
         return std::optional(std::vector<uint8_t>{5, 0, 0});
       },
       {E::truncated_header}},
      {"name_longer_than_archive",
       always,
       [](const ProgramConfig& c, Parts& p) {
         auto bytes = encode_header(p.header, c.layout);
         // The name's length byte follows the 8-byte length, one place later when the mode byte is
         // in the header. It claims 255 characters, and the resize to 100 bytes below makes sure
         // they cannot all be there.
         bytes[c.layout == HeaderLayout::mode_byte ? 9 : 8] = 255;
         bytes.insert(bytes.end(), p.stream.begin(), p.stream.end());
         bytes.resize(100);
         return std::optional(bytes);
       },
       {E::truncated_header}},
      {"ends_before_dict_field",
       has_dict_field,
       [](const ProgramConfig& c, Parts& p) {
         auto bytes = encode_header(p.header, c.layout);
         // The dictionary limit ends the header, so dropping one byte cuts into it. The stream is
         // left off on purpose: its first byte would otherwise complete the field.
         bytes.pop_back();
         return std::optional(bytes);
       },
       {E::truncated_header}},
      {"type_code_past_table",
       always,
       [](const ProgramConfig& c, Parts& p) {
         // The first code after the last valid one, to catch a bound that is off by one; the full
         // table has 16 entries, the other 13.
         p.header.type_code = c.types == TypeTable::full ? 16 : 13;
         return none();
       },
       {E::bad_type_code}},
      {"type_code_255", always, set_type(255), {E::bad_type_code}},
      {"dict_limit_0", has_dict_field, set_dict(0), {E::bad_dict_limit}},
      {"dict_limit_512", has_dict_field, set_dict(512), {E::bad_dict_limit}},
      {"dict_limit_not_a_power_of_two", has_dict_field, set_dict(3000), {E::bad_dict_limit}},
      {"dict_limit_past_largest_mode",
       has_dict_field,
       [](const ProgramConfig& c, Parts& p) {
         // The limit of the mode after the largest one may not fit the field: 65536 masked to 16
         // bits is 0. The next line then takes the field's maximum, so this does not turn into a
         // repeat of dict_limit_0.
         p.header.dict_limit = dict_limit_for_mode(c.max_mode + 1) & dict_field_max(c);
         if (p.header.dict_limit == 0) p.header.dict_limit = dict_field_max(c);
         return none();
       },
       {E::bad_dict_limit}},
      {"dict_limit_all_ones",
       has_dict_field,
       [](const ProgramConfig& c, Parts& p) {
         p.header.dict_limit = dict_field_max(c);
         return none();
       },
       {E::bad_dict_limit}},
      {"dict_limit_256_for_text",
       has_dict_field,
       [](const ProgramConfig&, Parts& p) {
         // The type is set together with the limit because 256 is judged by type: text never
         // allows it, while PDF does in formats with pdf_jpeg_dict_256.
         p.header.type_code = TypeText;
         p.header.dict_limit = 256;
         return none();
       },
       {E::bad_dict_limit}},
      {"dict_limit_256_for_pdf",
       dict256_not_allowed,
       [](const ProgramConfig&, Parts& p) {
         p.header.type_code = TypePdf;
         p.header.dict_limit = 256;
         return none();
       },
       {E::bad_dict_limit}},
      {"mode_0", has_mode_byte, set_mode(0), {E::bad_mode}},
      {"mode_5", has_mode_byte, set_mode(5), {E::bad_mode}},
      {"mode_255", has_mode_byte, set_mode(255), {E::bad_mode}},
      {"length_200_MB_from_20_bytes",
       always,
       [](const ProgramConfig&, Parts& p) {
         // Ten million output bytes for each stream byte. The refusal must come from comparing the
         // length with the archive's size, before any output is opened.
         p.header.input_length = 200'000'000;
         p.stream.resize(20);
         return none();
       },
       {E::length_too_large}},
      {"length_2_40", always, set_length(uint64_t{1} << 40), {E::length_too_large}},
      {"length_all_ones", always, set_length(UINT64_MAX), {E::length_too_large}},
      {"length_high_word_only", always, set_length(uint64_t{1} << 32), {E::length_too_large}},
      {"no_coded_stream",
       always,
       [](const ProgramConfig&, Parts& p) {
         p.stream.clear();
         return none();
       },
       {E::length_too_large}},
      {"length_doubled", always,
       [](const ProgramConfig&, Parts& p) {
         // Doubling is modest enough to pass the length check, so the decoder itself must notice
         // that the stream holds too little for the promised length.
         p.header.input_length *= 2;
         return none();
       },
       kStreamErrors},
      {"stream_of_one_bits", always,
       [](const ProgramConfig&, Parts& p) {
         p.stream.assign(64, 0xFF);
         return none();
       },
       kStreamErrors},
      {"stream_cut_to_half", always,
       [](const ProgramConfig&, Parts& p) {
         // Half the stream still passes the length check, unlike no_coded_stream, so the error has
         // to come from the decoder.
         p.stream.resize(p.stream.size() / 2);
         return none();
       },
       kStreamErrors},
      {"name_empty", always, set_name(""), {E::empty_stored_name}},
      {"name_with_zero_byte", always, set_name(std::string("a\0b", 3)), {E::unsafe_stored_name}},
      {"name_ending_in_slash", always, set_name("dir/"), {E::unsafe_stored_name}},
      {"name_root", always, set_name("/"), {E::unsafe_stored_name}},
      {"name_dot_dot", always, set_name(".."), {E::unsafe_stored_name}},
      {"name_dot", always, set_name("."), {E::unsafe_stored_name}},
      {"name_ending_in_dot_dot", always, set_name("a/.."), {E::unsafe_stored_name}},
  };
}

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.label; }

using FormatAndCase = std::tuple<BuiltFormat, HeaderCase>;

class BadHeader : public ::testing::TestWithParam<FormatAndCase> {};

TEST_P(BadHeader, RefusedInMemoryAndByTheProgram) {
  const BuiltFormat format = std::get<0>(GetParam());
  const HeaderCase& c = std::get<1>(GetParam());
  const ProgramConfig& config = *format.config;

  const Sample s = test::make_sample(config, test::sample_specs()[0]);
  Parts parts;
  SpanSource src(s.archive);
  uint64_t header_bytes = 0;
  ASSERT_TRUE(read_header(src, config.layout, parts.header, header_bytes).ok());
  parts.stream.assign(s.archive.begin() + static_cast<long>(header_bytes), s.archive.end());
  std::vector<uint8_t> archive;
  // Raw bytes replace the archive entirely; otherwise the edited header is encoded and the stream,
  // edited or not, is appended.
  if (auto raw = c.damage(config, parts)) {
    archive = *raw;
  } else {
    archive = encode_header(parts.header, config.layout);
    archive.insert(archive.end(), parts.stream.begin(), parts.stream.end());
  }

  const Restored r = test::restore_bytes(config, archive);
  EXPECT_TRUE(c.expected.count(r.result.status.error)) << error_name(r.result.status.error);
  EXPECT_TRUE(r.bytes.empty());
  // Errors found in the header must stop the restore before the output is opened; only stream
  // errors may come later.
  if (!test::stream_error(r.result.status.error)) {
    EXPECT_FALSE(r.opened);
  }

  test::Scratch scratch;
  test::spit(scratch.root() / "h.qpk", archive);
  const test::Outcome o = scratch.run(scratch.root(), test::program_path(format.tag), "d h.qpk");
  EXPECT_EQ(o.status, 1);
  // rfind with position 0 can match only at the start, so this is a prefix test; the message may
  // go on after the description.
  EXPECT_EQ(o.err.rfind("h.qpk: damaged archive: " + std::string(describe(r.result.status.error)), 0), 0u) << o.err;
  // The first newline is also the last character, so the message is exactly one line.
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  EXPECT_EQ(o.out.find(" in "), std::string::npos) << "no summary line: " << o.out;
  // io is the directory Scratch makes for captured output; beside it only the archive may remain,
  // so a partly written file would fail here.
  EXPECT_EQ(test::entries(scratch.root()), (std::vector<std::string>{"h.qpk", "io"}));
}

// Each case for every format that has the field it damages.
std::vector<FormatAndCase> format_cases() {
  std::vector<FormatAndCase> list;
  for (const auto& f : built_formats()) {
    for (const auto& c : header_cases()) {
      if (c.applies(*f.config)) list.emplace_back(f, c);
    }
  }
  return list;
}

// The pairs are listed beforehand instead of combined, because not every case applies to every
// format.
INSTANTIATE_TEST_SUITE_P(Formats, BadHeader, ::testing::ValuesIn(format_cases()), test::format_row_name<HeaderCase>);

}  // namespace
}  // namespace qpk
