// A format's coder driven directly, without the front end: any profile, any
// dict_limit and any cut into blocks, as one run.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/seam/coder.h"

namespace qpk::test {

// Codes all blocks through one encoder into one stream: dictionaries restart at each block, while
// finish runs once, after the last, so no block can be decoded as a stream of its own.
inline std::vector<uint8_t> encode_blocks(const FormatCoder& coder, const CodingProfile& profile, uint32_t dict_limit,
                                          const std::vector<std::vector<uint8_t>>& blocks,
                                          TableChoice tables = TableChoice::by_block) {
  VectorSink sink;
  auto encoder = coder.make_encoder(CoderSetup{profile, dict_limit, tables}, sink);
  Progress progress;
  for (const auto& block : blocks) {
    encoder->reset_dictionaries();
    encoder->encode_block(block, progress);
  }
  encoder->finish();
  return sink.bytes;
}

// After a failure, status is that of the failing block and blocks holds just the ones decoded
// before it.
struct DecodedBlocks {
  DecodeStatus status;
  std::vector<std::vector<uint8_t>> blocks;
};

// The caller passes the block sizes in encoding order, with the same profile and dict_limit; for
// blocks of 10 and 5 bytes, sizes is {10, 5}.
inline DecodedBlocks decode_blocks(const FormatCoder& coder, const CodingProfile& profile, uint32_t dict_limit,
                                   const std::vector<uint8_t>& stream, const std::vector<size_t>& sizes) {
  SpanSource source(stream);
  auto decoder = coder.make_decoder(CoderSetup{profile, dict_limit}, source);
  Progress progress;
  DecodedBlocks out;
  for (size_t size : sizes) {
    // Allocates kBlockSlack bytes beyond the span given to the decoder; the resize below drops
    // them, so the stored block has exactly size bytes.
    std::vector<uint8_t> buf(size + kBlockSlack);
    decoder->reset_dictionaries();
    out.status = decoder->decode_block(std::span<uint8_t>(buf.data(), size), progress);
    if (!out.status.ok()) break;
    buf.resize(size);
    out.blocks.push_back(std::move(buf));
  }
  return out;
}

}  // namespace qpk::test
