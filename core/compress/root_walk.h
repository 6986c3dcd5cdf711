// The match walk of formats 0.03 and 0.01, whose tries are rooted in the
// empty phrase (row 0): the first probe is the one-byte phrase buf[pos], and
// every probe after it extends the phrase matched so far by one byte; and
// the block loop around it.
#pragma once

#include <cstdint>

#include "core/analysis/profile.h"
#include "core/compress/context_dictionaries.h"
#include "core/compress/start_mix.h"
#include "core/seam/coder.h"
#include "core/seam/progress.h"

namespace qpk {

struct RootMatch {
  uint32_t phrase_number;  // of the longest phrase found, 0 for none
  uint32_t length;         // its bytes, 0 for none
};

// Walks the context's trie from buf[pos] (pos < n) through `walk` (a
// walk_view), storing phrase_number where the walk's last probe misses. A
// walk that reaches the block end has no next byte and stores nothing.
// While it walks it prefetches the probe of the position where the match
// would end (the next code word's first) and the slot two bytes ahead.
template <typename Walk>
[[gnu::always_inline]] inline RootMatch longest_root_match(Walk& walk, const uint8_t* buf, uint32_t pos, uint32_t n,
                                                           uint32_t ctx, uint32_t phrase_number, uint32_t s1,
                                                           uint32_t s2) {
  uint32_t row = 0, len = 0;
  // For the phrase buf[pos .. pos + len] and the two after it.
  const StartMix& mix = start_mix(walk);
  WalkStarts starts = WalkStarts::begin(mix, mix.first(buf[pos]), buf, pos, n);
  while (pos + len < n) {
    const uint32_t q = pos + (len ? len : 1);  // the next start, should this probe miss
    if (q < n) walk.prefetch(context_id(buf, q, s1, s2), buf[q]);
    if (pos + len + 2 < n) walk.prefetch_at(ctx, starts.after);
    const uint32_t next = walk.find_or_insert_at(ctx, (row << 8) | buf[pos + len], phrase_number, starts.here);
    if (next == 0) break;
    row = next;
    ++len;
    starts.step(mix, buf, pos + len, n);
  }
  return {row, len};
}

// The block loop of formats 0.03 and 0.01 (a BlockLoop of
// core/compress/match_finder.h), the same but for how a code word is
// written: CodeWords::put(words, k, match, byte) writes the code word of a
// match (length 0 for a literal of byte) while the context holds k phrases.
// Every position is an ordinary code word that adds phrase k + 1; a walk
// that reaches the block end stores nothing, but the phrase is counted all
// the same, to stay in step with the decoder.
template <class CodeWords>
struct RootWalkLoop {
  template <class Tries, class Walk, class Words>
  [[gnu::always_inline]] static void encode(ContextDictionaries<Tries>& dicts, Walk& trie, const CodingProfile& profile,
                                            const uint8_t* buf, uint32_t n, Progress& progress, Words& words) {
    const uint32_t s1 = profile.prev1_shift, s2 = profile.prev2_shift;
    uint32_t pos = 0;
    while (pos < n) {
      const uint32_t ctx = context_id(buf, pos, s1, s2);
      const uint32_t k = dicts.count(ctx);
      // The probe that misses stores the new phrase (k + 1).
      const RootMatch match = longest_root_match(trie, buf, pos, n, ctx, k + 1, s1, s2);
      dicts.add_phrase(ctx, k);
      CodeWords::put(words, k, match, buf[pos]);
      progress.check(pos);
      pos += match.length ? match.length : 1;
    }
  }
};

}  // namespace qpk
