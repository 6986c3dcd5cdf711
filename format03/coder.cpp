// Format 0.03: 256 context dictionaries per block of up to 100,000,000 bytes.
//
// Model: at each position the two bytes before it select a context (0 at
// positions 0 and 1). A code word is a literal byte, or the phrase index of a
// phrase the context holds. After each code word the context learns one
// phrase: after a literal, that one byte; after a phrase, the phrase plus the
// byte after it. A context restarts (empties) when an addition brings its
// phrase count to dict_limit, so the phrase that filled it is never named.
// Every position, the last ones of a block included, is an ordinary code word.
//
// Code words, k being the context's phrase count before the position: one
// value, the byte or 256 + phrase index, in bit_length(k + 256) bits (never
// fewer than 9), through the code-word coder with code_limit dict_limit + 256.
//
// Compressing side: per context a trie in one of core/compress/fixed_tables.h's hash
// tables, keyed by (prefix, next byte). Prefix 0 is the empty phrase and
// prefix p (p >= 1) the phrase with phrase_number p, so a one-byte phrase is
// the key (0, b) and the match walk starts there: one probe per matched
// byte. A restart empties the context without touching more than its own
// table; a block start restarts only the contexts that hold phrases, so a
// block that touched a few pages costs no more than those.
//
// Restoring side (core/restore/short_phrase_decoder.h): per context a fixed table
// of dict_limit entries into the block buffer. The decoder promises never to read or write outside its
// tables and the block buffer (plus its slack), whatever the archive holds:
// every index is checked against the phrase count and every copy against the
// block end. A copy that would pass the block end is refused rather than cut
// short: no compressing run makes one, so the archive is damaged.
#include "format03/coder.h"

#include <array>
#include <memory>

#include "core/bits/codeword.h"
#include "core/compress/encoders.h"
#include "core/compress/match_finder.h"
#include "core/compress/pair_codes.h"
#include "core/compress/root_walk.h"
#include "core/restore/short_phrase_decoder.h"

namespace qpk::f03 {
namespace {

// Code values in bit_length(k + 256) bits through the code-word coder, one
// a position: the byte, or 256 + the phrase index (phrase_number - 1).
struct CodeValues {
  template <class Words>
  [[gnu::always_inline]] static void put(Words& words, uint32_t k, RootMatch match, uint8_t byte) {
    words.put_code(match.length ? kLiteralCodes + (match.phrase_number - 1) : byte, bit_length(k + kLiteralCodes));
  }
};

// dict_limit 256 to 8192.
template <class Tries>
using MatchFinder = ContextMatchFinder<Tries, RootWalkLoop<CodeValues>>;

// Code values in bit_length(k + 256) bits through the code-word coder.
struct Codes {
  using Reader = BitReaderLsb;
  template <typename Bits, typename Words>
  [[gnu::always_inline]] static uint32_t read(uint32_t k, Bits& /*bits*/, Words& words) {
    return words.get_code(bit_length(k + 256));
  }
};

std::unique_ptr<PhraseEncoder> make_encoder(const CoderSetup& setup, ByteSink& out) {
  return make_hash_trie_encoder<CodeWordEncoder, MatchFinder>(setup, out, setup.dict_limit + kLiteralCodes);
}

std::unique_ptr<PhraseEncoder> make_block_encoder(const CoderSetup& setup, BlockCode& code) {
  return make_hash_trie_encoder<CodeWordBlockEncoder, MatchFinder>(setup, code, setup.dict_limit + kLiteralCodes);
}

std::unique_ptr<PhraseDecoder> make_decoder(const CoderSetup& setup, ByteSource& in) {
  return std::make_unique<ShortPhraseDecoder<Codes>>(setup, in);
}

}  // namespace

FormatCoder format_coder() {
  return FormatCoder{make_encoder, make_decoder, make_hash_trie_trace_encoder<MatchFinder>, make_block_encoder};
}

}  // namespace qpk::f03
