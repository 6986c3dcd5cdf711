// qpk run as a user runs it, in scratch directories, against the four
// programs: --no-check archives are theirs byte for byte, trailer archives
// restore with them, qpk restores theirs without being told the format,
// every flipped bit of a trailer archive's coded stream is reported, pipes
// work both ways, and the option table holds.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qpk/qpk.h"
#include "tests/support/corpus.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"
#include "tests/support/program_path.h"
#include "tests/support/shell_run.h"
#include "tools/qpk/checksum.h"

namespace {

namespace fs = std::filesystem;
using qpk::test::hex;
using qpk::test::Outcome;
using qpk::test::read_file;
using qpk::test::run_in;
using qpk::test::sh;
using qpk::test::slurp;
using qpk::test::spit;

struct Program {
  std::string name;    // "qpk05"
  std::string flag;    // "-F05"
  std::string format;  // "0.05"
  std::string path;
  std::vector<int> modes;
};

// Each program of the build, with a spread of its modes.
std::vector<Program> programs() {
  std::vector<Program> p;
  for (const qpk::BuiltFormat& f : qpk::built_formats()) {
    const int largest = f.config->max_mode;
    std::vector<int> modes = largest > 4 ? std::vector<int>{1, 3, 9, 17} : std::vector<int>{1, 2, largest};
    p.push_back({f.program, std::string("-F") + f.tag, f.config->format_name, qpk::test::program_path(f.tag), modes});
  }
  return p;
}

std::string param_name(const ::testing::TestParamInfo<Program>& info) { return info.param.name; }

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

const std::string kQpk = sh(QPK_PATH);

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& label)
      : path(fs::temp_directory_path() / ("qpk-test-" + std::to_string(::getpid()) + "-" + label)) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  // The names in the directory, sorted: nothing a run leaves goes unseen.
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(path)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }
  fs::path path;
};

Outcome qpk_in(const fs::path& dir, const std::string& args) { return run_in(dir, kQpk + " " + args); }

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool same_file(const fs::path& a, const fs::path& b) {
  return fs::exists(a) && fs::exists(b) && read_file(a) == read_file(b);
}

std::vector<uint8_t> sample(size_t n, uint32_t seed) {
  // Text with an executable-like stretch, so more than one coding path runs.
  std::vector<uint8_t> data = qpk::test::wordy_text(n, seed);
  const std::vector<uint8_t> exe = qpk::test::exe_like(n / 4, seed + 1);
  data.insert(data.begin() + static_cast<long>(n / 2), exe.begin(), exe.end());
  return data;
}

// ---------------------------------------------------------------------------
// The checksum and the trailer's bytes.

// XXH64's published values: the empty input and short strings, and the
// sanity buffer of its reference test (bytes from a multiplicative
// generator), with seeds 0 and 2654435761.
TEST(Checksum, Xxh64PublishedVectors) {
  using qpk::tool::xxh64;
  EXPECT_EQ(xxh64({}), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(xxh64(qpk::test::bytes_of("a")), 0xD24EC4F1A98C6E5Bull);
  EXPECT_EQ(xxh64(qpk::test::bytes_of("abc")), 0x44BC2CF5AD770999ull);

  std::vector<uint8_t> sanity(222);
  uint64_t gen = 2654435761u;
  for (uint8_t& b : sanity) {
    b = static_cast<uint8_t>(gen >> 56);
    gen *= 11400714785074694797ull;
  }
  const uint64_t prime = 2654435761u;
  auto first = [&](size_t n) { return std::span<const uint8_t>(sanity.data(), n); };
  EXPECT_EQ(xxh64(first(0), prime), 0xAC75FDA2929B17EFull);
  EXPECT_EQ(xxh64(first(1), 0), 0xE934A84ADB052768ull);
  EXPECT_EQ(xxh64(first(1), prime), 0x5014607643A9B4C3ull);
  EXPECT_EQ(xxh64(first(4), 0), 0x9136A0DCA57457EEull);
  EXPECT_EQ(xxh64(first(14), 0), 0x8282DCC4994E35C8ull);
  EXPECT_EQ(xxh64(first(14), prime), 0xC3BD6BF63DEB6DF0ull);
  EXPECT_EQ(xxh64(first(222), 0), 0xB641AE8CB691C174ull);
  EXPECT_EQ(xxh64(first(222), prime), 0x20CB8AB7AE10C14Aull);
}

// Fed in uneven pieces, as blocks and writes arrive, the hash is the same.
TEST(Checksum, PiecesHashAsTheWhole) {
  const std::vector<uint8_t> data = qpk::test::random_bytes(100'000, 9);
  for (size_t piece : {1u, 7u, 31u, 32u, 33u, 4096u, 65537u}) {
    qpk::tool::Xxh64 h;
    for (size_t at = 0; at < data.size(); at += piece) h.update(data.data() + at, std::min(piece, data.size() - at));
    EXPECT_EQ(h.digest(), qpk::tool::xxh64(data)) << piece;
  }
}

// Version 2: the layout, each field in its place, found from the end by its
// footer and from its start by its head; any byte changed, and it is none.
TEST(Trailer, IndexedGoldenBytes) {
  qpk::Trailer t{1000, 0x0123456789ABCDEFull};
  t.format = qpk::Format::f04;
  t.member_bytes = 300;
  t.blocks = {{96, 0, 0x1111111111111111ull}, {1234, 3, 0x2222222222222222ull}};
  const std::vector<uint8_t> bytes = qpk::encode_indexed_trailer(t);
  EXPECT_EQ(bytes, hex("51 50 4B 54"                 // magic QPKT
                       "02"                          // version
                       "54 00 00 00"                 // its length, 84
                       "2C 01 00 00 00 00 00 00"     // the member's 300 bytes before it
                       "04"                          // format 0.04
                       "E8 03 00 00 00 00 00 00"     // length 1000
                       "EF CD AB 89 67 45 23 01"     // XXH64
                       "02 00 00 00"                 // two blocks indexed
                       "60 00 00 00 00 00 00 00 00"  // block 0 at bit 96, reader flags 0
                       "11 11 11 11 11 11 11 11"     //   its XXH64
                       "D2 04 00 00 00 00 00 00 03"  // block 1 at bit 1234, literal mode, bare literal next
                       "22 22 22 22 22 22 22 22"     //   its XXH64
                       "D0 D8 3B 37"                 // CRC-32 of all before
                       "54 00 00 00 51 50 4B 45"));  // footer: the length, QPKE
  std::vector<uint8_t> archive = hex("AA BB");
  archive.insert(archive.end(), bytes.begin(), bytes.end());
  for (const auto& found : {qpk::decode_trailer(archive), qpk::decode_trailer_at(bytes.data(), bytes.size())}) {
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, 2);
    EXPECT_EQ(found->input_length, 1000u);
    EXPECT_EQ(found->checksum, 0x0123456789ABCDEFull);
    EXPECT_EQ(found->format, qpk::Format::f04);
    EXPECT_EQ(found->member_bytes, 300u);
    ASSERT_EQ(found->blocks.size(), 2u);
    EXPECT_EQ(found->blocks[1].start_bit, 1234u);
    EXPECT_EQ(found->blocks[1].coder_state, 3);
    EXPECT_EQ(found->blocks[1].checksum, 0x2222222222222222ull);
    EXPECT_EQ(found->trailer_bytes(), bytes.size());
  }
  for (size_t at = 0; at < bytes.size(); ++at) {
    std::vector<uint8_t> other = bytes;
    other[at] ^= 0x40;
    EXPECT_FALSE(qpk::decode_trailer(other)) << at;
    EXPECT_FALSE(qpk::decode_trailer_at(other.data(), other.size())) << at;
  }
  EXPECT_FALSE(qpk::decode_trailer_at(bytes.data(), bytes.size() - 1));
}

// Whatever the tail holds, the members found cover the archive, in order,
// from its first byte to its last, and each identifies without a fault:
// every cut of a joined archive, and every byte of its trailers changed.
TEST(Trailer, HostileTailsStillSplitIntoTheWhole) {
  auto member = [](const std::string& name, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> archive = qpk::compress(qpk::available_formats().front(), 1, name, data);
    qpk::Trailer t{data.size(), qpk::tool::xxh64(data)};
    t.format = qpk::available_formats().front();
    t.member_bytes = archive.size();
    const std::vector<uint8_t> trailer = qpk::encode_indexed_trailer(t);
    archive.insert(archive.end(), trailer.begin(), trailer.end());
    return archive;
  };
  std::vector<uint8_t> joined = member("a", sample(3'000, 51));
  const size_t second = joined.size();
  const std::vector<uint8_t> b = member("b", qpk::test::random_bytes(500, 52));
  joined.insert(joined.end(), b.begin(), b.end());
  ASSERT_EQ(qpk::find_members(joined.data(), joined.size()).size(), 2u);
  auto check = [](const std::vector<uint8_t>& bytes, const std::string& what) {
    const std::vector<qpk::Member> members = qpk::find_members(bytes.data(), bytes.size());
    ASSERT_FALSE(members.empty()) << what;
    uint64_t at = 0;
    for (const qpk::Member& m : members) {
      EXPECT_EQ(m.offset, at) << what;
      at = m.end();
      (void)qpk::identify_member(bytes.data(), bytes.size(), m);
    }
    EXPECT_EQ(at, bytes.size()) << what;
  };
  for (size_t n = 0; n <= joined.size(); n += n < 64 || joined.size() - n < 200 ? 1 : 97) {
    check(std::vector<uint8_t>(joined.begin(), joined.begin() + static_cast<long>(n)), "cut at " + std::to_string(n));
  }
  for (const size_t end : {second, joined.size()}) {
    for (size_t at = end - qpk::kTrailerFixedBytes; at < end; ++at) {
      for (const uint8_t flip : {0x01, 0x80, 0xFF}) {
        std::vector<uint8_t> bad = joined;
        bad[at] ^= flip;
        check(bad, "byte " + std::to_string(at) + " ^ " + std::to_string(flip));
      }
    }
  }
}

// Version 1, as earlier qpk wrote it, is still read.
TEST(Trailer, GoldenBytes) {
  const auto bytes = qpk::encode_trailer({1000, 0x0123456789ABCDEFull});
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
            hex("51 50 4B 54"                 // magic QPKT
                "01"                          // version
                "E8 03 00 00 00 00 00 00"     // length 1000
                "EF CD AB 89 67 45 23 01"));  // XXH64
  std::vector<uint8_t> archive = hex("AA BB");
  archive.insert(archive.end(), bytes.begin(), bytes.end());
  const auto t = qpk::decode_trailer(archive);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->input_length, 1000u);
  EXPECT_EQ(t->checksum, 0x0123456789ABCDEFull);
  // Another magic, another version, or too few bytes: no trailer.
  for (size_t at : {0u, 3u, 4u}) {
    std::vector<uint8_t> other(bytes.begin(), bytes.end());
    other[at] ^= 1;
    EXPECT_FALSE(qpk::decode_trailer(other)) << at;
  }
  EXPECT_FALSE(qpk::decode_trailer(std::span<const uint8_t>(bytes.data() + 1, bytes.size() - 1)));
}

// ---------------------------------------------------------------------------
// Against each of the four programs.

class EveryProgram : public ::testing::TestWithParam<Program> {};

// --no-check writes what the program writes, for several modes and inputs.
TEST_P(EveryProgram, NoCheckIsTheProgramsArchiveByteForByte) {
  const Program& p = GetParam();
  ScratchDir dir("nocheck-" + p.name);
  spit(dir.path / "notes.txt", sample(30'000, 1));
  spit(dir.path / "tool.exe", qpk::test::exe_like(20'000, 2));
  spit(dir.path / "noise", qpk::test::random_bytes(5'000, 3));
  spit(dir.path / "empty", {});
  for (const char* file : {"notes.txt", "tool.exe", "noise", "empty"}) {
    for (int mode : p.modes) {
      SCOPED_TRACE(std::string(file) + " mode " + std::to_string(mode));
      ASSERT_EQ(run_in(dir.path, sh(p.path) + " c " + std::to_string(mode) + " " + file + " prog.qpk").status, 0);
      const Outcome q =
          qpk_in(dir.path, "--no-check -f " + p.flag + " -" + std::to_string(mode) + " " + file + " -o tool.qpk");
      ASSERT_EQ(q.status, 0) << q.err;
      // Random bytes grow, and are said to: a note, not a failure.
      if (std::string(file) == "noise") {
        EXPECT_EQ(q.err.rfind("qpk: noise: did not compress: 5000 -> ", 0), 0u) << q.err;
      } else {
        EXPECT_EQ(q.err, "");
      }
      EXPECT_TRUE(same_file(dir.path / "prog.qpk", dir.path / "tool.qpk"));
      // With the trailer: the same bytes, then the trailer of one block.
      ASSERT_EQ(qpk_in(dir.path, "-f " + p.flag + " -" + std::to_string(mode) + " " + file + " -o trail.qpk").status,
                0);
      const std::vector<uint8_t> plain = read_file(dir.path / "prog.qpk"), trail = read_file(dir.path / "trail.qpk");
      ASSERT_EQ(trail.size(), plain.size() + qpk::kTrailerFixedBytes);
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), trail.begin()));
      const auto t = qpk::decode_trailer(trail);
      ASSERT_TRUE(t);
      EXPECT_EQ(t->member_bytes, plain.size());
      EXPECT_EQ(qpk::format_name(*t->format), p.format);
      EXPECT_EQ(t->input_length, fs::file_size(dir.path / file));
      EXPECT_EQ(t->checksum, qpk::tool::xxh64(read_file(dir.path / file)));
    }
  }
}

// The program restores a trailer archive unchanged; qpk restores the
// program's archive without being told the format, and names it in -t.
TEST_P(EveryProgram, ArchivesPassBothWays) {
  const Program& p = GetParam();
  ScratchDir dir("both-" + p.name);
  const std::vector<uint8_t> data = sample(40'000, 4);
  spit(dir.path / "orig", data);
  fs::create_directories(dir.path / "out");
  for (int mode : p.modes) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    // qpk's archive, restored by the program under the stored name.
    ASSERT_EQ(
        run_in(dir.path, "cp orig a.txt && " + kQpk + " -f " + p.flag + " -" + std::to_string(mode) + " a.txt").status,
        0);
    Outcome d = run_in(dir.path / "out", sh(p.path) + " d ../a.txt.qpk");
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(same_file(dir.path / "out" / "a.txt", dir.path / "orig"));
    fs::remove(dir.path / "out" / "a.txt");
    // And by qpk, to a file (the checksum names the format) and to a pipe
    // (qpk::identify does).
    d = qpk_in(dir.path, "-d -f -o back a.txt.qpk && " + kQpk + " -dc a.txt.qpk > piped");
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(same_file(dir.path / "back", dir.path / "orig"));
    EXPECT_TRUE(same_file(dir.path / "piped", dir.path / "orig"));

    // The program's archive, restored by qpk, which finds the format.
    ASSERT_EQ(run_in(dir.path, sh(p.path) + " c " + std::to_string(mode) + " a.txt p.qpk").status, 0);
    d = qpk_in(dir.path, "-d -f p.qpk");
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out + d.err, "");
    EXPECT_TRUE(same_file(dir.path / "p", dir.path / "orig"));
    // To a pipe too, where the bytes wait for every other format's trial.
    d = qpk_in(dir.path, "-dc p.qpk > p-piped");
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(same_file(dir.path / "p-piped", dir.path / "orig"));
    const Outcome t = qpk_in(dir.path, "-t p.qpk a.txt.qpk");
    EXPECT_EQ(t.status, 0) << t.err;
    const std::string length = std::to_string(data.size()) + " bytes, ";
    EXPECT_EQ(t.out, "p.qpk: ok, format " + p.format + " (" + p.name + "), " + length +
                         "no trailer, so no checksum to verify\n" + "a.txt.qpk: ok, format " + p.format + " (" +
                         p.name + "), " + length + "checksum verified\n");
  }
}

// Every flipped bit in the coded stream of a trailer archive is reported by
// -t and by -d, which leaves no file; only a bit of the last byte that no
// code word uses may pass, and then the file restores exactly.
TEST_P(EveryProgram, FlippedBitsInTheCodedStreamAreReported) {
  const Program& p = GetParam();
  ScratchDir dir("flips-" + p.name);
  const std::vector<uint8_t> data = sample(3'000, 5);
  spit(dir.path / "f.txt", data);
  ASSERT_EQ(qpk_in(dir.path, p.flag + " -2 f.txt").status, 0);
  const std::vector<uint8_t> good = read_file(dir.path / "f.txt.qpk");
  fs::remove(dir.path / "f.txt");
  const size_t header = (p.name == "qpk05" ? 14 : p.name == "qpk01" ? 11 : 12) + 5;
  const size_t coded_end = good.size() - qpk::kTrailerFixedBytes;
  ASSERT_GT(coded_end, header + 8);
  const size_t coded_bits = (coded_end - header) * 8;
  size_t flips = 0, passed = 0;
  const size_t step = std::max<size_t>(1, coded_bits / 150);
  for (size_t bit = 3; bit < coded_bits; bit += step) {
    std::vector<uint8_t> bad = good;
    const size_t at = header + bit / 8;
    bad[at] ^= static_cast<uint8_t>(1u << (bit % 8));
    spit(dir.path / "f.txt.qpk", bad);
    SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit % 8));
    const Outcome t = qpk_in(dir.path, "-t f.txt.qpk");
    const Outcome d = qpk_in(dir.path, "-d f.txt.qpk");
    ++flips;
    if (at == coded_end - 1 && t.status == 0) {
      EXPECT_EQ(d.status, 0);
      EXPECT_TRUE(read_file(dir.path / "f.txt") == data);
      fs::remove(dir.path / "f.txt");
      ++passed;
      continue;
    }
    EXPECT_EQ(t.status, 1) << t.out;
    EXPECT_NE(t.err.find("qpk: f.txt.qpk: "), std::string::npos) << t.err;
    EXPECT_EQ(d.status, 1) << d.err;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"f.txt.qpk"});
  }
  EXPECT_GT(flips, 100u);
  EXPECT_LE(passed, 1u);
  // The trailer's own fields are covered too: its lengths, format,
  // checksum and footer.
  for (size_t at :
       {coded_end + 5, coded_end + 9, coded_end + 17, coded_end + 18, coded_end + 26, coded_end + 38, coded_end + 45}) {
    std::vector<uint8_t> bad = good;
    bad[at] ^= 0x10;
    spit(dir.path / "f.txt.qpk", bad);
    EXPECT_EQ(qpk_in(dir.path, "-t f.txt.qpk").status, 1) << at;
    EXPECT_EQ(qpk_in(dir.path, "-d f.txt.qpk").status, 1) << at;
    EXPECT_FALSE(fs::exists(dir.path / "f.txt"));
  }
}

// Identification sees the trailer: qpkinfo calls a trailer archive sound
// and shows its checksum; the library names the trailer.
TEST_P(EveryProgram, IdentifyAndQpkinfoRecogniseTheTrailer) {
  const Program& p = GetParam();
  ScratchDir dir("identify-" + p.name);
  const std::vector<uint8_t> data = sample(10'000, 6);
  spit(dir.path / "i.txt", data);
  ASSERT_EQ(qpk_in(dir.path, p.flag + " i.txt").status, 0);
  const std::vector<uint8_t> archive = read_file(dir.path / "i.txt.qpk");
  for (const qpk::Identification& id :
       {qpk::identify(archive), qpk::identify_file((dir.path / "i.txt.qpk").string())}) {
    EXPECT_EQ(id.verdict, qpk::Verdict::sound);
    ASSERT_TRUE(id.trailer);
    EXPECT_EQ(id.trailer->input_length, data.size());
    EXPECT_EQ(id.trailer->checksum, qpk::tool::xxh64(data));
    EXPECT_EQ(id.archive_bytes, archive.size());
    ASSERT_NE(id.best(), nullptr);
    EXPECT_EQ(qpk::format_name(id.best()->format), p.format);
  }
  const Outcome info = run_in(dir.path, sh(QPKINFO_PATH) + " i.txt.qpk");
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find(": format " + p.format), std::string::npos) << info.out;
  char checksum[40];
  std::snprintf(checksum, sizeof checksum, "qpk trailer XXH64 %016llx",
                static_cast<unsigned long long>(qpk::tool::xxh64(data)));
  EXPECT_NE(info.out.find(checksum), std::string::npos) << info.out;

  // A trailer whose length is not the header's is damage (its CRC-32 made
  // anew, so that it stays a trailer).
  qpk::Trailer t = *qpk::decode_trailer(archive);
  t.input_length += 1;
  std::vector<uint8_t> bad(archive.begin(), archive.end() - static_cast<long>(t.trailer_bytes()));
  const std::vector<uint8_t> wrong = qpk::encode_indexed_trailer(t);
  bad.insert(bad.end(), wrong.begin(), wrong.end());
  EXPECT_EQ(qpk::identify(bad).verdict, qpk::Verdict::damaged);
}

// The Canterbury files, the modes cycling: the program's archive is
// --no-check's byte for byte, and qpk restores it exactly without being
// told the format.
TEST_P(EveryProgram, CorpusFiles) {
  QPK_NEED_CORPUS();
  const Program& p = GetParam();
  ScratchDir dir("corpus-" + p.name);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(qpk::test::corpus_dir()) / "canterbury")) {
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = files[i].filename().string();
    const std::string mode = std::to_string(p.modes[i % p.modes.size()]);
    SCOPED_TRACE(name + " mode " + mode);
    fs::copy_file(files[i], dir.path / name);
    ASSERT_EQ(run_in(dir.path, sh(p.path) + " c " + mode + " " + sh(name) + " prog.qpk").status, 0);
    Outcome r = qpk_in(dir.path, "--no-check -f " + p.flag + " -" + mode + " -o tool.qpk " + sh(name));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_file(dir.path / "prog.qpk", dir.path / "tool.qpk"));
    r = qpk_in(dir.path, "-d -f -o back prog.qpk");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_file(dir.path / "back", files[i]));
    fs::remove(dir.path / name);
    fs::remove(dir.path / "back");
  }
}

INSTANTIATE_TEST_SUITE_P(Qpk, EveryProgram, ::testing::ValuesIn(programs()), param_name);

// ---------------------------------------------------------------------------
// Pipes, names, files.

TEST(QpkPipes, BothWays) {
  if (!qpk::find_format("04")) GTEST_SKIP() << "needs format 0.04";
  ScratchDir dir("pipes");
  const std::vector<uint8_t> data = sample(50'000, 7);
  spit(dir.path / "log", data);
  Outcome r = run_in(dir.path, "cat log | " + kQpk + " -c > log.qpk");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto t = qpk::decode_trailer(read_file(dir.path / "log.qpk"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->input_length, data.size());
  // Standard input without -c writes to standard output too.
  r = run_in(dir.path, kQpk + " < log > log2.qpk");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_file(dir.path / "log.qpk", dir.path / "log2.qpk"));

  r = run_in(dir.path, "cat log.qpk | " + kQpk + " -d > back1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir.path / "back1") == data);
  r = run_in(dir.path, kQpk + " -dc log.qpk | cat > back2");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir.path / "back2") == data);
  r = run_in(dir.path, "cat log.qpk | " + kQpk + " -t -");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stdin: ok, format 0.05 (qpk05), " + std::to_string(data.size()) + " bytes, checksum verified\n");
  // The archive of standard input stores the name "stdin".
  r = run_in(dir.path, "cat log.qpk | " + kQpk + " -d -N");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir.path / "stdin") == data);
  // -dc of several archives writes each restored file in turn.
  ASSERT_EQ(qpk_in(dir.path, "-F04 -o two.qpk back1").status, 0);
  r = run_in(dir.path, kQpk + " -dc log.qpk two.qpk > both");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> twice = data;
  twice.insert(twice.end(), data.begin(), data.end());
  EXPECT_TRUE(read_file(dir.path / "both") == twice);
  // A damaged archive through a pipe is still found out.
  std::vector<uint8_t> bad = read_file(dir.path / "log.qpk");
  bad[bad.size() / 2] ^= 4;
  spit(dir.path / "bad.qpk", bad);
  r = run_in(dir.path, "cat bad.qpk | " + kQpk + " -t");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("qpk: stdin: damaged archive: ", 0), 0u) << r.err;
  // To standard output, what was written cannot be taken back; the status says so.
  r = run_in(dir.path, kQpk + " -dc bad.qpk > partial");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("qpk: bad.qpk: damaged archive: ", 0), 0u) << r.err;
}

// Standard input past the size held in memory goes to a temporary file.
TEST(QpkPipes, LargeStandardInput) {
  ScratchDir dir("large");
  std::vector<uint8_t> data = qpk::test::wordy_text(1 << 20, 8);
  std::vector<uint8_t> big;
  for (int i = 0; i < 70; ++i) big.insert(big.end(), data.begin(), data.end());
  big.push_back(7);
  spit(dir.path / "big", big);
  Outcome r = run_in(dir.path, "cat big | " + kQpk + " -1 -c > big.qpk");
  ASSERT_EQ(r.status, 0) << r.err;
  fs::remove(dir.path / "big");
  r = run_in(dir.path, "cat big.qpk | " + kQpk + " -d > big");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir.path / "big") == big);
}

TEST(QpkFiles, NamesKeepRemoveAndOverwrite) {
  if (!qpk::find_format("04")) GTEST_SKIP() << "needs format 0.04";
  ScratchDir dir("names");
  const std::vector<uint8_t> a = sample(5'000, 9), b = sample(6'000, 10);
  spit(dir.path / "a.bin", a);
  spit(dir.path / "b.bin", b);
  // Several files, each kept (the default).
  Outcome r = qpk_in(dir.path, "-F04 -2 a.bin b.bin");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.bin", "a.bin.qpk", "b.bin", "b.bin.qpk"}));
  // An existing output is refused with a warning (status 2), and kept.
  const std::vector<uint8_t> archive = read_file(dir.path / "a.bin.qpk");
  r = qpk_in(dir.path, "a.bin");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "qpk: a.bin.qpk: already exists; not overwritten (use -f to overwrite)\n");
  EXPECT_TRUE(read_file(dir.path / "a.bin.qpk") == archive);
  r = qpk_in(dir.path, "-d a.bin.qpk");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "qpk: a.bin: already exists; not overwritten (use -f to overwrite)\n");
  // An error and a warning in one run: status 1.
  r = qpk_in(dir.path, "-d a.bin.qpk missing.qpk");
  EXPECT_EQ(r.status, 1);
  // -f overwrites; --rm removes the input after success.
  r = qpk_in(dir.path, "-f --rm a.bin");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir.path / "a.bin"));
  EXPECT_FALSE(read_file(dir.path / "a.bin.qpk") == archive);  // format 0.05 now
  r = qpk_in(dir.path, "-d --rm a.bin.qpk");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir.path / "a.bin") == a);
  EXPECT_FALSE(fs::exists(dir.path / "a.bin.qpk"));
  // -o chooses the name, in both directions.
  r = qpk_in(dir.path, "-o x.arc b.bin");
  EXPECT_EQ(r.status, 0) << r.err;
  r = qpk_in(dir.path, "-d -o out.bin x.arc");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir.path / "out.bin") == b);
  // Without -o a name must end in .qpk to be restored.
  r = qpk_in(dir.path, "-d x.arc");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "qpk: x.arc: unknown suffix -- ignored (use -o NAME, -N or -c)\n");
  // An archive is not compressed again, nor a directory; a missing file is an error.
  fs::create_directories(dir.path / "sub");
  r = qpk_in(dir.path, "b.bin.qpk sub");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "qpk: b.bin.qpk: already has the .qpk suffix -- unchanged\nqpk: sub: is a directory -- ignored\n");
  r = qpk_in(dir.path, "nothing");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qpk: nothing: No such file or directory\n");
  // Never over the input itself.
  r = qpk_in(dir.path, "-f -o b.bin b.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qpk: b.bin: is the input itself; not overwritten\n");
  EXPECT_TRUE(read_file(dir.path / "b.bin") == b);
}

// A FIFO named on the command line is skipped without waiting for a writer;
// with -f it is waited for and read whole.
TEST(QpkFiles, NamedPipes) {
  ScratchDir dir("fifo");
  Outcome r = run_in(dir.path, "mkfifo ff && timeout 20 " + kQpk + " ff");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "qpk: ff: is not a regular file -- ignored (use -f to read it whole)\n");
  r = run_in(dir.path,
             "( sleep 0.2; echo hello > ff ) & timeout 20 " + kQpk + " -f -c ff > f.qpk; s=$?; wait; exit $s");
  EXPECT_EQ(r.status, 0) << r.err;
  r = qpk_in(dir.path, "-dc f.qpk");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
}

// -N restores under the stored name, never outside the current directory
// and never through a link.
TEST(QpkFiles, StoredNamesStayInside) {
  ScratchDir dir("stored");
  ScratchDir outside("stored-outside");
  const std::vector<uint8_t> data = sample(2'000, 11);
  auto make = [&](const std::string& stored, const std::string& file) {
    std::vector<uint8_t> archive = qpk::compress(qpk::Format::f05, 1, stored, data);
    spit(dir.path / file, archive);
  };
  fs::create_directories(dir.path / "work" / "real");
  const fs::path work = dir.path / "work";
  make("../escape.txt", "work/up.qpk");
  make("real/in.txt", "work/in.qpk");
  make("link/x.txt", "work/link.qpk");
  fs::create_directory_symlink(outside.path, work / "link");

  Outcome r = qpk_in(work, "-d -N up.qpk");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "qpk: up.qpk: stored name reaches outside the current directory; restoring it as escape.txt\n");
  EXPECT_TRUE(read_file(work / "escape.txt") == data);
  EXPECT_FALSE(fs::exists(dir.path / "escape.txt"));

  r = qpk_in(work, "-d -N in.qpk");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(work / "real" / "in.txt") == data);

  r = qpk_in(work, "-d -N link.qpk");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("qpk: link/x.txt: "), std::string::npos) << r.err;
  EXPECT_TRUE(outside.names().empty());

  // -N and an existing file: refused without -f, as any output.
  r = qpk_in(work, "-d -N in.qpk");
  EXPECT_EQ(r.status, 2);
}

// The output's permissions are the input's, never wider; times follow.
TEST(QpkFiles, PermissionsFollowTheInput) {
  ScratchDir dir("perms");
  spit(dir.path / "secret", sample(3'000, 12));
  fs::permissions(dir.path / "secret", fs::perms::owner_read | fs::perms::owner_write);
  const Outcome r = run_in(dir.path, "touch -d 2020-01-02 secret && umask 000 && " + kQpk +
                                         " secret && mv secret s && " + kQpk + " -d secret.qpk");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"secret.qpk", "secret"}) {
    struct stat st;
    ASSERT_EQ(stat((dir.path / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    struct stat src;
    ASSERT_EQ(stat((dir.path / "s").c_str(), &src), 0);
    EXPECT_EQ(st.st_mtime, src.st_mtime) << name;
  }
}

// A damaged archive, a failed write, or a signal leave nothing behind.
TEST(QpkFiles, NothingLeftOnFailureOrSignal) {
  ScratchDir dir("leftover");
  spit(dir.path / "a.txt", sample(4'000, 13));
  ASSERT_EQ(qpk_in(dir.path, "a.txt").status, 0);
  std::vector<uint8_t> bad = read_file(dir.path / "a.txt.qpk");
  bad.resize(bad.size() / 2);
  spit(dir.path / "cut.qpk", bad);
  Outcome r = qpk_in(dir.path, "-d cut.qpk");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.txt", "a.txt.qpk", "cut.qpk"}));
  // A directory that cannot be written: the error, and nothing made.
  fs::create_directories(dir.path / "ro");
  fs::permissions(dir.path / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {
    r = qpk_in(dir.path, "-o ro/a.qpk a.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::is_empty(dir.path / "ro"));
  }
  fs::permissions(dir.path / "ro", fs::perms::owner_all);
  // A file size limit: the write fails, the status is 1, nothing stays.
  spit(dir.path / "noise", qpk::test::random_bytes(300'000, 14));
  r = run_in(dir.path, "ulimit -f 100 && " + kQpk + " -o n.qpk noise");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("qpk: n.qpk: File too large"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir.path / "n.qpk"));

  // Interrupted while compressing a large input: no file of any name.
  std::vector<uint8_t> text = qpk::test::wordy_text(1 << 20, 15), big;
  for (int i = 0; i < 60; ++i) big.insert(big.end(), text.begin(), text.end());
  spit(dir.path / "big", big);
  // Only an unnamed temporary file survives what no handler sees.
#if defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
  const std::vector<int> signals = {SIGINT, SIGTERM, SIGKILL};
#else
  const std::vector<int> signals = {SIGINT, SIGTERM};
#endif
  for (int sig : signals) {
    const std::vector<std::string> before = dir.names();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The run must meet each signal as a user's shell would hand it on.
      for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
      if (chdir(dir.path.c_str()) != 0) _exit(99);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0), dup2(null, 1), dup2(null, 2);
      execl(QPK_PATH, "qpk", "-T", "1", "-9", "big", static_cast<char*>(nullptr));
      _exit(98);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(dir.names(), before) << "signal " << sig;
  }
}

// Every regular file and name under a directory, relative to it, with its
// bytes: what a run leaves behind, to compare before and after.
std::map<std::string, std::vector<uint8_t>> tree_of(const fs::path& top) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), top).string();
    if (it->is_symlink()) {
      files[rel] = qpk::test::bytes_of("-> " + fs::read_symlink(it->path()).string());
    } else if (it->is_regular_file()) {
      files[rel] = read_file(it->path());
    } else {
      files[rel] = {};
    }
  }
  return files;
}

// -r: every regular file under the tree, in place, each archive storing
// its bare name; links to directories and to files are not followed,
// archives are not compressed again, and nothing outside the tree changes.
TEST(QpkFiles, RecursiveWalkStaysInTheTree) {
  ScratchDir dir("recursive");
  const fs::path top = dir.path / "top", outside = dir.path / "outside";
  fs::create_directories(top / "sub" / "deep");
  fs::create_directories(outside);
  const std::vector<uint8_t> a = sample(3'000, 30), b = sample(4'000, 31), c = sample(5'000, 32);
  spit(top / "a.txt", a);
  spit(top / "sub" / "b.txt", b);
  spit(top / "sub" / "deep" / "c.txt", c);
  spit(outside / "victim.txt", sample(2'000, 33));
  spit(top / "sub" / "old.qpk", qpk::compress(qpk::Format::f05, 1, "old", a));
  fs::create_directory_symlink("../../outside", top / "sub" / "dir-link");
  fs::create_symlink("../outside/victim.txt", top / "file-link");
  ASSERT_EQ(mkfifo((top / "fifo").c_str(), 0600), 0);
  const auto outside_before = tree_of(outside);
  const auto before = tree_of(top);

  Outcome r = qpk_in(dir.path, "-r top");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto after = tree_of(top);
  for (const char* made : {"a.txt.qpk", "sub/b.txt.qpk", "sub/deep/c.txt.qpk"}) {
    EXPECT_EQ(after.erase(made), 1u) << made;
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(tree_of(outside), outside_before);
  r = qpk_in(dir.path, "-l top/sub/b.txt.qpk top/sub/deep/c.txt.qpk");
  EXPECT_NE(r.out.find("  b.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  c.txt\n"), std::string::npos) << r.out;

  // Again, verbose: each file passed over is named by its path from the
  // argument, the existing archives are warnings (status 2).
  r = qpk_in(dir.path, "-rv top");
  EXPECT_EQ(r.status, 2);
  for (const char* line :
       {"qpk: top/a.txt.qpk: already exists; not overwritten (use -f to overwrite)\n",
        "qpk: top/file-link: is a symbolic link -- skipped\n", "qpk: top/fifo: is not a regular file -- skipped\n",
        "qpk: top/sub/dir-link: is a symbolic link -- skipped\n",
        "qpk: top/sub/old.qpk: already has the .qpk suffix -- unchanged\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
  }

  // Testing and restoring walk the archives only; --rm removes each.
  r = qpk_in(dir.path, "-rt top/");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("top/sub/deep/c.txt.qpk: ok"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("top/sub/old.qpk: ok"), std::string::npos) << r.out;
  for (const char* gone : {"a.txt", "sub/b.txt", "sub/deep/c.txt"}) fs::remove(top / gone);
  r = qpk_in(top / "sub", "-rd --rm .");
  EXPECT_EQ(r.status, 0) << r.err;
  after = tree_of(top);
  EXPECT_EQ(after.erase("sub/old"), 1u);
  EXPECT_EQ(after.erase("a.txt.qpk"), 1u);  // not under sub
  EXPECT_TRUE(after["sub/b.txt"] == b);
  EXPECT_TRUE(after["sub/deep/c.txt"] == c);
  after["a.txt"] = a;
  after["sub/old.qpk"] = before.at("sub/old.qpk");
  EXPECT_EQ(after, before);
  EXPECT_EQ(tree_of(outside), outside_before);

  // A file named under -r is done as without it.
  r = qpk_in(dir.path, "-r -d top/a.txt.qpk");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(top / "a.txt") == a);
}

// A directory swapped for a link to outside while the walk is in it: the
// walk goes on in the directory it opened, and nothing outside changes.
// The walk is held at the swap by its first archive, a FIFO that this test
// reads only once the swap is made.
TEST(QpkFiles, RecursiveWalkSurvivesADirectorySwappedForALink) {
  ScratchDir dir("recursive-swap");
  const fs::path top = dir.path / "top", outside = dir.path / "outside";
  fs::create_directories(top / "z");
  fs::create_directories(outside);
  // Long enough to compress that the progress bar shows while the walk is
  // inside z.
  spit(top / "z" / "a.txt", qpk::test::random_bytes(24'000'000, 34));
  spit(top / "z" / "b.txt", sample(3'000, 35));
  spit(outside / "b.txt", sample(3'000, 36));
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir.path.c_str()) != 0) _exit(99);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    alarm(120);
    execl(QPK_PATH, "qpk", "-r", "--progress", "-T1", "-3", "top", static_cast<char*>(nullptr));
    _exit(98);
  }
  close(err_pipe[1]);
  std::string err;
  std::vector<char> buf(1 << 16);
  auto read_some = [&] {
    pollfd p{err_pipe[0], POLLIN, 0};
    if (poll(&p, 1, 60'000) != 1) return ssize_t(-1);
    const ssize_t n = read(err_pipe[0], buf.data(), buf.size());
    if (n > 0) err.append(buf.data(), static_cast<size_t>(n));
    return n;
  };
  while (err.find("a.txt") == std::string::npos && read_some() > 0) {
  }
  ASSERT_NE(err.find("a.txt"), std::string::npos) << "the walk is inside z, compressing a.txt";
  fs::rename(top / "z", top / "z-old");
  fs::create_directory_symlink("../outside", top / "z");
  while (read_some() > 0) {
  }
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << err;
  EXPECT_TRUE(fs::exists(top / "z-old" / "b.txt.qpk"));
  EXPECT_EQ(tree_of(outside).size(), 1u);
}

// An empty file's archive in format 0.04 is also one of 0.03: qpk says so
// and needs -F; with a trailer the checksum settles it.
TEST(QpkFiles, AmbiguousArchivesNeedAFormat) {
  if (!qpk::find_format("04") || !qpk::find_format("03")) GTEST_SKIP() << "needs formats 0.04 and 0.03";
  ScratchDir dir("ambiguous");
  spit(dir.path / "e", {});
  ASSERT_EQ(qpk_in(dir.path, "--no-check -F04 -o plain.qpk e").status, 0);
  ASSERT_EQ(qpk_in(dir.path, "-F04 -o trail.qpk e").status, 0);
  Outcome r = qpk_in(dir.path, "-d -o x plain.qpk");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qpk: plain.qpk: restores soundly as format 0.04 and 0.03; choose one with -F04 or -F03\n");
  EXPECT_FALSE(fs::exists(dir.path / "x"));
  EXPECT_EQ(qpk_in(dir.path, "-dc plain.qpk").status, 1);
  r = qpk_in(dir.path, "-d -F03 -o x plain.qpk");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(dir.path / "x"), 0u);
  r = qpk_in(dir.path, "-d -o y trail.qpk");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(dir.path / "y"), 0u);
}

TEST(QpkFiles, ListShowsWhatTheArchiveHolds) {
  ScratchDir dir("list");
  spit(dir.path / "a.txt", qpk::test::wordy_text(10'000, 16));
  ASSERT_EQ(qpk_in(dir.path, "-F01 -4 a.txt").status, 0);
  ASSERT_EQ(qpk_in(dir.path, "--no-check -o b.qpk a.txt").status, 0);
  const uint64_t a = fs::file_size(dir.path / "a.txt.qpk"), b = fs::file_size(dir.path / "b.qpk");
  Outcome r = qpk_in(dir.path, "-l a.txt.qpk b.qpk");
  EXPECT_EQ(r.status, 0) << r.err;
  // gzip's order (compressed, uncompressed, ratio), the name last, and a
  // totals line under several archives.
  char expected[640];
  std::snprintf(expected, sizeof expected,
                "     archive       length   ratio  format mode  type         check  name\n"
                "%12llu        10000 %6.1f%%  0.01      4  Text         xxh64  a.txt\n"
                "%12llu        10000 %6.1f%%  0.05      3  Text         -      a.txt\n"
                "%12llu        20000 %6.1f%%                                   (totals)\n",
                static_cast<unsigned long long>(a), a / 100.0, static_cast<unsigned long long>(b), b / 100.0,
                static_cast<unsigned long long>(a + b), (a + b) / 200.0);
  EXPECT_EQ(r.out, expected);
  // One archive: the heading and its line, no totals.
  r = qpk_in(dir.path, "-l b.qpk");
  EXPECT_EQ(r.out.find("(totals)"), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  spit(dir.path / "junk.qpk", qpk::test::bytes_of("hello"));
  const Outcome j = qpk_in(dir.path, "-l junk.qpk");
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.err, "qpk: junk.qpk: not a qpk archive\n");
}

// ---------------------------------------------------------------------------
// Side by side with gzip: the command lines a gzip user types give the
// same exit status and leave the same files, archives compared by what they
// restore to. {T} is the program, {S} its suffix. Where qpk's default
// differs on purpose (it keeps its input), the qpk line says --rm.

struct GzipCase {
  const char* name;
  const char* line;      // for both, or for gzip when qpk_line is set
  const char* qpk_line;  // nullptr: line
  bool same_stdout;      // the bytes on standard output must agree too
};

const GzipCase kGzipCases[] = {
    {"keep", "{T} -k a.txt b.txt", nullptr, false},
    {"exists", "{T} -k d.txt", nullptr, false},
    {"force", "{T} -kf d.txt", nullptr, false},
    {"stdout", "{T} -c a.txt > out{S}", nullptr, false},
    {"output_dash", "{T} -c a.txt > out{S}", "{T} -o - a.txt > out{S}", false},
    {"stdin_stdout", "{T} < a.txt > s{S}", nullptr, false},
    {"restore", "{T} -d e.txt{S}", "{T} -d --rm e.txt{S}", false},
    {"restore_keep", "{T} -dk e.txt{S} sub/f.txt{S}", nullptr, false},
    {"restore_exists", "{T} -dk d.txt{S}", nullptr, false},
    {"restore_force", "{T} -dkf d.txt{S}", nullptr, false},
    {"restore_stdout", "{T} -dc e.txt{S} d.txt{S}", nullptr, true},
    {"restore_stdin", "{T} -d < e.txt{S} > e.out", nullptr, true},
    {"test", "{T} -t e.txt{S} d.txt{S}", nullptr, false},
    {"test_damaged", "head -c 40 e.txt{S} > cut{S} && {T} -t cut{S}", nullptr, false},
    {"list", "{T} -l e.txt{S} d.txt{S}", nullptr, false},
    {"recursive", "{T} -rk sub", nullptr, false},
    {"recursive_restore", "{T} -rdk sub", nullptr, false},
    {"suffix", "{T} -k -S .z a.txt && rm a.txt && {T} -dk -S .z a.txt.z", nullptr, false},
    {"quiet", "{T} -q -k d.txt a.txt", nullptr, false},
    {"directory", "{T} -k sub", nullptr, false},
    {"unknown_suffix", "{T} -dk a.txt", nullptr, false},
    {"missing", "{T} -k nothing a.txt", nullptr, false},
};

void PrintTo(const GzipCase& c, std::ostream* os) { *os << c.line; }

class BesideGzip : public ::testing::TestWithParam<GzipCase> {};

std::string with(std::string line, const std::string& tool, const std::string& suffix) {
  for (size_t at; (at = line.find("{T}")) != std::string::npos;) line.replace(at, 3, tool);
  for (size_t at; (at = line.find("{S}")) != std::string::npos;) line.replace(at, 3, suffix);
  return line;
}

TEST_P(BesideGzip, SameStatusSameFiles) {
  if (run_in(".", "command -v gzip").status != 0) GTEST_SKIP() << "gzip is not installed";
  const GzipCase& c = GetParam();
  struct Side {
    std::string tool, suffix, make;
  };
  const Side sides[] = {{"gzip", ".gz", "gzip -k d.txt && gzip e.txt sub/f.txt"},
                        {kQpk, ".qpk", kQpk + " d.txt && " + kQpk + " --rm e.txt sub/f.txt"}};
  Outcome outcome[2];
  std::map<std::string, std::vector<uint8_t>> left[2];
  for (int s = 0; s < 2; ++s) {
    const Side& side = sides[s];
    ScratchDir dir(std::string("gzip-") + c.name + "-" + std::to_string(s));
    fs::create_directories(dir.path / "sub");
    uint32_t seed = 40;
    for (const char* f : {"a.txt", "b.txt", "d.txt", "e.txt", "sub/c.txt", "sub/f.txt"})
      spit(dir.path / f, sample(4'000, seed++));
    ASSERT_EQ(run_in(dir.path, side.make).status, 0);
    const std::string line = with(s == 1 && c.qpk_line ? c.qpk_line : c.line, side.tool, side.suffix);
    outcome[s] = run_in(dir.path, "unset QPK_OPTIONS GZIP; " + line);
    // What is left: names with the suffix made alike, an archive by the
    // bytes it restores to.
    for (auto& [name, bytes] : tree_of(dir.path)) {
      std::string key = name;
      if (ends_with(key, side.suffix)) key = key.substr(0, key.size() - side.suffix.size()) + ".archive";
      if (ends_with(name, side.suffix) || ends_with(name, ".z")) {
        const Outcome restored = run_in(dir.path, side.tool + " -dc < " + sh(name));
        bytes = qpk::test::bytes_of(restored.status == 0 ? restored.out : "(does not restore)");
      }
      left[s][key] = bytes;
    }
  }
  const Outcome& g = outcome[0];
  const Outcome& q = outcome[1];
  EXPECT_EQ(q.status, g.status) << "gzip: " << g.err << "qpk: " << q.err;
  EXPECT_EQ(q.err.empty(), g.err.empty()) << "gzip: " << g.err << "qpk: " << q.err;
  if (c.same_stdout) {
    EXPECT_TRUE(q.out == g.out);
  }
  std::vector<std::string> names[2];
  for (int s = 0; s < 2; ++s) {
    for (const auto& entry : left[s]) names[s].push_back(entry.first);
  }
  EXPECT_EQ(names[1], names[0]);
  EXPECT_TRUE(left[1] == left[0]);
}

INSTANTIATE_TEST_SUITE_P(Qpk, BesideGzip, ::testing::ValuesIn(kGzipCases),
                         [](const ::testing::TestParamInfo<GzipCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Terminals: no archive to one, and the progress bar only on one.

// Runs qpk with standard output or standard error on a terminal; returns
// what the terminal showed, and the status.
Outcome run_on_terminal(const fs::path& dir, std::vector<std::string> args, bool stdout_tty, bool stderr_tty,
                        bool stdin_tty = false) {
  int master = -1, slave = -1;
  Outcome r;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;
  const fs::path other = dir / "other-stream";
  // Nothing is allocated between fork and exec.
  std::vector<char*> argv{const_cast<char*>("qpk")};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(99);
    const int file = open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDONLY);
    dup2(stdin_tty ? slave : null, 0);
    dup2(stdout_tty ? slave : file, 1);
    alarm(120);  // a run that waits on the terminal fails instead of hanging the test
    dup2(stderr_tty ? slave : file, 2);
    execv(QPK_PATH, argv.data());
    _exit(98);
  }
  close(slave);
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  r.err = slurp(other);
  fs::remove(other);
  return r;
}

TEST(QpkTerminal, NoArchiveToATerminal) {
  ScratchDir dir("tty");
  spit(dir.path / "a.txt", sample(2'000, 17));
  Outcome r = run_on_terminal(dir.path, {"-c", "a.txt"}, true, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qpk: refusing to write an archive to a terminal (use -f to force)\n");
  // With no file, standard input (a terminal here too) is not even read.
  r = run_on_terminal(dir.path, {}, true, false, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qpk: refusing to write an archive to a terminal (use -f to force)\n");
  // Restored bytes may go to a terminal.
  ASSERT_EQ(qpk_in(dir.path, "a.txt").status, 0);
  r = run_on_terminal(dir.path, {"-dc", "a.txt.qpk"}, true, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(r.out.size(), 1000u);
}

TEST(QpkTerminal, ProgressBarOnlyOnATerminal) {
  ScratchDir dir("bar");
  std::vector<uint8_t> text = qpk::test::wordy_text(1 << 20, 18), big;
  for (int i = 0; i < 40; ++i) big.insert(big.end(), text.begin(), text.end());
  // Bytes that restore a code word each, so that restoring lasts past the
  // bar's first draw (0.1 s) on a fast machine too.
  const std::vector<uint8_t> noise = qpk::test::random_bytes(8 << 20, 18);
  big.insert(big.end(), noise.begin(), noise.end());
  spit(dir.path / "big", big);
  Outcome r = run_on_terminal(dir.path, {"-T1", "-9", "big"}, false, true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("big "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("%"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/s "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" left"), std::string::npos) << r.out;
  // Restoring too, once the header has given the length. A restore of
  // this text is over before the bar's first tenth of a second, so it
  // writes into a pipe that is slow to be read (--progress, as standard
  // error is a file here).
  r = run_in(dir.path, kQpk + " --progress -dc big.qpk 2>bar | (sleep 0.5; cat > /dev/null)");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string bar = slurp(dir.path / "bar");
  EXPECT_NE(bar.find("big.qpk "), std::string::npos) << bar;
  EXPECT_NE(bar.find(" left"), std::string::npos) << bar;
  // -q: nothing.
  r = run_on_terminal(dir.path, {"-q", "-f", "-T1", "-9", "big"}, false, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // --no-progress: nothing on a terminal.
  r = run_on_terminal(dir.path, {"--no-progress", "-f", "-T1", "-9", "big"}, false, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Not a terminal: nothing either (every other test checks this too),
  // unless --progress asks for the bar.
  r = run_in(dir.path, kQpk + " -f -T1 -9 big");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  r = run_in(dir.path, kQpk + " --progress -f -T1 -9 big");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(" left"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// Concatenated archives: every member restored, tested and listed, in order.

std::string joined(const std::vector<std::vector<uint8_t>>& parts) {
  std::string all;
  for (const auto& p : parts) all.append(p.begin(), p.end());
  return all;
}

// Two files and their archives, in the first and the last format built, to
// join: a.txt (a.txt.qpk) and b.exe (b.exe.qpk).
struct TwoArchives {
  std::vector<uint8_t> a, b, qa, qb;
};
TwoArchives two_archives(const fs::path& dir, const std::vector<Program>& p, uint32_t seed) {
  TwoArchives t{sample(20'000, seed), qpk::test::exe_like(9'000, seed + 1), {}, {}};
  spit(dir / "a.txt", t.a);
  spit(dir / "b.exe", t.b);
  EXPECT_EQ(qpk_in(dir, p.front().flag + " a.txt && " + kQpk + " " + p.back().flag + " b.exe").status, 0);
  t.qa = read_file(dir / "a.txt.qpk");
  t.qb = read_file(dir / "b.exe.qpk");
  return t;
}

// Archives joined by cat, by -c with several inputs, or an earlier qpk's
// archive (version 1 trailer) followed by one of today's: -d, -dc, -t and
// -l take every member, qpkinfo names each.
TEST(QpkMembers, JoinedArchivesRestoreInOrder) {
  const std::vector<Program> p = programs();
  ScratchDir dir("members");
  const auto [a, b, qa, qb] = two_archives(dir.path, p, 31);
  spit(dir.path / "ab.qpk", qpk::test::bytes_of(joined({qa, qb})));
  spit(dir.path / "aa.qpk", qpk::test::bytes_of(joined({qa, qa})));
  ASSERT_EQ(qpk_in(dir.path, "-c a.txt b.exe > c.qpk").status, 0);
  ASSERT_EQ(run_in(dir.path, sh(p.front().path) + " c 3 a.txt prog.qpk").status, 0);
  const auto v1 = qpk::encode_trailer({a.size(), qpk::tool::xxh64(a)});
  spit(dir.path / "old.qpk",
       qpk::test::bytes_of(joined({read_file(dir.path / "prog.qpk"), std::vector<uint8_t>(v1.begin(), v1.end()), qb})));
  const std::string ab = joined({a, b}), aa = joined({a, a});
  const std::string two =
      (p.front().format == p.back().format ? "format " + p.front().format
                                           : "formats " + p.front().format + " and " + p.back().format);
  struct Case {
    const char* file;
    const std::string& bytes;
    std::string formats;
  };
  for (const Case& c :
       {Case{"ab.qpk", ab, two}, Case{"aa.qpk", aa, "format " + p.front().format},
        Case{"c.qpk", ab, "format " + std::string(qpk::format_name(qpk::Format::f05))}, Case{"old.qpk", ab, two}}) {
    SCOPED_TRACE(c.file);
    const std::string file = c.file;
    Outcome r = qpk_in(dir.path, "-d -f -o out " + file + " && " + kQpk + " -dc " + file + " > piped");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir.path / "out"), c.bytes);
    EXPECT_EQ(slurp(dir.path / "piped"), c.bytes);
    r = qpk_in(dir.path, "-t " + file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, file + ": ok, 2 members, " + c.formats + ", " + std::to_string(c.bytes.size()) +
                         " bytes, checksums verified\n");
    r = qpk_in(dir.path, "-l " + file);
    EXPECT_EQ(r.status, 0) << r.err;
    // The heading, one line a member, and their totals.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
    EXPECT_NE(r.out.find("(totals)\n"), std::string::npos) << r.out;
    r = run_in(dir.path, sh(QPKINFO_PATH) + " " + file);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(file + ": member 1 of 2 at byte 0: format "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(file + ": member 2 of 2 at byte "), std::string::npos) << r.out;
  }
  // An earlier qpk's archive alone restores and is verified, and its
  // checksum still counts.
  std::vector<uint8_t> v1_archive = read_file(dir.path / "prog.qpk");
  v1_archive.insert(v1_archive.end(), v1.begin(), v1.end());
  spit(dir.path / "v1.qpk", v1_archive);
  Outcome r = qpk_in(dir.path, "-t v1.qpk");
  EXPECT_EQ(r.out, "v1.qpk: ok, format " + p.front().format + " (" + p.front().name + "), " + std::to_string(a.size()) +
                       " bytes, checksum verified\n");
  v1_archive.back() ^= 1;
  spit(dir.path / "v1.qpk", v1_archive);
  r = qpk_in(dir.path, "-d -f v1.qpk");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qpk: v1.qpk: damaged archive: the restored bytes do not match the trailer's checksum\n");
  // -N restores the whole under the first member's name.
  fs::create_directories(dir.path / "n");
  ASSERT_EQ(run_in(dir.path / "n", kQpk + " -dN ../ab.qpk").status, 0);
  EXPECT_EQ(slurp(dir.path / "n" / "a.txt"), ab);
}

// Bytes that are not whole members: every option says so with status 1 and
// the same message, and nothing is left under the output's name.
TEST(QpkMembers, PartialMembersAreRefused) {
  const std::vector<Program> p = programs();
  ScratchDir dir("members-bad");
  const auto [a, b, qa, qb] = two_archives(dir.path, p, 33);
  const std::vector<uint8_t> trailer(qa.end() - static_cast<long>(qpk::kTrailerFixedBytes), qa.end());
  std::vector<uint8_t> qb_cut(qb.begin(), qb.end() - 10), qb_flipped = qb;
  qb_flipped[qb.size() / 2] ^= 0x20;
  const std::string a_end = std::to_string(qa.size());
  // Archives of an earlier qpk (version 1 trailers) joined: the first one's
  // trailer does not say where it begins, so they are not split.
  ASSERT_EQ(run_in(dir.path, sh(p.front().path) + " c 3 a.txt prog.qpk").status, 0);
  std::vector<uint8_t> old = read_file(dir.path / "prog.qpk");
  const auto v1 = qpk::encode_trailer({a.size(), qpk::tool::xxh64(a)});
  old.insert(old.end(), v1.begin(), v1.end());
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // what each option's message holds
  };
  const std::vector<Case> cases = {
      {"trailer_twice", joined({qa, trailer}), "the 50 bytes before the member at byte 50: "},
      {"junk_after", joined({qa, qpk::test::bytes_of("junk\n")}),
       "the archive ends at byte " + a_end + ", after its trailer; the 5 bytes after it are not a qpk archive"},
      {"member_cut", joined({qa, qb_cut}),
       "the archive ends at byte " + a_end + ", after its trailer; the " + std::to_string(qb_cut.size()) +
           " bytes after it are not a qpk archive"},
      {"member_damaged", joined({qa, qb_flipped}), "the member at byte " + a_end + ": "},
      {"junk_before", joined({qpk::test::bytes_of("junk"), qa}), "the 4 bytes before the member at byte 4: "},
      {"version1_joined", joined({old, old}),
       "the archive ends at byte " + std::to_string(old.size()) + ", after its trailer; the " +
           std::to_string(old.size()) + " bytes after it are joined behind a version 1 trailer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(dir.path / "x.qpk", qpk::test::bytes_of(c.bytes));
    const Outcome t = qpk_in(dir.path, "-t x.qpk");
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.err.find(c.message), std::string::npos) << t.err;
    for (const char* args : {"-d -f x.qpk", "-d -o out x.qpk", "-dc x.qpk"}) {
      const Outcome r = qpk_in(dir.path, std::string(args) + " > piped");
      EXPECT_EQ(r.status, 1) << args;
      EXPECT_EQ(r.err, t.err) << args;
      EXPECT_FALSE(fs::exists(dir.path / "x")) << args;
      EXPECT_FALSE(fs::exists(dir.path / "out")) << args;
    }
    EXPECT_EQ(qpk_in(dir.path, "-l x.qpk").status, 1);
    EXPECT_EQ(run_in(dir.path, sh(QPKINFO_PATH) + " x.qpk").status, 1);
  }
}

// ---------------------------------------------------------------------------
// A file of two blocks: the trailer's index, and the blocks side by side.

// The index says where block 1 begins; qpk04 restores the archive unchanged;
// qpk restores and tests it with the blocks side by side, and a flipped bit
// in a block is reported with that block's number.
TEST(QpkBlocks, IndexedArchiveOfTwoBlocks) {
#ifdef QPK_SANITIZED
  GTEST_SKIP() << "too large for the sanitizer build; the index is covered by the parallel tests";
#endif
  if (!qpk::find_format("04")) GTEST_SKIP() << "needs format 0.04";
  ScratchDir dir("blocks");
  const std::vector<uint8_t> data = qpk::test::wordy_text(100'000'600, 41);
  spit(dir.path / "two", data);
  ASSERT_EQ(qpk_in(dir.path, "-F04 -1 two").status, 0);
  const std::vector<uint8_t> archive = read_file(dir.path / "two.qpk");
  const auto t = qpk::decode_trailer(archive);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->blocks.size(), 2u);
  EXPECT_EQ(t->blocks[0].start_bit, 12u * 8 + 3 * 8);  // after the header and the stored name "two"
  EXPECT_EQ(t->blocks[1].checksum, qpk::tool::xxh64(std::span<const uint8_t>(data).subspan(100'000'000)));
  fs::create_directories(dir.path / "prog");
  Outcome r = run_in(dir.path / "prog", sh(qpk::test::program_path("04")) + " d ../two.qpk");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_file(dir.path / "prog" / "two", dir.path / "two"));
  fs::remove_all(dir.path / "prog");
  r = qpk_in(dir.path, "-d -f -o back two.qpk");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_file(dir.path / "back", dir.path / "two"));
  fs::remove(dir.path / "back");
  for (const size_t block : {0u, 1u}) {
    SCOPED_TRACE("block " + std::to_string(block));
    std::vector<uint8_t> bad = archive;
    // The middle of the block's bits.
    const uint64_t from = t->blocks[block].start_bit / 8,
                   to = block == 0 ? t->blocks[1].start_bit / 8 : t->member_bytes;
    bad[static_cast<size_t>((from + to) / 2)] ^= 0x08;
    spit(dir.path / "bad.qpk", bad);
    r = qpk_in(dir.path, "-t bad.qpk");
    EXPECT_EQ(r.status, 1);
    const std::string named = "block " + std::to_string(block);
    EXPECT_TRUE(r.err.find("(" + named + ",") != std::string::npos ||
                r.err.find("(" + named + " of 2 differs)") != std::string::npos)
        << r.err;
    EXPECT_EQ(qpk_in(dir.path, "-d -o back bad.qpk").status, 1);
    EXPECT_FALSE(fs::exists(dir.path / "back"));
  }
  // A trailer whose checksums are not those of the bytes (made anew, its
  // CRC-32 right): the block that differs is named.
  qpk::Trailer wrong = *t;
  wrong.checksum ^= 1;
  wrong.blocks[1].checksum ^= 1;
  std::vector<uint8_t> bad(archive.begin(), archive.end() - static_cast<long>(t->trailer_bytes()));
  const std::vector<uint8_t> trailer = qpk::encode_indexed_trailer(wrong);
  bad.insert(bad.end(), trailer.begin(), trailer.end());
  spit(dir.path / "bad.qpk", bad);
  r = qpk_in(dir.path, "-t bad.qpk");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "qpk: bad.qpk: damaged archive: the restored bytes do not match the trailer's checksum "
            "(block 1 of 2 differs)\n");
}

// ---------------------------------------------------------------------------
// The option table.

struct OptionCase {
  const char* name;
  const char* args;
  int status;
  const char* out;    // what standard output begins with ("" for nothing)
  const char* err;    // what standard error begins with
  const char* env;    // QPK_OPTIONS, or nullptr to leave it unset
  const char* files;  // "+NAME" must be there after the run, "-NAME" must not
};

const OptionCase kOptionCases[] = {
    {"help", "-h", 0, "usage: qpk [OPTION]... [FILE]...\n", "", nullptr, ""},
    {"help_long", "--help", 0, "usage: qpk", "", nullptr, ""},
    {"version", "-V", 0, "qpk 0.1.0 (formats", "", nullptr, ""},
    {"version_long", "--version", 0, "qpk 0.1.0", "", nullptr, ""},
    {"unknown_short", "-x a.txt", 1, "", "qpk: unknown option -x\nTry 'qpk -h' for help.\n", nullptr, ""},
    {"unknown_long", "--frobnicate a.txt", 1, "", "qpk: unknown option --frobnicate\n", nullptr, ""},
    {"long_with_value", "--keep=yes a.txt", 1, "", "qpk: option --keep takes no value\n", nullptr, ""},
    {"mode_zero", "-0 a.txt", 1, "", "qpk: mode 0 is not 1 to 20\n", nullptr, ""},
    {"mode_21", "-21 a.txt", 1, "", "qpk: mode 21 is not 1 to 20\n", nullptr, ""},
    {"mode_past_format", "-F04 -5 a.txt", 1, "", "qpk: format 0.04 has modes 1 to 4, not 5\n", nullptr, ""},
    {"format_unknown", "-F02 a.txt", 1, "", "qpk: unknown format '02' (formats: 05, 04, 03, 01)\n", nullptr, ""},
    {"format_missing", "-F", 1, "", "qpk: option -F needs a value\n", nullptr, ""},
    {"output_missing", "-o", 1, "", "qpk: option -o needs a value\n", nullptr, ""},
    {"threads_bad", "-T x a.txt", 1, "", "qpk: -T needs a thread count from 0 to 1024, not 'x'\n", nullptr, ""},
    {"threads_long_bad", "--threads=-1 a.txt", 1, "", "qpk: -T needs a thread count", nullptr, ""},
    {"d_and_t", "-dt a.txt.qpk", 1, "", "qpk: -d, -t and -l exclude one another\n", nullptr, ""},
    {"t_and_l", "-t -l a.txt.qpk", 1, "", "qpk: -d, -t and -l exclude one another\n", nullptr, ""},
    {"nocheck_when_testing", "-t --no-check a.txt.qpk", 1, "", "qpk: --no-check applies to compressing only\n", nullptr,
     ""},
    {"name_when_compressing", "-N a.txt", 1, "", "qpk: -N applies to restoring only\n", nullptr, ""},
    {"stdout_when_listing", "-lc a.txt.qpk", 1, "", "qpk: -t and -l write no file: -c and -o do not apply\n", nullptr,
     ""},
    {"rm_when_testing", "-t --rm a.txt.qpk", 1, "", "qpk: -t and -l remove nothing: --rm does not apply\n", nullptr,
     ""},
    {"stdout_and_output", "-c -o x a.txt", 1, "", "qpk: -c and -o exclude one another\n", nullptr, ""},
    {"name_and_output", "-dN -o x a.txt.qpk", 1, "", "qpk: -N and -c or -o exclude one another\n", nullptr, ""},
    {"stdout_and_rm", "-c --rm a.txt", 1, "", "qpk: -c keeps its input: --rm does not apply\n", nullptr, ""},
    {"output_two_inputs", "-o x a.txt b.txt", 1, "", "qpk: -o names one output, for one input\n", nullptr, ""},
    {"output_recursive", "-r -o x .", 1, "", "qpk: -o names one output, for one input\n", nullptr, ""},
    {"stdout_recursive_unchecked", "--no-check -rc .", 1, "",
     "qpk: --no-check -c takes one input: joined archives without trailers cannot be told apart\n", nullptr, ""},
    {"suffix_empty", "-S '' a.txt", 1, "", "qpk: the suffix (-S) may not be empty\n", nullptr, ""},
    {"suffix_slash", "--suffix=/x a.txt", 1, "", "qpk: the suffix (-S) may not hold '/'\n", nullptr, ""},
    {"suffix_missing", "-S", 1, "", "qpk: option -S needs a value\n", nullptr, ""},
    {"best_with_value", "--best=1 a.txt", 1, "", "qpk: option --best takes no value\n", nullptr, ""},
    {"stdout_two_inputs_unchecked", "--no-check -c a.txt b.txt", 1, "",
     "qpk: --no-check -c takes one input: joined archives without trailers cannot be told apart\n", nullptr, ""},
    // Accepted forms, each leaving its mark.
    {"compress_default", "-f a.txt", 0, "", "", nullptr, ""},
    {"cluster", "-kfq9 a.txt", 0, "", "", nullptr, ""},
    {"format_long", "--format=0.03 -f -o f.qpk a.txt", 0, "", "", nullptr, ""},
    {"format_next_arg", "-F 01 -f -o f.qpk a.txt", 0, "", "", nullptr, ""},
    {"threads_cluster", "-fT2 a.txt", 0, "", "", nullptr, ""},
    {"verbose_compress", "-v -f a.txt", 0, "", "a.txt: 3000 -> ", nullptr, ""},
    {"test_quiet", "-tq a.txt.qpk", 0, "", "", nullptr, ""},
    {"test", "-t a.txt.qpk", 0, "a.txt.qpk: ok, format 0.05 (qpk05), 3000 bytes, checksum verified\n", "", nullptr, ""},
    {"test_forced_format", "-t -F05 a.txt.qpk", 0, "a.txt.qpk: ok, format 0.05 (qpk05)", "", nullptr, ""},
    {"restore_stdout", "-dc a.txt.qpk", 0, "the ", "", nullptr, ""},
    {"restore_verbose", "-dvf a.txt.qpk", 0, "", "a.txt.qpk: format 0.05, ", nullptr, ""},
    {"end_of_options", "-f -- -dash", 0, "", "", nullptr, ""},
    {"list_forced", "-l -F05 a.txt.qpk", 0, "     archive       length", "", nullptr, ""},
    // -r in the table's directory: the one archive tested; compressing
    // passes over it, and finds the others' archives already there.
    {"recursive_test", "-rt .", 0, "./a.txt.qpk: ok, format 0.05 (qpk05), 3000 bytes, checksum verified\n", "", nullptr,
     ""},
    {"recursive_compress", "-r .", 2, "", "qpk: ./a.txt.qpk: already exists; not overwritten", nullptr,
     "+-dash.qpk +noise.qpk -a.txt.qpk.qpk"},
    // The last of -k and --rm wins, as in zstd.
    {"keep_then_rm", "-f -k --rm a.txt", 0, "", "", nullptr, "-a.txt +a.txt.qpk"},
    {"rm_then_keep", "-f --rm -k a.txt", 0, "", "", nullptr, "+a.txt +a.txt.qpk"},
    // A level is ignored where nothing is compressed, as gzip and zstd do.
    {"mode_when_restoring", "-d -9 -f a.txt.qpk", 0, "", "", nullptr, "+a.txt"},
    {"best_when_testing", "-t --best a.txt.qpk", 0, "a.txt.qpk: ok", "", nullptr, ""},
    {"mode_when_listing", "-l -20 --fast a.txt.qpk", 0, "     archive", "", nullptr, ""},
    // --fast and --best are modes, the last of them winning (the mode is
    // checked after the table).
    {"fast", "--fast -f a.txt", 0, "", "", nullptr, ""},
    {"best_04", "-F04 --best -f a.txt", 0, "", "", nullptr, ""},
    {"best_then_mode", "--best -2 -f a.txt", 0, "", "", nullptr, ""},
    // -o - is standard output, both ways; no file named -.
    {"output_dash", "-o - a.txt", 0, "", "", nullptr, "--"},
    {"output_dash_restore", "-d -o - a.txt.qpk", 0, "the ", "", nullptr, "--"},
    // -S names the archive both ways.
    {"suffix", "-S .z a.txt", 0, "", "", nullptr, "+a.txt.z"},
    {"suffix_restore", "-d --suffix=.txt.qpk a.txt.qpk", 0, "", "", nullptr, "+a"},
    {"suffix_compress_skip", "-S .txt a.txt", 2, "", "qpk: a.txt: already has the .txt suffix -- unchanged\n", nullptr,
     ""},
    {"suffix_restore_unknown", "-d -S .z a.txt.qpk", 2, "", "qpk: a.txt.qpk: unknown suffix -- ignored", nullptr, ""},
    // Data that grows is said to grow, whatever the status; -q hides it.
    {"expansion", "-f noise", 0, "", "qpk: noise: did not compress: 3000 -> ", nullptr, "+noise.qpk"},
    {"expansion_quiet", "-qf noise", 0, "", "", nullptr, "+noise.qpk"},
    {"no_progress", "--no-progress -f a.txt", 0, "", "", nullptr, ""},
    // QPK_OPTIONS gives defaults that the command line overrides; what it
    // says wrong is dropped with a warning, and never fails the run.
    {"env_mode", "-f a.txt", 0, "", "", "-1", ""},
    {"env_overridden", "-2 -f a.txt", 0, "", "", "-9 -q", ""},
    {"env_verbose", "-f a.txt", 0, "", "a.txt: 3000 -> ", "-v", ""},
    {"env_quiet_overridden", "-v -f a.txt", 0, "", "a.txt: 3000 -> ", "--quiet", ""},
    {"env_bad_words", "-f a.txt", 0, "",
     "qpk: QPK_OPTIONS: 'junk' is not an option; ignored\n"
     "qpk: QPK_OPTIONS: -d is not a default it may set (",
     "junk -d", "+a.txt"},
    {"env_bad_value", "-f a.txt", 0, "", "qpk: QPK_OPTIONS: -T needs a thread count from 0 to 1024, not 'x'; ignored\n",
     "-Tx", ""},
    {"env_mode_past_format", "-F04 -f a.txt", 0, "", "qpk: QPK_OPTIONS: format 0.04 has modes 1 to 4, not 9; ignored\n",
     "-9", ""},
    {"env_archive_settings_when_restoring", "-d -f a.txt.qpk", 0, "", "", "-F04 --no-check --best", "+a.txt"},
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << "qpk " << c.args; }

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, Row) {
  const OptionCase& c = GetParam();
  // A row that names a format this build leaves out is refused for that.
  for (const qpk::Format f : qpk::kAllFormats) {
    const std::string args = c.args;
    if (!qpk::format_available(f) && (args.find(std::string("-F") + (qpk::format_name(f) + 2)) != std::string::npos ||
                                      args.find(std::string("=") + qpk::format_name(f)) != std::string::npos)) {
      GTEST_SKIP() << "needs format " << qpk::format_name(f);
    }
  }
  ScratchDir dir(std::string("opt-") + c.name);
  std::vector<uint8_t> text = qpk::test::bytes_of("the ");
  const std::vector<uint8_t> more = qpk::test::wordy_text(2'996, 19);
  text.insert(text.end(), more.begin(), more.end());
  spit(dir.path / "a.txt", text);
  spit(dir.path / "-dash", text);
  spit(dir.path / "noise", qpk::test::random_bytes(3'000, 20));
  ASSERT_EQ(qpk_in(dir.path, "a.txt").status, 0);
  const std::vector<std::string> before = dir.names();
  const std::string env = c.env ? "QPK_OPTIONS=" + sh(c.env) + " " : "unset QPK_OPTIONS; ";
  const Outcome r = run_in(dir.path, env + kQpk + " " + c.args);
  const std::string name = c.name;
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
  if (!*c.out && name != "output_dash") {
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  if (!*c.err) {
    EXPECT_EQ(r.err, "");
  }
  // A refused command line touches nothing.
  if (c.status == 1) {
    EXPECT_EQ(dir.names(), before);
  }
  std::istringstream files(c.files);
  for (std::string f; files >> f;) {
    EXPECT_EQ(fs::exists(dir.path / f.substr(1)), f[0] == '+') << f;
  }
  if (name == "end_of_options") {
    EXPECT_TRUE(fs::exists(dir.path / "-dash.qpk"));
  }
  if (name == "output_dash") {
    const auto t = qpk::decode_trailer(qpk::test::bytes_of(r.out));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->input_length, text.size());
  }
  const std::pair<const char*, int> modes[] = {{"fast", 1},     {"best_04", 4},        {"best_then_mode", 2},
                                               {"env_mode", 1}, {"env_overridden", 2}, {"env_mode_past_format", 3}};
  for (const auto& [row, mode] : modes) {
    if (name != row) continue;
    const qpk::Identification id = qpk::identify_file((dir.path / "a.txt.qpk").string());
    ASSERT_NE(id.best(), nullptr);
    EXPECT_EQ(id.best()->header.mode, mode);
  }
  if (name == "format_long" || name == "format_next_arg") {
    const qpk::Identification id = qpk::identify_file((dir.path / "f.qpk").string());
    ASSERT_NE(id.best(), nullptr);
    EXPECT_EQ(id.best()->format, name == "format_long" ? qpk::Format::f03 : qpk::Format::f01);
  }
}

INSTANTIATE_TEST_SUITE_P(Qpk, Options, ::testing::ValuesIn(kOptionCases),
                         [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

}  // namespace
