// Format 0.01 compressing: what a context restart costs.
//
// A restart must leave the context's PhraseTrie answering as if it were
// empty. ClearingTrie does that literally: it zeroes all dict_limit rows of
// 512 bytes (512 KiB at mode 1, 4 MiB at mode 4) every dict_limit code words
// of the context. RowTrie (bench/row_trie.h) raises the context's generation
// base instead, and clears only when the base has run out, and then only the
// rows written since the last clearing. HashTries (core/compress/fixed_tables.h), what
// qpk01 uses, bumps a generation tag and keeps the phrases in a compact hash
// table. All three drive the same BlockEncoder, so they must write the same
// code words; that is checked once per input and mode before anything is
// timed.
//
// Each iteration is one block: reset_dictionaries (untimed), then
// encode_block over the whole file (timed). The tables are warmed by one
// untimed block first, so the figures show the steady state rather than
// first-touch page faults.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/row_trie.h"
#include "core/compress/fixed_tables.h"
#include "format01/block_encoder.h"

namespace qpk::f01 {
namespace {

// RowTrie with the base left at 0 and a restart that zeroes all the
// context's rows: with the base at 0 a link is live when it is not 0, as
// in rows that are cleared on every restart.
class ClearingTrie : public RowTrie {
 public:
  using RowTrie::RowTrie;
  void restart(uint32_t ctx) {
    std::memset(rows(ctx), 0, static_cast<size_t>(rows_per_context()) * 256 * sizeof(uint16_t));
    ++restarts;
  }

  uint64_t restarts = 0;
};

class DiscardSink final : public ByteSink {
 public:
  void write(const uint8_t*, size_t n) override { bytes += n; }
  uint64_t bytes = 0;
};

const std::vector<uint8_t>& corpus_file(const std::string& name) {
  static std::map<std::string, std::vector<uint8_t>> files;
  auto it = files.find(name);
  if (it == files.end()) {
    std::ifstream f(std::string(QPK_CORPUS_DIR) + "/" + name, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    it = files.emplace(name, std::move(data)).first;
  }
  return it->second;
}

// One block as the compressor codes it; the stream ends with its final byte.
template <class Trie>
std::vector<uint8_t> coded_stream(BlockEncoder<Trie>& encoder, const std::vector<uint8_t>& data) {
  VectorSink sink;
  BitWriterMsb bits(sink);
  Progress progress;
  encoder.reset_dictionaries();
  encoder.encode_block(data, progress, bits);
  bits.flush();
  return sink.bytes;
}

// Restarts in one block, and whether both restarts give the same stream.
struct Check {
  bool same = false;
  uint64_t restarts = 0;
};

const Check& check_once(const std::string& file, int mode) {
  static std::map<std::pair<std::string, int>, Check> checks;
  auto key = std::make_pair(file, mode);
  auto it = checks.find(key);
  if (it != checks.end()) return it->second;
  const auto& data = corpus_file(file);
  const uint32_t dict_limit = 1u << (mode + 9);
  Check c;
  auto clearing = std::make_unique<BlockEncoder<ClearingTrie>>(CodingProfile{}, dict_limit);
  auto generation = std::make_unique<BlockEncoder<RowTrie>>(CodingProfile{}, dict_limit);
  auto hashed = std::make_unique<BlockEncoder<HashTries>>(CodingProfile{}, dict_limit);
  const auto a = coded_stream(*clearing, data);
  c.same = a == coded_stream(*generation, data) && a == coded_stream(*hashed, data);
  c.restarts = clearing->tries().restarts;
  return checks.emplace(key, c).first->second;
}

template <class Trie>
void encode_file(benchmark::State& state, const char* file) {
  const int mode = static_cast<int>(state.range(0));
  const auto& data = corpus_file(file);
  if (data.empty()) {
    state.SkipWithError("corpus file not found");
    return;
  }
  const Check& check = check_once(file, mode);
  if (!check.same) {
    state.SkipWithError("the two restarts give different code words");
    return;
  }
  auto encoder = std::make_unique<BlockEncoder<Trie>>(CodingProfile{}, 1u << (mode + 9));
  DiscardSink sink;
  BitWriterMsb bits(sink);
  Progress progress;
  encoder->reset_dictionaries();
  encoder->encode_block(data, progress, bits);
  for (auto _ : state) {
    // The block-start reset is left out of the timing: with one block per
    // iteration the clearing store would spend most of its time zeroing
    // every context there, which is not the restart being measured.
    state.PauseTiming();
    encoder->reset_dictionaries();
    state.ResumeTiming();
    encoder->encode_block(data, progress, bits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.counters["restarts"] = static_cast<double>(check.restarts);
  state.SetLabel(file);
}

void BM_ClearingRestart(benchmark::State& state, const char* file) { encode_file<ClearingTrie>(state, file); }
void BM_GenerationRestart(benchmark::State& state, const char* file) { encode_file<RowTrie>(state, file); }
void BM_HashTrieRestart(benchmark::State& state, const char* file) { encode_file<HashTries>(state, file); }

BENCHMARK_CAPTURE(BM_ClearingRestart, book1, "calgary/book1")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GenerationRestart, book1, "calgary/book1")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClearingRestart, dickens, "silesia/dickens")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GenerationRestart, dickens, "silesia/dickens")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HashTrieRestart, book1, "calgary/book1")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HashTrieRestart, dickens, "silesia/dickens")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qpk::f01

BENCHMARK_MAIN();
