// qpkinfo run as a user runs it: archives of every built program made from
// the corpus are named by the format that wrote them, damaged ones are
// refused, and its verdicts agree with what the programs restore.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qpk/qpk.h"
#include "tests/support/corpus.h"
#include "tests/support/emulator.h"
#include "tests/support/hex.h"
#include "tests/support/memory_run.h"
#include "tests/support/program_path.h"
#include "tests/support/shell_run.h"

namespace {

namespace fs = std::filesystem;
using qpk::test::Outcome;
using qpk::test::run_in;
using qpk::test::sh;
using qpk::test::slurp;
using qpk::test::spit;

// Entries are referred to by position: CorpusArchive::program indexes a vector from one call of
// programs() and is used with the vector from a later call, so the order must be the same each
// time.
struct Program {
  std::string name;    // "qpk05"
  std::string format;  // "0.05"
  std::string path;
  std::vector<int> modes;  // modes the corpus archives cycle through
};

// Each program of the build; every mode of a format that has few, else a
// spread of them up to the largest.
std::vector<Program> programs() {
  // The modes list must never be empty, since SetUpTestSuite takes an index modulo its size; a
  // max_mode of at least 1 guarantees that. A max_mode of 4 gives 1, 2, 3, 4.
  std::vector<Program> p;
  for (const qpk::BuiltFormat& f : qpk::built_formats()) {
    std::vector<int> modes;
    if (f.config->max_mode <= 4) {
      for (int mode = 1; mode <= f.config->max_mode; ++mode) modes.push_back(mode);
    } else {
      // The fixed entries are not checked against the limit, so this branch relies on max_mode
      // being at least 12.
      modes = {1, 3, 8, 12, f.config->max_mode};
    }
    p.push_back({f.program, f.config->format_name, qpk::test::program_path(f.tag), modes});
  }
  return p;
}

// args is pasted into a shell command as it stands, which lets one string carry several options
// and files. Callers must therefore put paths they don't control through sh(); relative names are
// resolved in dir.
Outcome qpkinfo(const fs::path& dir, const std::string& args) {
  return run_in(dir, qpk::test::program_command(sh(QPKINFO_PATH)) + " " + args);
}

// A final newline does not start another line: "a\nb\n" gives two entries and an empty text gives
// none. The tests that compare line counts with archive or program counts depend on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// rfind with position 0 can only match at the very start, so a long output is not searched any
// further.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The formats a qpkinfo line names as sound: "x: format 0.04 or 0.03 (...".
std::vector<std::string> sound_formats(const std::string& line) {
  std::vector<std::string> formats;
  const size_t at = line.find(": format ");
  if (at == std::string::npos) return formats;
  // The 9 is the length of ": format ". For "x: format 0.04 or 0.03 (...", at is 1 and " (" is
  // found at 22, so 12 characters from position 10 are taken: "0.04 or 0.03".
  std::istringstream words(line.substr(at + 9, line.find(" (", at) - at - 9));
  for (std::string w; words >> w;) {
    if (w != "or") formats.push_back(w);
  }
  return formats;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Owns a directory under the system's temporary one for as long as the object lives. The process
// id keeps test processes running side by side apart; the label has to do so within one process,
// because the constructor wipes whatever already has that path.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& label)
      : path(fs::temp_directory_path() / ("qpkinfo-test-" + std::to_string(::getpid()) + "-" + label)) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~ScratchDir() { fs::remove_all(path); }
  fs::path path;
};

// One archive made by a real program from a corpus file.
struct CorpusArchive {
  fs::path archive;    // absolute
  fs::path original;   // the file it was made from
  // A bare file name without directories; it is both what qpkinfo must report and the name under
  // which a program restores the file in its working directory.
  std::string stored;  // its stored name
  size_t program = 0;  // index into programs()
  int mode = 0;
};

#if defined(QPK_SANITIZED) || defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ by itself under AddressSanitizer; any other sanitizer build has
// to define QPK_SANITIZED to get the shorter corpus run.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The files of the benchmark corpus's Canterbury and Calgary sets (every
// third under the sanitizers).
struct FromCorpus {
  // Archives<Source> uses exactly these four static members, so another source of files needs the
  // same set. The label becomes part of the scratch directory's name.
  static constexpr const char* label = "corpus";
  static bool available() { return qpk::test::corpus_missing().empty(); }
  static void skip_unless_available() { QPK_NEED_CORPUS(); }
  static std::vector<fs::path> files(const fs::path&) {
    std::vector<fs::path> files;
    for (const char* set : {"canterbury", "calgary"}) {
      for (const auto& e : fs::directory_iterator(fs::path(qpk::test::corpus_dir()) / set)) {
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
      }
    }
    // Directory iteration has no defined order. Sorting makes a file's index, and with it the mode
    // it is packed with and whether a sanitizer run picks it, the same on every run.
    std::sort(files.begin(), files.end());
    std::vector<fs::path> chosen;
    // With a step of 3, eight files would give those at 0, 3 and 6.
    for (size_t f = 0; f < files.size(); f += kSanitized ? 3 : 1) chosen.push_back(files[f]);
    return chosen;
  }
};

// Generated text, binary, executable and bitmap files, written to scratch.
struct FromGenerated {
  static constexpr const char* label = "generated";
  static bool available() { return true; }
  static void skip_unless_available() {}
  static std::vector<fs::path> files(const fs::path& scratch) {
    // The inputs get a subdirectory of their own because the archives are written directly into
    // scratch.
    const fs::path dir = scratch / "inputs";
    fs::create_directories(dir);
    std::vector<fs::path> files;
    for (const qpk::test::GeneratedFile& g : qpk::test::generated_corpus(true)) {
      files.push_back(dir / g.name);
      spit(files.back(), g.bytes);
    }
    files.push_back(dir / "tiny.txt");
    spit(files.back(), qpk::test::wordy_text(3000, 5));
    return files;
  }
};

// The archives are made once for the whole suite: every file of the source
// with every built program, the modes cycling through each program's range.
template <class Source>
class Archives : public ::testing::Test {
 protected:
  // gtest calls this once before the first test of a suite. Both pointers are set before the early
  // return, so an absent corpus leaves an empty list that teardown can still delete, while SetUp
  // deals with the tests themselves.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir(Source::label);
    archives_ = new std::vector<CorpusArchive>;
    if (!Source::available()) return;
    const std::vector<Program> progs = programs();
    const std::vector<fs::path> files = Source::files(scratch_->path);
    for (size_t f = 0; f < files.size(); ++f) {
      for (size_t p = 0; p < progs.size(); ++p) {
        CorpusArchive a;
        a.original = files[f];
        a.stored = files[f].filename().string();
        a.program = p;
        // Adding p makes neighbouring programs start at different places in their lists. With the
        // modes 1, 3, 8, 12 and the maximum, file 2 and program 1 give index 3, so mode 12. A
        // program goes through its whole list only if there are at least as many files as modes.
        a.mode = progs[p].modes[(f + p) % progs[p].modes.size()];
        // The name is built from the file name and program alone, so file names must be unique
        // within a source, even across its directories; otherwise a later archive would replace an
        // earlier one.
        a.archive = scratch_->path / (a.stored + "." + progs[p].name);
        // Run in the input's own directory so that the program is given, and stores, only the bare
        // name. The archive path must be absolute for that reason.
        const Outcome c = run_in(files[f].parent_path(), qpk::test::program_command(sh(progs[p].path)) + " c " +
                                                             std::to_string(a.mode) + " " + sh(a.stored) + " " +
                                                             sh(a.archive.string()));
        ASSERT_EQ(c.status, 0) << progs[p].name << " " << a.stored << ": " << c.err;
        archives_->push_back(a);
      }
    }
  }
  static void TearDownTestSuite() {
    delete archives_;
    delete scratch_;
  }
  // Skipping has to happen here and not in SetUpTestSuite: gtest leaves out a test's body once its
  // SetUp has skipped.
  void SetUp() override { Source::skip_unless_available(); }

  // Each instantiation of the template has its own pair of these, so the two suites never share
  // archives.
  static inline ScratchDir* scratch_ = nullptr;
  static inline std::vector<CorpusArchive>* archives_ = nullptr;
};

// TEST_F needs a plain identifier as its fixture, which a template instantiation is not; these
// classes supply the names.
class CorpusArchives : public Archives<FromCorpus> {};
class GeneratedArchives : public Archives<FromGenerated> {};

// qpkinfo's line per archive, from one run over all of them.
std::map<std::string, std::string> lines_by_archive(const std::vector<CorpusArchive>& archives, const fs::path& dir,
                                                    const std::string& options, Outcome& outcome) {
  std::string args = options;
  for (const CorpusArchive& a : archives) {
    args.push_back(' ');
    args.append(sh(a.archive.string()));
  }
  // The whole outcome goes back to the caller, since lines that belong to no archive are dropped
  // from the map and would show up only in its raw output.
  outcome = qpkinfo(dir, args);
  std::map<std::string, std::string> lines;
  for (const std::string& line : lines_of(outcome.out)) {
    for (const CorpusArchive& a : archives) {
      // The ": " after the path is part of the match, so that an archive whose path is the
      // beginning of another's does not claim that one's line.
      if (starts_with(line, a.archive.string() + ": ")) lines[a.archive.string()] = line;
    }
  }
  return lines;
}

void every_archive_is_named_by_the_format_that_wrote_it(const std::vector<CorpusArchive>& archives,
                                                        const fs::path& scratch) {
  // Without this an empty list would pass, as the loop below would check nothing.
  ASSERT_FALSE(archives.empty());
  Outcome r;
  const auto lines = lines_by_archive(archives, scratch, "", r);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // Catches surplus or repeated lines, which the map would hide by dropping them or keeping the
  // last.
  EXPECT_EQ(lines_of(r.out).size(), archives.size());
  const std::vector<Program> progs = programs();
  for (const CorpusArchive& a : archives) {
    SCOPED_TRACE(a.archive.string());
    ASSERT_EQ(lines.count(a.archive.string()), 1u);
    const std::string& line = lines.at(a.archive.string());
    const Program& p = progs[a.program];
    // Membership and not equality, because a line may name several formats as sound for the same
    // archive.
    EXPECT_TRUE(contains(sound_formats(line), p.format)) << line;
    EXPECT_NE(line.find(p.name), std::string::npos) << line;
    EXPECT_NE(line.find("name \"" + a.stored + "\", " + std::to_string(fs::file_size(a.original)) + " bytes, type "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("archive " + std::to_string(fs::file_size(a.archive)) + " bytes ("), std::string::npos) << line;
    // For qpk01 the mode is a field of its own; for the others it stands in brackets after the
    // dictionary limit. The punctuation on both sides is needed: a search for "mode 1" alone would
    // also accept mode 12.
    const std::string mode =
        p.name == "qpk01" ? ", mode " + std::to_string(a.mode) + "," : " (mode " + std::to_string(a.mode) + "),";
    EXPECT_NE(line.find(mode), std::string::npos) << line;
  }
}

// What qpkinfo calls sound, the program of that format restores; what a
// program refuses, qpkinfo does not call sound in its format; and the
// writer's program restores the original bytes.
void verdicts_agree_with_what_the_programs_restore(const std::vector<CorpusArchive>& archives,
                                                   const fs::path& scratch) {
  Outcome r;
  const auto lines = lines_by_archive(archives, scratch, "", r);
  const std::vector<Program> progs = programs();
  const fs::path out = scratch / "restored";
  fs::create_directories(out);
  for (const CorpusArchive& a : archives) {
    // An archive without a line makes at() throw, which ends the test as a failure.
    const std::vector<std::string> sound = sound_formats(lines.at(a.archive.string()));
    for (size_t p = 0; p < progs.size(); ++p) {
      SCOPED_TRACE(a.archive.string() + " restored by " + progs[p].name);
      const Outcome d = run_in(out, qpk::test::program_command(sh(progs[p].path)) + " d " + sh(a.archive.string()));
      const fs::path restored = out / a.stored;
      if (contains(sound, progs[p].format)) {
        EXPECT_EQ(d.status, 0) << d.err;
        // A file that was not restored counts as 0 bytes, because file_size would throw on a
        // missing path.
        EXPECT_EQ(fs::exists(restored) ? fs::file_size(restored) : 0, fs::file_size(a.original));
      }
      // The agreement is one-sided: a program may restore an archive that qpkinfo does not call
      // sound in its format, and that is not reported here.
      if (d.status != 0) {
        EXPECT_FALSE(contains(sound, progs[p].format)) << d.err;
      }
      if (p == a.program) {
        EXPECT_EQ(d.status, 0) << d.err;
        // Compared inside EXPECT_TRUE so that a mismatch does not print both files' bytes.
        EXPECT_TRUE(qpk::test::read_file(restored.string()) == qpk::test::read_file(a.original.string()));
      }
      // The next program restores to the same name, and a file left behind would pass for its
      // result.
      fs::remove(restored);
    }
  }
}

// Truncations and trailing bytes are refused, whichever program wrote the
// archive; single byte flips may decode, but never against a program.
void damaged_archives_are_refused(const std::vector<CorpusArchive>& archives) {
  const std::vector<Program> progs = programs();
  ScratchDir dir("damaged");
  const fs::path out = dir.path / "restored";
  fs::create_directories(out);
  // The archives of the two smallest files per program keep this quick.
  std::vector<CorpusArchive> chosen = archives;
  // The archives come grouped by file, in program order. A stable sort keeps files of equal size
  // from mixing their groups, so the first 2 * progs.size() entries are two whole groups: with 5
  // programs, 10 archives of two files.
  std::stable_sort(chosen.begin(), chosen.end(), [](const CorpusArchive& x, const CorpusArchive& y) {
    return fs::file_size(x.original) < fs::file_size(y.original);
  });
  // The min matters because resize would otherwise extend a short list with empty entries.
  chosen.resize(std::min(chosen.size(), 2 * progs.size()));
  size_t checked = 0;
  for (const CorpusArchive& a : chosen) {
    const std::vector<uint8_t> bytes = qpk::test::read_file(a.archive.string());
    struct Variant {
      std::string label;
      std::vector<uint8_t> bytes;
      bool must_refuse;
    };
    // The cuts and flips are computed without bounds checks and need an archive of at least 31
    // bytes.
    std::vector<Variant> variants = {
        {"cut12", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12), true},
        {"half", std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2), true},
        {"short2", std::vector<uint8_t>(bytes.begin(), bytes.end() - 2), true},
    };
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0x5A);
    variants.push_back({"trailing", longer, true});
    for (size_t k = 1; k <= 6; ++k) {
      std::vector<uint8_t> flipped = bytes;
      // Spreads six flips between byte 30 and the end, leaving the first 30 bytes alone. For 101
      // bytes the positions are 40, 50, 60, 70, 80 and 90, and k also selects the bit, from 0x02
      // at k = 1 to 0x40 at k = 6.
      flipped[30 + (bytes.size() - 31) * k / 7] ^= static_cast<uint8_t>(1u << (k % 8));
      variants.push_back({"flip" + std::to_string(k), flipped, false});
    }
    for (const Variant& v : variants) {
      const fs::path path = dir.path / (a.archive.filename().string() + "." + v.label);
      spit(path, v.bytes);
      SCOPED_TRACE(path.string());
      const Outcome info = qpkinfo(dir.path, sh(path.string()));
      const std::vector<std::string> sound = sound_formats(info.out);
      if (v.must_refuse) {
        EXPECT_EQ(info.status, 1);
        // Either answer is a refusal: the cut may leave enough to recognize a format, or too
        // little for any.
        EXPECT_TRUE(starts_with(info.out, path.string() + ": damaged: as format ") ||
                    info.out == path.string() + ": not a qpk archive, " + std::to_string(v.bytes.size()) + " bytes\n")
            << info.out;
      } else {
        // A flip has no fixed verdict, but the exit status must match the printed one: 0 if some
        // format is named as sound, 1 if none is.
        EXPECT_EQ(info.status, sound.empty() ? 1 : 0) << info.out;
      }
      for (const Program& p : progs) {
        const Outcome d = run_in(out, qpk::test::program_command(sh(p.path)) + " d " + sh(path.string()));
        if (contains(sound, p.format)) {
          EXPECT_EQ(d.status, 0) << p.name << ": " << d.err;
        }
        // Only the cuts are held against the program of the writer's format. For the trailing byte
        // only qpkinfo's refusal is required. The status must be exactly 1, so a crash does not
        // count as a refusal.
        if (p.format == progs[a.program].format && v.label != "trailing" && v.must_refuse) {
          EXPECT_EQ(d.status, 1) << p.name << " restored " << v.label;
        }
        fs::remove(out / a.stored);
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

// The shared checks read the archives without changing them and write their own files elsewhere,
// so the tests of a suite can run alone or in any order.
TEST_F(CorpusArchives, EveryArchiveIsNamedByTheFormatThatWroteIt) {
  every_archive_is_named_by_the_format_that_wrote_it(*archives_, scratch_->path);
}
TEST_F(GeneratedArchives, EveryArchiveIsNamedByTheFormatThatWroteIt) {
  every_archive_is_named_by_the_format_that_wrote_it(*archives_, scratch_->path);
}
TEST_F(CorpusArchives, VerdictsAgreeWithWhatTheProgramsRestore) {
  verdicts_agree_with_what_the_programs_restore(*archives_, scratch_->path);
}
TEST_F(GeneratedArchives, VerdictsAgreeWithWhatTheProgramsRestore) {
  verdicts_agree_with_what_the_programs_restore(*archives_, scratch_->path);
}
TEST_F(CorpusArchives, DamagedArchivesAreRefused) { damaged_archives_are_refused(*archives_); }
TEST_F(GeneratedArchives, DamagedArchivesAreRefused) { damaged_archives_are_refused(*archives_); }

// The line of a known archive, field by field, and the -v lines under it.
TEST(Qpkinfo, LineOfAKnownArchive) {
  ScratchDir dir("line");
  const std::vector<uint8_t> data = qpk::test::wordy_text(1000, 7);
  spit(dir.path / "a.txt", data);
  const std::vector<Program> progs = programs();
  for (const Program& p : progs) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(run_in(dir.path, qpk::test::program_command(sh(p.path)) + " c 3 a.txt a.qpk").status, 0);
    const uint64_t size = fs::file_size(dir.path / "a.qpk");
    char ratio[32];
    // The ratio is archive size over the 1000 input bytes, to one decimal: an archive of 612 bytes
    // would give "61.2%".
    std::snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * static_cast<double>(size) / 1000.0);
    const std::string dict = p.name == "qpk01" ? "mode 3" : "dict_limit 4096 (mode 3)";
    // The whole line is compared, so here exactly one format may be named as sound; an "or" with a
    // second one fails the test.
    const std::string expected = "a.qpk: format " + p.format + " (" + p.name +
                                 "), name \"a.txt\", 1000 bytes, type 9 (Text), " + dict + ", archive " +
                                 std::to_string(size) + " bytes (" + ratio + ")";
    Outcome r = qpkinfo(dir.path, "a.qpk");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected + "\n");

    r = qpkinfo(dir.path, "-v a.qpk");
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = lines_of(r.out);
    // The usual line comes first, then one line for each built program in the order of programs(),
    // which the indexing below relies on.
    ASSERT_EQ(lines.size(), 1 + progs.size());
    EXPECT_EQ(lines[0], expected);
    for (size_t i = 0; i < progs.size(); ++i) {
      const Program& q = progs[i];
      const std::string head = "  " + q.format + " (" + q.name + "): ";
      EXPECT_TRUE(starts_with(lines[1 + i], q.name == p.name ? head + "restores soundly" : head + "ruled out: "))
          << lines[1 + i];
    }
  }
}

// An empty file's archive holds the header and one 0 byte; other formats
// with the same header layout may restore it too, and say so.
TEST(Qpkinfo, EmptyFilesInEveryFormat) {
  ScratchDir dir("empty");
  spit(dir.path / "e.txt", {});
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(run_in(dir.path, qpk::test::program_command(sh(p.path)) + " c 1 e.txt e.qpk").status, 0);
    const Outcome r = qpkinfo(dir.path, "e.qpk");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(sound_formats(r.out), p.format)) << r.out;
    EXPECT_NE(r.out.find(", name \"e.txt\", 0 bytes, type 9 (Text), "), std::string::npos) << r.out;
    // There is no ratio to an original of 0 bytes, so the line must not show a percentage.
    EXPECT_EQ(r.out.find('%'), std::string::npos) << r.out;
  }
}

TEST(Qpkinfo, TestOnlyPrintsWhatIsNotSound) {
  // One program is enough for this test, but programs()[0] needs at least one to exist.
  if (programs().empty()) GTEST_SKIP();
  ScratchDir dir("test-only");
  spit(dir.path / "a.txt", qpk::test::wordy_text(20'000, 3));
  ASSERT_EQ(run_in(dir.path, qpk::test::program_command(sh(programs()[0].path)) + " c 2 a.txt good.qpk").status, 0);
  ASSERT_EQ(run_in(dir.path, "cp good.qpk good2.qpk").status, 0);
  spit(dir.path / "plain", qpk::test::bytes_of("hello"));

  Outcome r = qpkinfo(dir.path, "-t good.qpk good2.qpk");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // The bad file stands between two sound ones, which shows that it neither stops the run nor has
  // its status overwritten by the good archive after it.
  r = qpkinfo(dir.path, "-t good.qpk plain good2.qpk");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "plain: not a qpk archive, 5 bytes\n");

  // -tv shows everything, as -v does.
  r = qpkinfo(dir.path, "-tv good.qpk");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines_of(r.out).size(), 1 + programs().size());
}

// An archive that lost its end is damaged in the format that wrote it, cut
// short, whether the stored length is more than what is left can hold or
// the stream runs out; its header fields are still shown.
TEST(Qpkinfo, CutArchivesAreDamagedCutShort) {
  ScratchDir dir("cut");
  spit(dir.path / "a.txt", qpk::test::wordy_text(50'000, 9));
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(run_in(dir.path, sh(p.path) + " c 2 a.txt a.qpk").status, 0);
    const std::vector<uint8_t> archive = qpk::test::read_file((dir.path / "a.qpk").string());
    // Even the shortest cut, 30 bytes, must keep the stored name and length readable, since the
    // first line is checked for both each time.
    for (size_t keep : {size_t{30}, archive.size() / 2, archive.size() - 2}) {
      SCOPED_TRACE(keep);
      spit(dir.path / "cut.qpk", std::vector<uint8_t>(archive.begin(), archive.begin() + keep));
      const Outcome r = qpkinfo(dir.path, "-v cut.qpk");
      EXPECT_EQ(r.status, 1);
      const std::vector<std::string> lines = lines_of(r.out);
      ASSERT_EQ(lines.size(), 1 + programs().size()) << r.out;
      // The format named here is left open, as another one may be reported; the reason for the
      // writer's own format is looked up in the -v lines below.
      EXPECT_TRUE(starts_with(lines[0], "cut.qpk: damaged: as format ")) << lines[0];
      EXPECT_NE(lines[0].find("name \"a.txt\", 50000 bytes"), std::string::npos) << lines[0];
      // Without this flag a missing line for the writer's format would go unnoticed, as the check
      // inside the loop would never run.
      bool tried = false;
      for (const std::string& line : lines) {
        if (starts_with(line, "  " + p.format + " (" + p.name + "): ")) {
          tried = true;
          EXPECT_NE(line.find("ruled out: cut short: "), std::string::npos) << line;
        }
      }
      EXPECT_TRUE(tried) << r.out;
    }
  }
}

TEST(Qpkinfo, CommandLineAndFileErrors) {
  ScratchDir dir("errors");
  fs::create_directories(dir.path / "adir");
  spit(dir.path / "plain", qpk::test::bytes_of("hello"));

  // A call without arguments is an error, with the usage on stderr and status 1; --help below
  // prints it on stdout with status 0.
  Outcome r = qpkinfo(dir.path, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(starts_with(r.err, "usage: qpkinfo [-t] [-v] ARCHIVE...\n")) << r.err;
  EXPECT_EQ(r.out, "");

  r = qpkinfo(dir.path, "-x plain");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(starts_with(r.err, "qpkinfo: unknown option -x\nusage: ")) << r.err;
  EXPECT_EQ(r.out, "");

  r = qpkinfo(dir.path, "--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(starts_with(r.out, "usage: qpkinfo")) << r.out;

  // The version is the entire output, so the file named after the option must not be reported on.
  for (const char* option : {"-V", "--version"}) {
    r = qpkinfo(dir.path, std::string(option) + " plain");
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.out, std::string("qpkinfo ") + QPK_VERSION_STRING + "\n") << option;
  }
  // Long options are not split into letters or shortened to -v, and the error quotes the full
  // word.
  r = qpkinfo(dir.path, "--verbose plain");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(starts_with(r.err, "qpkinfo: unknown option --verbose\nusage: ")) << r.err;

  // Every argument is reported, whatever happens to the others.
  r = qpkinfo(dir.path, "missing adir plain");
  EXPECT_EQ(r.status, 1);
  // The two messages are the system's texts for ENOENT and EISDIR, in argument order on stderr,
  // while the verdict on the readable file still goes to stdout.
  EXPECT_EQ(r.err, "missing: No such file or directory\nadir: Is a directory\n");
  EXPECT_EQ(r.out, "plain: not a qpk archive, 5 bytes\n");

  // After --, a name that starts with '-' is an archive.
  spit(dir.path / "-t", qpk::test::bytes_of("x"));
  r = qpkinfo(dir.path, "-- -t");
  EXPECT_EQ(r.status, 1);
  // The singular "byte" is expected for a size of 1.
  EXPECT_EQ(r.out, "-t: not a qpk archive, 1 byte\n");
}

}  // namespace
