/*
 * Hints huge pages to Linux through madvise, from the block's first page boundary on; elsewhere a
 * no-op.
 */
#include "platform.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

void advise_large_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kPage = 4096;
    if (bytes < (std::size_t{2} << 20)) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // madvise fails on an unaligned start: 0x1010 rounds up to 0x2000, and the 0xff0 bytes skipped
    // come off the length.
    const std::uintptr_t first = (begin + kPage - 1) & ~std::uintptr_t{kPage - 1};
    madvise(reinterpret_cast<void*>(first), bytes - (first - begin), MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}
