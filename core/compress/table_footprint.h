// What the phrase tables take: whether a block is coded with the fixed
// tables (fixed_tables.h) or the growing ones (growing_tables.h), which
// find the same phrases, so that memory follows the block rather than the
// mode; and the most the tables can take while they code one block
// (worst_table_bytes), by which the scheduler counts how many blocks fit
// into memory at once.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "core/base/table_memory.h"
#include "core/compress/fixed_tables.h"
#include "core/compress/growing_tables.h"

namespace qpk {

// The fixed tables of the larger modes (64 to 256 MiB at dict_limit 16384
// to 65536) are spread over by a block with many phrases: each lands on a
// page of its own, so 1 MB of random bytes made 260 MiB resident at
// dict_limit 65536. A block that cannot fill them, and would still touch
// more of them than its own length allows, is coded with the growing
// tables, whose memory follows its phrases; both find the same phrases, so
// the archive is the same. Fixed tables up to 32 MiB cost little whatever
// the block, and larger ones pay once the block has a byte for every 8 of
// them (fixed_tables_fill); below that BlockSizedFinder works out what
// the block would touch (fixed_table_touch). The growing tables cost more
// a lookup (5 MB of XML took 1.7 times as long at dict_limit 16384), the
// fixed ones a page fault for every page touched (the growing tables took
// half the time at dict_limit 65536 on most of the corpus's files).
inline constexpr uint64_t kFixedTablesAlways = uint64_t{32} << 20;

// What the fixed tables for dict_limit take, touched all over.
inline uint64_t fixed_table_bytes(uint32_t dict_limit) {
  const uint64_t slots = 2 * static_cast<uint64_t>(dict_limit) * 256;
  if (dict_limit <= CompactHashTries::kLargestDictLimit) return slots * 4;
  if (dict_limit <= MidHashTries::kLargestDictLimit) return slots * 4 + slots / 8;
  return slots * 8;
}

inline bool fixed_tables_fill(uint32_t dict_limit, uint64_t block_len) {
  const uint64_t bytes = fixed_table_bytes(dict_limit);
  return bytes <= kFixedTablesAlways || bytes <= 8 * block_len;
}

// What a block may let the fixed tables touch: 9 bytes a byte and 10 MiB,
// so that with the block itself and the rest of a run it stays within 10
// bytes a byte and 16 MiB.
inline uint64_t fixed_touch_allowed(uint64_t block_len) { return 9 * block_len + (uint64_t{10} << 20); }

// The bytes of the fixed tables (contexts of context_bytes each) that a
// block is expected to touch, given how many of its positions fall in each
// context (positions[ctx]): every code word begins at a position and makes
// a phrase, which lands on a page of its context's at random, so a context
// of m positions over p pages touches about p (1 - e^(-m / p)) of them. A
// large block's tables sit on huge pages (huge_pages), of which a context
// may share one with its neighbours: touched when any of them has a
// position.
inline uint64_t fixed_table_touch(const std::array<uint64_t, 256>& positions, uint64_t context_bytes, bool huge_pages) {
  const uint64_t granule = huge_pages ? uint64_t{2} << 20 : uint64_t{4} << 10;
  double touched = 0;
  if (context_bytes >= granule) {
    const double pages = static_cast<double>(context_bytes / granule);
    for (uint64_t m : positions) touched += pages * (1 - std::exp(-static_cast<double>(m) / pages));
  } else {
    const uint64_t sharing = granule / context_bytes;  // contexts a granule holds
    for (uint64_t first = 0; first < 256; first += sharing) {
      uint64_t any = 0;
      for (uint64_t c = first; c < first + sharing && c < 256; ++c) any += positions[c];
      touched += any ? 1 : 0;
    }
  }
  return static_cast<uint64_t>(touched * static_cast<double>(granule));
}

// The most the dictionaries that with_hash_tries picks can take while they
// code one block of block_len bytes. The fixed tables are what they are. The
// growing ones hold at most the block's phrases, one a code word: a code
// word that is not a literal takes two bytes or more, and a literal adds
// one of the 2^16 pairs its context can hold before it restarts, which is
// after 2^17 phrases or more at these modes. So the literals are at most
// 2^24 (every context's pairs before its first restart) and half the
// phrases, and the phrases at most 2 (block_len + 2^24) / 3 and block_len.
// (dict_limit 16384 to 65536 come here only for blocks below 32 MiB,
// whose length alone bounds them; no more than dict_limit a context are
// held at once. Such a block may take the fixed tables instead, as far as
// fixed_touch_allowed, with a margin for the estimate.)
// Per phrase, at its worst just after every context has grown: a slot at a
// load of 0.8 / 1.5, each as wide as that of a context holding the most
// phrases one context can (fewer than dict_limit). A context that grows
// gives its old slots back as it places them, so the old table adds a step
// (or all of it while the new one is small enough to be mapped populated),
// not itself, where the system takes pages back (else its slots at 0.8
// full, all the phrases possibly in that one context). Its starts, worked
// out while it grows, add 3 bytes a phrase of that context beside its new
// table (8 where the system takes nothing back); before the new table is
// made they take 8 beside the old one's slots, which is more than the new
// one's and the 3 where slots are narrower than 8 bytes: 8 - 5/8 x width
// more. The huge-page arena of a large block rounds each table to
// whole pages and fills the chunk it is in: a few MiB in all, inside the
// 16 MiB added for what else a run holds.
inline uint64_t worst_table_bytes(uint32_t dict_limit, uint64_t block_len) {
  if (dict_limit <= HashTries::kLargestDictLimit && fixed_tables_fill(dict_limit, block_len)) {
    return fixed_table_bytes(dict_limit);
  }
  const uint64_t fixed_at_most =
      dict_limit <= HashTries::kLargestDictLimit ? fixed_touch_allowed(block_len) + (uint64_t{16} << 20) : 0;
  uint64_t phrases = (block_len + (uint64_t{1} << 24)) / 3 * 2 + 1;
  if (phrases > block_len) phrases = block_len;
  if (phrases > static_cast<uint64_t>(dict_limit) * 256) phrases = static_cast<uint64_t>(dict_limit) * 256;
  const uint64_t in_one_context = phrases < dict_limit ? phrases : dict_limit;
  const uint64_t width = WideHashTries::widest_slot(in_one_context);
  const uint64_t after_growth = phrases * width * 15 / 8;  // width / (0.8 / 1.5)
  const uint64_t old_table = table_memory_detail::kGivesBack
                                 ? ZeroedTable<uint8_t>::kGiveBackStep + WideHashTries::kPopulatedBytes
                                 : phrases * width * 5 / 4;
  const uint64_t eighths = 64 - 5 * width > 24 ? 64 - 5 * width : 24;  // of a byte, a phrase
  const uint64_t starts = table_memory_detail::kGivesBack
                              ? in_one_context * eighths / 8 + ZeroedTable<uint32_t>::kGiveBackStep
                              : in_one_context * 8;
  const uint64_t growing = after_growth + old_table + starts + 256 * kSlotSlack + (uint64_t{16} << 20);
  return growing > fixed_at_most ? growing : fixed_at_most;
}

}  // namespace qpk
