#include "core/seam/blocks.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <unistd.h>

#include <thread>

#include "core/seam/coder.h"

namespace qpk {

unsigned block_workers(uint64_t blocks, unsigned most, uint64_t per_worker) {
  uint64_t threads = most;
  if (threads == 0) {
    threads = std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    if (threads > 8) threads = 8;
  }
  if (threads > blocks) threads = blocks;
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) {
    const uint64_t half = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 2;
    const uint64_t fit = half / per_worker;
    if (threads > fit) threads = fit;
  }
#endif
  return threads < 1 ? 1 : static_cast<unsigned>(threads);
}

// Left uninitialised: every byte is written before it is read, and the pages
// of a block buffer larger than the file would otherwise all become resident.
// A large buffer is filled from front to back, so huge pages spare most of
// its page faults and TLB misses (restoring copies from random places in it).
std::unique_ptr<uint8_t[]> allocate_block(uint64_t bytes) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[bytes + kBlockSlack]);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(block.get()) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block.get()) + bytes) & ~(kHuge - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
  return block;
}

}  // namespace qpk
