// The PhraseEncoder shells around a format's match finder.
//
// A Finder owns a format's compressing-side dictionaries and its block loop
// (every format's is a ContextMatchFinder, core/compress/match_finder.h):
//   Finder(const CoderSetup&)
//   void reset_dictionaries()
//   template <class Words> void encode_block(std::span<const uint8_t>, Progress&, Words&)
// where Words takes put_code(value, width) (formats with the code-word
// coder) or put_bits(value, width) (format 0.01). The same finder then runs
// in the run's encoder, writing the archive, in a worker's BlockCodeEncoder,
// coding a block that the run's encoder puts into the stream later
// (core/compress/trace.h), or in a TraceEncoder, recording its code values.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "core/bits/bitstream.h"
#include "core/bits/codeword.h"
#include "core/compress/match_finder.h"
#include "core/compress/trace.h"
#include "core/seam/coder.h"

namespace qpk {

// The benchmark's probe-only build (QPK_LIMIT=probe) walks the tries and
// emits nothing: what is left of compressing is the match walk.
#ifdef QPK_PROBE_ONLY
inline constexpr bool kProbeOnly = true;
#else
inline constexpr bool kProbeOnly = false;
#endif
struct NoWords {
  void put_code(uint32_t /*value*/, uint32_t /*width*/) {}
  void put_bits(uint32_t /*value*/, uint32_t /*width*/) {}
};

// lsb_first bits through the code-word coder (formats 0.03 to 0.05).
template <class Finder>
class CodeWordEncoder final : public PhraseEncoder {
 public:
  CodeWordEncoder(const CoderSetup& setup, ByteSink& out, uint32_t code_limit)
      : bits_(out), words_(bits_, code_limit), finder_(setup) {}

  void reset_dictionaries() override { finder_.reset_dictionaries(); }
  void encode_block(std::span<const uint8_t> block, Progress& progress) override {
    if constexpr (kProbeOnly) {
      NoWords none;
      finder_.encode_block(block, progress, none);
    } else {
      finder_.encode_block(block, progress, words_);
    }
  }
  void put_block(const BlockCode& code, Progress& progress) override {
    code.put_into([&](uint32_t v, uint32_t w) { words_.put_code(v, w); }, bits_,
                  [&](uint32_t pos) { progress.check(pos); });
    if (code.has_tail) words_.set_state(code.end);
  }
  // A word held at a block's end goes out when the next block's first code
  // value comes, in escape form, since that value is always a literal byte
  // (or format 0.05's and 0.04's flag 0): a block starts with empty
  // dictionaries. So the next block starts after the held word's field (and
  // its flag in literal mode), and its reader there is in literal mode,
  // with a bare literal next.
  BlockStart block_start() const override {
    const CodeWordWriterState s = words_.state();
    if (s.held_code != words_.code_limit()) {
      return {bits_.bit_count() + s.held_width + (s.literal_mode ? 1 : 0), pack_reader_state({true, true, false})};
    }
    return {bits_.bit_count(), pack_reader_state({s.literal_mode, false, false})};
  }
  void finish() override {
    words_.finish();
    bits_.flush();
  }
  uint64_t coded_bytes() const override { return bits_.coded_bytes(); }

 private:
  BitWriterLsb bits_;
  CodeWordWriter words_;
  Finder finder_;
};

// Fields written straight through an msb_first BitWriter (format 0.01).
template <class Finder>
class DirectBitsEncoder final : public PhraseEncoder {
 public:
  DirectBitsEncoder(const CoderSetup& setup, ByteSink& out) : bits_(out), finder_(setup) {}

  void reset_dictionaries() override { finder_.reset_dictionaries(); }
  void encode_block(std::span<const uint8_t> block, Progress& progress) override {
    if constexpr (kProbeOnly) {
      NoWords none;
      finder_.encode_block(block, progress, none);
    } else {
      finder_.encode_block(block, progress, bits_);
    }
  }
  void put_block(const BlockCode& code, Progress& progress) override {
    code.put_into([&](uint32_t v, uint32_t w) { bits_.put_bits(v, w); }, bits_,
                  [&](uint32_t pos) { progress.check(pos); });
  }
  void finish() override { bits_.flush(); }
  uint64_t coded_bytes() const override { return bits_.coded_bytes(); }
  BlockStart block_start() const override { return {bits_.bit_count(), 0}; }

 private:
  BitWriterMsb bits_;
  Finder finder_;
};

// A worker's encoder: the same finder, coding a block into a BlockCode
// through Words (BlockCodeWords or BlockBits).
template <class Finder, class Words>
class BlockCodeEncoder final : public PhraseEncoder {
 public:
  template <class... Args>
  BlockCodeEncoder(const CoderSetup& setup, BlockCode& code, Args... args) : words_(code, args...), finder_(setup) {}

  void reset_dictionaries() override { finder_.reset_dictionaries(); }
  void encode_block(std::span<const uint8_t> block, Progress& progress) override {
    words_.begin_block();
    finder_.encode_block(block, progress, words_);
    words_.end_block();
  }
  void finish() override {}
  uint64_t coded_bytes() const override { return 0; }

 private:
  Words words_;
  Finder finder_;
};
template <class Finder>
using CodeWordBlockEncoder = BlockCodeEncoder<Finder, BlockCodeWords>;
template <class Finder>
using BitsBlockEncoder = BlockCodeEncoder<Finder, BlockBits>;

// An encoder recording every code value into a trace.
template <class Finder>
class TraceEncoder final : public PhraseEncoder {
 public:
  TraceEncoder(const CoderSetup& setup, CodeTrace& trace) : words_(trace), finder_(setup) {}

  void reset_dictionaries() override { finder_.reset_dictionaries(); }
  void encode_block(std::span<const uint8_t> block, Progress& progress) override {
    finder_.encode_block(block, progress, words_);
  }
  void finish() override {}
  uint64_t coded_bytes() const override { return 0; }

 private:
  TraceWords words_;
  Finder finder_;
};

// Shell<Finder<Tries>>(setup, args...) over the hash tries that
// with_hash_tries picks for setup.dict_limit: how every format makes its
// encoders.
template <template <class> class Shell, template <class> class Finder, class... Args>
std::unique_ptr<PhraseEncoder> make_hash_trie_encoder(const CoderSetup& setup, Args&&... args) {
  return with_hash_tries<Finder>(setup.dict_limit, [&]<class F>() -> std::unique_ptr<PhraseEncoder> {
    return std::make_unique<Shell<F>>(setup, std::forward<Args>(args)...);
  });
}

// An encoder for FormatCoder::make_trace_encoder.
template <template <class> class Finder>
std::unique_ptr<PhraseEncoder> make_hash_trie_trace_encoder(const CoderSetup& setup, CodeTrace& trace) {
  return make_hash_trie_encoder<TraceEncoder, Finder>(setup, trace);
}

}  // namespace qpk
