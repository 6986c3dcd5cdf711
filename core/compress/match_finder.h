// A format's match finder: the context dictionaries and the profile of a
// compressing run (or of one worker thread), around the format's block loop.
//
// BlockLoop supplies
//   template <class Tries, class Walk, class Words>
//   static void encode(ContextDictionaries<Tries>& dicts, Walk& walk, const CodingProfile& profile,
//                      const uint8_t* buf, uint32_t n, Progress& progress, Words& words)
// which codes the block buf[0 .. n) through walk (the tries' walk_view) and
// writes its code words to words: the run's writer, or a worker's trace
// (core/compress/encoders.h). It is inlined into encode_block, so that a
// View it is handed stays in registers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/analysis/profile.h"
#include "core/compress/context_dictionaries.h"
#include "core/compress/fixed_tables.h"
#include "core/compress/growing_tables.h"
#include "core/compress/table_footprint.h"
#include "core/seam/coder.h"
#include "core/seam/progress.h"

namespace qpk {

template <class Tries, class BlockLoop>
class ContextMatchFinder {
 public:
  ContextMatchFinder(const CodingProfile& profile, uint32_t dict_limit) : dicts_(dict_limit), profile_(profile) {}
  explicit ContextMatchFinder(const CoderSetup& setup) : ContextMatchFinder(setup.profile, setup.dict_limit) {}

  void reset_dictionaries() { dicts_.reset(); }

  template <class Words>
  void encode_block(std::span<const uint8_t> block, Progress& progress, Words& words) {
    const uint32_t n = static_cast<uint32_t>(block.size());
    dicts_.begin_block(n);
    auto&& walk = walk_view(dicts_.tries());
    BlockLoop::encode(dicts_, walk, profile_, block.data(), n, progress, words);
  }

  const Tries& tries() const { return dicts_.tries(); }

 private:
  ContextDictionaries<Tries> dicts_;
  CodingProfile profile_;
};

// A finder on the fixed tables (Fixed) or the growing ones (Growing), as
// the first block it codes decides (unless the setup names one): the fixed
// ones where the block fills them, or touches no more of them than
// fixed_touch_allowed (core/compress/table_footprint.h). Every block after the
// first is as long, but for a file's last, which keeps the tables made for
// the ones before.
template <class Fixed, class Growing>
class BlockSizedFinder {
 public:
  explicit BlockSizedFinder(const CoderSetup& setup) : setup_(setup) {}

  void reset_dictionaries() {
    if (fixed_) fixed_->reset_dictionaries();
    if (growing_) growing_->reset_dictionaries();
  }

  template <class... Args>
  void encode_block(std::span<const uint8_t> block, Args&... args) {
    if (!fixed_ && !growing_) {
      const bool fixed =
          setup_.tables == TableChoice::by_block ? fixed_for(block) : setup_.tables == TableChoice::fixed;
      if (fixed) {
        fixed_.emplace(setup_);
      } else {
        growing_.emplace(setup_);
      }
    }
    if (fixed_) {
      fixed_->encode_block(block, args...);
    } else {
      growing_->encode_block(block, args...);
    }
  }

 private:
  bool fixed_for(std::span<const uint8_t> block) const {
    if (fixed_tables_fill(setup_.dict_limit, block.size())) return true;
    std::array<uint64_t, 256> positions{};
    const uint8_t* buf = block.data();
    const uint32_t n = static_cast<uint32_t>(block.size());
    const uint32_t s1 = setup_.profile.prev1_shift, s2 = setup_.profile.prev2_shift;
    // Every 8th position, counted 8 times: as good an estimate, at an
    // eighth of a pass (a whole one cost text at dict_limit 16384 a tenth
    // of its time).
    for (uint32_t pos = 0; pos < n; pos += 8) positions[context_id(buf, pos, s1, s2)] += 8;
    const uint64_t context_bytes = fixed_table_bytes(setup_.dict_limit) / 256;
    return fixed_table_touch(positions, context_bytes, n >= kHugePagesFrom) <= fixed_touch_allowed(n);
  }

  CoderSetup setup_;
  std::optional<Fixed> fixed_;
  std::optional<Growing> growing_;
};

// Calls make.template operator()<F>() with the finder F over the smallest
// layout that holds dict_limit phrases per context (Finder<Tries>), or over
// the fixed and growing tables by block (BlockSizedFinder): the one place
// that picks it. Only the pair walks come to the growing tables (their
// starts are PairWalkStarts): the formats whose walks start from the empty
// phrase stop at dict_limit 8192.
template <template <class> class Finder, class Make>
auto with_hash_tries(uint32_t dict_limit, Make make) {
  if (dict_limit <= CompactHashTries::kLargestDictLimit) return make.template operator()<Finder<CompactHashTries>>();
  if (dict_limit <= MidHashTries::kLargestDictLimit) return make.template operator()<Finder<MidHashTries>>();
  if (dict_limit <= HashTries::kLargestDictLimit) {
    if (fixed_table_bytes(dict_limit) <= kFixedTablesAlways) return make.template operator()<Finder<HashTries>>();
    return make.template operator()<BlockSizedFinder<Finder<HashTries>, Finder<WideHashTries>>>();
  }
  return make.template operator()<Finder<WideHashTries>>();
}

}  // namespace qpk
