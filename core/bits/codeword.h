// The code-word coder of formats 0.03 to 0.05.
//
// A code value v (a literal byte, or 256 + a phrase index) is normally sent
// as a field of code_width W bits. All values are below K = code_limit, so
// the W-bit numbers from K to 2^W - 1 are spare. Two escape forms live there:
//   raw escape of a value v:        v + K        (exists when < 2^W)
//   index escape of a phrase index: i + K - 256  (exists when < 2^W)
// A value whose escape form exists is "holdable". The writer holds such a
// value back until the next one arrives:
//   - a literal follows: the held value goes out in escape form and the
//     literal follows as 8 bare bits; the stream is then in literal mode,
//     where each word carries a flag bit (0 literal, 1 phrase index);
//   - a phrase follows: the held value goes out plainly, and the phrase is
//     sent as its index without the offset 256.
// The reader rebuilds the same decisions from what it reads, with the flags
// bare_literal_next and phrase_next. Nothing here is reset per block or per
// dictionary restart: state runs on over the whole stream.
//
// Example (K = 1280): put 65 at width 11 -> held (65 + 1280 < 2048); put 956
// (index 700) -> 65 goes out plainly, 700 is held (700 + 1024 < 2048); put
// the literal 66 -> 1724 (700's index escape) then 66 in 8 bits.
//
// The coder checks nothing: the phrase coders pass only values below K that
// fit their width, and validate what the reader returns.
#pragma once

#include <cstdint>

#include "core/bits/bitstream.h"

namespace qpk {

// What the writer's next code words depend on: a held word (held_code is
// the code limit when none is), and the mode.
struct CodeWordWriterState {
  uint32_t held_code = 0, held_escape = 0, held_width = 0;
  bool literal_mode = false;
};

// Bits is the stream's BitWriterLsb, or (for a compressing worker) bits
// kept in memory, or none at all (core/compress/trace.h).
template <class Bits>
class BasicCodeWordWriter {
 public:
  using State = CodeWordWriterState;

  BasicCodeWordWriter(Bits& bits, uint32_t code_limit) : bits_(bits), limit_(code_limit), held_code_(code_limit) {}

  State state() const { return {held_code_, held_escape_, held_width_, literal_mode_}; }
  void set_state(const State& s) {
    held_code_ = s.held_code;
    held_escape_ = s.held_escape;
    held_width_ = s.held_width;
    literal_mode_ = s.literal_mode;
  }
  // Whether the code words from here on come out the same from a and b.
  bool same(const State& a, const State& b) const {
    if (a.literal_mode != b.literal_mode || a.held_code != b.held_code) return false;
    return a.held_code == limit_ || (a.held_escape == b.held_escape && a.held_width == b.held_width);
  }
  uint32_t code_limit() const { return limit_; }

  void put_code(uint32_t v, uint32_t w) {
    const uint64_t span = 1ull << w;
    const uint64_t k = limit_;
    if (held_code_ != limit_) {
      if (v <= 255) {
        emit_held(held_escape_);
        bits_.put_bits(v, 8);
        held_code_ = limit_;
        literal_mode_ = true;
        return;
      }
      emit_held(held_code_);
      held_code_ = limit_;
      literal_mode_ = false;
      put_index(v - 256, w, span);
      return;
    }
    if (!literal_mode_) {
      if (v + k < span) {
        hold(v, v + limit_, w);
      } else {
        bits_.put_bits(v, w);
      }
      return;
    }
    if (v <= 255) {
      bits_.put_bits(v, 9);  // flag 0, then the byte
      return;
    }
    uint32_t i = v - 256;
    if (i + k - 256 < span) {
      hold(i, i + limit_ - 256, w);  // literal mode stays on
    } else {
      bits_.put_bits(static_cast<uint32_t>(span) | i, w + 1);  // flag 1, then the index
      literal_mode_ = false;
    }
  }

  // Ends the stream of code words: a held word goes out in plain form.
  void finish() {
    if (held_code_ != limit_) {
      emit_held(held_code_);
      held_code_ = limit_;
      literal_mode_ = false;
    }
  }

 private:
  void hold(uint32_t code, uint32_t escape, uint32_t w) {
    held_code_ = code;
    held_escape_ = escape;
    held_width_ = w;
  }
  // The held word in its own width, behind a flag 1 in literal mode.
  void emit_held(uint32_t field) {
    if (literal_mode_) {
      bits_.put_bits((1u << held_width_) | field, held_width_ + 1);
    } else {
      bits_.put_bits(field, held_width_);
    }
  }
  // A phrase right after a held word that went out plainly: index form.
  void put_index(uint32_t i, uint32_t w, uint64_t span) {
    if (i + static_cast<uint64_t>(limit_) - 256 < span) {
      hold(i, i + limit_ - 256, w);
    } else {
      bits_.put_bits(i, w);
    }
  }

  Bits& bits_;
  uint32_t limit_;      // K = code_limit, 1024 to 2^29 + 256
  uint32_t held_code_;  // the held value or phrase index; limit_ when nothing is held
  uint32_t held_escape_ = 0;
  uint32_t held_width_ = 0;
  bool literal_mode_ = false;
};

using CodeWordWriter = BasicCodeWordWriter<BitWriterLsb>;

// Bits is the BitReaderLsb itself or a hot loop's BitReaderLsb::Local; a
// loop carries the reader's flags in a local copy likewise (made from the
// reader, handed back with set_state()).
struct CodeWordReaderState {
  bool literal_mode = false;
  bool bare_literal_next = false;  // only in literal mode
  bool phrase_next = false;        // only in phrase mode
};

// The reader's flags in one byte, as qpk's block index keeps them: bit 0
// literal_mode, bit 1 bare_literal_next, bit 2 phrase_next.
inline uint8_t pack_reader_state(const CodeWordReaderState& s) {
  return static_cast<uint8_t>((s.literal_mode ? 1 : 0) | (s.bare_literal_next ? 2 : 0) | (s.phrase_next ? 4 : 0));
}
inline CodeWordReaderState unpack_reader_state(uint8_t b) {
  return CodeWordReaderState{(b & 1) != 0, (b & 2) != 0, (b & 4) != 0};
}

template <typename Bits>
class BasicCodeWordReader {
 public:
  using State = CodeWordReaderState;

  BasicCodeWordReader(Bits& bits, uint32_t code_limit) : bits_(bits), limit_(code_limit) {}
  // A copy that reads through other bits: a hot loop's Local, whose state
  // goes back with from.set_state(copy.state()).
  template <typename Other>
  BasicCodeWordReader(Bits& bits, const BasicCodeWordReader<Other>& from)
      : bits_(bits), limit_(from.limit_), s_(from.s_) {}

  State state() const { return s_; }
  void set_state(State s) { s_ = s; }

  [[gnu::always_inline]] uint32_t get_code(uint32_t w) {
    const uint64_t span = 1ull << w;
    uint32_t x;
    if (s_.literal_mode) {
      if (s_.bare_literal_next) {
        s_.bare_literal_next = false;
        return bits_.get_bits(8);
      }
      if (bits_.get_bit() == 0) return bits_.get_bits(8);
      s_.literal_mode = false;
      x = bits_.get_bits(w);
      return index_form(x, span);
    }
    x = bits_.get_bits(w);
    if (s_.phrase_next) return index_form(x, span);
    if (x >= limit_) {
      s_.literal_mode = true;
      s_.bare_literal_next = true;
      return x - limit_;
    }
    s_.phrase_next = x + static_cast<uint64_t>(limit_) < span;
    return x;
  }

 private:
  [[gnu::always_inline]] uint32_t index_form(uint32_t x, uint64_t span) {
    if (x >= limit_ - 256) {
      s_.phrase_next = false;
      s_.literal_mode = true;
      s_.bare_literal_next = true;
      return x - limit_ + 512;
    }
    s_.phrase_next = x + static_cast<uint64_t>(limit_) - 256 < span;
    return x + 256;
  }

  template <typename>
  friend class BasicCodeWordReader;

  Bits& bits_;
  uint32_t limit_;
  State s_;
};

using CodeWordReader = BasicCodeWordReader<BitReaderLsb>;

}  // namespace qpk
