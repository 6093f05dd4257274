/*
 * Turns an instruction set into its label and tells whether it can run here, which KernelSwitch
 * combines with Family::built_with.
 */
#include "instruction_set.h"

const char* instruction_set_name(InstructionSet set) {
    switch (set) {
        case InstructionSet::portable:
            return "portable";
        case InstructionSet::sse2:
            return "SSE2";
        case InstructionSet::avx2:
            return "AVX2";
        case InstructionSet::avx512:
            return "AVX-512";
    }
    // Reached only by a value cast from outside the enumerators.
    return "unknown";
}

bool processor_runs(InstructionSet set) {
    switch (set) {
        case InstructionSet::portable:
            return true;
        case InstructionSet::sse2:
#if defined(__SSE2__)
            return true;
#else
            return false;
#endif
        case InstructionSet::avx2:
        case InstructionSet::avx512:
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
            // Must precede the queries below when a static initialiser calls this early.
            __builtin_cpu_init();
            // AVX-512 needs both features: avx512f without avx2 gives false.
            return __builtin_cpu_supports("avx2") &&
                   (set == InstructionSet::avx2 || __builtin_cpu_supports("avx512f"));
#else
            return false;
#endif
    }
    return false;
}
