// Both coordinates of a particle in one register, for the step: the jump
// from its four engine outputs and the cell of a position, inline in the
// step's loop. Included only by the step's source.
#pragma once

#include "platform.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace coordinate_pairs {

// Both coordinates of a position, or of a move, side by side: the step does
// the same operations on the two, and one instruction does each for both.
#if defined(__SSE2__)
using Pair = __m128d;
#else
using Pair = double __attribute__((vector_size(16)));
#endif
using PairBits = std::uint64_t __attribute__((vector_size(16)));

inline Pair both(double value) { return Pair{value, value}; }

inline Pair load_pair(const double* at) {
    Pair pair;
    std::memcpy(&pair, at, sizeof pair);
    return pair;
}

inline void store_pair(double* at, Pair pair) { std::memcpy(at, &pair, sizeof pair); }

// The jump of one particle from its four engine outputs, as jump() makes it:
// (w0, w1) for the first coordinate and (w2, w3) for the second, each pair
// turned into canonical's double. Each 32-bit output becomes a double
// exactly by way of 2^52 + w, whose bits are w below the exponent of 2^52.
inline Pair jump_of(const std::uint32_t* words, Pair scale) {
    Pair low;
    Pair high;
#if defined(__SSE2__)
    // One load, and the words paired by one shuffle: (w0, w2, w1, w3).
    const __m128i all = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
    const __m128i paired = _mm_shuffle_epi32(all, _MM_SHUFFLE(3, 1, 2, 0));
    const __m128i zero = _mm_setzero_si128();
    const __m128i exponent = _mm_set1_epi64x(0x4330000000000000);
    low = _mm_castsi128_pd(_mm_or_si128(_mm_unpacklo_epi32(paired, zero), exponent));
    high = _mm_castsi128_pd(_mm_or_si128(_mm_unpackhi_epi32(paired, zero), exponent));
#else
    const PairBits exponent = {0x4330000000000000u, 0x4330000000000000u};
    const PairBits low_bits = PairBits{words[0], words[2]} | exponent;
    const PairBits high_bits = PairBits{words[1], words[3]} | exponent;
    std::memcpy(&low, &low_bits, sizeof low);
    std::memcpy(&high, &high_bits, sizeof high);
#endif
    low = low - both(0x1p52);
    high = high - both(0x1p52);
    // canonical's q times 4 at once: scaling by 2^-64 and then by 4 are
    // both exact, and so is scaling the bound 1 - 2^-53 by 4.
    const Pair q4 = (low + high * both(4294967296.0)) * both(0x1p-62);
    // Held below 4: nothing lies between 4 - 2^-51 and 4, and q4 is never
    // above 4, so this is the minimum, one instruction.
#if defined(__SSE2__)
    const Pair held = _mm_min_pd(q4, both(4.0 - 0x1p-51));
#else
    const Pair held = q4 < both(4.0 - 0x1p-51) ? q4 : both(4.0 - 0x1p-51);
#endif
    return scale * (held + both(-2.0));
}

struct CellPair {
    int first;
    int second;
};

// The cell of a position: truncate_to_int of each coordinate.
inline CellPair cells_of(Pair position) {
#if defined(__SSE2__)
    const __m128i cells = _mm_cvttpd_epi32(position);
    return {_mm_cvtsi128_si32(cells), _mm_cvtsi128_si32(_mm_srli_si128(cells, 4))};
#else
    return {truncate_to_int(position[0]), truncate_to_int(position[1])};
#endif
}

}  // namespace coordinate_pairs
