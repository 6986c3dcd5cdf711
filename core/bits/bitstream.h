// Bit packing for the coded stream.
//
// Every field is written and read from its most significant bit down. The
// two bit orders differ only in where the first bit of a byte goes:
//   lsb_first (formats 0.03 to 0.05): bit 0 first, so 0x41 in 8 bits is 0x82;
//   msb_first (format 0.01):          bit 7 first, so 0x41 in 8 bits is 0x41.
//
// Both sides keep up to 64 pending bits in a machine word, first bit highest,
// and move whole 32-bit or 64-bit words between it and a byte buffer, so a
// field costs a few shifts, not a call per bit. The words go to and from the
// buffer big-endian (store_be32, load_be64), the first bit in the first
// byte, on every host. An lsb_first stream is an msb_first one with every
// byte's bits reversed, so both orders share the word and lsb_first reverses
// bits once per word at the buffer, not per field. The stream ends with
// flush(): the pending partial byte with its unused bits 0, or a whole 0 byte
// when nothing is pending.
//
// Past the end of its data a BitReader hands out 0xFF bytes (every bit reads
// 1), as the format defines, but counts them: overran() tells a decoder that
// it has consumed bits the archive does not hold.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "core/base/endian.h"

namespace qpk {

enum class BitOrder : uint8_t { lsb_first, msb_first };

// Bits of v up to and including its highest set bit; 1 for v = 0.
inline constexpr uint32_t bit_length(uint32_t v) {
  return v == 0 ? 1u : static_cast<uint32_t>(32 - std::countl_zero(v));
}

// Where emitted bytes go. write() must take all n bytes; failures are
// recorded by the sink itself (the file layer checks them after each block).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const uint8_t* data, size_t n) = 0;
};

class VectorSink final : public ByteSink {
 public:
  std::vector<uint8_t> bytes;
  void write(const uint8_t* data, size_t n) override { bytes.insert(bytes.end(), data, data + n); }
};

// Where read bytes come from. read() returns fewer than n bytes only at the
// end of the data (or on an error the source records itself).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t read(uint8_t* data, size_t n) = 0;
};

// At most limit bytes of another source. An archive with bytes after its
// coded stream (qpk's trailer) is read through one, so that the decoder sees
// the format's fill past the stream's end, as at any archive's end.
class LimitedSource final : public ByteSource {
 public:
  LimitedSource(ByteSource& inner, uint64_t limit) : inner_(inner), left_(limit) {}
  size_t read(uint8_t* data, size_t n) override {
    const size_t take = n < left_ ? n : static_cast<size_t>(left_);
    const size_t got = take ? inner_.read(data, take) : 0;
    left_ -= got;
    return got;
  }

 private:
  ByteSource& inner_;
  uint64_t left_;
};

class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> data) : data_(data) {}
  size_t read(uint8_t* out, size_t n) override {
    size_t take = n < data_.size() - pos_ ? n : data_.size() - pos_;
    if (take) std::memcpy(out, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  size_t position() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// The bits of every byte in reverse order, the bytes where they were.
inline uint64_t reverse_bits_in_bytes(uint64_t v) {
  v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
  v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
  return ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
}
inline uint8_t reverse_bits8(uint8_t b) { return static_cast<uint8_t>(reverse_bits_in_bytes(b)); }

template <BitOrder Order>
class BitWriter {
 public:
  explicit BitWriter(ByteSink& sink) : sink_(sink), buf_(kBufferBytes) {}
  BitWriter(const BitWriter&) = delete;
  BitWriter& operator=(const BitWriter&) = delete;
  ~BitWriter() = default;

  // value < 2^n, n from 0 to 32.
  [[gnu::always_inline]] void put_bits(uint32_t value, unsigned n) {
    acc_ = (acc_ << n) | value;
    pending_ += n;
    if (pending_ >= 32) {
      pending_ -= 32;
      store_word(static_cast<uint32_t>(acc_ >> pending_));
    }
  }
  void put_bit(uint32_t bit) { put_bits(bit, 1); }

  // Whole bytes emitted so far; the byte written by flush() is not counted.
  uint64_t coded_bytes() const { return emitted_ + pending_ / 8; }
  // Bits put so far.
  uint64_t bit_count() const { return emitted_ * 8 + pending_; }

  // Writes the final byte and hands everything to the sink. Called once.
  void flush() {
    while (pending_ >= 8) {
      pending_ -= 8;
      put_byte(in_order(static_cast<uint8_t>(acc_ >> pending_)));
    }
    buf_[used_++] = in_order(static_cast<uint8_t>(acc_ << (8 - pending_)));  // not counted in coded_bytes()
    acc_ = 0;
    pending_ = 0;
    drain();
  }

  // Hands buffered whole bytes to the sink (the pending bits stay).
  void drain() {
    if (used_) sink_.write(buf_.data(), used_);
    used_ = 0;
  }

 private:
  static constexpr size_t kBufferBytes = 1 << 16;

  void put_byte(uint8_t b) {
    buf_[used_++] = b;
    ++emitted_;
    if (used_ > kBufferBytes - 8) drain();
  }
  static uint8_t in_order(uint8_t b) { return Order == BitOrder::lsb_first ? reverse_bits8(b) : b; }
  // 32 bits, first bit highest, as four stream bytes: the top byte first.
  void store_word(uint32_t w) {
    if constexpr (Order == BitOrder::lsb_first) w = static_cast<uint32_t>(reverse_bits_in_bytes(w));
    store_be32(&buf_[used_], w);
    used_ += 4;
    emitted_ += 4;
    if (used_ > kBufferBytes - 8) drain();
  }

  ByteSink& sink_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  uint64_t acc_ = 0;      // pending bits, the last one lowest
  unsigned pending_ = 0;  // 0 to 31 between calls
  uint64_t emitted_ = 0;  // whole bytes moved to buf_ since the start
};

// Fields kept in memory as a BitWriter packs them (first bit highest), in
// fixed chunks of 32-bit words that never move: a compressing worker codes
// a block here, and the run's writer takes the bits over later, at
// whatever bit position the blocks before leave it (put_range_into). The
// bit order is the writer's business, so the same bits serve both.
class WordBits {
 public:
  static constexpr size_t kChunkWords = size_t{1} << 20;

  // value < 2^n, n from 0 to 32.
  [[gnu::always_inline]] void put_bits(uint32_t value, unsigned n) {
    acc_ = (acc_ << n) | value;
    pending_ += n;
    if (pending_ >= 32) {
      pending_ -= 32;
      push(static_cast<uint32_t>(acc_ >> pending_));
    }
  }
  uint64_t bit_count() const { return words_ * 32 + pending_; }

  // Puts bits [from, to) into writer, in fields of up to 32 bits.
  template <class Writer>
  void put_range_into(Writer& writer, uint64_t from, uint64_t to) const {
    // Up to a word boundary, then whole words a chunk at a time, then the
    // rest.
    if (from % 32 != 0 && from < to) from = put_part(writer, from, to);
    while (to - from >= 32) {
      const uint64_t w = from / 32;
      const uint32_t* chunk = chunks_[w / kChunkWords].get();
      const uint64_t at = w % kChunkWords;
      const uint64_t in_chunk = kChunkWords - at, whole = (to - from) / 32;
      const uint64_t n = whole < in_chunk ? whole : in_chunk;
      for (uint64_t i = 0; i < n; ++i) writer.put_bits(chunk[at + i], 32);
      from += 32 * n;
    }
    if (from < to) put_part(writer, from, to);
  }

  void clear() {
    chunks_.clear();
    words_ = 0;
    acc_ = 0;
    pending_ = 0;
  }

 private:
  // Bits [from, to) of one word, to its end at most; returns where it
  // stopped.
  template <class Writer>
  uint64_t put_part(Writer& writer, uint64_t from, uint64_t to) const {
    const uint64_t w = from / 32;
    const unsigned off = static_cast<unsigned>(from % 32);
    // The pending bits, top-aligned, stand in for the last word.
    const uint32_t word =
        w < words_ ? chunks_[w / kChunkWords][w % kChunkWords] : static_cast<uint32_t>(acc_ << (32 - pending_));
    const unsigned n = static_cast<unsigned>(to - from < 32 - off ? to - from : 32 - off);
    writer.put_bits((word << off) >> (32 - n), n);
    return from + n;
  }

  void push(uint32_t word) {
    const size_t at = static_cast<size_t>(words_ % kChunkWords);
    if (at == 0) chunks_.push_back(std::unique_ptr<uint32_t[]>(new uint32_t[kChunkWords]));
    chunks_.back()[at] = word;
    ++words_;
  }

  std::vector<std::unique_ptr<uint32_t[]>> chunks_;
  uint64_t words_ = 0;    // whole words stored
  uint64_t acc_ = 0;      // pending bits, the last one lowest
  unsigned pending_ = 0;  // 0 to 31 between calls
};

// Takes fields and keeps none (a writer's state, run for its own sake).
struct NullBits {
  void put_bits(uint32_t /*value*/, unsigned /*n*/) {}
};

template <BitOrder Order>
class BitReader {
 public:
  explicit BitReader(ByteSource& source) : source_(source), buf_(kBufferBytes) { next_ = end_ = buf_.data(); }
  BitReader(const BitReader&) = delete;
  BitReader& operator=(const BitReader&) = delete;

  // n from 0 to 32; the first bit read becomes the most significant.
  uint32_t get_bits(unsigned n) { return take(acc_, next_, end_, avail_, n); }
  uint32_t get_bit() { return get_bits(1); }

  // True once a bit past the archive's real data has been consumed.
  bool overran() const { return fill_bytes_ * 8 > avail_; }
  // Cheap test for hot loops: fill bytes beyond any look-ahead were consumed.
  bool surely_overran() const { return fill_bytes_ > 8; }

  // Real archive bytes that hold at least one consumed bit.
  uint64_t bytes_consumed() const {
    const uint64_t real_bytes = chunk_base_ + static_cast<uint64_t>(next_ - buf_.data());
    uint64_t consumed_bits = (real_bytes + fill_bytes_) * 8 - avail_;
    uint64_t bytes = (consumed_bits + 7) / 8;
    return bytes < real_bytes ? bytes : real_bytes;
  }

  // The reader's place copied into a hot loop's own variables, which the
  // compiler can keep in registers. Working on the reader itself, every
  // byte a decoder stores into its block (a char store may alias anything)
  // would force the bit word out to memory and back around it. The place
  // goes back to the reader when the Local goes.
  class Local {
   public:
    explicit Local(BitReader& r) : r_(r), acc_(r.acc_), next_(r.next_), end_(r.end_), avail_(r.avail_) {}
    ~Local() { store(); }
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;

    [[gnu::always_inline]] uint32_t get_bits(unsigned n) {
      if (avail_ < n) [[unlikely]] {
        if (end_ - next_ >= 8) {
          top_up(acc_, next_, avail_);
        } else {
          store();
          r_.refill_bytewise();
          acc_ = r_.acc_;
          next_ = r_.next_;
          end_ = r_.end_;
          avail_ = r_.avail_;
        }
      }
      return extract(acc_, avail_, n);
    }
    uint32_t get_bit() { return get_bits(1); }
    bool surely_overran() const { return r_.fill_bytes_ > 8; }

   private:
    void store() {
      r_.acc_ = acc_;
      r_.next_ = next_;
      r_.end_ = end_;
      r_.avail_ = avail_;
    }
    BitReader& r_;
    uint64_t acc_;
    const uint8_t* next_;
    const uint8_t* end_;
    unsigned avail_;
  };

 private:
  static constexpr size_t kBufferBytes = 1 << 16;

  [[gnu::always_inline]] static uint32_t extract(uint64_t& acc, unsigned& avail, unsigned n) {
    const uint32_t value = n ? static_cast<uint32_t>(acc >> (64 - n)) : 0;
    acc <<= n;
    avail -= n;
    return value;
  }
  // Tops the word up to at least 57 bits from 8 or more buffered bytes.
  [[gnu::always_inline]] static void top_up(uint64_t& acc, const uint8_t*& next, unsigned& avail) {
    uint64_t w = load_be64(next);
    size_t take = (63 - avail) >> 3;
    if constexpr (Order == BitOrder::lsb_first) w = reverse_bits_in_bytes(w);
    acc |= w >> avail;
    next += take;
    avail += static_cast<unsigned>(take * 8);
  }
  uint32_t take(uint64_t& acc, const uint8_t*& next, const uint8_t*& end, unsigned& avail, unsigned n) {
    if (avail < n) [[unlikely]] {
      if (end - next >= 8) {
        top_up(acc, next, avail);
      } else {
        refill_bytewise();
      }
    }
    return extract(acc, avail, n);
  }

  // Near the buffer's end: byte by byte, loading the next chunk, and past
  // the archive's end handing out (and counting) 0xFF bytes.
  [[gnu::noinline]] void refill_bytewise() {
    while (avail_ <= 56) {
      uint8_t b;
      if (next_ == end_ && !load_chunk()) {
        b = 0xFF;
        ++fill_bytes_;
      } else {
        b = *next_++;
      }
      if constexpr (Order == BitOrder::lsb_first) b = reverse_bits8(b);
      acc_ |= static_cast<uint64_t>(b) << (56 - avail_);
      avail_ += 8;
      if (end_ - next_ >= 8 && avail_ <= 56) {
        top_up(acc_, next_, avail_);
        return;
      }
    }
  }

  bool load_chunk() {
    if (source_done_) return false;
    chunk_base_ += static_cast<uint64_t>(end_ - buf_.data());
    size_t got = source_.read(buf_.data(), buf_.size());
    if (got < buf_.size()) source_done_ = true;
    next_ = buf_.data();
    end_ = next_ + got;
    return got != 0;
  }

  ByteSource& source_;
  std::vector<uint8_t> buf_;
  const uint8_t* next_;
  const uint8_t* end_;
  bool source_done_ = false;
  uint64_t acc_ = 0;         // unread bits, the next one highest
  unsigned avail_ = 0;       // unread bits in acc_, 0 to 64
  uint64_t chunk_base_ = 0;  // archive bytes before the buffered chunk
  uint64_t fill_bytes_ = 0;  // 0xFF bytes handed out past the end
};

using BitWriterLsb = BitWriter<BitOrder::lsb_first>;
using BitWriterMsb = BitWriter<BitOrder::msb_first>;
using BitReaderLsb = BitReader<BitOrder::lsb_first>;
using BitReaderMsb = BitReader<BitOrder::msb_first>;

}  // namespace qpk
