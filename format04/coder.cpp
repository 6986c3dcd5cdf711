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
// Compressing side: per context a trie in core/hash_trie.h's HashTries,
// keyed by (prefix, next byte). A prefix is the first byte a (0 to 255),
// so (a, b) is the two-byte phrase "ab", or 256 + p for the phrase with
// phrase_number p, so (256 + p, b) is "phrase p + b". The match walk
// therefore starts at buf[pos] and costs one probe per matched byte, pairs
// included, in a table of 2 x dict_limit 8-byte slots per context (16 MiB
// at mode 4, where rows of 256 links would take 1 GiB and miss the caches
// on almost every byte). A restart bumps the context's generation tag and
// touches no memory; a block start restarts only the contexts that hold
// phrases.
//
// Restoring side: per context a fixed PhraseTable of dict_limit spans into
// the block buffer, allocated once per run. The decoder promises never to
// read or write outside its tables and the block buffer (plus its slack),
// whatever the archive holds: every index is checked against the phrase
// count and every copy against the block end. A copy that would pass the
// block end is refused rather than cut short: no compressing run makes one,
// so the archive is damaged.
#include "format04/coder.h"

#include <array>
#include <memory>

#include "core/codeword.h"
#include "core/phrase.h"
#include "core/encoders.h"
#include "core/hash_trie.h"

namespace qpk::f04 {
namespace {

// Prefixes 0 to 255 are first bytes; prefix kFirstByteRows + p
// is the row of the phrase with phrase_number p.
constexpr uint32_t kFirstByteRows = 256;

// The dict_limits of modes 1 to 4.
bool dict_limit_ok(uint32_t dict_limit) {
  return dict_limit >= 1024 && dict_limit <= 8192 && (dict_limit & (dict_limit - 1)) == 0;
}

uint32_t code_limit(const CoderSetup& setup) {
  return setup.profile.flagged_literals ? setup.dict_limit : setup.dict_limit + 256;
}

// The compressing side's dictionaries and block loop; Words is the run's
// code-word coder or a worker's trace (core/encoders.h).
class MatchFinder {
 public:
  explicit MatchFinder(const CoderSetup& setup)
      : profile_(setup.profile), dict_limit_(setup.dict_limit), trie_(setup.dict_limit) {}

  void reset_dictionaries() {
    for (uint32_t c = 0; c < 256; ++c) {
      if (counts_[c] != 0) trie_.restart(c);
      counts_[c] = 0;
    }
  }

  template <class Words>
  void encode_block(std::span<const uint8_t> block, Progress& progress, Words& words) {
    const uint8_t* buf = block.data();
    const uint32_t n = static_cast<uint32_t>(block.size());
    const uint32_t s1 = profile_.prev1_shift, s2 = profile_.prev2_shift;
    const bool flagged = profile_.flagged_literals;
    const uint32_t limit = dict_limit_;
    uint32_t pos = 0;
    while (pos < n) {
      const uint32_t ctx = context_id(buf, pos, s1, s2);
      const uint32_t k = counts_[ctx];
      // m bytes matched so far, the prefix being row: a first byte (0 to
      // 255) or kFirstByteRows + phrase_number. The probe that misses stores
      // the new phrase (k + 1) where it missed.
      uint32_t row = buf[pos], m = 1;
      while (pos + m < n) {
        // Should the match end here, the next code word starts at pos + m
        // with a pair lookup that depends on the input alone: start it now.
        const uint32_t q = pos + m;
        if (q + 1 < n) trie_.prefetch(context_id(buf, q, s1, s2), (static_cast<uint32_t>(buf[q]) << 8) | buf[q + 1]);
        const uint32_t next = trie_.find_or_insert(ctx, (row << 8) | buf[pos + m], k + 1);
        if (next == 0) break;
        row = kFirstByteRows + next;
        ++m;
      }
      // With no next byte (the last position, or a match that reaches the
      // block end) the phrase is counted, to stay in step with the decoder,
      // but never stored: the block ends with this code word.
      if (k + 1 == limit) {
        counts_[ctx] = 0;
        trie_.restart(ctx);
      } else {
        counts_[ctx] = k + 1;
      }
      // For m >= 2, row - kFirstByteRows is the phrase_number p (1-based); the
      // code carries the phrase index p - 1.
      const uint32_t phrase_number = row - kFirstByteRows;
      if (!flagged) {
        words.put_code(m >= 2 ? phrase_number + 255 : buf[pos], bit_length(k + 255));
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

 private:
  CodingProfile profile_;
  uint32_t dict_limit_;  // 1024 to 8192, a power of two
  std::array<uint32_t, 256> counts_{};  // phrase count per context, 0 to dict_limit - 1
  HashTries trie_;
};

class Decoder final : public PhraseDecoder {
 public:
  // Entries are written before they are read (an index is only used below
  // the phrase count), so the tables need neither clearing nor zeroing.
  // The front end refuses other dict_limits before it gets here; a decoder
  // made with one anyway refuses every block rather than size its tables by it.
  Decoder(const CoderSetup& setup, ByteSource& in)
      : profile_(setup.profile),
        dict_limit_(setup.dict_limit),
        bits_(in),
        words_(bits_, code_limit(setup)) {
    if (dict_limit_ok(dict_limit_)) tables_.reset(new PhraseSpan[static_cast<size_t>(dict_limit_) * 256]);
  }

  void reset_dictionaries() override { counts_.fill(0); }

  DecodeStatus decode_block(std::span<uint8_t> block, Progress& progress) override {
    if (!tables_) return decode_failure(DecodeError::bad_dict_limit);
    uint8_t* buf = block.data();
    const uint32_t n = static_cast<uint32_t>(block.size());
    const uint32_t s1 = profile_.prev1_shift, s2 = profile_.prev2_shift;
    const bool flagged = profile_.flagged_literals;
    const uint32_t limit = dict_limit_;
    PhraseSpan* tables = tables_.get();
    uint32_t pos = 0;
    while (pos < n) {
      if (bits_.surely_overran()) return decode_failure(DecodeError::stream_ended_early, pos);
      const uint32_t ctx = context_id(buf, pos, s1, s2);
      const uint32_t k = counts_[ctx];
      PhraseSpan* table = tables + static_cast<size_t>(ctx) * limit;
      uint32_t index = 0;
      bool phrase;
      if (!flagged) {
        const uint32_t v = words_.get_code(bit_length(k + 255));
        phrase = v > 255;
        if (phrase) {
          index = v - 256;
        } else {
          buf[pos] = static_cast<uint8_t>(v);
        }
      } else {
        phrase = words_.get_code(1) != 0;
        if (phrase) {
          // No index fits an empty dictionary (and bit_length(k - 1) would
          // be taken of -1).
          if (k == 0) return decode_failure(DecodeError::phrase_index_out_of_range, pos);
          index = words_.get_code(bit_length(k - 1));
        } else {
          const uint32_t v = words_.get_code(8);
          if (v > 255) return decode_failure(DecodeError::bad_literal, pos);
          buf[pos] = static_cast<uint8_t>(v);
        }
      }
      uint32_t len = 1;
      if (phrase) {
        if (index >= k) return decode_failure(DecodeError::phrase_index_out_of_range, pos);
        const PhraseSpan span = table[index];
        len = span.last - span.first + 1;
        if (len > n - pos) return decode_failure(DecodeError::copy_past_block_end, pos);
        copy_phrase(buf, span.first, pos, len);
      }
      // The span takes in buf[pos + len], the next code word's first byte;
      // at the block end that byte lies outside the block, and the span is
      // never read.
      table[k] = PhraseSpan{pos, pos + len};
      counts_[ctx] = k + 1 == limit ? 0 : k + 1;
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
  BitReaderLsb bits_;
  CodeWordReader words_;
  std::array<uint32_t, 256> counts_{};    // phrase count per context, 0 to dict_limit - 1
  std::unique_ptr<PhraseSpan[]> tables_;  // 256 PhraseTables of dict_limit spans, context-major
};

std::unique_ptr<PhraseEncoder> make_encoder(const CoderSetup& setup, ByteSink& out) {
  return std::make_unique<CodeWordEncoder<MatchFinder>>(setup, out, code_limit(setup));
}

std::unique_ptr<PhraseEncoder> make_trace_encoder(const CoderSetup& setup, CodeTrace& trace) {
  return std::make_unique<TraceEncoder<MatchFinder>>(setup, trace);
}

std::unique_ptr<PhraseDecoder> make_decoder(const CoderSetup& setup, ByteSource& in) {
  return std::make_unique<Decoder>(setup, in);
}

}  // namespace

FormatCoder format_coder() { return FormatCoder{make_encoder, make_decoder, make_trace_encoder}; }

}  // namespace qpk::f04
