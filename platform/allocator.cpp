#include "platform/allocator.h"

#include <malloc.h>

namespace platform {

void TuneAllocatorForServer() {
  // Setting both fixes them: the allocator's own adjustment of the mapping
  // threshold would otherwise push it up and the trimming with it.
  mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}

}  // namespace platform
