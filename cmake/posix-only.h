/* Forced into every translation unit (-include) by a build that checks the
 * code as another POSIX system would see it: the system headers come first,
 * then the Linux-only flags they define are taken away, so every check on
 * them falls back to its plain path.
 *
 *   cmake ... -DCMAKE_CXX_FLAGS="-include $PWD/cmake/posix-only.h"
 *
 * With QPK_WITHOUT_MAPPINGS defined too, anonymous mappings go as well, as on
 * a system that has no sys/mman.h. */
#pragma once

#include <fcntl.h>
#include <sys/mman.h>

#undef MAP_NORESERVE
#undef MADV_HUGEPAGE
#undef O_TMPFILE

#if defined(QPK_WITHOUT_MAPPINGS)
#undef MAP_ANONYMOUS
#undef MAP_ANON
#endif
