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

#if defined(__has_include)
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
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
    table_memory_detail::give_back(data_, bytes_, table_memory_detail::kZeroedMapped);
    data_ = nullptr;
    bytes_ = 0;
    huge_ = false;
  }
  void swap(ZeroedTable& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(bytes_, other.bytes_);
    std::swap(huge_, other.huge_);
  }

  T* data_ = nullptr;
  size_t bytes_ = 0;
  bool huge_ = false;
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
