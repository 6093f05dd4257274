#include "shared_matrix.h"

#include "platform.h"

#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// Under a sanitizer every block goes through its allocator instead, which
// checks each access to the block and keeps the allocation limits set for it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRINELARK_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define BRINELARK_SANITIZED_BUILD 1
#endif
#endif

#if defined(__linux__) && defined(MREMAP_MAYMOVE) && !defined(BRINELARK_SANITIZED_BUILD)
#define BRINELARK_MAPPED_BLOCKS 1

// Blocks from this size on are mappings of their own. Smaller ones come from
// malloc, where a mapping's page rounding and system calls would cost more
// than they save.
constexpr std::size_t kMappedFrom = std::size_t{1} << 20;

bool is_mapped(std::size_t bytes) { return bytes >= kMappedFrom; }

std::size_t whole_pages(std::size_t bytes) {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

void* map_block(std::size_t bytes) {
    void* block = mmap(nullptr, whole_pages(bytes), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    advise_large_pages(block, bytes);
    return block;
}
#endif

}  // namespace

void* allocate_matrix_block(std::size_t bytes) {
#if defined(BRINELARK_MAPPED_BLOCKS)
    if (is_mapped(bytes)) return map_block(bytes);
#endif
    void* block = std::malloc(bytes);
    if (block != nullptr) advise_large_pages(block, bytes);
    return block;
}

void* resize_matrix_block(void* block, std::size_t old_bytes, std::size_t new_bytes) {
#if defined(BRINELARK_MAPPED_BLOCKS)
    if (is_mapped(old_bytes) && is_mapped(new_bytes)) {
        // The pages move to wherever the larger mapping fits; nothing is
        // copied, and pages never touched stay unbacked.
        void* moved = mremap(block, whole_pages(old_bytes), whole_pages(new_bytes), MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return nullptr;
        advise_large_pages(moved, new_bytes);
        return moved;
    }
    if (is_mapped(old_bytes) || is_mapped(new_bytes)) {
        void* fresh = allocate_matrix_block(new_bytes);
        if (fresh == nullptr) return nullptr;
        std::memcpy(fresh, block, std::min(old_bytes, new_bytes));
        free_matrix_block(block, old_bytes);
        return fresh;
    }
#else
    (void)old_bytes;
#endif
    return std::realloc(block, new_bytes);
}

void free_matrix_block(void* block, std::size_t bytes) {
#if defined(BRINELARK_MAPPED_BLOCKS)
    if (is_mapped(bytes)) {
        munmap(block, whole_pages(bytes));
        return;
    }
#else
    (void)bytes;
#endif
    std::free(block);
}
