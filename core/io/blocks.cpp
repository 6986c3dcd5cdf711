#include "core/io/blocks.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/seam/coder.h"

namespace qpk {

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
