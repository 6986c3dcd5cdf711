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

#include "core/phrase.h"
#include "core/encoders.h"
#include "core/hash_trie.h"
#include "format01/block_encoder.h"

namespace qpk::f01 {
namespace {

// Nothing is held back between code words, so the run's encoder is the
// bit writer alone (core/encoders.h); its final byte ends the stream.
struct MatchFinder : BlockEncoder<HashTries> {
  explicit MatchFinder(const CoderSetup& setup) : BlockEncoder<HashTries>(setup.profile, setup.dict_limit) {}
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

class Decoder final : public PhraseDecoder {
 public:
  // The tables are never cleared: an entry is read only when its index is
  // below the count, and every such entry was written in this block since
  // the context's last restart. calloc keeps untouched pages free.
  Decoder(const CoderSetup& setup, ByteSource& in)
      : profile_(setup.profile),
        dict_limit_(setup.dict_limit),
        bits_(in),
        tables_(static_cast<PhraseSpan*>(
            std::calloc(static_cast<size_t>(setup.dict_limit) * 256, sizeof(PhraseSpan)))) {
    if (!tables_) throw std::bad_alloc();
  }

  void reset_dictionaries() override { counts_.fill(0); }

  DecodeStatus decode_block(std::span<uint8_t> block, Progress& progress) override {
    uint8_t* buf = block.data();
    const uint32_t n = static_cast<uint32_t>(block.size());
    const uint32_t s1 = profile_.prev1_shift, s2 = profile_.prev2_shift;
    const uint32_t dict_limit = dict_limit_;
    PhraseSpan* const tables = tables_.get();
    uint32_t pos = 0;
    while (pos < n) {
      if (bits_.surely_overran()) return decode_failure(DecodeError::stream_ended_early, pos);
      const uint32_t ctx = context_id(buf, pos, s1, s2);
      PhraseSpan* table = tables + static_cast<size_t>(ctx) * dict_limit;
      const uint32_t k = counts_[ctx];
      uint32_t len = 1;
      if (bits_.get_bit()) {
        const uint32_t index = bits_.get_bits(bit_length(k));
        // Also refuses a flag 1 while the context holds no phrase (k = 0).
        if (index >= k) return decode_failure(DecodeError::phrase_index_out_of_range, pos);
        const PhraseSpan span = table[index];
        len = span.last - span.first + 1;
        if (len > n - pos) return decode_failure(DecodeError::copy_past_block_end, pos);
        copy_phrase(buf, span.first, pos, len);
        // The phrase plus the first byte of the next code word.
        table[k] = PhraseSpan{pos, pos + len};
      } else {
        buf[pos] = static_cast<uint8_t>(bits_.get_bits(8));
        table[k] = PhraseSpan{pos, pos};
      }
      counts_[ctx] = k + 1 == dict_limit ? 0 : k + 1;
      progress.check(pos);
      pos += len;
    }
    if (bits_.overran()) return decode_failure(DecodeError::stream_ended_early, n);
    return {};
  }

  uint64_t bytes_consumed() const override { return bits_.bytes_consumed(); }

 private:
  CodingProfile profile_;
  uint32_t dict_limit_;
  BitReaderMsb bits_;
  std::unique_ptr<PhraseSpan[], FreeDeleter> tables_;  // 256 x dict_limit spans
  std::array<uint32_t, 256> counts_{};                 // 0 to dict_limit - 1
};

std::unique_ptr<PhraseEncoder> make_encoder(const CoderSetup& setup, ByteSink& out) {
  return std::make_unique<DirectBitsEncoder<MatchFinder>>(setup, out);
}

std::unique_ptr<PhraseEncoder> make_trace_encoder(const CoderSetup& setup, CodeTrace& trace) {
  return std::make_unique<TraceEncoder<MatchFinder>>(setup, trace);
}

std::unique_ptr<PhraseDecoder> make_decoder(const CoderSetup& setup, ByteSource& in) {
  return std::make_unique<Decoder>(setup, in);
}

}  // namespace

FormatCoder format_coder() { return FormatCoder{make_encoder, make_decoder, make_trace_encoder}; }

}  // namespace qpk::f01
