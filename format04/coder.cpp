// Format 0.04: 256 context dictionaries per block of up to 100,000,000 bytes.
//
// Model: at each position the two bytes before it select a context (0 at
// positions 0 and 1). A code word is a literal byte, or the phrase index of a
// phrase of two or more bytes that the context holds. After every code word
// the context learns the string just coded plus the byte after it, and a
// context restarts (empties) when an addition brings its phrase count to
// dict_limit (1024 to 8192). Every position of a block, the last one
// included, is an ordinary code word that counts a phrase; at the last
// position there is no next byte, so that phrase exists only as a count.
//
// Code words, k being the context's phrase count before the position:
//   flags off: one value, the byte or 256 + index, in bit_length(k + 255) bits
//              (code_limit dict_limit + 256);
//   flags on:  flag 0 + byte in 8 bits, or flag 1 + index in bit_length(k - 1)
//              bits (code_limit dict_limit).
//
// Compressing side: per context a trie in one of core/compress/fixed_tables.h's hash
// tables, keyed by (prefix, next byte). A prefix is the first byte a (0 to
// 255), so (a, b) is the two-byte phrase "ab", or 256 + p for the phrase
// with phrase_number p, so (256 + p, b) is "phrase p + b". The match walk
// therefore starts at buf[pos] and costs one probe per matched byte, pairs
// included, in a table of 2 x dict_limit slots per context (32 MiB at mode
// 4, where rows of 256 links would take 1 GiB and miss the caches on almost
// every byte). A restart empties the context without touching more than its
// own table; a block start restarts only the contexts that hold phrases.
//
// Restoring side (core/restore/pair_phrase_decoder.h): per context a fixed table of
// dict_limit entries into the block buffer, allocated once per run. The decoder promises never to
// read or write outside its tables and the block buffer (plus its slack),
// whatever the archive holds: every index is checked against the phrase
// count and every copy against the block end. A copy that would pass the
// block end is refused rather than cut short: no compressing run makes one,
// so the archive is damaged.
#include "format04/coder.h"

#include <array>
#include <memory>

#include "core/bits/codeword.h"
#include "core/compress/context_dictionaries.h"
#include "core/compress/encoders.h"
#include "core/compress/match_finder.h"
#include "core/compress/pair_codes.h"
#include "core/compress/start_mix.h"
#include "core/restore/pair_phrase_decoder.h"
#include "core/seam/formats.h"

namespace qpk::f04 {
namespace {

// Prefixes 0 to 255 are first bytes; prefix kFirstByteRows + p
// is the row of the phrase with phrase_number p (the pair walks' layout).
constexpr uint32_t kFirstByteRows = PairWalkStarts::kFirstByteRows;

// The block loop (core/compress/match_finder.h).
struct PairWalkLoop {
  template <class Tries, class Walk, class Words>
  [[gnu::always_inline]] static void encode(ContextDictionaries<Tries>& dicts, Walk& trie, const CodingProfile& profile,
                                            const uint8_t* buf, uint32_t n, Progress& progress, Words& words) {
    const StartMix& mix = start_mix(trie);
    const uint32_t s1 = profile.prev1_shift, s2 = profile.prev2_shift;
    const bool flagged = profile.flagged_literals;
    uint32_t pos = 0;
    while (pos < n) {
      const uint32_t ctx = context_id(buf, pos, s1, s2);
      const uint32_t k = dicts.count(ctx);
      // m bytes matched so far, the prefix being row: a first byte (0 to
      // 255) or kFirstByteRows + phrase_number. The probe that misses stores
      // the new phrase (k + 1) where it missed.
      uint32_t row = buf[pos], m = 1;
      WalkStarts starts{};  // for the phrase buf[pos .. pos + m] and two more
      if (pos + 1 < n) starts = WalkStarts::begin(mix, mix.first((row << 8) | buf[pos + 1]), buf, pos + 1, n);
      while (pos + m < n) {
        // Should the match end here, the next code word starts at pos + m
        // with a pair lookup that depends on the input alone: start it now.
        const uint32_t q = pos + m;
        if (q + 1 < n) trie.prefetch(context_id(buf, q, s1, s2), (static_cast<uint32_t>(buf[q]) << 8) | buf[q + 1]);
        if (q + 2 < n) trie.prefetch_at(ctx, starts.after);
        const uint32_t next = trie.find_or_insert_at(ctx, (row << 8) | buf[pos + m], k + 1, starts.here);
        if (next == 0) break;
        row = kFirstByteRows + next;
        ++m;
        starts.step(mix, buf, pos + m, n);
      }
      // With no next byte (the last position, or a match that reaches the
      // block end) the phrase is counted, to stay in step with the decoder,
      // but never stored: the block ends with this code word.
      dicts.add_phrase(ctx, k);
      // For m >= 2, row - kFirstByteRows is the phrase_number p (1-based); the
      // code carries the phrase index p - 1.
      const uint32_t phrase_number = row - kFirstByteRows;
      if (!flagged) {
        words.put_code(m >= 2 ? kLiteralCodes + (phrase_number - 1) : buf[pos], bit_length(k + kLiteralCodes - 1));
      } else if (m >= 2) {
        words.put_code(1, 1);
        words.put_code(phrase_number - 1, bit_length(k - 1));
      } else {
        words.put_code(0, 1);
        words.put_code(buf[pos], 8);
      }
      progress.check(pos);
      pos += m;
    }
  }
};

// dict_limit 1024 to 8192.
template <class Tries>
using MatchFinder = ContextMatchFinder<Tries, PairWalkLoop>;

std::unique_ptr<PhraseEncoder> make_encoder(const CoderSetup& setup, ByteSink& out) {
  return make_hash_trie_encoder<CodeWordEncoder, MatchFinder>(setup, out, pair_code_limit(setup));
}

std::unique_ptr<PhraseEncoder> make_block_encoder(const CoderSetup& setup, BlockCode& code) {
  return make_hash_trie_encoder<CodeWordBlockEncoder, MatchFinder>(setup, code, pair_code_limit(setup));
}

// The dictionaries of mode 1 to the largest mode; an archive naming any
// other size is not this format's.
constexpr uint32_t kDictOfMode1 = dict_limit_for_mode(1);
constexpr uint32_t kDictOfLargestMode = dict_limit_for_mode(format_facts("04").max_mode);

std::unique_ptr<PhraseDecoder> make_decoder(const CoderSetup& setup, ByteSource& in) {
  return std::make_unique<PairPhraseDecoder<PairPhraseFixedTables, false>>(setup, in, kDictOfMode1, kDictOfLargestMode);
}

}  // namespace

FormatCoder format_coder() {
  return FormatCoder{make_encoder, make_decoder, make_hash_trie_trace_encoder<MatchFinder>, make_block_encoder};
}

}  // namespace qpk::f04
