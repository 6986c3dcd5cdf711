// TrieRows: the compressing-side dictionaries of formats 0.04, 0.03 and 0.01.
//
// Each context owns rows_per_context rows of 256 16-bit links, one per next
// byte; a row stands for a prefix (the coder decides which row is which), and
// the link in row r, column b names the phrase "prefix r + b". A link is live
// when its stored value is greater than the context's generation base, and
// then the phrase_number is value - base. Links are written as
// phrase_number + base, which is at most dict_limit + base <= 65536.
//
// A restart makes every link dead by raising the base by dict_limit, so it
// touches no memory; only when the base cannot rise again (the last of
// 65536 / dict_limit generations) are the rows cleared, and then only the rows
// written since the last clearing. In the last generation the link of the
// phrase that fills the dictionary is 65536 and is stored as 0, which is dead;
// the clearing restart follows at once, so it is never looked at.
//
// The table is one zeroed allocation; pages that no context ever writes are
// never touched and cost no memory.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qpk {

class RowTrie {
 public:
  RowTrie(uint32_t rows_per_context, uint32_t dict_limit)
      : rows_per_context_(rows_per_context), dict_limit_(dict_limit) {
    table_ = static_cast<uint16_t*>(std::calloc(static_cast<size_t>(rows_per_context) * 256 * 256, sizeof(uint16_t)));
    if (!table_) throw std::bad_alloc();
  }
  RowTrie(const RowTrie&) = delete;
  RowTrie& operator=(const RowTrie&) = delete;
  ~RowTrie() { std::free(table_); }

  // Row 0 of a context; row r starts at rows(ctx) + 256 * r.
  uint16_t* rows(uint32_t ctx) { return table_ + static_cast<size_t>(ctx) * rows_per_context_ * 256; }
  uint32_t base(uint32_t ctx) const { return base_[ctx]; }

  // Writes the link (row, byte) -> phrase_number in the current generation.
  void set_link(uint32_t ctx, uint32_t row, uint8_t byte, uint32_t phrase_number) {
    rows(ctx)[static_cast<size_t>(row) * 256 + byte] = static_cast<uint16_t>(phrase_number + base_[ctx]);
    if (row >= written_rows_[ctx]) written_rows_[ctx] = row + 1;
  }

  // The phrase_number under (row, byte) with key = row << 8 | byte, or 0
  // after storing phrase_number there: the interface of core/compress/fixed_tables.h.
  uint32_t find_or_insert(uint32_t ctx, uint32_t key, uint32_t phrase_number) {
    const uint32_t link = rows(ctx)[key];
    if (link > base_[ctx]) return link - base_[ctx];
    set_link(ctx, key >> 8, static_cast<uint8_t>(key), phrase_number);
    return 0;
  }
  void prefetch(uint32_t, uint32_t) const {}
  // Rows are indexed by key; where a hash table would begin plays no part.
  uint32_t find_or_insert_at(uint32_t ctx, uint32_t key, uint32_t phrase_number, uint32_t /*start*/) {
    return find_or_insert(ctx, key, phrase_number);
  }
  void prefetch_at(uint32_t, uint32_t) const {}

  // Forgets every phrase of the context.
  void restart(uint32_t ctx) {
    if (base_[ctx] < 65535 - dict_limit_) {
      base_[ctx] += dict_limit_;
      return;
    }
    clear(ctx);
  }

  // Clears the context's written rows and returns its base to 0.
  void clear(uint32_t ctx) {
    std::memset(rows(ctx), 0, static_cast<size_t>(written_rows_[ctx]) * 256 * sizeof(uint16_t));
    written_rows_[ctx] = 0;
    base_[ctx] = 0;
  }

  uint32_t rows_per_context() const { return rows_per_context_; }
  uint32_t dict_limit() const { return dict_limit_; }

 private:
  uint16_t* table_ = nullptr;
  uint32_t rows_per_context_;
  uint32_t dict_limit_;                       // a power of two from 256 to 8192
  std::array<uint32_t, 256> base_{};          // 0, D, 2D, ... up to 65536 - D
  std::array<uint32_t, 256> written_rows_{};  // rows [0, this) may hold non-zero links
};

}  // namespace qpk
