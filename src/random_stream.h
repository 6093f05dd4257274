// The engine's random stream: MT19937, output for output the stream of a
// std::mt19937 given the same seed, made one generation (624 outputs) at a
// time. Regenerating the 624 state words and tempering them all at once runs
// in SIMD registers; handing an output out is then a load and an increment.
#pragma once

#include "instruction_set.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>

class Mt19937Stream {
public:
    using result_type = std::uint32_t;
    static constexpr std::size_t state_size = 624;
    // Outputs of the generation after the one at hand that peek can see:
    // made with each generation, and taken over by the next.
    static constexpr std::size_t lookahead = 128;
    static constexpr result_type default_seed = 5489u;

    Mt19937Stream() { seed(default_seed); }
    explicit Mt19937Stream(result_type value) { seed(value); }
    // Continues the stream of `engine` from where it stands.
    explicit Mt19937Stream(const std::mt19937& engine) { *this = engine; }
    Mt19937Stream& operator=(const std::mt19937& engine);

    // A std::mt19937 whose outputs from here on are this stream's.
    std::mt19937 standard_engine() const;

    // The stream's place as the 624 words of an MT19937 state about to make
    // a new generation: the last 624 words made, oldest first. Any MT19937
    // given these words with its position at the end of its buffer (libstdc++'s
    // text form followed by 624, numpy's MT19937 with pos 624) gives this
    // stream's outputs from here on; set_state continues from them.
    using Words = std::array<result_type, state_size>;
    Words state() const;
    void set_state(const Words& words);

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xffffffffu; }

    // The state std::mt19937::seed(value) makes.
    void seed(result_type value = default_seed);

    result_type operator()() {
        if (next_ == state_size) refill();
        return outputs_[next_++];
    }

    // The next `count` outputs, in order, into `out`: what as many calls
    // would give, with one test of the generation's end for all of them.
    template <std::size_t count>
    void take(result_type (&out)[count]) {
        static_assert(count <= state_size, "at most one generation at a time");
        if (state_size - next_ >= count) {
            for (std::size_t k = 0; k < count; ++k) out[k] = outputs_[next_ + k];
            next_ += count;
        } else {
            for (std::size_t k = 0; k < count; ++k) out[k] = (*this)();
        }
    }

    // The `count` outputs that follow the next `offset` ones, left in the
    // stream; null when they lie beyond the generation at hand and the
    // first `lookahead` outputs of the next one (which a stream just seeded
    // or set from a std::mt19937 has not made yet). Code that must know
    // early what it will draw (to fetch what the draws will lead to) reads
    // them here and takes them later.
    const result_type* peek(std::size_t offset, std::size_t count) const {
        return visible_ - next_ >= offset + count ? outputs_ + next_ + offset : nullptr;
    }

    // Passes over the next `count` outputs, as as many calls would.
    void skip(std::size_t count) {
        if (state_size - next_ >= count) {
            next_ += count;
        } else {
            discard(count);
        }
    }

    void discard(unsigned long long count);

    // Equal when every output from here on is: 624 consecutive outputs decide
    // all the rest. (std::mt19937's own == compares how its state is laid
    // out, which two engines with the same future need not share.)
    friend bool operator==(const Mt19937Stream& a, const Mt19937Stream& b);
    friend bool operator==(const Mt19937Stream& a, const std::mt19937& b);
    friend bool operator==(const std::mt19937& a, const Mt19937Stream& b) { return b == a; }
    friend bool operator!=(const Mt19937Stream& a, const Mt19937Stream& b) { return !(a == b); }
    friend bool operator!=(const Mt19937Stream& a, const std::mt19937& b) { return !(a == b); }
    friend bool operator!=(const std::mt19937& a, const Mt19937Stream& b) { return !(a == b); }

    // The code that makes a generation, portable, SSE2 or AVX2, chosen for
    // every stream at once; each generation reads the choice once. All of
    // them give the same outputs.
    struct Generation {
        static bool built_with(InstructionSet set);
    };
    using Kernels = KernelSwitch<Generation>;

private:
    // The next generation into words_, tempered into outputs_, and the
    // start of the one after it into ahead_words_ and the end of outputs_.
    void refill();

    // This generation's outputs, then (from state_size on) the first
    // outputs of the next one, up to visible_.
    alignas(64) std::uint32_t outputs_[state_size + lookahead];
    alignas(64) std::uint32_t words_[state_size];
    // The words of the next generation's first `lookahead` outputs.
    alignas(64) std::uint32_t ahead_words_[lookahead];
    // Outputs of this generation already handed out; state_size right after
    // seeding, when words_ holds the seeded words and no generation is made.
    std::size_t next_ = state_size;
    // The end of the outputs made: state_size + lookahead once the start of
    // the next generation is made, state_size while it is not.
    std::size_t visible_ = state_size;
};
