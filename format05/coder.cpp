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

#include "core/codeword.h"
#include "core/encoders.h"
#include "core/phrase.h"
#include "core/table_memory.h"
#include "core/hash_trie.h"

namespace qpk::f05 {
namespace {

// The match finder of one compressing run (or of one worker thread): the
// tries and phrase counts, with the block loop. Words is where code values
// go: the run's CodeWordWriter, or a worker's trace.
template <typename Tries>
class MatchFinder {
 public:
  explicit MatchFinder(const CoderSetup& setup)
      : profile_(setup.profile), dict_limit_(setup.dict_limit), tries_(setup.dict_limit) {}

  void reset_dictionaries() {
    for (uint32_t c = 0; c < 256; ++c) {
      if (counts_[c] != 0) tries_.restart(c);
      counts_[c] = 0;
    }
  }

  template <typename Words>
  void encode_block(std::span<const uint8_t> block, Progress& progress, Words& words) {
    const uint8_t* buf = block.data();
    const uint32_t n = static_cast<uint32_t>(block.size());
    const uint32_t s1 = profile_.prev1_shift, s2 = profile_.prev2_shift;
    const bool flagged = profile_.flagged_literals;
    uint32_t pos = 0;
    // Positions from body_end on are tail literals (pos + 4 > n).
    const uint32_t body_end = n >= 3 ? n - 3 : 0;
    while (pos < body_end) {
      const uint32_t ctx = context_id(buf, pos, s1, s2);
      const uint32_t k = counts_[ctx];
      // A literal here makes pos + 1 the next start (pos + 2 < n: not a tail).
      tries_.prefetch(context_id(buf, pos + 1, s1, s2), (static_cast<uint32_t>(buf[pos + 1]) << 8) | buf[pos + 2]);
      // Every probe that misses stores the new phrase (k + 1) where it
      // missed, so the walk's last probe is also the insertion.
      uint32_t best = tries_.find_or_insert(ctx, (static_cast<uint32_t>(buf[pos]) << 8) | buf[pos + 1], k + 1);
      uint32_t m = 0;
      if (best != 0) {
        m = 2;
        // A match that reaches the block end ends the block: its phrase is
        // counted (so the count stays with the decoder's) but never stored.
        while (pos + m < n) {
          // Should the match end here, the next code word starts at pos + m
          // with a pair lookup that depends on the input alone: start it now.
          const uint32_t q = pos + m;
          if (q + 1 < n) tries_.prefetch(context_id(buf, q, s1, s2), (static_cast<uint32_t>(buf[q]) << 8) | buf[q + 1]);
          uint32_t next = tries_.find_or_insert(ctx, ((256u + best) << 8) | buf[pos + m], k + 1);
          if (next == 0) break;
          best = next;
          ++m;
        }
      }
      if (k + 1 >= dict_limit_) {
        counts_[ctx] = 0;
        tries_.restart(ctx);
      } else {
        counts_[ctx] = k + 1;
      }
      if (!flagged) {
        words.put_code(m ? best + 255 : buf[pos], bit_length(k + 255));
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

 private:
  CodingProfile profile_;
  uint32_t dict_limit_;
  std::array<uint32_t, 256> counts_{};
  Tries tries_;
};

// A restoring-side phrase: its span in the block buffer plus the bytes the
// decoder needs without reading the span. The next code word's context comes
// from the last two bytes of the phrase just copied, so keeping them here
// takes the copy's source load (a cache miss into a large block) off the
// path from one code word to the next; the copy itself then runs beside it.
// A phrase's last byte is the first byte of the code word after the one that
// made it, so it is filled in one code word later.
struct PhraseEntry {
  uint32_t first;       // block position of the first byte
  uint32_t length;      // bytes, at least 2
  uint8_t head;         // the first byte
  uint8_t before_last;  // the byte before the last
  uint8_t last;         // the last byte, set by the next code word
  uint8_t unused;
};

// dict_limit entries per context at once, in one mapping whose untouched
// pages cost nothing (up to 192 MiB of address space at mode 7).
class FixedTables {
 public:
  static constexpr uint32_t kLargestDictLimit = 65536;
  explicit FixedTables(uint32_t dict_limit) : per_context_(dict_limit) {
    table_.allocate(static_cast<size_t>(dict_limit) * 256, false);
  }
  PhraseEntry* row(uint32_t ctx) { return table_.data() + static_cast<size_t>(ctx) * per_context_; }
  PhraseEntry* make_room(uint32_t ctx, uint32_t /*k*/) { return row(ctx); }
  void reset() {}

 private:
  ZeroedTable<PhraseEntry> table_;
  uint32_t per_context_;
};

// Tables that grow with the phrases actually made, for the large modes.
class GrowingTables {
 public:
  explicit GrowingTables(uint32_t /*dict_limit*/) {}
  PhraseEntry* row(uint32_t ctx) { return tables_[ctx].data(); }
  // Room for index k; may move the context's entries.
  PhraseEntry* make_room(uint32_t ctx, uint32_t k) {
    std::vector<PhraseEntry>& t = tables_[ctx];
    if (k >= t.size()) t.resize(t.size() < kInitialEntries ? kInitialEntries : t.size() * 2);
    return t.data();
  }
  void reset() {
    for (auto& t : tables_) {
      if (t.size() > kInitialEntries) std::vector<PhraseEntry>().swap(t);
    }
  }

 private:
  static constexpr size_t kInitialEntries = 8192;
  std::array<std::vector<PhraseEntry>, 256> tables_;
};

template <typename Tables>
class Decoder final : public PhraseDecoder {
 public:
  Decoder(const CoderSetup& setup, ByteSource& in)
      : profile_(setup.profile),
        dict_limit_(setup.dict_limit),
        bits_(in),
        words_(bits_, setup.profile.flagged_literals ? setup.dict_limit : setup.dict_limit + 256),
        tables_(setup.dict_limit) {}

  void reset_dictionaries() override {
    counts_.fill(0);
    tables_.reset();
  }

  DecodeStatus decode_block(std::span<uint8_t> block, Progress& progress) override {
    uint8_t* buf = block.data();
    const uint32_t n = static_cast<uint32_t>(block.size());
    const uint32_t s1 = profile_.prev1_shift, s2 = profile_.prev2_shift;
    const bool flagged = profile_.flagged_literals;
    PhraseEntry scratch{};
    PhraseEntry* pending = &scratch;  // the entry whose last byte this code word's first byte is
    uint32_t b1 = 0, b2 = 0;          // buf[pos - 1] and buf[pos - 2], once they exist
    uint32_t pos = 0;
    while (pos < n) {
      if (bits_.surely_overran()) return decode_failure(DecodeError::stream_ended_early, pos);
      if (pos + 4 > n) {
        uint32_t v = words_.get_code(8);
        if (v > 255) return decode_failure(DecodeError::bad_literal, pos);
        buf[pos] = static_cast<uint8_t>(v);
        pending->last = static_cast<uint8_t>(v);
        pending = &scratch;
        progress.check(pos);
        ++pos;
        continue;
      }
      const uint32_t ctx = pos < 2 ? 0 : (b1 >> s1) + 16 * (b2 >> s2);
      const uint32_t k = counts_[ctx];
      uint32_t index;
      bool phrase;
      if (!flagged) {
        uint32_t v = words_.get_code(bit_length(k + 255));
        phrase = v > 255;
        index = phrase ? v - 256 : v;
      } else {
        phrase = words_.get_code(1) != 0;
        if (!phrase) {
          index = words_.get_code(8);
        } else {
          if (k == 0) return decode_failure(DecodeError::phrase_index_out_of_range, pos);
          index = words_.get_code(bit_length(k - 1));
        }
      }
      uint32_t len;
      uint8_t head;
      if (!phrase) {
        head = static_cast<uint8_t>(index);
        buf[pos] = head;
        pending->last = head;
        len = 1;
        b2 = b1;
        b1 = head;
      } else {
        if (index >= k) return decode_failure(DecodeError::phrase_index_out_of_range, pos);
        PhraseEntry* row = tables_.row(ctx);
        head = row[index].head;
        pending->last = head;  // first, in case the phrase named is that very entry
        const PhraseEntry e = row[index];
        len = e.length;
        if (len > n - pos) return decode_failure(DecodeError::copy_past_block_end, pos);
        copy_phrase(buf, e.first, pos, len);
        b1 = e.last;
        b2 = e.before_last;
      }
      PhraseEntry* row = tables_.make_room(ctx, k);
      row[k] = PhraseEntry{pos, len + 1, head, static_cast<uint8_t>(b1), 0, 0};
      pending = &row[k];
      counts_[ctx] = k + 1 == dict_limit_ ? 0 : k + 1;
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
  std::array<uint32_t, 256> counts_{};
  Tables tables_;
};

uint32_t code_limit(const CoderSetup& setup) {
  return setup.profile.flagged_literals ? setup.dict_limit : setup.dict_limit + 256;
}

std::unique_ptr<PhraseEncoder> make_encoder(const CoderSetup& setup, ByteSink& out) {
  if (setup.dict_limit <= HashTries::kLargestDictLimit) {
    return std::make_unique<CodeWordEncoder<MatchFinder<HashTries>>>(setup, out, code_limit(setup));
  }
  return std::make_unique<CodeWordEncoder<MatchFinder<WideHashTries>>>(setup, out, code_limit(setup));
}

std::unique_ptr<PhraseDecoder> make_decoder(const CoderSetup& setup, ByteSource& in) {
  if (setup.dict_limit <= FixedTables::kLargestDictLimit) return std::make_unique<Decoder<FixedTables>>(setup, in);
  return std::make_unique<Decoder<GrowingTables>>(setup, in);
}

std::unique_ptr<PhraseEncoder> make_trace_encoder(const CoderSetup& setup, CodeTrace& trace) {
  if (setup.dict_limit <= HashTries::kLargestDictLimit) {
    return std::make_unique<TraceEncoder<MatchFinder<HashTries>>>(setup, trace);
  }
  return std::make_unique<TraceEncoder<MatchFinder<WideHashTries>>>(setup, trace);
}

}  // namespace

FormatCoder format_coder() { return FormatCoder{make_encoder, make_decoder, make_trace_encoder}; }

}  // namespace qpk::f05
