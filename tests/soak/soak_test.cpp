// Random round trips, many of them, over every format: sizes from empty to a
// few hundred KB, every mode, names with and without the listed extensions,
// content that reaches every TypeCode, and now and then a small block size
// so that one file crosses many block starts. Every file must come back
// byte for byte, and compressing it again must give the same archive.
//
// The seed of a failing trip is printed, so it can be run again alone with
// QPK_SOAK_ONLY=<seed>.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>

#include "core/run/flows.h"
#include "core/seam/formats.h"
#include "tests/hostile/samples.h"
#include "tests/support/fuzz_samples.h"

namespace qpk {
namespace {

#if defined(QPK_SANITIZED) || defined(__SANITIZE_ADDRESS__)
constexpr int kTrips = 600;
constexpr size_t kLargest = 120'000;
#else
constexpr int kTrips = 2000;
constexpr size_t kLargest = 300'000;
#endif

struct Trip {
  ProgramConfig config;
  int mode;
  std::string name;
  std::vector<uint8_t> file;
};

// Trip i takes its type from a cycle over every signature, every extension
// and neither, so even a short run reaches every TypeCode; the rest is drawn
// from the seed.
Trip make_trip(const ProgramConfig& format, uint32_t seed, int i) {
  std::mt19937 gen(seed);
  Trip t{format, 1 + static_cast<int>(gen() % static_cast<uint32_t>(format.max_mode)), {}, {}};
  if (gen() % 10 == 0) t.config.block_size = 1 + gen() % 5000;

  size_t size;
  switch (gen() % 10) {
    case 0:
    case 1:
    case 2: size = gen() % 65; break;
    case 3:
    case 4:
    case 5: size = gen() % 4097; break;
    case 6:
    case 7:
    case 8: size = gen() % 65537; break;
    default: size = gen() % (kLargest + 1); break;
  }
  const auto& sigs = fuzz::signatures();
  const size_t extensions = sizeof fuzz::kExtensions / sizeof fuzz::kExtensions[0];
  const size_t type_pick = static_cast<size_t>(i) % (sigs.size() + extensions + 1);
  if (type_pick < sigs.size()) {
    t.file = sigs[type_pick].bytes;
    if (t.file.size() > size) size = t.file.size() + gen() % 100;
  }
  const auto kind = static_cast<fuzz::Body>(gen() % static_cast<uint32_t>(fuzz::Body::count));
  const auto rest = fuzz::body(kind, size - t.file.size(), gen);
  t.file.insert(t.file.end(), rest.begin(), rest.end());

  if (type_pick >= sigs.size() && type_pick < sigs.size() + extensions) {
    const char* ext = fuzz::kExtensions[type_pick - sigs.size()];
    t.name = std::string(gen() % 4 ? "file." : "dir/file.") + ext;
    return t;
  }
  const uint32_t pick = gen() % 10;
  if (pick < 4) {
    t.name = "file";
  } else if (pick < 6) {
    t.name = "dir/file.xyz";
  } else if (pick < 8) {
    // Only the first '.' separates: "b.txt" is no listed extension.
    t.name = std::string("a.b.") + fuzz::kExtensions[gen() % extensions];
  } else {
    // Any bytes: some cannot be file names and must be refused on restore.
    t.name.resize(gen() % 40);
    for (char& c : t.name) c = static_cast<char>(gen() % 4 == 0 ? "/.\0\\"[gen() % 4] : 'a' + gen() % 26);
  }
  return t;
}

std::vector<uint8_t> compress(const Trip& t, CompressResult* result = nullptr) {
  SpanSource input(t.file);
  VectorSink out;
  Progress progress;
  NullConsole console;
  CompressResult r = compress_archive(t.config, t.mode, t.name, t.file.size(), input, out, progress, console);
  if (result) *result = r;
  return out.bytes;
}

class Soak : public ::testing::TestWithParam<BuiltFormat> {};

TEST_P(Soak, RandomRoundTrips) {
  const BuiltFormat format = GetParam();
  const ProgramConfig& config = *format.config;
  const uint32_t first_seed = 1000003u * static_cast<uint32_t>(std::stoi(format.tag));
  int trips = kTrips, begin = 0;
  if (const char* only = std::getenv("QPK_SOAK_ONLY")) {
    begin = static_cast<int>(std::strtoul(only, nullptr, 10) - first_seed);
    trips = begin + 1;
  }
  std::set<int> types_seen;
  uint64_t bytes = 0, archive_bytes = 0;
  int refused_names = 0, small_blocks = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = begin; i < trips; ++i) {
    const uint32_t seed = first_seed + static_cast<uint32_t>(i);
    const Trip t = make_trip(config, seed, i);
    SCOPED_TRACE("QPK_SOAK_ONLY=" + std::to_string(seed) + " mode " + std::to_string(t.mode) + ", name '" +
                 printable_name(t.name) + "', " + std::to_string(t.file.size()) + " bytes, block " +
                 std::to_string(t.config.block_size));
    CompressResult made;
    const std::vector<uint8_t> archive = compress(t, &made);
    ASSERT_EQ(made.io, IoFailure::none);
    ASSERT_EQ(made.archive_bytes, archive.size());
    types_seen.insert(made.type_code);
    bytes += t.file.size();
    archive_bytes += archive.size();
    small_blocks += t.config.block_size != config.block_size;

    const test::Restored r = test::restore_bytes(t.config, archive);
    const RestoreTarget target = restore_target(t.name);
    if (target.error != DecodeError::ok) {
      ++refused_names;
      ASSERT_EQ(r.result.status.error, target.error);
      ASSERT_FALSE(r.opened);
    } else {
      ASSERT_TRUE(r.result.ok()) << describe(r.result.status.error) << " at block " << r.result.status.block
                                 << ", position " << r.result.status.position;
      ASSERT_EQ(r.result.header.type_code, made.type_code);
      ASSERT_TRUE(r.bytes == t.file) << "restored bytes differ";
    }
    if (i % 8 == 0) {
      ASSERT_TRUE(compress(t) == archive) << "compressing again gave another archive";
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "[ soak     ] qpk%s: %d round trips, %llu bytes to %llu, %d with small blocks, %d names refused, "
      "%zu TypeCodes, %.1f s\n",
      format.tag, trips - begin, static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(archive_bytes),
      small_blocks, refused_names, types_seen.size(), seconds);
  if (trips - begin == kTrips) {
    const int type_count = config.types == TypeTable::full ? 16 : 13;
    for (int code = 0; code < type_count; ++code) EXPECT_TRUE(types_seen.count(code)) << "TypeCode " << code;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Soak, ::testing::ValuesIn(built_formats()),
                         [](const ::testing::TestParamInfo<BuiltFormat>& info) {
                           return std::string("qpk") + info.param.tag;
                         });

}  // namespace
}  // namespace qpk
