// The memory figures of the manual pages are what the programs need: each
// page's MODES AND MEMORY tables give, per mode, the peak resident memory of
// compressing and of restoring one full block of incompressible data (it
// makes the most phrases, so it touches the most table pages), and of 1 MB
// and 10 MB of it; each figure must be within 25% of the peak measured here
// (the maximum resident set of the program as a child process, from
// wait4). A change to the tables' sizes or the block buffers shows up here,
// and the page is updated from the figures this test prints.
//
// Memory follows the input at every mode of every program: 1 MB of random
// bytes compresses and restores in at most 64 MiB, 10 MB in at most 10
// bytes a byte and 16 MiB. The fixed tables of qpk05's modes 5 to 7 once
// made 1 MB take 68 to 260 MiB, since every phrase touched a page of its
// own. From qpk05's mode 8, whose growing tables hold a phrase of random
// bytes in about 4 bytes, 10 MB restores in at most 6 bytes a byte, the
// process and the block buffer included (8.25 with 8 bytes a phrase).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/restore/pair_phrase_decoder.h"
#include "format05/coder.h"
#include "tests/support/coder_run.h"
#include "tests/support/corpus.h"
#include "tests/support/naive_model.h"
#include "tests/support/program_path.h"

namespace {

namespace fs = std::filesystem;

struct Program {
  const char* name;  // "qpk05"
  const char* path;
  size_t block_size;
  int compact_from = 0;  // the first mode that restores 10 MB in 6 bytes a byte, if any
};

struct Row {
  int mode = 0;
  uint64_t compress_mib = 0, restore_mib = 0;
};

// A row of the small inputs' table: 1 MB, then 10 MB.
struct SmallRow {
  int mode = 0;
  uint64_t mib[4] = {};  // compressing and restoring 1 MB, then 10 MB
};

// The numbers of each line of the page's MODES AND MEMORY section that
// matches row (its groups, in order).
std::vector<std::vector<uint64_t>> section_rows(const std::string& page, const std::regex& row) {
  std::ifstream in(page);
  std::vector<std::vector<uint64_t>> rows;
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".SH", 0) == 0) in_section = line == ".SH MODES AND MEMORY";
    std::smatch m;
    if (in_section && std::regex_match(line, m, row)) {
      std::vector<uint64_t> numbers;
      for (size_t i = 1; i < m.size(); ++i) numbers.push_back(std::stoull(m[i]));
      rows.push_back(numbers);
    }
  }
  return rows;
}

// The rows "mode|dict_limit|N MiB|N MiB".
std::vector<Row> memory_rows(const std::string& page) {
  std::vector<Row> rows;
  for (const auto& n : section_rows(page, std::regex(R"((\d+)\|\d+\|(\d+) MiB\|(\d+) MiB)"))) {
    rows.push_back({static_cast<int>(n[0]), n[1], n[2]});
  }
  return rows;
}

// The rows "mode|N MiB|N MiB|N MiB|N MiB".
std::vector<SmallRow> small_rows(const std::string& page) {
  std::vector<SmallRow> rows;
  for (const auto& n : section_rows(page, std::regex(R"((\d+)\|(\d+) MiB\|(\d+) MiB\|(\d+) MiB\|(\d+) MiB)"))) {
    rows.push_back({static_cast<int>(n[0]), {n[1], n[2], n[3], n[4]}});
  }
  return rows;
}

// Runs path with args in dir, its output discarded; returns its peak
// resident set in KiB, or 0 when it did not exit with status 0.
uint64_t peak_kib(const fs::path& dir, const std::vector<std::string>& args) {
  // Nothing is allocated between fork and exec.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_maxrss);  // given in KiB
}

uint64_t peak_mib(const fs::path& dir, const std::vector<std::string>& args) { return peak_kib(dir, args) / 1024; }

bool within_a_quarter(uint64_t stated, uint64_t measured) {
  return 4 * measured >= 3 * stated && 4 * measured <= 5 * stated;
}

// The small figures move by a few MiB from run to run (whether the block
// buffer got a huge page): within a quarter, or 4 MiB.
bool near(uint64_t stated, uint64_t measured) {
  return within_a_quarter(stated, measured) || (measured > stated ? measured - stated : stated - measured) <= 4;
}

// A directory of the test's own, with restored/ in it for the restoring
// runs; it and what the runs left go whatever happens.
struct Scratch {
  fs::path dir;
  explicit Scratch(const std::string& name) : dir(fs::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir / "restored");
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

void expect_page_figures_match_peaks(const Program& p) {
  const std::string page = std::string(QPK_MAN_DIR) + "/" + p.name + ".1";
  const std::vector<Row> rows = memory_rows(page);
  ASSERT_FALSE(rows.empty()) << page << " has no table of memory figures in MODES AND MEMORY";

  const Scratch scratch("qpk-memory-" + std::string(p.name));
  const fs::path& dir = scratch.dir;
  scratch.write("block.bin", qpk::test::random_bytes(p.block_size, 7));
  std::string measured_rows;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(p.name) + " mode " + std::to_string(row.mode));
    const uint64_t c = peak_mib(dir, {p.path, "c", std::to_string(row.mode), "block.bin", "block.qpk"});
    ASSERT_GT(c, 0u) << "compressing failed";
    const uint64_t d = peak_mib(dir / "restored", {p.path, "d", (dir / "block.qpk").string()});
    ASSERT_GT(d, 0u) << "restoring failed";
    EXPECT_TRUE(within_a_quarter(row.compress_mib, c))
        << "the page says " << row.compress_mib << " MiB to compress, measured " << c << " MiB";
    EXPECT_TRUE(within_a_quarter(row.restore_mib, d))
        << "the page says " << row.restore_mib << " MiB to restore, measured " << d << " MiB";
    measured_rows +=
        "  " + std::to_string(row.mode) + ": " + std::to_string(c) + " MiB | " + std::to_string(d) + " MiB\n";
    fs::remove(dir / "restored" / "block.bin");
  }
  std::printf("%s, measured peaks (mode: compressing | restoring):\n%s", p.name, measured_rows.c_str());
}

// Every mode, 1 MB and 10 MB of random bytes: within the bounds, and
// within a quarter of the page's figures where it gives them.
void expect_memory_follows_input(const Program& p, int modes) {
  const std::string page = std::string(QPK_MAN_DIR) + "/" + p.name + ".1";
  const std::vector<SmallRow> rows = small_rows(page);
  ASSERT_FALSE(rows.empty()) << page << " has no table of 1 MB and 10 MB figures in MODES AND MEMORY";
  const Scratch scratch("qpk-memory-small-" + std::string(p.name));
  const fs::path& dir = scratch.dir;
  const size_t sizes[2] = {1'000'000, 10'000'000};
  for (int s = 0; s < 2; ++s) scratch.write("in" + std::to_string(s), qpk::test::random_bytes(sizes[s], 8 + s));
  std::string measured_rows;
  for (int mode = 1; mode <= modes; ++mode) {
    SCOPED_TRACE(std::string(p.name) + " mode " + std::to_string(mode));
    uint64_t mib[4];
    for (int s = 0; s < 2; ++s) {
      const std::string in = "in" + std::to_string(s);
      const uint64_t c = peak_kib(dir, {p.path, "c", std::to_string(mode), in, "small.qpk"});
      ASSERT_GT(c, 0u) << "compressing failed";
      const uint64_t d = peak_kib(dir / "restored", {p.path, "d", (dir / "small.qpk").string()});
      ASSERT_GT(d, 0u) << "restoring failed";
      fs::remove(dir / "restored" / in);
      // In KiB: 64 MiB, or 10 bytes a byte and 16 MiB.
      const uint64_t bound = s == 0 ? 64 * 1024 : 10 * sizes[s] / 1024 + 16 * 1024;
      EXPECT_LE(c, bound) << "compressing " << sizes[s] << " bytes";
      EXPECT_LE(d, bound) << "restoring " << sizes[s] << " bytes";
      if (s == 1 && p.compact_from != 0 && mode >= p.compact_from) {
        EXPECT_LE(d, 6 * sizes[s] / 1024) << "restoring " << sizes[s] << " bytes in 6 bytes a byte";
      }
      mib[2 * s] = c / 1024;
      mib[2 * s + 1] = d / 1024;
    }
    for (const SmallRow& row : rows) {
      if (row.mode != mode) continue;
      for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(near(row.mib[i], mib[i]))
            << "the page says " << row.mib[i] << " MiB (column " << i + 1 << "), measured " << mib[i] << " MiB";
      }
    }
    measured_rows += "  " + std::to_string(mode) + "|" + std::to_string(mib[0]) + " MiB|" + std::to_string(mib[1]) +
                     " MiB|" + std::to_string(mib[2]) + " MiB|" + std::to_string(mib[3]) + " MiB\n";
  }
  std::printf("%s, measured peaks for 1 MB and 10 MB (mode|compressing|restoring|compressing|restoring):\n%s", p.name,
              measured_rows.c_str());
}

#if defined(QPK_SANITIZED) || defined(__SANITIZE_ADDRESS__)
#define QPK_SKIP_UNDER_SANITIZERS() \
  GTEST_SKIP() << "the sanitizers' own memory hides the programs' peaks; the Release build measures them"
#else
#define QPK_SKIP_UNDER_SANITIZERS() (void)0
#endif

// From qpk05's mode 8 a context whose first 8192 phrases are mostly of two
// bytes is rewritten into the compact layout in the middle of a block, and
// from then on its phrases of two and three bytes are copied from bytes
// held in the copy records: the restored file must be the input, with
// contexts from the previous byte (whose context is a pair's second byte)
// or from half-bytes (.bmp, where it is not), with flagged literals (.jpg),
// with text after the random bytes (compact and wide contexts side by
// side), past the restart of compact contexts (40 MB at mode 8), on the
// loop's own thread and with the copy thread. 3 MB of random bytes make
// about 10,000 phrases a context.
void expect_compact_contexts_restore_exactly(const char* program) {
  struct Case {
    const char* name;
    size_t random, text;
    int mode;
  };
  const Case cases[] = {
      {"random.bin", 3'000'000, 0, 8},
      {"halves.bmp", 3'000'000, 0, 8},
      {"flagged.jpg", 3'000'000, 0, 12},
      {"then_text.txt", 3'000'000, 2'000'000, 8},
      {"then_text.bmp", 3'000'000, 2'000'000, 16},
      {"restarts.bin", 40'000'000, 0, 8},
  };
  const Scratch scratch("qpk-compact-restore");
  const fs::path& dir = scratch.dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at mode " + std::to_string(c.mode));
#if defined(QPK_SANITIZED) || defined(__SANITIZE_ADDRESS__)
    if (c.random > 10'000'000) continue;  // too large for the sanitizer build
#endif
    std::vector<uint8_t> input = qpk::test::random_bytes(c.random, 31);
    const std::vector<uint8_t> text = qpk::test::wordy_text(c.text, 32);
    input.insert(input.end(), text.begin(), text.end());
    scratch.write(c.name, input);
    ASSERT_GT(peak_kib(dir, {program, "c", std::to_string(c.mode), c.name, "compact.qpk"}), 0u) << "compressing failed";
    for (const char* threads : {"1", ""}) {
      SCOPED_TRACE(std::string("QPK_THREADS=") + threads);
      setenv("QPK_THREADS", threads, 1);
      const uint64_t restored = peak_kib(dir / "restored", {program, "d", (dir / "compact.qpk").string()});
      unsetenv("QPK_THREADS");
      ASSERT_GT(restored, 0u) << "restoring failed";
      std::ifstream in(dir / "restored" / c.name, std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(bytes == input) << "the restored file differs from the input";
      fs::remove(dir / "restored" / c.name);
    }
  }
}

#ifdef QPK_HAVE_05
// A compact context that makes more long phrases than its LongPhrase
// indices reach since its restart keeps the rest at their phrase indices
// in a spill array (core/restore/pair_phrase_decoder.h): no compressor
// makes such a context, so the stream is written here. Half-byte contexts
// (no triples), dict_limit 2^25, all bytes 0, so every code word is in
// context 0: 8192 literals make it compact (all pairs), then each code
// word names pair 0 and makes a phrase of three bytes, kSpilled of them
// filling the indices and more spilled, and the last ones name the phrase
// made just before, spilled, of 3, 4, ... bytes. The block must come back
// whole, every byte 0.
TEST(CompactContexts, SpilledLongPhrasesRestore) {
  using Tables = qpk::PairPhraseGrowingTables;
  const qpk::CodingProfile profile{4, 4, false, false};
  const uint32_t dict_limit = 1u << 25;
  const uint32_t pairs_named = Tables::kSpilled + 1000;
  const uint32_t chain = 50;  // phrases of 3 to 52 bytes
  qpk::VectorSink sink;
  qpk::BitWriterLsb bits(sink);
  qpk::CodeWordWriter words(bits, dict_limit + 256);
  uint32_t k = 0;  // the phrases context 0 holds
  size_t n = 0;
  auto put = [&](uint32_t value, size_t bytes) {
    words.put_code(value, qpk::bit_length(k + 255));
    ++k;
    n += bytes;
  };
  for (uint32_t i = 0; i < Tables::kDecideAt; ++i) put(0, 1);
  for (uint32_t i = 0; i < pairs_named; ++i) put(256, 2);
  for (uint32_t i = 0; i < chain; ++i) put(256 + k - 1, 3 + i);
  for (int tail = 0; tail < 3; ++tail) {
    words.put_code(0, 8);
    ++n;
  }
  words.finish();
  bits.flush();
  const auto decoded = qpk::test::decode_blocks(qpk::f05::format_coder(), profile, dict_limit, sink.bytes, {n});
  ASSERT_TRUE(decoded.status.ok()) << "at position " << decoded.status.position;
  ASSERT_EQ(decoded.blocks.size(), 1u);
  EXPECT_EQ(std::count(decoded.blocks[0].begin(), decoded.blocks[0].end(), 0), static_cast<ptrdiff_t>(n));
}
#endif

// One test per program, so that CTest runs them side by side:
// ManualPageMemory.Qpk05 and InputSizedMemory.Qpk05 for qpk05.
// The first mode whose restoring keeps a phrase of random bytes in about 4
// bytes, if the format has one.
int compact_from(std::string_view tag) { return tag == "05" ? 8 : 0; }

class ProgramMemory : public ::testing::Test {
 public:
  ProgramMemory(const qpk::BuiltFormat& format, bool page) : format_(format), page_(page) {}
  void TestBody() override {
    QPK_SKIP_UNDER_SANITIZERS();
    const std::string path = qpk::test::program_path(format_.tag);
    const Program p{format_.program, path.c_str(), format_.config->block_size, compact_from(format_.tag)};
    if (page_) {
      expect_page_figures_match_peaks(p);
    } else {
      expect_memory_follows_input(p, format_.config->max_mode);
    }
  }

 private:
  const qpk::BuiltFormat& format_;
  bool page_;
};

[[maybe_unused]] const bool kRegistered = [] {
  for (const qpk::BuiltFormat& f : qpk::built_formats()) {
    const std::string name = std::string("Qpk") + f.tag;
    for (const bool page : {true, false}) {
      ::testing::RegisterTest(page ? "ManualPageMemory" : "InputSizedMemory", name.c_str(), nullptr, nullptr, __FILE__,
                              __LINE__, [&f, page]() -> ::testing::Test* { return new ProgramMemory(f, page); });
    }
  }
  return true;
}();

#ifdef QPK_HAVE_05
TEST(CompactContexts, Qpk05RestoresExactly) {
  expect_compact_contexts_restore_exactly(qpk::test::program_path("05").c_str());
}
#endif

}  // namespace
