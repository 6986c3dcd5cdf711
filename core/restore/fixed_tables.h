// The fixed phrase tables of both restoring loops: per context room for
// dict_limit phrases (rounded up to a power of two) at once, in mappings
// whose untouched pages cost nothing (up to 128 MiB of address space at
// qpk05's mode 7). A phrase is a 32-bit tag, what the parse needs, and
// where its bytes are, for the copy alone (the loops' header comments give
// the tag's fields).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "core/base/table_memory.h"
#include "core/restore/phrase.h"

namespace qpk {

// One context's two arrays.
struct PhraseRow {
  uint32_t* tags;
  uint32_t* firsts;  // block position of the phrase's latest copy
};

class FixedPhraseTables {
 public:
  static constexpr bool kMixed = false;  // every context in the one layout
  // The largest dict_limit at which qpk05 restores with these tables.
  static constexpr uint32_t kLargestDictLimit = 65536;

  explicit FixedPhraseTables(uint32_t dict_limit)
      : shift_(dict_limit < 2 ? 0 : 32 - static_cast<uint32_t>(std::countl_zero(dict_limit - 1))),
        entries_(static_cast<size_t>(kContexts) << shift_) {
    tags_.allocate(entries_, false);
    firsts_.allocate(entries_, false);
  }
  // The tables' addresses in a block loop's own variables.
  struct Rows {
    uint32_t* tags;
    uint32_t* firsts;
    uint32_t shift;
    PhraseRow row(uint32_t ctx) const {
      const size_t at = static_cast<size_t>(ctx) << shift;
      return {tags + at, firsts + at};
    }
    void make_room(uint32_t /*ctx*/, uint32_t /*k*/, PhraseRow& /*row*/) const {}
    void restart(uint32_t /*ctx*/) const {}
  };
  Rows rows() { return Rows{tags_.data(), firsts_.data(), shift_}; }
  // Entries below a context's count were all written in this block since
  // its last restart, so nothing is ever cleared.
  void reset() {}
  // A block that can fill the tables makes them dense: huge pages then
  // spare the parse most TLB misses (one touched byte of a sparse table
  // would make 2 MiB resident).
  void expect_block(size_t block_bytes) {
    if (block_bytes >= entries_) {
      tags_.prefer_huge_pages();
      firsts_.prefer_huge_pages();
    }
  }

 private:
  uint32_t shift_;  // log2 of each context's stride
  size_t entries_;
  ZeroedTable<uint32_t> tags_;
  ZeroedTable<uint32_t> firsts_;
};

}  // namespace qpk
