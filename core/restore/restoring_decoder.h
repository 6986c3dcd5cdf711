// What both restoring decoders (pair_phrase_decoder.h, short_phrase_decoder.h)
// share around their block loops: the bit reader and the code-word coder
// over it, the phrase counts, the lengths too long for a tag, the refusals
// and the end-of-block check, and the choice of copy policy.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "core/base/status.h"
#include "core/bits/codeword.h"
#include "core/restore/copy_thread.h"
#include "core/restore/phrase.h"
#include "core/seam/coder.h"
#include "core/seam/progress.h"

namespace qpk {

// Derived provides
//   bool dict_limit_usable() const: false refuses every block;
//   void expect_block(size_t block_bytes): before each block;
//   template <typename Copies> DecodeStatus decode_with(block, progress):
//     the block's loop with the copy policy Copies (phrase.h).
template <typename Derived, typename Reader>
class RestoringDecoder : public PhraseDecoder {
 public:
  DecodeStatus decode_block(std::span<uint8_t> block, Progress& progress) final {
    Derived& d = static_cast<Derived&>(*this);
    if (!d.dict_limit_usable()) return decode_failure(DecodeError::bad_dict_limit);
    if (!shifts_known_) return decode_failure(DecodeError::bad_type_code);
    d.expect_block(block.size());
    const DecodeStatus status = copy_thread_ ? d.template decode_with<RingCopies>(block, progress)
                                             : d.template decode_with<CopyQueue>(block, progress);
    if (status.ok() && bits_.overran()) return decode_failure(DecodeError::stream_ended_early, block.size());
    return status;
  }

  void set_copy_thread(CopyThread* thread) final { copy_thread_ = thread; }
  void start_at(unsigned skip_bits, uint8_t state) final {
    bits_.get_bits(skip_bits);
    words_.set_state(unpack_reader_state(state));
  }
  uint64_t bytes_consumed() const final { return bits_.bytes_consumed(); }
  bool overran() const final { return bits_.overran(); }

 protected:
  // A profile whose contexts are not formed by one of the two shift pairs
  // of the profile table refuses every block: the loops' context step
  // assumes one of them.
  RestoringDecoder(const CodingProfile& profile, ByteSource& in, uint32_t code_limit)
      : halves_(profile.prev1_shift == 4),
        shifts_known_((profile.prev1_shift == 0 && profile.prev2_shift == 8) ||
                      (profile.prev1_shift == 4 && profile.prev2_shift == 4)),
        bits_(in),
        words_(bits_, code_limit) {}

  static uint64_t key(uint32_t ctx, uint32_t index) { return static_cast<uint64_t>(ctx) << 32 | index; }

  bool halves_;  // contexts from the high halves of the two previous bytes (shifts 4 and 4)
  bool shifts_known_;
  Reader bits_;
  BasicCodeWordReader<Reader> words_;                    // its flags run on over blocks; idle in format 0.01
  std::array<uint32_t, kContexts> counts_{};             // 0 to dict_limit - 1
  std::unordered_map<uint64_t, uint32_t> long_lengths_;  // lengths of 65536 and more, by context and index
  CopyThread* copy_thread_ = nullptr;                    // the copies run there when set
};

}  // namespace qpk
