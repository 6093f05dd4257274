// What the engine asks of the machine beyond standard C++: huge pages for its
// large blocks, and the cell truncation in one SSE2 instruction. Only the
// engine's sources include it, so that its system headers stay out of every
// file that includes the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Two doubles side by side in one register, as a record keeps a cell's
// (v, u): GCC's and clang's vector extension, which each compiles to the
// machine's own instructions (SSE2 on x86-64), lane by lane in IEEE
// arithmetic, so a lane gives the bits its scalar expression would.
using Double2 = double __attribute__((vector_size(16)));
using Lanes2 = long long __attribute__((vector_size(16)));

inline Double2 load2(const double* at) {
    Double2 value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// `value` where `keep`, else +0 in both lanes.
inline Double2 kept_or_zero(Double2 value, bool keep) {
    const long long bits = -static_cast<long long>(keep);
    const Lanes2 mask = {bits, bits};
    return reinterpret_cast<Double2>(reinterpret_cast<Lanes2>(value) & mask);
}

// Writes `value` at `at` (16-byte aligned) around the caches where the
// machine can: a record is written once, in order, and read by a step
// later, so streaming it leaves the cache shared by the cores to the steps
// running meanwhile. stream_fence() orders such writes before whatever
// follows (the hand-over of the record to another thread).
inline void stream2(double* at, Double2 value) {
#if defined(__SSE2__)
    _mm_stream_pd(at, reinterpret_cast<__m128d>(value));
#else
    std::memcpy(at, &value, sizeof value);
#endif
}

// stream2 where `Stream`, else a plain write that leaves the values in the
// cache: a record small enough to stay there is read soonest from there.
template <bool Stream>
inline void store2(double* at, Double2 value) {
    if constexpr (Stream) {
        stream2(at, value);
    } else {
        std::memcpy(at, &value, sizeof value);
    }
}

inline void stream_fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// Whether every lane of an accumulator of (x - x) terms is 0: x - x is +0
// for a finite x and NaN for an infinity or NaN, which then stays.
inline bool all_finite(Double2 accumulated) {
    return accumulated[0] == 0.0 && accumulated[1] == 0.0;
}
