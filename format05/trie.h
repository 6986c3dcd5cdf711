// The compressing side's dictionary of one context: a trie of phrases kept
// in an open-addressing hash table keyed by (parent, next byte).
//
// A key is parent << 8 | byte, where parent is the phrase's first byte for a
// two-byte phrase (a pair) and 256 + phrase_number of its prefix for a
// longer one. The value is the new phrase's phrase_number (1-based). Each
// context's phrases are only ever found by walking from a pair, so the
// longest match is one probe per matched byte.
//
// Slots carry the generation in which they were written; a slot of any other
// generation reads as empty. A restart or block start is therefore one
// increment (no clearing), and insertion reuses stale slots, so the table
// only grows with the phrases of a single generation (at most dict_limit - 1).
// The generation counter is 32-bit; before it would wrap the table is zeroed.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qpk::f05 {

struct TrieSlot {
  uint64_t key;
  uint32_t phrase_number;
  uint32_t generation;
};

class ContextTrie {
 public:
  ContextTrie() = default;
  ContextTrie(const ContextTrie&) = delete;
  ContextTrie& operator=(const ContextTrie&) = delete;
  ~ContextTrie() { std::free(slots_); }

  // phrase_number of the phrase with this key, or 0.
  uint32_t find(uint64_t key) const {
    if (!slots_) return 0;
    for (uint64_t i = hash(key);; i = (i + 1) & mask_) {
      const TrieSlot& s = slots_[i];
      if (s.generation != generation_) return 0;
      if (s.key == key) return s.phrase_number;
    }
  }

  // The key must be absent.
  void insert(uint64_t key, uint32_t phrase_number) {
    if ((used_ + 1) * 2 > mask_ + 1 || !slots_) grow();
    place(key, phrase_number);
  }

  // Forgets every phrase.
  void clear() {
    used_ = 0;
    if (++generation_ == 0) {
      if (slots_) std::memset(slots_, 0, (mask_ + 1) * sizeof(TrieSlot));
      generation_ = 1;
    }
  }

 private:
  static constexpr uint32_t kInitialSlots = 1024;

  uint64_t hash(uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> shift_; }

  void place(uint64_t key, uint32_t phrase_number) {
    uint64_t i = hash(key);
    while (slots_[i].generation == generation_) i = (i + 1) & mask_;
    slots_[i] = TrieSlot{key, phrase_number, generation_};
    ++used_;
  }

  void grow() {
    const uint64_t old_size = slots_ ? mask_ + 1ull : 0;
    const uint64_t size = slots_ ? old_size * 2 : kInitialSlots;
    auto* fresh = static_cast<TrieSlot*>(std::calloc(size, sizeof(TrieSlot)));
    if (!fresh) throw std::bad_alloc();
    TrieSlot* old = slots_;
    const uint32_t old_generation = generation_;
    slots_ = fresh;
    mask_ = size - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(size));
    generation_ = 1;
    used_ = 0;
    for (uint64_t i = 0; i < old_size; ++i) {
      if (old[i].generation == old_generation) place(old[i].key, old[i].phrase_number);
    }
    std::free(old);
  }

  TrieSlot* slots_ = nullptr;
  uint64_t mask_ = 0;
  unsigned shift_ = 64;
  uint32_t used_ = 0;        // live slots
  uint32_t generation_ = 1;  // 0 is never live, so calloc'd slots are empty
};

}  // namespace qpk::f05
