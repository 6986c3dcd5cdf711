// Large zeroed tables whose untouched pages cost nothing.
//
// Tables are mapped fresh from the system, so they read as zero without
// being written, and only the pages a run touches become resident. Densely
// used tables may ask for huge pages, which spares most TLB misses of the
// random accesses a dictionary makes; sparse ones should not, since one
// touched byte then makes 2 MiB resident.
//
// Anonymous mappings are POSIX in all but name (MAP_ANONYMOUS, MAP_ANON on
// older systems); MAP_NORESERVE and MADV_HUGEPAGE are Linux's and are used
// only where the headers define them. A system without anonymous mappings
// gets calloc, which also leaves untouched pages free on most systems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#if defined(__has_include)
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif
#if __has_include(<unistd.h>)
#include <unistd.h>
#endif
#endif

#if defined(MAP_ANONYMOUS) || defined(MAP_ANON)
#define QPK_TABLES_MAPPED 1
#endif

#if defined(QPK_TABLES_MAPPED) && defined(__linux__) && defined(MREMAP_MAYMOVE)
#define QPK_TABLES_MOVED 1
#endif

namespace qpk {

#if defined(QPK_TABLES_MAPPED)
namespace table_memory_detail {
#if defined(MAP_ANONYMOUS)
inline constexpr int kAnonymous = MAP_ANONYMOUS;
#else
inline constexpr int kAnonymous = MAP_ANON;
#endif
// Linux would otherwise count the whole mapping (up to a few GiB of address
// space at the large modes) against its commit limit, touched or not.
#if defined(MAP_NORESERVE)
inline constexpr int kNoReserve = MAP_NORESERVE;
#else
inline constexpr int kNoReserve = 0;
#endif

// All of a mapping's pages made at once (Linux), for tables that will be
// written all over: one call costs far less than a fault a page.
#if defined(MAP_POPULATE)
inline constexpr int kPopulate = MAP_POPULATE;
#else
inline constexpr int kPopulate = 0;
#endif

// Fresh pages from the system, reading as zero until written.
inline void* map_zeroed(size_t bytes, bool populate = false) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | kAnonymous | kNoReserve | (populate ? kPopulate : 0), -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}
}  // namespace table_memory_detail
#endif

namespace table_memory_detail {
// Which tables are mapped from the system (and given back to it) rather
// than taken from the heap: zeroed ones wherever anonymous mappings exist,
// growing ones only where the system can also move them.
#if defined(QPK_TABLES_MOVED)
inline constexpr bool kZeroedMapped = true, kGrowingMapped = true;
#elif defined(QPK_TABLES_MAPPED)
inline constexpr bool kZeroedMapped = true, kGrowingMapped = false;
#else
inline constexpr bool kZeroedMapped = false, kGrowingMapped = false;
#endif
// Whether ZeroedTable::give_back_below gives memory back.
#if defined(QPK_TABLES_MAPPED) && (defined(MADV_DONTNEED) || defined(MADV_FREE))
inline constexpr bool kGivesBack = true;
#else
inline constexpr bool kGivesBack = false;
#endif

// Hands a table's memory back: to the system if it was mapped, else to the
// heap.
inline void give_back(void* data, size_t bytes, bool mapped) {
  if (!data) return;
#if defined(QPK_TABLES_MAPPED)
  if (mapped) {
    munmap(data, bytes);
    return;
  }
#endif
  (void)bytes;
  (void)mapped;
  std::free(data);
}
}  // namespace table_memory_detail

// Address space shared by the many tables of a growing dictionary, on huge
// pages. A table mapped on its own sits on small pages while it is below
// 2 MiB, as nearly all the tables of qpk05's large modes are (at mode 8 none
// grows past 2 MiB), and a walk over some 100 MB of them then misses the
// TLB on nearly every probe: compressing the corpus took 1.15 to 1.25
// times as long, and random bytes 1.5 to 1.8 times. Here tables are handed
// out one after another from chunks of 64 MiB advised for huge pages, each
// rounded to whole small pages, and never reused: a table given back has its pages returned at once (so memory
// stays that of the tables held, plus the huge page being filled), and a
// chunk whose tables are all gone is unmapped. Where the system has no
// huge pages or cannot return pages, take() hands out nothing and the
// tables are mapped one by one.
class TableArena {
 public:
#if defined(QPK_TABLES_MAPPED) && defined(MADV_HUGEPAGE) && defined(MADV_DONTNEED)
  static constexpr bool kAvailable = true;
#else
  static constexpr bool kAvailable = false;
#endif
  static constexpr size_t kChunkBytes = size_t{64} << 20;
  // Larger tables are mapped on their own: they fill huge pages of their own.
  static constexpr size_t kLargestTable = size_t{16} << 20;

  struct Chunk {
    TableArena* arena;
    char* base;
    size_t used;  // bytes handed out from base
    size_t live;  // bytes of the tables still held
  };

  TableArena() {
#if defined(_SC_PAGESIZE)
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) page_ = static_cast<size_t>(page);
#endif
  }
  TableArena(const TableArena&) = delete;
  TableArena& operator=(const TableArena&) = delete;
  ~TableArena() {
    for (Chunk* c : chunks_) unmap(c);
  }

  // bytes (1 to kLargestTable) of zeroed memory on whole pages, and the
  // chunk it came from; nullptr where there is no arena. Out of line, as is
  // give(), like the growing they serve: inlined wherever a table is
  // released, they used up enough of the compiler's inlining budget for a
  // format's unit that it stopped inlining the code-word writer into the
  // walks.
  [[gnu::noinline]] void* take(size_t bytes, Chunk*& chunk) {
    if constexpr (!kAvailable) {
      (void)bytes;
      chunk = nullptr;
      return nullptr;
    } else {
      bytes = round_up(bytes, page_);
      if (!current_ || current_->used + bytes > kChunkBytes) open_chunk();
      void* p = current_->base + current_->used;
      current_->used += bytes;
      current_->live += bytes;
      chunk = current_;
      return p;
    }
  }

  // The table at data, of bytes, from chunk is given up: its pages go back
  // to the system, and the chunk too once nothing in it is held.
  [[gnu::noinline]] static void give(Chunk* chunk, void* data, size_t bytes) {
    bytes = round_up(bytes, chunk->arena->page_);
#if defined(QPK_TABLES_MAPPED) && defined(MADV_DONTNEED)
    madvise(data, bytes, MADV_DONTNEED);
#if defined(MADV_NOHUGEPAGE)
    // Never to be made whole again: the system's background merging of
    // huge pages would otherwise fill the gap around the tables beside it.
    madvise(data, bytes, MADV_NOHUGEPAGE);
#endif
#else
    (void)data;
#endif
    chunk->live -= bytes;
    if (chunk->live == 0 && chunk != chunk->arena->current_) chunk->arena->drop(chunk);
  }

 private:
  static size_t round_up(size_t bytes, size_t page) { return (bytes + page - 1) / page * page; }

  void open_chunk() {
#if defined(QPK_TABLES_MAPPED) && defined(MADV_HUGEPAGE)
    // Mapped a huge page larger and trimmed to a multiple of the huge page
    // size, so that every huge page of the chunk can be one.
    constexpr size_t kHuge = size_t{2} << 20;
    chunks_.reserve(chunks_.size() + 1);
    Chunk* chunk = new Chunk{this, nullptr, 0, 0};
    char* raw = nullptr;
    try {
      raw = static_cast<char*>(table_memory_detail::map_zeroed(kChunkBytes + kHuge));
    } catch (...) {
      delete chunk;
      throw;
    }
    char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHuge - 1) & ~uintptr_t{kHuge - 1});
    if (base != raw) munmap(raw, static_cast<size_t>(base - raw));
    if (base + kChunkBytes != raw + kChunkBytes + kHuge) {
      munmap(base + kChunkBytes, static_cast<size_t>(raw + kChunkBytes + kHuge - (base + kChunkBytes)));
    }
    madvise(base, kChunkBytes, MADV_HUGEPAGE);
    chunk->base = base;
    Chunk* old = current_;
    current_ = chunk;
    chunks_.push_back(chunk);
    if (old && old->live == 0) drop(old);
#endif
  }

  void drop(Chunk* chunk) {
    for (size_t i = 0; i < chunks_.size(); ++i) {
      if (chunks_[i] == chunk) {
        chunks_[i] = chunks_.back();
        chunks_.pop_back();
        break;
      }
    }
    unmap(chunk);
  }

  static void unmap(Chunk* chunk) {
#if defined(QPK_TABLES_MAPPED)
    munmap(chunk->base, kChunkBytes);
#endif
    delete chunk;
  }

  std::vector<Chunk*> chunks_;
  Chunk* current_ = nullptr;
  size_t page_ = 4096;  // the system's page: what a table is rounded to, so that returning one spares its neighbours
};

template <typename T>
class ZeroedTable {
 public:
  ZeroedTable() = default;
  ZeroedTable(size_t count, bool huge_pages, bool populate = false) { allocate(count, huge_pages, populate); }
  ZeroedTable(const ZeroedTable&) = delete;
  ZeroedTable& operator=(const ZeroedTable&) = delete;
  ZeroedTable(ZeroedTable&& other) noexcept { swap(other); }
  ZeroedTable& operator=(ZeroedTable&& other) noexcept {
    swap(other);
    return *this;
  }
  ~ZeroedTable() { release(); }

  // populate: the table will be written all over soon (its pages are made
  // at once rather than a fault at a time; not with huge pages, which
  // come only from faults after the advice).
  void allocate(size_t count, bool huge_pages, bool populate = false) {
    release();
    bytes_ = count * sizeof(T);
    if (bytes_ == 0) return;
#if defined(QPK_TABLES_MAPPED)
    data_ = static_cast<T*>(table_memory_detail::map_zeroed(bytes_, populate && !huge_pages));
    if (huge_pages) prefer_huge_pages();
#else
    data_ = static_cast<T*>(std::calloc(count, sizeof(T)));
    if (!data_) throw std::bad_alloc();
    huge_ = huge_pages;
    (void)populate;
#endif
  }

  // A table from arena, on its huge pages; one of its own (on huge pages
  // once 2 MiB) where the arena has none or the table is too large for it.
  void allocate_in(TableArena& arena, size_t count) {
    release();
    if (count * sizeof(T) == 0 || count * sizeof(T) > TableArena::kLargestTable) {
      allocate(count, true);
      return;
    }
    void* p = arena.take(count * sizeof(T), chunk_);
    if (!p) {
      allocate(count, true);
      return;
    }
    data_ = static_cast<T*>(p);
    bytes_ = count * sizeof(T);
    huge_ = true;
  }

  // Faults from now on may map huge pages (dense tables that a large input
  // will fill; for a small input one touched byte would cost 2 MiB).
  void prefer_huge_pages() {
#if defined(QPK_TABLES_MAPPED) && defined(MADV_HUGEPAGE)
    if (data_ && !huge_ && bytes_ >= (size_t{2} << 20)) madvise(data_, bytes_, MADV_HUGEPAGE);
#endif
    huge_ = true;
  }

  // Hands the memory below entry `count`, in whole MiB (a multiple of any
  // page size in use), back to the system while the mapping stays, where
  // the system can take it (MADV_DONTNEED, or MADV_FREE): those entries are
  // unspecified after, so only ones never read again may be given back.
  // Elsewhere the call does nothing and the pages stay until the table goes.
  static constexpr size_t kGiveBackStep = size_t{1} << 20;
  void give_back_below(size_t count) {
#if defined(QPK_TABLES_MAPPED) && (defined(MADV_DONTNEED) || defined(MADV_FREE))
    const size_t bytes = count * sizeof(T) / kGiveBackStep * kGiveBackStep;
    if (!data_ || bytes == 0) return;
#if defined(MADV_DONTNEED)
    madvise(static_cast<void*>(data_), bytes, MADV_DONTNEED);
#else
    madvise(static_cast<void*>(data_), bytes, MADV_FREE);
#endif
#else
    (void)count;
#endif
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  void release() {
    if (chunk_) {
      TableArena::give(chunk_, data_, bytes_);
      chunk_ = nullptr;
    } else {
      table_memory_detail::give_back(data_, bytes_, table_memory_detail::kZeroedMapped);
    }
    data_ = nullptr;
    bytes_ = 0;
    huge_ = false;
  }
  void swap(ZeroedTable& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(bytes_, other.bytes_);
    std::swap(huge_, other.huge_);
    std::swap(chunk_, other.chunk_);
  }

  T* data_ = nullptr;
  size_t bytes_ = 0;
  bool huge_ = false;
  TableArena::Chunk* chunk_ = nullptr;  // the arena's, if it came from one
};

// An array that grows keeping its contents, without a second copy of it:
// on Linux its pages are moved by the system (mremap), so growing costs no
// copying and never holds the old and the new array at once; elsewhere it
// grows by realloc. Contents past what was written are unspecified, and
// only the pages written become resident.
template <typename T>
class GrowingTable {
 public:
  GrowingTable() = default;
  GrowingTable(const GrowingTable&) = delete;
  GrowingTable& operator=(const GrowingTable&) = delete;
  ~GrowingTable() { release(); }

  // Room for count entries; may move them.
  void resize(size_t count) {
    const size_t bytes = round_up(count * sizeof(T));
    if (bytes == bytes_) return;
#if defined(QPK_TABLES_MOVED)
    void* p = data_ ? mremap(data_, bytes_, bytes, MREMAP_MAYMOVE) : table_memory_detail::map_zeroed(bytes);
    if (p == MAP_FAILED) throw std::bad_alloc();
#else
    void* p = std::realloc(data_, bytes);
    if (!p) throw std::bad_alloc();
#endif
    data_ = static_cast<T*>(p);
    bytes_ = bytes;
  }
  size_t size() const { return bytes_ / sizeof(T); }
  T* data() { return data_; }

  void release() {
    table_memory_detail::give_back(data_, bytes_, table_memory_detail::kGrowingMapped);
    data_ = nullptr;
    bytes_ = 0;
  }

 private:
  static size_t round_up(size_t bytes) {
    constexpr size_t kPage = 4096;
    return (bytes + kPage - 1) / kPage * kPage;
  }
  T* data_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace qpk
