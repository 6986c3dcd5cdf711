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

#include <cstdint>
#include <span>

#include "core/analysis/profile.h"
#include "core/compress/context_dictionaries.h"
#include "core/compress/hash_trie.h"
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

}  // namespace qpk
