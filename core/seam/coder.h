// The seam between the front end and a format's phrase coder.
//
// Constructing an encoder or decoder is setup_dictionaries: it allocates the
// dictionaries and starts the code-word coder (when the format has one) with
// the code_limit that follows from dict_limit and the profile. Per block the
// front end calls reset_dictionaries and then encode_block or decode_block.
// The coder calls progress.check(pos) after each code word.
//
// Blocks handed to decode_block must have kBlockSlack writable bytes past
// their end: the phrase copy moves whole words and may overshoot.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/analysis/profile.h"
#include "core/base/status.h"
#include "core/bits/bitstream.h"
#include "core/seam/blocks.h"
#include "core/seam/progress.h"

namespace qpk {

// The compressing side's traces and coded blocks (core/compress/trace.h), which
// the contract passes by reference only.
class BlockCode;
class CodeTrace;

inline constexpr size_t kBlockSlack = 32;

// Blocks from this size on fill the compressing side's tables densely
// enough to want huge pages for them.
inline constexpr uint32_t kHugePagesFrom = 8u << 20;

// Which compressing tables serve the dict_limits that either kind could
// (see BlockSizedFinder, core/compress/match_finder.h): as the first block's
// length decides, or one kind always, for tests and benchmarks that set
// the two side by side. The archive is the same.
enum class TableChoice : uint8_t { by_block, fixed, growing };

struct CoderSetup {
  CodingProfile profile;
  uint32_t dict_limit = 0;                     // phrases a context may hold before it restarts
  TableChoice tables = TableChoice::by_block;  // compressing only
  // Restoring: the archive is known to be under 0.6 of its length
  // (few_phrases_for), so the restoring loop may leave out the compact
  // contexts of incompressible data.
  bool few_phrases = false;
};

// Whether an archive of archive_bytes restoring to length bytes is of data
// that compressed well: its phrases are then mostly long, and contexts of
// pairs, which the compact layout is for, too few to pay for its place in
// the loop. Random bytes code to more than their length and keep it. Memory
// stays bounded either way: a wide context takes 8 bytes a phrase, and no
// archive makes more than one phrase a byte. UINT64_MAX or 0: unknown.
inline bool few_phrases_for(uint64_t archive_bytes, uint64_t length) {
  return archive_bytes != 0 && archive_bytes != UINT64_MAX && archive_bytes < length / 10 * 6;
}

// ContextId of position pos: 0 at positions 0 and 1 of every block, else
// built from the two bytes before pos with the profile's shifts (0 to 255).
inline uint32_t context_id(const uint8_t* buf, uint32_t pos, uint32_t prev1_shift, uint32_t prev2_shift) {
  if (pos < 2) return 0;
  return (static_cast<uint32_t>(buf[pos - 1]) >> prev1_shift) +
         16 * (static_cast<uint32_t>(buf[pos - 2]) >> prev2_shift);
}

class PhraseEncoder {
 public:
  virtual ~PhraseEncoder() = default;
  virtual void reset_dictionaries() = 0;
  virtual void encode_block(std::span<const uint8_t> block, Progress& progress) = 0;
  // Ends the coded stream: the code-word coder's finish, then the final byte.
  virtual void finish() = 0;
  // Whole bytes of coded stream emitted so far.
  virtual uint64_t coded_bytes() const = 0;
  // Emits a block coded by a block encoder of the same format (see
  // BlockCode), with its progress checks. Formats without block encoders
  // never get a call.
  virtual void put_block(const BlockCode& /*code*/, Progress& /*progress*/) {}
  // Where the next block begins for a reader (see BlockStart), called
  // between blocks.
  virtual BlockStart block_start() const { return {}; }
};

class CopyThread;

class PhraseDecoder {
 public:
  virtual ~PhraseDecoder() = default;
  virtual void reset_dictionaries() = 0;
  // Runs the phrase copies of the blocks from now on on thread (see
  // core/restore/copy_thread.h), which then also publishes the blocks'
  // finished fronts; null: on the calling thread, as without a call. The
  // restored bytes are the same either way.
  virtual void set_copy_thread(CopyThread* /*thread*/) {}
  // Before the first block: the source starts skip_bits (0 to 7) before the
  // block's first code word, and the code-word reader is in state there
  // (pack_reader_state): for a block restored apart from those before it.
  virtual void start_at(unsigned /*skip_bits*/, uint8_t /*state*/) {}
  // Fills the whole block or reports why it cannot. Never reads or writes
  // outside its tables and block[0 .. size + kBlockSlack).
  virtual DecodeStatus decode_block(std::span<uint8_t> block, Progress& progress) = 0;
  // Archive bytes after the header that hold at least one consumed bit.
  virtual uint64_t bytes_consumed() const = 0;
  // Whether bits past the end of the archive have been consumed.
  virtual bool overran() const = 0;
};

struct FormatCoder {
  std::unique_ptr<PhraseEncoder> (*make_encoder)(const CoderSetup& setup, ByteSink& out);
  std::unique_ptr<PhraseDecoder> (*make_decoder)(const CoderSetup& setup, ByteSource& in);
  // An encoder whose encode_block records code values into trace instead of
  // emitting them (see core/compress/trace.h): every code value of a block, for
  // checking a match finder against a model.
  std::unique_ptr<PhraseEncoder> (*make_trace_encoder)(const CoderSetup& setup, CodeTrace& trace) = nullptr;
  // An encoder whose encode_block codes a block into code (see
  // core/compress/trace.h), for a worker thread; the run's encoder puts it into
  // the stream. Optional: without it large files are coded on one thread.
  std::unique_ptr<PhraseEncoder> (*make_block_encoder)(const CoderSetup& setup, BlockCode& code) = nullptr;
};

}  // namespace qpk
