// Blocks coded apart (as compressing workers code them) and put into one
// stream make the bytes, and the progress checks, of one writer coding
// them in turn, whatever state each block finds the code-word coder in.
#include "core/compress/trace.h"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace qpk {
namespace {

struct Call {
  uint32_t value, width;
};
using Block = std::vector<Call>;

// Fields as the formats make them, at K = 1100: literals, phrases and
// 1-bit flags, at widths where many are held (11 and 12) and where none is
// (9 and 10).
Block random_block(std::mt19937& gen, size_t calls) {
  auto rng = [&] { return static_cast<uint32_t>(gen()); };
  Block b;
  for (size_t i = 0; i < calls; ++i) {
    const uint32_t width = 9 + rng() % 4;
    const uint32_t top = std::min<uint32_t>(1100, 1u << width);
    switch (rng() % 4) {
      case 0: b.push_back({rng() % 256, width}); break;
      case 1: b.push_back({rng() % 2, 1}); break;
      default: b.push_back({256 + rng() % (top - 256), width});
    }
  }
  return b;
}

constexpr uint32_t kLimit = 1100;

// A block's code words sit at positions 0, 3, 6, ...; every code word is
// followed by a check.
struct Coded {
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint64_t>> coded_at;  // after each block's code words
};

Coded one_writer(const std::vector<Block>& blocks) {
  Coded out;
  VectorSink sink;
  BitWriterLsb bits(sink);
  CodeWordWriter words(bits, kLimit);
  for (const Block& block : blocks) {
    out.coded_at.emplace_back();
    for (const Call& c : block) {
      words.put_code(c.value, c.width);
      out.coded_at.back().push_back(bits.coded_bytes());
    }
  }
  words.finish();
  bits.flush();
  out.bytes = sink.bytes;
  return out;
}

// The blocks coded apart by one worker and put into one stream in turn;
// every check kept must find the coded bytes one writer had there.
struct Joined {
  std::vector<uint8_t> bytes;
  size_t checks = 0, tails = 0;
};

Joined through_worker(const std::vector<Block>& blocks, const Coded& expected, uint64_t block_size, uint64_t step) {
  Joined out;
  VectorSink sink;
  BitWriterLsb bits(sink);
  CodeWordWriter words(bits, kLimit);
  BlockCode worker;
  BlockCodeWords coding(worker, kLimit);
  for (size_t b = 0; b < blocks.size(); ++b) {
    worker.begin_block(b * block_size, step);
    coding.begin_block();
    for (size_t i = 0; i < blocks[b].size(); ++i) {
      coding.put_code(blocks[b][i].value, blocks[b][i].width);
      worker.check(static_cast<uint32_t>(3 * i));
    }
    coding.end_block();
    const BlockCode code = worker.take();
    out.tails += code.has_tail;
    code.put_into([&](uint32_t v, uint32_t w) { words.put_code(v, w); }, bits,
                  [&](uint32_t pos) {
                    ++out.checks;
                    EXPECT_EQ(bits.coded_bytes(), expected.coded_at[b].at(pos / 3)) << b << " " << pos;
                  });
    if (code.has_tail) words.set_state(code.end);
  }
  words.finish();
  bits.flush();
  out.bytes = sink.bytes;
  return out;
}

TEST(BlockCode, BlocksCodedApartMakeTheStreamOfOneWriter) {
  std::mt19937 rng(7);
  std::vector<Block> blocks;
  // Blocks too short for the coder's state to settle, an empty one, and
  // many that end in every state.
  for (size_t calls : {1, 0, 2, 1}) blocks.push_back(random_block(rng, calls));
  for (int i = 0; i < 300; ++i) blocks.push_back(random_block(rng, 1 + rng() % 60));
  const Coded expected = one_writer(blocks);

  for (const uint64_t step : {uint64_t{0}, uint64_t{5}, uint64_t{61}}) {
    SCOPED_TRACE(step);
    const Joined joined = through_worker(blocks, expected, 200, step);
    EXPECT_EQ(joined.bytes, expected.bytes);
    EXPECT_GT(joined.tails, blocks.size() / 2);  // most blocks reach their tail
    EXPECT_LT(joined.tails, blocks.size());      // and the shortest do not
    if (step == 0) {
      size_t calls = 0;
      for (const Block& block : blocks) calls += block.size();
      EXPECT_EQ(joined.checks, calls);
    }
  }
}

TEST(BlockCode, TailsOfSeveralChunksAreTakenOverAtAnyBitPosition) {
  // Over a million 32-bit words: the tail crosses a chunk of its store.
  std::mt19937 rng(11);
  const std::vector<Block> blocks = {random_block(rng, 3), random_block(rng, 3'500'000), random_block(rng, 5)};
  const Coded expected = one_writer(blocks);
  EXPECT_EQ(through_worker(blocks, expected, uint64_t{1} << 24, uint64_t{1} << 20).bytes, expected.bytes);
}

TEST(BlockCode, BitFieldsTakenOverInPiecesAreTheFieldsWrittenDirectly) {
  std::mt19937 rng(3);
  std::vector<Call> fields;
  for (int i = 0; i < 20'000; ++i) {
    const uint32_t width = rng() % 33;
    fields.push_back(
        {width == 32 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng()) & ((1u << width) - 1), width});
  }
  VectorSink direct_sink, pieced_sink;
  BitWriterMsb direct(direct_sink), pieced(pieced_sink);
  WordBits kept;
  direct.put_bits(5, 3);  // the stream before starts mid-byte
  pieced.put_bits(5, 3);
  for (const Call& f : fields) {
    direct.put_bits(f.value, f.width);
    kept.put_bits(f.value, f.width);
  }
  for (uint64_t from = 0; from < kept.bit_count();) {
    const uint64_t to = std::min<uint64_t>(kept.bit_count(), from + rng() % 200);
    kept.put_range_into(pieced, from, to);
    from = to;
  }
  direct.flush();
  pieced.flush();
  EXPECT_EQ(pieced_sink.bytes, direct_sink.bytes);
}

}  // namespace
}  // namespace qpk
