#include "shared_matrix.h"

#include "platform.h"

void* allocate_matrix_block(std::size_t bytes) {
    void* block = std::malloc(bytes);
    if (block != nullptr) advise_large_pages(block, bytes);
    return block;
}
