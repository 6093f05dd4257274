// What the engine asks of the machine beyond standard C++: huge pages for its
// large blocks, and the cell truncation in one SSE2 instruction. Only the
// engine's sources include it, so that its system headers stay out of every
// file that includes the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Asks the kernel to back a large block with huge pages. The per-cell arrays
// of a large map are read at scattered places, once per particle: with 4 KiB
// pages nearly every read also misses the TLB. A hint only; elsewhere, and
// for small blocks, it does nothing.
void advise_large_pages(void* data, std::size_t bytes);

// Gives `values` room for n elements, backed by huge pages where it is large;
// call before the elements are first written.
template <typename T>
void reserve_large(std::vector<T>& values, std::size_t n) {
    if (values.capacity() >= n) return;
    std::vector<T>().swap(values);
    values.reserve(n);
    advise_large_pages(values.data(), n * sizeof(T));
}

// `value` truncated toward zero, and the most negative int for anything that
// does not fit (NaN too).
inline int truncate_to_int(double value) {
#if defined(__SSE2__)
    // cvttsd2si truncates and yields 0x80000000 for NaN and for anything
    // out of range: exactly the rule, in one instruction.
    return _mm_cvttsd_si32(_mm_set_sd(value));
#else
    if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
    return static_cast<int>(value);
#endif
}
