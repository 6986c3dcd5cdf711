// The library beyond buffers of a known format: trailers verified by every
// restore, the restore that finds the format, streams in both directions,
// the compress bound and the progress callback.
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "qpk.h"
#include "qpk/qpk.h"
#include "tests/support/hex.h"

namespace qpk {
namespace {

std::string case_name(const ::testing::TestParamInfo<Format>& info) {
  return std::string("f") + (format_name(info.param) + 2);
}

bool have_checksum() { return qpk_has_checksum() != 0; }

// A ReadFunction over bytes, at most chunk of them a call; each call of
// reader_of starts again from the first byte.
ReadFunction reader_of(const std::vector<uint8_t>& bytes, size_t chunk = SIZE_MAX) {
  auto at = std::make_shared<size_t>(0);
  return [&bytes, at, chunk](uint8_t* out, size_t n) {
    const size_t take = std::min({n, chunk, bytes.size() - *at});
    std::memcpy(out, bytes.data() + *at, take);
    *at += take;
    return take;
  };
}

Options checked() {
  Options o;
  o.with_checksum = true;
  return o;
}

class Streams : public ::testing::TestWithParam<Format> {};

// The data-safety promise: of every one-bit flip of a trailer archive, a
// restore (of the format, and finding it) gives the original bytes or an
// error, never other bytes as ok(). Some flips decode cleanly to other
// bytes; only the trailer's checksum tells.
TEST_P(Streams, NoFlippedBitOfATrailerArchiveRestoresWrongBytes) {
  if (!have_checksum()) GTEST_SKIP() << "this library was built without XXH64";
  const Format f = GetParam();
  const std::vector<uint8_t> data = test::wordy_text(300, 11);
  const std::vector<uint8_t> archive = compress(f, 1, "w.txt", data, checked());
  size_t refused = 0, wrong_but_caught = 0;
  for (size_t bit = 0; bit < archive.size() * 8; ++bit) {
    std::vector<uint8_t> flipped = archive;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    const Restored as_format = restore(f, flipped);
    const Restored found = restore(flipped);
    for (const Restored* r : {&as_format, &found}) {
      if (r->ok()) {
        ASSERT_EQ(r->bytes, data) << "bit " << bit << " restored other bytes as ok";
      } else {
        ++refused;
        ASSERT_FALSE(r->error().empty());
      }
      if (r->failure == RestoreFailure::checksum_mismatch) ++wrong_but_caught;
    }
  }
  EXPECT_GT(refused, 0u);
  // The flips that decode cleanly to other bytes are there, and caught.
  EXPECT_GT(wrong_but_caught, 0u);
}

TEST_P(Streams, TrailerIsVerifiedAndItsMismatchesNamed) {
  const Format f = GetParam();
  const std::vector<uint8_t> data = test::wordy_text(2000, 3);
  const std::vector<uint8_t> plain = compress(f, 2, "t.txt", data);
  EXPECT_EQ(restore(f, plain).trailer, TrailerCheck::none);
  if (!have_checksum()) {
    EXPECT_THROW(compress(f, 2, "t.txt", data, checked()), std::invalid_argument);
    return;
  }
  const std::vector<uint8_t> archive = compress(f, 2, "t.txt", data, checked());
  // The archive is the format's program's, and the trailer after it.
  const std::optional<Trailer> trailer = decode_trailer(archive);
  ASSERT_TRUE(trailer);
  ASSERT_EQ(archive.size(), plain.size() + trailer->trailer_bytes());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), archive.begin()));
  EXPECT_EQ(trailer->format, f);
  EXPECT_EQ(trailer->input_length, data.size());

  const Restored r = restore(f, archive);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.trailer, TrailerCheck::verified);
  EXPECT_EQ(r.bytes, data);

  struct Case {
    const char* what;
    Trailer trailer;
    RestoreFailure failure;
    RestoreFailure found;  // finding the format: identify rules out a header of another length
  } cases[] = {
      {"another checksum",
       {trailer->input_length, trailer->checksum ^ 1},
       RestoreFailure::checksum_mismatch,
       RestoreFailure::checksum_mismatch},
      {"another length",
       {trailer->input_length + 1, trailer->checksum},
       RestoreFailure::trailer_length_mismatch,
       RestoreFailure::no_format_sound},
  };
  for (const Case& c : cases) {
    // Version 1 trailers, which hold no CRC of their own, still restore.
    std::vector<uint8_t> bad(plain);
    const auto t = encode_trailer(c.trailer);
    bad.insert(bad.end(), t.begin(), t.end());
    const Restored as_format = restore(f, bad);
    EXPECT_EQ(as_format.failure, c.failure) << c.what;
    EXPECT_FALSE(as_format.ok()) << c.what;
    EXPECT_TRUE(as_format.bytes.empty()) << c.what;
    EXPECT_EQ(restore(bad).failure, c.found) << c.what;
  }
}

// Finding the format restores what restoring with the format restores.
TEST_P(Streams, RestoreFindsTheFormat) {
  const Format f = GetParam();
  const std::vector<uint8_t> data = test::exe_like(5000, 9);
  for (bool with_checksum : {false, true}) {
    if (with_checksum && !have_checksum()) continue;
    Options o;
    o.with_checksum = with_checksum;
    const Restored r = restore(compress(f, 1, "x.exe", data, o));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.format, f);
    EXPECT_EQ(r.bytes, data);
    EXPECT_EQ(r.trailer, with_checksum ? TrailerCheck::verified : TrailerCheck::none);
  }
}

// Streams give the archive compress() gives, and restore it, through
// callbacks, through std::iostream, finding the format or not, on one
// thread or more, with small reads and writes.
TEST_P(Streams, StreamsMatchBuffers) {
  const Format f = GetParam();
  const std::vector<uint8_t> data = test::wordy_text(70000, 5);
  for (bool with_checksum : {false, true}) {
    if (with_checksum && !have_checksum()) continue;
    for (unsigned threads : {1u, 0u}) {
      Options o;
      o.with_checksum = with_checksum;
      o.threads = threads;
      const std::vector<uint8_t> expected = compress(f, 2, "s.txt", data, o);
      std::vector<uint8_t> archive;
      const uint64_t size = compress_stream(
          f, 2, "s.txt", data.size(), reader_of(data, 777),
          [&](const uint8_t* in, size_t n) {
            archive.insert(archive.end(), in, in + n);
            return true;
          },
          o);
      EXPECT_EQ(size, archive.size());
      ASSERT_EQ(archive, expected);

      std::istringstream in(std::string(archive.begin(), archive.end()));
      std::ostringstream out;
      const Restored r = restore_stream(f, in, out, o);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.trailer, with_checksum ? TrailerCheck::verified : TrailerCheck::none);
      EXPECT_EQ(out.str(), std::string(data.begin(), data.end()));

      std::istringstream in2(std::string(archive.begin(), archive.end()));
      std::ostringstream out2;
      const Restored found = restore_stream(in2, out2, o);
      ASSERT_TRUE(found.ok()) << found.error();
      EXPECT_EQ(found.format, f);
      EXPECT_EQ(out2.str(), out.str());
    }
  }
  std::istringstream text(std::string(data.begin(), data.end()));
  std::ostringstream archive;
  compress_stream(f, 2, "s.txt", text, archive);
  const std::string streamed = archive.str();
  EXPECT_EQ(std::vector<uint8_t>(streamed.begin(), streamed.end()), compress(f, 2, "s.txt", data));
}

// A stream's trailer is only known at its end: a mismatch is found after
// the bytes were written, and the result says so.
TEST_P(Streams, StreamedTrailerMismatchIsReported) {
  if (!have_checksum()) GTEST_SKIP() << "this library was built without XXH64";
  const Format f = GetParam();
  const std::vector<uint8_t> data = test::wordy_text(3000, 8);
  std::vector<uint8_t> archive = compress(f, 1, "m.txt", data);
  const std::optional<Trailer> made = decode_trailer(compress(f, 1, "m.txt", data, checked()));
  ASSERT_TRUE(made);
  // A trailer whose own CRC holds, over another checksum.
  Trailer wrong = *made;
  wrong.checksum ^= uint64_t{1} << 63;
  const std::vector<uint8_t> t = encode_indexed_trailer(wrong);
  archive.insert(archive.end(), t.begin(), t.end());
  std::istringstream in(std::string(archive.begin(), archive.end()));
  std::ostringstream out;
  const Restored r = restore_stream(f, in, out);
  EXPECT_EQ(r.failure, RestoreFailure::checksum_mismatch);
  EXPECT_EQ(out.str().size(), data.size());
}

// A failing write stops the run and throws; so does an input shorter than
// its announced length; a read function's own exception comes back as it
// was thrown.
TEST_P(Streams, CallbackFailuresThrow) {
  const Format f = GetParam();
  const std::vector<uint8_t> data = test::wordy_text(20000, 2);
  auto failing_writer = [](const uint8_t*, size_t) { return false; };
  EXPECT_THROW(compress_stream(f, 1, "f.txt", data.size(), reader_of(data), failing_writer), std::ios_base::failure);
  auto sink = [](const uint8_t*, size_t) { return true; };
  try {
    compress_stream(f, 1, "f.txt", data.size() + 5, reader_of(data), sink);
    ADD_FAILURE() << "a short input compressed";
  } catch (const std::ios_base::failure& e) {
    EXPECT_NE(std::string(e.what()).find("20000 of the 20005 bytes"), std::string::npos) << e.what();
  }
  auto throwing_reader = [](uint8_t*, size_t) -> size_t { throw std::domain_error("the caller's own"); };
  EXPECT_THROW(compress_stream(f, 1, "f.txt", 10, throwing_reader, sink), std::domain_error);

  const std::vector<uint8_t> archive = compress(f, 1, "f.txt", data);
  EXPECT_THROW(restore_stream(f, reader_of(archive), failing_writer), std::ios_base::failure);
  EXPECT_THROW(restore_stream(reader_of(archive), failing_writer), std::ios_base::failure);
}

// compress_bound holds the archive of inputs that code badly: noise, one
// byte value, text, at the format's largest mode, with the longest name.
TEST_P(Streams, CompressBoundHoldsEveryArchive) {
  const Format f = GetParam();
  const std::string name(255, 'n');
  for (size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{100}, size_t{5000}, size_t{70000}}) {
    for (const std::vector<uint8_t>& data :
         {test::random_bytes(size, 1), std::vector<uint8_t>(size, 0xAA), test::wordy_text(size, 4)}) {
      const std::vector<uint8_t> archive = compress(f, max_mode(f), name, data);
      EXPECT_LE(archive.size() + kTrailerBytes, compress_bound(size, f)) << size;
    }
  }
  // Not loose beyond reason either: under 2.5 times a small input.
  EXPECT_LT(compress_bound(1000, f), 2500u);
}

TEST_P(Streams, ProgressRisesToTheTotal) {
  const Format f = GetParam();
  const std::vector<uint8_t> data = test::wordy_text(200000, 6);
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  Options o;
  o.progress = [&](uint64_t done, uint64_t total) { calls.emplace_back(done, total); };
  const std::vector<uint8_t> archive = compress(f, 1, "p.txt", data, o);
  const size_t compress_calls = calls.size();
  ASSERT_TRUE(restore(f, archive, o).ok());
  ASSERT_GT(compress_calls, 2u);
  ASSERT_GT(calls.size(), compress_calls + 2);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, data.size());
    const bool last_of_a_run = i + 1 == compress_calls || i + 1 == calls.size();
    if (last_of_a_run) {
      EXPECT_EQ(calls[i].first, data.size());
    } else {
      EXPECT_LT(calls[i].first, calls[i + 1].first);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Api, Streams, ::testing::ValuesIn(available_formats()), case_name);

// An empty file's archive restores soundly in formats 0.04 and 0.03: found
// without a trailer, that is an error naming both; its trailer settles it.
TEST(RestoreFinding, AmbiguityIsAnErrorUnlessTheTrailerSettlesIt) {
  if (!format_available(Format::f04) || !format_available(Format::f03)) GTEST_SKIP() << "needs 0.04 and 0.03";
  const std::vector<uint8_t> empty;
  const Restored r = restore(compress(Format::f04, 1, "e", empty));
  EXPECT_EQ(r.failure, RestoreFailure::formats_ambiguous);
  EXPECT_EQ(r.candidates, (std::vector<Format>{Format::f04, Format::f03}));
  EXPECT_EQ(r.error(), "the archive restores soundly in more than one format: as format 0.04 and 0.03");
  if (!have_checksum()) return;
  const Restored settled = restore(compress(Format::f04, 1, "e", empty, checked()));
  ASSERT_TRUE(settled.ok()) << settled.error();
  EXPECT_EQ(settled.trailer, TrailerCheck::verified);
  EXPECT_TRUE(settled.bytes.empty());
}

TEST(RestoreFinding, WhatNoFormatRestoresSaysWhy) {
  const Restored garbage = restore(test::bytes_of("not an archive at all"));
  EXPECT_EQ(garbage.failure, RestoreFailure::no_format_fits);
  EXPECT_EQ(garbage.error(), "not a qpk archive");
  std::vector<uint8_t> archive = compress(Format::f05, 1, "d.txt", test::wordy_text(4000, 1));
  archive.resize(archive.size() / 2);
  const Restored cut = restore(archive);
  EXPECT_EQ(cut.failure, RestoreFailure::no_format_sound);
  EXPECT_EQ(cut.format, Format::f05);
  EXPECT_NE(cut.error().find("as format 0.05, cut short"), std::string::npos) << cut.error();
}

}  // namespace
}  // namespace qpk
