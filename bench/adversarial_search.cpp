// Searches the four-byte periods for ones that bring a walk's starts back
// onto themselves, as an attacker who knows the start mix would.
//
// The phrases that a period U makes in one context are the prefixes of
// UUU..., one byte longer each time, so their starts are the successive
// starts of one walk over UUU... Two equal starts put two phrases on one
// slot; under the first form of the mix (an affine extend) a period whose
// start came back after one period kept coming back, so every phrase of the
// period piled on a few slots. For every period this computes the starts of
// the first kLengths phrases of both walks (the pair walk of formats 0.05
// and 0.04, from the two-byte phrase U0 U1; the walk from the empty phrase
// of formats 0.03 and 0.01, from the one-byte phrase U0) and prints the
// periods where a start equals the one a period before it, with how many
// do. Every rotation of a period is a period too, so this covers the
// phrases of all four contexts.
//
//   adversarial_search [--old] [--seed S] [--bits B] [--threads T]
//     --old     the affine mix the programs used before (no seed)
//     --seed S  the seed (QPK_START_SEED) of today's mix; 0 by default
//     --bits B  search the periods below 2^B (32: all of them)
// Output: one line per period found, "walk period returning_starts".
//
//   adversarial_search --crowd WALK --window W [--seed S]
// prints the two-byte phrases (as four hex digits, first byte first) whose
// starts fall in the lowest 1/W of the range under the seed's mix, one a
// line: WALK pair for the first keys of the pair walks, root for the
// phrases one extend from the empty phrase's first keys. An input made of
// them puts their phrases in one run of slots in every context, as an
// attacker who knows the seed could.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/compress/start_mix.h"

namespace {

constexpr int kLengths = 10;  // the phrases of the first two periods and a bit

// The mix before seeding: first key times K, extend (h + 2 byte + 1) K.
struct OldMix {
  static uint32_t first(uint32_t key) { return key * qpk::kStartMultiplier; }
  static uint32_t extend(uint32_t h, uint8_t byte, uint32_t) { return (h + 2u * byte + 1u) * qpk::kStartMultiplier; }
};

struct NewMix {
  const qpk::StartMix* mix;
  uint32_t first(uint32_t key) const { return mix->first(key); }
  uint32_t extend(uint32_t h, uint8_t byte, uint32_t term) const { return mix->extend(h, byte, term); }
};

// How many of the walk's first kLengths starts equal the start one period
// (four bytes) before them: 0 for a period that sends every phrase
// somewhere new.
template <typename Mix>
int returning_starts(const Mix& mix, uint32_t first_length_term, uint32_t period, bool pair_walk) {
  uint8_t u[4];
  for (int i = 0; i < 4; ++i) u[i] = static_cast<uint8_t>(period >> (24 - 8 * i));
  uint32_t starts[kLengths];
  int length = pair_walk ? 2 : 1;
  uint32_t h = pair_walk ? mix.first(static_cast<uint32_t>(u[0]) << 8 | u[1]) : mix.first(u[0]);
  uint32_t term = first_length_term;
  int returning = 0;
  for (int i = 0; i < kLengths; ++i, ++length) {
    starts[i] = h;
    if (i >= 4) returning += starts[i] == starts[i - 4];
    h = mix.extend(h, u[length % 4], term);
    term += qpk::StartMix::kLengthStep;
  }
  return returning;
}

}  // namespace

int main(int argc, char** argv) {
  bool old = false;
  uint64_t seed = 0;
  int bits = 32;
  const char* crowd = nullptr;
  uint64_t window = 0;
  unsigned threads = std::max(1u, std::min(6u, std::thread::hardware_concurrency()));
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--old")) {
      old = true;
    } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 0);
    } else if (!std::strcmp(argv[i], "--bits") && i + 1 < argc) {
      bits = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--crowd") && i + 1 < argc) {
      crowd = argv[++i];
    } else if (!std::strcmp(argv[i], "--window") && i + 1 < argc) {
      window = std::strtoull(argv[++i], nullptr, 0);
    } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else {
      std::fprintf(stderr,
                   "usage: adversarial_search [--old] [--seed S] [--bits B] [--threads T]\n"
                   "       adversarial_search --crowd pair|root --window W [--seed S]\n");
      return 1;
    }
  }
  if (crowd) {
    const qpk::StartMix mix(seed);
    const bool pair = !std::strcmp(crowd, "pair");
    if (window < 1) window = 1;
    for (uint32_t k = 0; k < 65536; ++k) {
      const uint32_t start =
          pair ? mix.first(k) : mix.extend(mix.first(k >> 8), static_cast<uint8_t>(k), mix.first_length_term());
      if (start < (uint64_t{1} << 32) / window) std::printf("%04x\n", k);
    }
    return 0;
  }
  if (bits < 8 || bits > 32) bits = 32;
  const qpk::StartMix mix(seed);
  const uint64_t periods = uint64_t{1} << bits;
  const uint64_t chunk = uint64_t{1} << 20;
  std::atomic<uint64_t> next{0};
  std::mutex out;
  auto work = [&] {
    for (;;) {
      const uint64_t from = next.fetch_add(chunk);
      if (from >= periods) return;
      const uint64_t to = std::min(periods, from + chunk);
      for (uint64_t p = from; p < to; ++p) {
        for (bool pair_walk : {true, false}) {
          const uint32_t period = static_cast<uint32_t>(p);
          const int returning = old ? returning_starts(OldMix{}, 0, period, pair_walk)
                                    : returning_starts(NewMix{&mix}, mix.first_length_term(), period, pair_walk);
          if (returning > 0) {
            std::lock_guard<std::mutex> lock(out);
            std::printf("%s %08x %d\n", pair_walk ? "pair" : "root", period, returning);
            std::fflush(stdout);
          }
        }
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  return 0;
}
