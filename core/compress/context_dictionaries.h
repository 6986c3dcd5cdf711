// What every format's match finder keeps per context: the phrase count and
// the trie, and the two rules that govern them. Every code word adds one
// phrase; the addition that would bring a context's count to dict_limit
// restarts the context instead. A block start empties every context, which
// for a context with phrases is a restart (raising a generation or zeroing a
// small table) and for one without is nothing at all.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "core/seam/coder.h"

namespace qpk {

template <class Tries>
class ContextDictionaries {
 public:
  template <class... TrieArgs>
  explicit ContextDictionaries(uint32_t dict_limit, TrieArgs... trie_args)
      : dict_limit_(dict_limit), tries_(make_tries(dict_limit, trie_args...)) {}

  void reset() {
    for (uint32_t c = 0; c < 256; ++c) {
      if (counts_[c] != 0) tries_.restart(c);
      counts_[c] = 0;
    }
  }

  // Large blocks fill the tables densely: let them take huge pages.
  void begin_block(uint32_t block_len) {
    if constexpr (requires { tries_.prefer_huge_pages(); }) {
      if (block_len >= kHugePagesFrom) tries_.prefer_huge_pages();
    }
  }

  uint32_t count(uint32_t ctx) const { return counts_[ctx]; }

  // The code word just found added phrase k + 1 to the context.
  void add_phrase(uint32_t ctx, uint32_t k) {
    if (k + 1 == dict_limit_) {
      counts_[ctx] = 0;
      tries_.restart(ctx);
    } else {
      counts_[ctx] = k + 1;
    }
  }

  Tries& tries() { return tries_; }
  const Tries& tries() const { return tries_; }
  uint32_t dict_limit() const { return dict_limit_; }

 private:
  template <class... TrieArgs>
  static Tries make_tries(uint32_t dict_limit, TrieArgs... trie_args) {
    // Hash tries take dict_limit; rows of links take (rows, dict_limit),
    // dict_limit rows being enough for the one-byte-phrase formats.
    if constexpr (sizeof...(TrieArgs) > 0) {
      return Tries(trie_args...);
    } else if constexpr (std::is_constructible_v<Tries, uint32_t>) {
      return Tries(dict_limit);
    } else {
      return Tries(dict_limit, dict_limit);
    }
  }

  uint32_t dict_limit_;                 // 256 to 2^29, a power of two
  std::array<uint32_t, 256> counts_{};  // 0 to dict_limit - 1
  Tries tries_;
};

}  // namespace qpk
