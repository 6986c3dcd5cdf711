// Format 0.05: 256 context dictionaries per block of up to 200,000,000 bytes.
//
// Model: at each position the two bytes before it select a context (0 at
// positions 0 and 1). A code word is a literal byte, or the phrase index of a
// phrase the context holds; after each one the context learns the string
// just coded plus the byte after it, so phrases are 2 bytes or longer. A
// context restarts (empties) when an addition would bring its phrase count
// to dict_limit. The last three positions of a block are bare 8-bit literals
// that add nothing (the tail rule).
//
// Code words, k being the context's phrase count before the position:
//   flags off: one value, the byte or 256 + index, in bit_length(k + 255) bits;
//   flags on:  flag 0 + byte in 8 bits, or flag 1 + index in bit_length(k - 1).
//
// The decoder promises never to read or write outside its tables and the
// block buffer (plus its slack), whatever the archive holds: every index is
// checked against the phrase count and every copy against the block end.
#include "format05/coder.h"

#include <array>
#include <memory>
#include <vector>

#include "core/base/table_memory.h"
#include "core/bits/codeword.h"
#include "core/compress/context_dictionaries.h"
#include "core/compress/encoders.h"
#include "core/compress/match_finder.h"
#include "core/compress/pair_codes.h"
#include "core/compress/start_mix.h"
#include "core/restore/pair_phrase_decoder.h"
#include "core/seam/formats.h"

namespace qpk::f05 {
namespace {

// The last positions of a block, bare 8-bit literals that add no phrase.
constexpr uint32_t kTailLiterals = 3;

// The block loop (core/compress/match_finder.h).
struct PairWalkLoop {
  template <class Tries, class Walk, class Words>
  [[gnu::always_inline]] static void encode(ContextDictionaries<Tries>& dicts, Walk& tries,
                                            const CodingProfile& profile, const uint8_t* buf, uint32_t n,
                                            Progress& progress, Words& words) {
    const StartMix& mix = start_mix(tries);
    const uint32_t s1 = profile.prev1_shift, s2 = profile.prev2_shift;
    const bool flagged = profile.flagged_literals;
    uint32_t pos = 0;
    // Positions from body_end on are tail literals (pos + 4 > n).
    const uint32_t body_end = n >= kTailLiterals ? n - kTailLiterals : 0;
    while (pos < body_end) {
      const uint32_t ctx = context_id(buf, pos, s1, s2);
      const uint32_t k = dicts.count(ctx);
      // A literal here makes pos + 1 the next start (pos + 2 < n: not a tail).
      tries.prefetch(context_id(buf, pos + 1, s1, s2), (static_cast<uint32_t>(buf[pos + 1]) << 8) | buf[pos + 2]);
      // Every probe that misses stores the new phrase (k + 1) where it
      // missed, so the walk's last probe is also the insertion.
      const uint32_t pair = (static_cast<uint32_t>(buf[pos]) << 8) | buf[pos + 1];
      WalkStarts starts = WalkStarts::begin(mix, mix.first(pair), buf, pos + 1, n);
      tries.prefetch_at(ctx, starts.after);  // pos + 3 < n here
      uint32_t best = tries.find_or_insert_at(ctx, pair, k + 1, starts.here);
      uint32_t m = 0;
      if (best != 0) {
        m = 2;
        // A match that reaches the block end ends the block: its phrase is
        // counted (so the count stays with the decoder's) but never stored.
        while (pos + m < n) {
          // Should the match end here, the next code word starts at pos + m
          // with a pair lookup that depends on the input alone: start it now.
          const uint32_t q = pos + m;
          if (q + 1 < n) tries.prefetch(context_id(buf, q, s1, s2), (static_cast<uint32_t>(buf[q]) << 8) | buf[q + 1]);
          // And the slot two bytes further on, should the match go on.
          starts.step(mix, buf, q, n);
          if (q + 2 < n) tries.prefetch_at(ctx, starts.after);
          // In Key's width: 32-bit keys would wrap once best reaches 2^24 - 256
          // and name another parent's child (a pair, or best - 2^24).
          const typename Tries::Key key =
              (static_cast<typename Tries::Key>(PairWalkStarts::kFirstByteRows + best) << 8) | buf[q];
          uint32_t next = tries.find_or_insert_at(ctx, key, k + 1, starts.here);
          if (next == 0) break;
          best = next;
          ++m;
        }
      }
      dicts.add_phrase(ctx, k);
      if (!flagged) {
        words.put_code(m ? kLiteralCodes + (best - 1) : buf[pos], bit_length(k + kLiteralCodes - 1));
      } else if (m) {
        words.put_code(1, 1);
        words.put_code(best - 1, bit_length(k - 1));  // phrase_number - 1 = phrase index
      } else {
        words.put_code(0, 1);
        words.put_code(buf[pos], 8);
      }
      progress.check(pos);
      pos += m ? m : 1;
    }
    for (; pos < n; ++pos) words.put_code(buf[pos], 8);
  }
};

// dict_limit 1024 to 2^29.
template <class Tries>
using MatchFinder = ContextMatchFinder<Tries, PairWalkLoop>;

std::unique_ptr<PhraseEncoder> make_encoder(const CoderSetup& setup, ByteSink& out) {
  return make_hash_trie_encoder<CodeWordEncoder, MatchFinder>(setup, out, pair_code_limit(setup));
}

// The last three positions of a block are bare literals (the tail rule).
std::unique_ptr<PhraseEncoder> make_block_encoder(const CoderSetup& setup, BlockCode& code) {
  return make_hash_trie_encoder<CodeWordBlockEncoder, MatchFinder>(setup, code, pair_code_limit(setup));
}

// The dictionaries of mode 1 to the largest mode; an archive naming any
// other size is not this format's.
constexpr uint32_t kDictOfMode1 = dict_limit_for_mode(1);
constexpr uint32_t kDictOfLargestMode = dict_limit_for_mode(format_facts("05").max_mode);

std::unique_ptr<PhraseDecoder> make_decoder(const CoderSetup& setup, ByteSource& in) {
  if (setup.dict_limit <= PairPhraseFixedTables::kLargestDictLimit) {
    return std::make_unique<PairPhraseDecoder<PairPhraseFixedTables, true>>(setup, in, kDictOfMode1,
                                                                            kDictOfLargestMode);
  }
  return std::make_unique<PairPhraseDecoder<PairPhraseGrowingTables, true>>(setup, in, kDictOfMode1,
                                                                            kDictOfLargestMode);
}

}  // namespace

FormatCoder format_coder() {
  return FormatCoder{make_encoder, make_decoder, make_hash_trie_trace_encoder<MatchFinder>, make_block_encoder};
}

}  // namespace qpk::f05
