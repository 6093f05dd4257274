// The switch every family of kernels chooses its instructions with, on
// families made up for the test: which sets a family is built with is the
// test's to say, which ones the processor runs is the machine's.
#include "instruction_set.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace {

constexpr InstructionSet kAll[] = {InstructionSet::portable, InstructionSet::sse2,
                                   InstructionSet::avx2, InstructionSet::avx512};

// Built with every set.
struct Everything {
    static bool built_with(InstructionSet) { return true; }
};
// Built with the portable kernel and AVX-512 only: nothing between them.
struct PortableAndAvx512 {
    static bool built_with(InstructionSet set) {
        return set == InstructionSet::portable || set == InstructionSet::avx512;
    }
};
struct PortableOnly {
    static bool built_with(InstructionSet set) { return set == InstructionSet::portable; }
};

// The best set the processor runs among `built`, worked out from the
// processor alone.
InstructionSet best_of(std::initializer_list<InstructionSet> built) {
    InstructionSet best = InstructionSet::portable;
    for (const InstructionSet set : built) {
        if (processor_runs(set) && static_cast<int>(set) > static_cast<int>(best)) best = set;
    }
    return best;
}

}  // namespace

TEST(InstructionSet, PortableAlwaysRunsAndTheBetterOnesNeedTheLesser) {
    EXPECT_TRUE(processor_runs(InstructionSet::portable));
#if defined(__x86_64__)
    EXPECT_TRUE(processor_runs(InstructionSet::sse2));
    EXPECT_EQ(processor_runs(InstructionSet::avx2), __builtin_cpu_supports("avx2") != 0);
#endif
    if (processor_runs(InstructionSet::avx512)) {
        EXPECT_TRUE(processor_runs(InstructionSet::avx2));
    }
    if (processor_runs(InstructionSet::avx2)) {
        EXPECT_TRUE(processor_runs(InstructionSet::sse2));
    }
}

TEST(InstructionSet, NamesAsThePrintoutsSayThem) {
    const std::vector<const char*> names = {"portable", "SSE2", "AVX2", "AVX-512"};
    for (std::size_t k = 0; k < names.size(); ++k)
        EXPECT_STREQ(instruction_set_name(kAll[k]), names[k]);
}

TEST(KernelSwitch, FirstUseTakesTheBestSetBothTheBuildAndTheProcessorHave) {
    EXPECT_EQ(KernelSwitch<Everything>::in_use(),
              best_of({InstructionSet::sse2, InstructionSet::avx2, InstructionSet::avx512}));
    // AVX-512 where the processor has it, else straight down to portable:
    // no set the family lacks is ever chosen.
    EXPECT_EQ(KernelSwitch<PortableAndAvx512>::in_use(), best_of({InstructionSet::avx512}));
    EXPECT_EQ(KernelSwitch<PortableOnly>::in_use(), InstructionSet::portable);
}

TEST(KernelSwitch, UseTakesWhatIsAvailableAndRefusesTheRestChangingNothing) {
    using Switch = KernelSwitch<PortableAndAvx512>;
    const InstructionSet before = Switch::in_use();
    for (const InstructionSet set : kAll) {
        SCOPED_TRACE(instruction_set_name(set));
        const bool expected = PortableAndAvx512::built_with(set) && processor_runs(set);
        EXPECT_EQ(Switch::available(set), expected);
        const InstructionSet was = Switch::in_use();
        EXPECT_EQ(Switch::use(set), expected);
        EXPECT_EQ(Switch::in_use(), expected ? set : was);
    }
    EXPECT_TRUE(Switch::use(before));
    // One family's choice is its own.
    EXPECT_TRUE(KernelSwitch<Everything>::use(InstructionSet::portable));
    EXPECT_EQ(Switch::in_use(), before);
    EXPECT_EQ(KernelSwitch<Everything>::in_use(), InstructionSet::portable);
    KernelSwitch<Everything>::use(
        best_of({InstructionSet::sse2, InstructionSet::avx2, InstructionSet::avx512}));
}
