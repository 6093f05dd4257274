// Counting and finding the set bits of a word, for the room summary and the
// nearest-cell search. Inline, so that a caller compiled for the processor's
// population count instruction uses it.
#pragma once

#include <cstdint>

inline int popcount(std::uint64_t bits) { return __builtin_popcountll(bits); }

// The place of set bit n (from 0) of `bits`, which has more than n.
inline int nth_set_bit(std::uint64_t bits, int n) {
    for (; n > 0; --n) bits &= bits - 1;
    return __builtin_ctzll(bits);
}
