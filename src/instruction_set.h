// The choice of instructions for the engine's kernels. The random stream's
// generation, the map reader and the smoothed density each have versions
// for several instruction sets, all giving the same results; each family
// picks the best one this build and processor have on first use, and tests
// and benchmarks pick each in turn to check and time it.
#pragma once

#include <atomic>
#include <initializer_list>

// From the plainest up: the best one available is the last listed.
enum class InstructionSet { portable, sse2, avx2, avx512 };

// "portable", "SSE2", "AVX2", "AVX-512".
const char* instruction_set_name(InstructionSet set);

// Whether this processor runs `set`: SSE2 when the build targets it, AVX2
// and AVX-512 as the processor says.
bool processor_runs(InstructionSet set);

// The switch of one family of kernels. `Family` says which sets the family
// was built with, in `static bool built_with(InstructionSet)`. The choice is
// shared by every user of the family: a caller reads it once per call of
// its own (a generation, a file, a field), so a change takes effect from
// the next call. Relaxed: every kernel of a family gives the same results,
// so a call may run on either side of a change.
template <typename Family>
class KernelSwitch {
public:
    static bool available(InstructionSet set) {
        return Family::built_with(set) && processor_runs(set);
    }
    // The family runs `set` from now on; false, and nothing changed, when
    // this build or processor lacks it.
    static bool use(InstructionSet set) {
        if (!available(set)) return false;
        chosen_.store(static_cast<int>(set), std::memory_order_relaxed);
        return true;
    }
    static InstructionSet in_use() {
        const int chosen = chosen_.load(std::memory_order_relaxed);
        return chosen >= 0 ? static_cast<InstructionSet>(chosen) : choose_best();
    }

private:
    __attribute__((noinline)) static InstructionSet choose_best() {
        InstructionSet best = InstructionSet::portable;
        for (const InstructionSet set :
             {InstructionSet::avx512, InstructionSet::avx2, InstructionSet::sse2}) {
            if (available(set)) {
                best = set;
                break;
            }
        }
        // A use() that came first stands.
        int expected = -1;
        if (!chosen_.compare_exchange_strong(expected, static_cast<int>(best),
                                             std::memory_order_relaxed)) {
            return static_cast<InstructionSet>(expected);
        }
        return best;
    }
    // -1 until the first use chooses.
    static inline std::atomic<int> chosen_{-1};
};
