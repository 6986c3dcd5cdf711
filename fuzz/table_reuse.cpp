// Keeps the large zeroed tables of one fuzz run for the next.
//
// Every run makes its coders afresh, and their tables (core/base/table_memory.h)
// are fresh anonymous mappings: a run of a few KB then spends most of its
// time mapping, faulting in and unmapping pages it barely uses. Linked into
// a libFuzzer target, this file stands in for mmap and munmap: a mapping of
// the kind the tables ask for is kept when it is unmapped, with the pages
// the run touched zeroed again, and handed out to the next request of the
// same size. A table thus reads as zero exactly as a fresh one does, the
// coders see no difference, and the pages stay resident and writable.
// Any other mapping goes straight to the system.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr int kTableProt = PROT_READ | PROT_WRITE;
constexpr int kTableFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

// Kept tables: a few per size serve every mode of a format on both sides.
// Above kRezeroLimit resident bytes, zeroing costs more than the faults it
// spares, and the pages are handed back to the system instead.
constexpr size_t kSlots = 64;
constexpr size_t kRezeroLimit = size_t{2} << 20;

struct Kept {
  void* addr = nullptr;
  size_t bytes = 0;
  bool in_use = false;
};
Kept kept[kSlots];
std::mutex kept_lock;  // worker threads make tables of their own

void* system_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return reinterpret_cast<void*>(syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}
int system_munmap(void* addr, size_t length) { return static_cast<int>(syscall(SYS_munmap, addr, length)); }

// Zeroes the pages a run made resident; pages never touched read as zero
// already. Pages that are not resident but might have been written (swapped
// out) are dropped, so they come back as zero.
void rezero(void* addr, size_t bytes) {
  static std::vector<unsigned char> resident;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t pages = (bytes + page - 1) / page;
  resident.assign(pages, 0);
  auto* base = static_cast<unsigned char*>(addr);
  if (mincore(addr, bytes, resident.data()) != 0) {
    madvise(addr, bytes, MADV_DONTNEED);
    return;
  }
  size_t count = 0;
  for (size_t i = 0; i < pages; ++i) count += resident[i] & 1;
  if (count * page > kRezeroLimit) {
    madvise(addr, bytes, MADV_DONTNEED);
    return;
  }
  for (size_t i = 0; i < pages;) {
    const bool in = resident[i] & 1;
    size_t j = i;
    while (j < pages && (resident[j] & 1) == in) ++j;
    const size_t from = i * page, length = (j < pages ? j * page : bytes) - from;
    if (in) {
      std::memset(base + from, 0, length);
    } else {
      madvise(base + from, length, MADV_DONTNEED);
    }
    i = j;
  }
}

}  // namespace

extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (addr != nullptr || fd != -1 || offset != 0 || prot != kTableProt || flags != kTableFlags) {
    return system_mmap(addr, length, prot, flags, fd, offset);
  }
  std::lock_guard<std::mutex> guard(kept_lock);
  Kept* empty = nullptr;
  for (Kept& k : kept) {
    if (k.addr && !k.in_use && k.bytes == length) {
      k.in_use = true;
      return k.addr;
    }
    if (!k.addr && !empty) empty = &k;
  }
  void* p = system_mmap(addr, length, prot, flags, fd, offset);
  if (p != MAP_FAILED && empty) *empty = Kept{p, length, true};
  return p;
}

extern "C" int munmap(void* addr, size_t length) {
  std::lock_guard<std::mutex> guard(kept_lock);
  for (Kept& k : kept) {
    if (k.in_use && k.addr == addr && k.bytes == length) {
      rezero(addr, length);
      k.in_use = false;
      return 0;
    }
  }
  return system_munmap(addr, length);
}
