// Compress and restore speed of each format's coder on the concatenated
// corpus, in memory (no files), through the same flows the programs use:
//   BM_Compress/<format>/<mode>/<threads>/<large>   BM_Restore/<format>/<mode>
// (large 1: a generated 300 MB input instead of the corpus)
// Run: build with -DQPK_BUILD_BENCH=ON, then build/bench/qpk_coder_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <string>

#include "core/cli/program.h"
#include "core/seam/formats.h"

namespace {

const std::vector<uint8_t>& corpus() {
  static const std::vector<uint8_t> data = [] {
    std::vector<std::filesystem::path> files;
    for (auto& e : std::filesystem::recursive_directory_iterator(QPK_CORPUS_DIR)) {
      if (e.is_regular_file() && e.path().filename() != "README.md") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<uint8_t> all;
    for (auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      all.insert(all.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }();
  return data;
}

// A larger input of several blocks for the thread counts: the corpus
// repeated, with a changing byte so that blocks differ.
std::vector<uint8_t> repeated(size_t bytes) {
  std::vector<uint8_t> out;
  out.reserve(bytes);
  for (uint8_t round = 0; out.size() < bytes; ++round) {
    for (size_t i = 0; i < corpus().size() && out.size() < bytes; ++i) {
      out.push_back(i % 4096 == 0 ? static_cast<uint8_t>(corpus()[i] + round) : corpus()[i]);
    }
  }
  return out;
}

// The benchmarks' first argument: the format's tag as a number, 5 for "05".
int number_of(const qpk::BuiltFormat& format) { return std::stoi(format.tag); }

const qpk::ProgramConfig& config_of(int number) {
  for (const qpk::BuiltFormat& f : qpk::built_formats()) {
    if (number_of(f) == number) return *f.config;
  }
  return *qpk::built_formats().front().config;
}

std::vector<uint8_t> compress(const qpk::ProgramConfig& config, int mode, const std::vector<uint8_t>& data,
                              unsigned threads) {
  qpk::SpanSource input(data);
  qpk::VectorSink output;
  qpk::Progress progress;
  qpk::NullConsole console;
  qpk::compress_archive(config, mode, "corpus", data.size(), input, output, progress, console, threads);
  return output.bytes;
}

class CountingOutput final : public qpk::RestoreOutput, public qpk::ByteSink {
 public:
  qpk::ByteSink* open(const qpk::RestoreTarget&) override { return this; }
  void write(const uint8_t*, size_t n) override { bytes += n; }
  uint64_t bytes = 0;
};

void BM_Compress(benchmark::State& state) {
  const auto& config = config_of(static_cast<int>(state.range(0)));
  const int mode = static_cast<int>(state.range(1));
  const unsigned threads = static_cast<unsigned>(state.range(2));
  static std::vector<uint8_t> large;
  const std::vector<uint8_t>* data = &corpus();
  if (threads > 1 || state.range(3)) {
    if (large.empty()) large = repeated(300'000'000);
    data = &large;
  }
  size_t archive = 0;
  for (auto _ : state) archive = compress(config, mode, *data, threads).size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
  state.counters["ratio"] = static_cast<double>(archive) / static_cast<double>(data->size());
  state.SetLabel(config.program);
}

void BM_Restore(benchmark::State& state) {
  const auto& config = config_of(static_cast<int>(state.range(0)));
  const auto archive = compress(config, static_cast<int>(state.range(1)), corpus(), 1);
  for (auto _ : state) {
    qpk::SpanSource input(archive);
    CountingOutput output;
    qpk::Progress progress;
    qpk::NullConsole console;
    auto r = qpk::restore_archive(config, input, archive.size(), output, progress, console);
    if (!r.ok()) state.SkipWithError("restore failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().size()));
  state.SetLabel(config.program);
}

void formats(benchmark::internal::Benchmark* b, bool with_threads) {
  for (const qpk::BuiltFormat& format : qpk::built_formats()) {
    const int f = number_of(format);
    for (int mode : f == 5 ? std::vector<int>{1, 3, 8} : std::vector<int>{1, 2, 4}) {
      if (with_threads) {
        b->Args({f, mode, 1, 0});
      } else {
        b->Args({f, mode});
      }
    }
  }
  if (with_threads) {
    // 300 MB, several blocks (two of qpk05, three of the others): one
    // thread, two, and as many as there are blocks.
#ifdef QPK_HAVE_05
    for (int threads : {1, 2}) b->Args({5, 3, threads, 1});
#endif
#ifdef QPK_HAVE_04
    for (int threads : {1, 2, 3}) b->Args({4, 2, threads, 1});
#endif
  }
}

}  // namespace

BENCHMARK(BM_Compress)->Apply([](auto* b) { formats(b, true); }) -> Unit(benchmark::kMillisecond) -> UseRealTime();
BENCHMARK(BM_Restore)->Apply([](auto* b) { formats(b, false); }) -> Unit(benchmark::kMillisecond) -> UseRealTime();

BENCHMARK_MAIN();
