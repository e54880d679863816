#include "desktop/memory_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kavro {

void trimWorkingSet() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void releaseFreedHeap() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace kavro
