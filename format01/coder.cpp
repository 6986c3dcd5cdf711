// Format 0.01: 256 context dictionaries per block of up to 100,000,000 bytes,
// flagged code words packed msb_first with no code-word coder in between.
//
// A context holds at most dict_limit - 1 phrases; the phrase added while its
// count is k gets phrase index k (phrase_number k + 1 on the compressing
// side). A literal's phrase is its one byte; a phrase's is the phrase plus
// the byte after it. Adding the phrase that would make the count dict_limit
// restarts the context instead, so index dict_limit - 1 is never named.
// See block_encoder.h for the compressing side.
//
// The decoder promises never to read or write outside its tables and the
// block buffer (plus its slack), whatever the archive holds: every index is
// checked against the phrase count, every copy against the block end, and a
// stream that runs dry is noticed within the block.
#include "format01/coder.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <new>

#include "core/compress/encoders.h"
#include "core/restore/short_phrase_decoder.h"
#include "format01/block_encoder.h"

namespace qpk::f01 {
namespace {

// A flag 1 is a phrase index in bit_length(k) bits; a flag 1 while the
// context holds no phrase (k = 0) names index 0, which is refused as out of
// range like any index not below the count. No code-word coder.
struct Codes {
  using Reader = BitReaderMsb;
  template <typename Bits, typename Words>
  [[gnu::always_inline]] static uint32_t read(uint32_t k, Bits& bits, Words& /*words*/) {
    return bits.get_bit() ? 256 + bits.get_bits(bit_length(k)) : bits.get_bits(8);
  }
};

// Nothing is held back between code words, so the run's encoder is the
// bit writer alone (core/compress/encoders.h); its final byte ends the stream.
std::unique_ptr<PhraseEncoder> make_encoder(const CoderSetup& setup, ByteSink& out) {
  return make_hash_trie_encoder<DirectBitsEncoder, BlockEncoder>(setup, out);
}

std::unique_ptr<PhraseEncoder> make_block_encoder(const CoderSetup& setup, BlockCode& code) {
  return make_hash_trie_encoder<BitsBlockEncoder, BlockEncoder>(setup, code);
}

std::unique_ptr<PhraseDecoder> make_decoder(const CoderSetup& setup, ByteSource& in) {
  return std::make_unique<ShortPhraseDecoder<Codes>>(setup, in);
}

}  // namespace

FormatCoder format_coder() {
  return FormatCoder{make_encoder, make_decoder, make_hash_trie_trace_encoder<BlockEncoder>, make_block_encoder};
}

}  // namespace qpk::f01
