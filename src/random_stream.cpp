#include "random_stream.h"

#include <cstring>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#if defined(__SSE2__)
#include <emmintrin.h>
#define BRINELARK_HAVE_SSE2_KERNEL 1
#endif
#if defined(__GNUC__)
#include <immintrin.h>
#define BRINELARK_HAVE_AVX2_KERNEL 1
#endif
#endif

namespace {

constexpr std::size_t kWords = Mt19937Stream::state_size;
// Word i of a generation takes word i + kShift of the one before while that
// lies ahead, and word i - (kWords - kShift) of its own generation after.
constexpr std::size_t kShift = 397;
constexpr std::size_t kAhead = kWords - kShift;  // 227
constexpr std::size_t kLookahead = Mt19937Stream::lookahead;
static_assert(kLookahead % 8 == 0 && kLookahead < kAhead,
              "the next generation's first words read this generation's words only");
constexpr std::uint32_t kUpper = 0x80000000u;
constexpr std::uint32_t kLower = 0x7fffffffu;
constexpr std::uint32_t kMatrix = 0x9908b0dfu;
constexpr std::uint32_t kTemperB = 0x9d2c5680u;
constexpr std::uint32_t kTemperC = 0xefc60000u;

// The recurrence: the upper bit of `current` and the lower 31 bits of
// `following`, shifted right once, the matrix added when the bit shifted out
// (the lowest of `following`) is set.
inline std::uint32_t next_word(std::uint32_t current, std::uint32_t following,
                               std::uint32_t distant) {
    const std::uint32_t joined = (current & kUpper) | (following & kLower);
    return distant ^ (joined >> 1) ^ ((0u - (following & 1u)) & kMatrix);
}

inline std::uint32_t temper(std::uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & kTemperB;
    y ^= (y << 15) & kTemperC;
    y ^= y >> 18;
    return y;
}

// temper undone. The last two steps undo themselves (their shifts are at
// least half the word); the first two are undone a few bits per round.
inline std::uint32_t untemper(std::uint32_t y) {
    y ^= y >> 18;
    y ^= (y << 15) & kTemperC;
    std::uint32_t x = y;
    for (int round = 0; round < 5; ++round) x = y ^ ((x << 7) & kTemperB);
    y = x;
    for (int round = 0; round < 3; ++round) x = y ^ (x >> 11);
    return x;
}

// Word i of the next generation, made in place and tempered. Words before i
// are already of the next generation, those from i on still of this one.
inline void make_one(std::uint32_t* words, std::uint32_t* outputs, std::size_t i) {
    const std::uint32_t following = words[i + 1 == kWords ? 0 : i + 1];
    const std::uint32_t distant = words[i < kAhead ? i + kShift : i - kAhead];
    words[i] = next_word(words[i], following, distant);
    outputs[i] = temper(words[i]);
}

// Words `first` on of the next generation, in place; those before `first`
// are made already.
void make_generation_portable(std::uint32_t* words, std::uint32_t* outputs, std::size_t first) {
    for (std::size_t i = first; i < kWords; ++i) make_one(words, outputs, i);
}

// The first kLookahead words of the next generation into `ahead`, tempered
// into `outputs`, leaving `words` as they are: they read this generation's
// words only.
void make_lookahead_portable(const std::uint32_t* words, std::uint32_t* ahead,
                             std::uint32_t* outputs) {
    for (std::size_t i = 0; i < kLookahead; ++i) {
        ahead[i] = next_word(words[i], words[i + 1], words[i + kShift]);
        outputs[i] = temper(ahead[i]);
    }
}

// The vector kernels make `width` words at a time. A block [i, i + width)
// reads words i .. i + width of this generation, none of them written yet,
// and `width` distant words that all lie either ahead (still of this
// generation) or at least kAhead behind (already of the next): so blocks run
// over [0, kAhead) and over [kAhead, kWords - 1), one word at a time where a
// block does not fit, and the last word, whose following word is word 0 of
// the next generation, alone. Each kernel writes these loops out itself, so
// that its block is compiled inline for its own instruction set.

#if defined(BRINELARK_HAVE_SSE2_KERNEL)
// Words i .. i + 3 of the next generation from words i .. i + 4 of this one
// (at `words`) and the four at `distant`, into `made`, tempered into `outputs`.
inline void make_block_sse2(const std::uint32_t* words, const std::uint32_t* distant_words,
                            std::uint32_t* made, std::uint32_t* outputs) {
    const __m128i upper = _mm_set1_epi32(static_cast<int>(kUpper));
    const __m128i lower = _mm_set1_epi32(static_cast<int>(kLower));
    const __m128i matrix = _mm_set1_epi32(static_cast<int>(kMatrix));
    const __m128i temper_b = _mm_set1_epi32(static_cast<int>(kTemperB));
    const __m128i temper_c = _mm_set1_epi32(static_cast<int>(kTemperC));
    const auto in = [](const std::uint32_t* p) { return reinterpret_cast<const __m128i*>(p); };
    const auto at = [](std::uint32_t* p) { return reinterpret_cast<__m128i*>(p); };
    const __m128i current = _mm_loadu_si128(in(words));
    const __m128i following = _mm_loadu_si128(in(words + 1));
    const __m128i distant = _mm_loadu_si128(in(distant_words));
    const __m128i joined =
        _mm_or_si128(_mm_and_si128(current, upper), _mm_and_si128(following, lower));
    const __m128i odd = _mm_srai_epi32(_mm_slli_epi32(following, 31), 31);
    const __m128i word = _mm_xor_si128(_mm_xor_si128(distant, _mm_srli_epi32(joined, 1)),
                                       _mm_and_si128(odd, matrix));
    _mm_storeu_si128(at(made), word);
    __m128i y = _mm_xor_si128(word, _mm_srli_epi32(word, 11));
    y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 7), temper_b));
    y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 15), temper_c));
    y = _mm_xor_si128(y, _mm_srli_epi32(y, 18));
    _mm_storeu_si128(at(outputs), y);
}

void make_generation_sse2(std::uint32_t* words, std::uint32_t* outputs, std::size_t first) {
    constexpr std::size_t width = 4;
    std::size_t i = first;
    for (; i + width <= kAhead; i += width) {
        make_block_sse2(words + i, words + i + kShift, words + i, outputs + i);
    }
    for (; i < kAhead; ++i) make_one(words, outputs, i);
    for (; i + width <= kWords - 1; i += width) {
        make_block_sse2(words + i, words + i - kAhead, words + i, outputs + i);
    }
    for (; i < kWords; ++i) make_one(words, outputs, i);
}

void make_lookahead_sse2(const std::uint32_t* words, std::uint32_t* ahead, std::uint32_t* outputs) {
    for (std::size_t i = 0; i < kLookahead; i += 4) {
        make_block_sse2(words + i, words + i + kShift, ahead + i, outputs + i);
    }
}
#endif

#if defined(BRINELARK_HAVE_AVX2_KERNEL)
// Compiled for AVX2 whatever the flags of the build; run only where the
// processor has it.
__attribute__((target("avx2"))) inline void make_block_avx2(const std::uint32_t* words,
                                                            const std::uint32_t* distant_words,
                                                            std::uint32_t* made,
                                                            std::uint32_t* outputs) {
    const __m256i upper = _mm256_set1_epi32(static_cast<int>(kUpper));
    const __m256i lower = _mm256_set1_epi32(static_cast<int>(kLower));
    const __m256i matrix = _mm256_set1_epi32(static_cast<int>(kMatrix));
    const __m256i temper_b = _mm256_set1_epi32(static_cast<int>(kTemperB));
    const __m256i temper_c = _mm256_set1_epi32(static_cast<int>(kTemperC));
    const auto in = [](const std::uint32_t* p) { return reinterpret_cast<const __m256i*>(p); };
    const auto at = [](std::uint32_t* p) { return reinterpret_cast<__m256i*>(p); };
    const __m256i current = _mm256_loadu_si256(in(words));
    const __m256i following = _mm256_loadu_si256(in(words + 1));
    const __m256i distant = _mm256_loadu_si256(in(distant_words));
    const __m256i joined =
        _mm256_or_si256(_mm256_and_si256(current, upper), _mm256_and_si256(following, lower));
    const __m256i odd = _mm256_srai_epi32(_mm256_slli_epi32(following, 31), 31);
    const __m256i word = _mm256_xor_si256(_mm256_xor_si256(distant, _mm256_srli_epi32(joined, 1)),
                                          _mm256_and_si256(odd, matrix));
    _mm256_storeu_si256(at(made), word);
    __m256i y = _mm256_xor_si256(word, _mm256_srli_epi32(word, 11));
    y = _mm256_xor_si256(y, _mm256_and_si256(_mm256_slli_epi32(y, 7), temper_b));
    y = _mm256_xor_si256(y, _mm256_and_si256(_mm256_slli_epi32(y, 15), temper_c));
    y = _mm256_xor_si256(y, _mm256_srli_epi32(y, 18));
    _mm256_storeu_si256(at(outputs), y);
}

__attribute__((target("avx2"))) void make_generation_avx2(std::uint32_t* words,
                                                          std::uint32_t* outputs,
                                                          std::size_t first) {
    constexpr std::size_t width = 8;
    std::size_t i = first;
    for (; i + width <= kAhead; i += width) {
        make_block_avx2(words + i, words + i + kShift, words + i, outputs + i);
    }
    for (; i < kAhead; ++i) make_one(words, outputs, i);
    for (; i + width <= kWords - 1; i += width) {
        make_block_avx2(words + i, words + i - kAhead, words + i, outputs + i);
    }
    for (; i < kWords; ++i) make_one(words, outputs, i);
}

__attribute__((target("avx2"))) void make_lookahead_avx2(const std::uint32_t* words,
                                                         std::uint32_t* ahead,
                                                         std::uint32_t* outputs) {
    for (std::size_t i = 0; i < kLookahead; i += 8) {
        make_block_avx2(words + i, words + i + kShift, ahead + i, outputs + i);
    }
}
#endif

// What a kernel makes: the rest of a generation from `first` on, and the
// start of the one after it.
struct Maker {
    void (*generation)(std::uint32_t* words, std::uint32_t* outputs, std::size_t first);
    void (*lookahead)(const std::uint32_t* words, std::uint32_t* ahead, std::uint32_t* outputs);
};
using MakeGeneration = const Maker*;

constexpr Maker kPortable{make_generation_portable, make_lookahead_portable};
#if defined(BRINELARK_HAVE_SSE2_KERNEL)
constexpr Maker kSse2{make_generation_sse2, make_lookahead_sse2};
#endif
#if defined(BRINELARK_HAVE_AVX2_KERNEL)
constexpr Maker kAvx2{make_generation_avx2, make_lookahead_avx2};
#endif

// The kernel this build has for `set`, whether or not the processor runs
// it; null for none.
MakeGeneration maker_built_for(InstructionSet set) {
    switch (set) {
        case InstructionSet::portable:
            return &kPortable;
        case InstructionSet::sse2:
#if defined(BRINELARK_HAVE_SSE2_KERNEL)
            return &kSse2;
#else
            return nullptr;
#endif
        case InstructionSet::avx2:
#if defined(BRINELARK_HAVE_AVX2_KERNEL)
            return &kAvx2;
#else
            return nullptr;
#endif
        case InstructionSet::avx512:
            return nullptr;
    }
    return nullptr;
}

MakeGeneration current_maker() { return maker_built_for(Mt19937Stream::Kernels::in_use()); }

// The words of the generation before `words`: the recurrence run backwards.
// Word i of `words` holds (the upper bit of old word i, the lower 31 bits of
// old word i + 1) in a form the matrix step lets one read back, once the
// distant word it was added to is known. The lower 31 bits of old word 0
// reach no later word and cannot be recovered; they come out 0.
void previous_generation(const std::uint32_t* words, std::uint32_t* old) {
    const auto joined_of = [](std::uint32_t sum) {
        // The matrix has its top bit set and a right shift clears it, so the
        // top bit of the sum is the bit that was shifted out.
        const std::uint32_t low_bit = sum >> 31;
        const std::uint32_t shifted = sum ^ ((0u - low_bit) & kMatrix);
        return (shifted << 1) | low_bit;
    };
    for (std::size_t i = kWords - 1; i >= kAhead; --i) {
        const std::uint32_t joined = joined_of(words[i] ^ words[i - kAhead]);
        old[i] = joined & kUpper;
        if (i + 1 < kWords) old[i + 1] |= joined & kLower;
    }
    // Every distant word of the first kAhead words (kShift .. kWords - 1) is
    // whole now.
    for (std::size_t i = kAhead; i-- > 0;) {
        const std::uint32_t joined = joined_of(words[i] ^ old[i + kShift]);
        old[i] = joined & kUpper;
        old[i + 1] |= joined & kLower;
    }
}

}  // namespace

void Mt19937Stream::seed(result_type value) {
    words_[0] = value;
    for (std::size_t i = 1; i < state_size; ++i) {
        const std::uint32_t before = words_[i - 1];
        words_[i] = 1812433253u * (before ^ (before >> 30)) + static_cast<std::uint32_t>(i);
    }
    next_ = state_size;
    visible_ = state_size;
}

void Mt19937Stream::refill() {
    const Maker* const maker = current_maker();
    std::size_t first = 0;
    if (visible_ > state_size) {
        // The start of this generation was made with the last one.
        std::memcpy(words_, ahead_words_, sizeof ahead_words_);
        std::memcpy(outputs_, outputs_ + state_size, sizeof ahead_words_);
        first = lookahead;
    }
    maker->generation(words_, outputs_, first);
    maker->lookahead(words_, ahead_words_, outputs_ + state_size);
    visible_ = state_size + lookahead;
    next_ = 0;
}

void Mt19937Stream::discard(unsigned long long count) {
    while (count > state_size - next_) {
        count -= state_size - next_;
        refill();
    }
    next_ += static_cast<std::size_t>(count);
}

Mt19937Stream& Mt19937Stream::operator=(const std::mt19937& engine) {
    // The next 624 outputs, untempered, are a whole generation of words.
    std::mt19937 copy = engine;
    for (std::size_t i = 0; i < state_size; ++i) {
        outputs_[i] = static_cast<std::uint32_t>(copy());
        words_[i] = untemper(outputs_[i]);
    }
    current_maker()->lookahead(words_, ahead_words_, outputs_ + state_size);
    visible_ = state_size + lookahead;
    next_ = 0;
    return *this;
}

Mt19937Stream::Words Mt19937Stream::state() const {
    // The unused part of the generation before this one, then what this one
    // has handed out.
    Words words;
    std::uint32_t old[state_size];
    if (next_ < state_size) previous_generation(words_, old);
    std::size_t at = 0;
    for (std::size_t i = next_; i < state_size; ++i) words[at++] = old[i];
    for (std::size_t i = 0; i < next_; ++i) words[at++] = words_[i];
    return words;
}

void Mt19937Stream::set_state(const Words& words) {
    // Words about to make a generation are what seeding leaves behind.
    std::memcpy(words_, words.data(), sizeof words_);
    next_ = state_size;
    visible_ = state_size;
}

std::mt19937 Mt19937Stream::standard_engine() const {
    // The textual form of an engine's state is its last 624 words, oldest
    // first. libstdc++ reads the position in its own buffer after them; 624
    // there says that buffer is used up, which the other libraries, reading
    // the 624 words only, never see.
    std::ostringstream text;
    for (const result_type word : state()) text << word << ' ';
    text << state_size;
    std::istringstream in(text.str());
    std::mt19937 engine;
    in >> engine;
    return engine;
}

bool operator==(const Mt19937Stream& a, const Mt19937Stream& b) {
    Mt19937Stream x = a;
    Mt19937Stream y = b;
    for (std::size_t k = 0; k < Mt19937Stream::state_size; ++k) {
        if (x() != y()) return false;
    }
    return true;
}

bool operator==(const Mt19937Stream& a, const std::mt19937& b) {
    Mt19937Stream x = a;
    std::mt19937 y = b;
    for (std::size_t k = 0; k < Mt19937Stream::state_size; ++k) {
        if (x() != static_cast<std::uint32_t>(y())) return false;
    }
    return true;
}

bool Mt19937Stream::Generation::built_with(InstructionSet set) {
    return maker_built_for(set) != nullptr;
}
