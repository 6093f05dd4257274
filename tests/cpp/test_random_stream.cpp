// The engine's block-made MT19937 stream against std::mt19937, with each of
// the kernels that make a generation forced in turn: raw outputs over many
// seeds, re-seeding, discarding and taking across the end of a generation,
// the conversions both ways, the draw helpers, and whole scenarios.
#include "simulator_support.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

using namespace simtest;

namespace {

using Kernel = InstructionSet;

// Forces one kernel while alive, then puts back the one used before.
class UsingKernel {
public:
    explicit UsingKernel(Kernel kernel) : previous_(Mt19937Stream::Kernels::in_use()) {
        EXPECT_TRUE(Mt19937Stream::Kernels::use(kernel)) << instruction_set_name(kernel);
    }
    ~UsingKernel() { Mt19937Stream::Kernels::use(previous_); }
    UsingKernel(const UsingKernel&) = delete;
    UsingKernel& operator=(const UsingKernel&) = delete;

private:
    Kernel previous_;
};

// The kernels this build and this processor run. On x86 that is at least the
// portable and the SSE2 kernel; the AVX2 one wherever the processor has it.
std::vector<Kernel> kernels() {
    std::vector<Kernel> found;
    for (Kernel kernel : {Kernel::portable, Kernel::sse2, Kernel::avx2}) {
        if (Mt19937Stream::Kernels::available(kernel)) found.push_back(kernel);
    }
    return found;
}

// Seeds around the edges of the 32-bit range and a spread of others.
std::vector<std::uint32_t> seeds() {
    std::vector<std::uint32_t> values = {0u,          1u,          2u,          5489u,
                                         0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu};
    std::mt19937 pick(2026);
    while (values.size() < 40) values.push_back(static_cast<std::uint32_t>(pick()));
    return values;
}

::testing::AssertionResult same_outputs(Mt19937Stream& stream, std::mt19937& reference,
                                        long count) {
    for (long k = 0; k < count; ++k) {
        const std::uint32_t expected = static_cast<std::uint32_t>(reference());
        const std::uint32_t got = stream();
        if (got != expected) {
            return ::testing::AssertionFailure()
                   << "output " << k << " is " << got << ", expected " << expected;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(RandomStreamKernels, PortableAndTheProcessorsBestAreThere) {
    EXPECT_TRUE(Mt19937Stream::Kernels::available(Kernel::portable));
#if defined(__x86_64__)
    EXPECT_TRUE(Mt19937Stream::Kernels::available(Kernel::sse2));
    const Kernel best = __builtin_cpu_supports("avx2") ? Kernel::avx2 : Kernel::sse2;
    EXPECT_EQ(Mt19937Stream::Kernels::available(Kernel::avx2), best == Kernel::avx2);
    EXPECT_EQ(Mt19937Stream::Kernels::in_use(), best);
#endif
    if (!Mt19937Stream::Kernels::available(Kernel::avx2)) {
        EXPECT_FALSE(Mt19937Stream::Kernels::use(Kernel::avx2));
        EXPECT_NE(Mt19937Stream::Kernels::in_use(), Kernel::avx2);
    }
}

TEST(RandomStream, KnownOutputsOfTheStandardSeed) {
    // MT19937's published outputs for seed 5489, the default one.
    for (Kernel kernel : kernels()) {
        SCOPED_TRACE(instruction_set_name(kernel));
        UsingKernel using_kernel(kernel);
        Mt19937Stream stream;
        EXPECT_EQ(stream(), 3499211612u);
        EXPECT_EQ(stream(), 581869302u);
        EXPECT_EQ(stream(), 3890346734u);
        EXPECT_EQ(stream(), 3586334585u);
        EXPECT_EQ(stream(), 545404204u);
        for (int k = 6; k < 10000; ++k) stream();
        EXPECT_EQ(stream(), 4123659995u);  // the 10000th
    }
}

TEST(RandomStream, MillionsOfOutputsMatchStdMt19937ForManySeeds) {
    // 40 seeds, 150000 outputs each (240 generations), per kernel.
    for (Kernel kernel : kernels()) {
        SCOPED_TRACE(instruction_set_name(kernel));
        UsingKernel using_kernel(kernel);
        for (std::uint32_t seed : seeds()) {
            SCOPED_TRACE(seed);
            Mt19937Stream stream(seed);
            std::mt19937 reference(seed);
            ASSERT_TRUE(same_outputs(stream, reference, 150000));
        }
    }
}

TEST(RandomStream, ReseedingAnywhereInAGenerationStartsAfresh) {
    for (Kernel kernel : kernels()) {
        SCOPED_TRACE(instruction_set_name(kernel));
        UsingKernel using_kernel(kernel);
        for (long used : {0L, 1L, 311L, 623L, 624L, 625L, 1248L, 5000L}) {
            SCOPED_TRACE(used);
            Mt19937Stream stream(77u);
            for (long k = 0; k < used; ++k) stream();
            stream.seed(0xdeadbeefu);
            std::mt19937 reference(0xdeadbeefu);
            ASSERT_TRUE(same_outputs(stream, reference, 2000));
            stream.seed();
            std::mt19937 standard;
            ASSERT_TRUE(same_outputs(stream, standard, 700));
        }
    }
}

TEST(RandomStream, DiscardAndTakeAcrossTheEndOfAGeneration) {
    for (Kernel kernel : kernels()) {
        SCOPED_TRACE(instruction_set_name(kernel));
        UsingKernel using_kernel(kernel);
        // From every position near the end of a generation, and from the
        // state right after seeding (no generation made yet).
        for (long used : {0L, 1L, 619L, 620L, 621L, 622L, 623L, 624L, 625L}) {
            for (unsigned long long skip :
                 {0ULL, 1ULL, 3ULL, 4ULL, 623ULL, 624ULL, 625ULL, 1247ULL, 1248ULL, 1000003ULL}) {
                SCOPED_TRACE(testing::Message() << "used " << used << " skip " << skip);
                Mt19937Stream stream(9u);
                std::mt19937 reference(9u);
                for (long k = 0; k < used; ++k) stream();
                reference.discard(static_cast<unsigned long long>(used));
                stream.discard(skip);
                reference.discard(skip);
                Mt19937Stream::result_type four[4];
                stream.take(four);
                for (std::uint32_t word : four) {
                    ASSERT_EQ(word, static_cast<std::uint32_t>(reference()));
                }
                ASSERT_TRUE(same_outputs(stream, reference, 700));
            }
        }
    }
}

TEST(RandomStream, PeekSeesWhatWillBeTakenIntoTheNextGeneration) {
    constexpr std::size_t generation = Mt19937Stream::state_size;
    constexpr std::size_t ahead = Mt19937Stream::lookahead;
    for (Kernel kernel : kernels()) {
        SCOPED_TRACE(instruction_set_name(kernel));
        UsingKernel using_kernel(kernel);
        // Positions early and late in a generation, in the second generation
        // (whose start the first one made), and after being set from a
        // std::mt19937.
        for (long used : {1L, 300L, 620L, 624L, 625L, 1247L, 1248L, 5000L, -1L, -600L}) {
            SCOPED_TRACE(testing::Message() << "used " << used);
            std::mt19937 reference(77u);
            Mt19937Stream stream(77u);
            if (used > 0) {
                for (long k = 0; k < used; ++k) stream();
                reference.discard(static_cast<unsigned long long>(used));
            } else {
                reference.discard(static_cast<unsigned long long>(-used));
                stream = reference;
            }
            // What is left of this generation (a generation is made when the
            // first output past the last one is asked for), then the next
            // one's start.
            const std::size_t handed_out =
                used > 0 ? (static_cast<std::size_t>(used) - 1) % generation + 1 : 0;
            const std::size_t visible = generation - handed_out + ahead;
            std::mt19937 future = reference;
            std::vector<std::uint32_t> expected(visible + 8);
            for (auto& value : expected) value = static_cast<std::uint32_t>(future());
            for (std::size_t offset = 0; offset + 4 <= visible; ++offset) {
                const std::uint32_t* seen = stream.peek(offset, 4);
                ASSERT_NE(seen, nullptr) << "offset " << offset;
                for (std::size_t k = 0; k < 4; ++k) ASSERT_EQ(seen[k], expected[offset + k]);
            }
            EXPECT_EQ(stream.peek(visible - 3, 4), nullptr);
            // Peeking takes nothing.
            ASSERT_TRUE(same_outputs(stream, reference, 2000));
        }
    }
    // Right after seeding no generation is made, so nothing is seen.
    Mt19937Stream seeded(5u);
    EXPECT_EQ(seeded.peek(0, 1), nullptr);
}

TEST(RandomStream, ConversionsWithStdMt19937KeepTheStream) {
    for (Kernel kernel : kernels()) {
        SCOPED_TRACE(instruction_set_name(kernel));
        UsingKernel using_kernel(kernel);
        for (long used : {0L, 1L, 2L, 396L, 397L, 623L, 624L, 625L, 1871L, 1872L}) {
            SCOPED_TRACE(used);
            std::mt19937 reference(31337u);
            reference.discard(static_cast<unsigned long long>(used));

            // std::mt19937 -> stream, at every position.
            Mt19937Stream taken(reference);
            std::mt19937 follow = reference;
            ASSERT_TRUE(same_outputs(taken, follow, 1500));

            // stream -> std::mt19937, from a seeded stream and from one that
            // took over a std::mt19937 (which knows only the generation ahead).
            Mt19937Stream seeded(31337u);
            for (long k = 0; k < used; ++k) seeded();
            Mt19937Stream adopted(reference);
            for (Mt19937Stream* stream : {&seeded, &adopted}) {
                std::mt19937 converted = stream->standard_engine();
                std::mt19937 expected = reference;
                for (int k = 0; k < 1500; ++k) {
                    ASSERT_EQ(static_cast<std::uint32_t>(converted()),
                              static_cast<std::uint32_t>(expected()))
                        << "output " << k;
                }
                // The stream itself is left where it was.
                std::mt19937 again = reference;
                ASSERT_TRUE(same_outputs(*stream, again, 10));
            }
        }
    }
}

TEST(RandomStream, EqualMeansTheSameOutputsFromHereOn) {
    Mt19937Stream a(5u);
    Mt19937Stream b(5u);
    std::mt19937 reference(5u);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == reference);
    EXPECT_TRUE(reference == a);
    a();
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a != reference);
    reference();
    EXPECT_TRUE(a == reference);
    // The same place in the stream reached in different ways.
    b.discard(1);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(Mt19937Stream(reference) == a);
    // A state right after seeding and the one a whole generation later are
    // laid out alike but are different places in the stream.
    Mt19937Stream seeded(5u);
    Mt19937Stream later(5u);
    later.discard(624);
    EXPECT_FALSE(seeded == later);
    EXPECT_FALSE(Mt19937Stream(6u) == Mt19937Stream(5u));
}

// The draw helpers of the engine over the block stream, against their
// definitions applied to std::mt19937, for many seeds and on every kernel.
TEST(RandomStream, DrawHelpersMatchStdMt19937OnEveryKernel) {
    // n = 2^31 + 1 rejects a low word below 2^31 - 1 once it falls below n:
    // nearly half of all draws go through the rejection loop.
    const std::int64_t rejecting_a = -1;
    const std::int64_t rejecting_b = INT_MAX;
    for (Kernel kernel : kernels()) {
        SCOPED_TRACE(instruction_set_name(kernel));
        UsingKernel using_kernel(kernel);
        long rejections = 0;
        for (std::uint32_t seed : seeds()) {
            SCOPED_TRACE(seed);
            auto sim = make_sim(water(3, 3));
            sim->gen.seed(seed);
            std::mt19937 reference(seed);
            for (int k = 0; k < 700; ++k) {
                ASSERT_EQ(sim->uniform_int(0, 9), expected_uniform_int(reference, 0, 9));
                ASSERT_EQ(sim->uniform_int(INT_MIN, INT_MAX),
                          expected_uniform_int(reference, INT_MIN, INT_MAX));
                ASSERT_EQ(sim->uniform_int(7, 7), 7);
                reference();
                // Whether this draw will go round the rejection loop.
                std::mt19937 probe = reference;
                const std::uint64_t n = static_cast<std::uint64_t>(rejecting_b - rejecting_a + 1);
                const std::uint64_t low = (draw(probe) * n) & 0xffffffffu;
                rejections += low < ((std::uint64_t{1} << 32) - n) % n;
                ASSERT_EQ(
                    sim->uniform_int(static_cast<int>(rejecting_a), static_cast<int>(rejecting_b)),
                    expected_uniform_int(reference, rejecting_a, rejecting_b));
                ASSERT_TRUE(same_bits(sim->canonical(), expected_canonical(reference)));
                ASSERT_TRUE(
                    same_bits(sim->uniform_real(3, 100), expected_uniform_real(reference, 3, 100)));
                const auto [first, second] = sim->jump(0.75);
                ASSERT_TRUE(same_bits(first, 0.75 * expected_uniform_real(reference, -2, 2)));
                ASSERT_TRUE(same_bits(second, 0.75 * expected_uniform_real(reference, -2, 2)));
            }
            ASSERT_TRUE(sim->gen == reference);
        }
        EXPECT_GT(rejections, 5000) << "the rejection loop was hardly exercised";
    }
}

// A whole run (sources, wind and cellular currents drawn at reset, releases,
// moves and nearest-cell searches in the steps, a re-seeding reset) ends in
// the same state and prints the same on every kernel.
TEST(RandomStream, ScenariosAreTheSameOnEveryKernel) {
    struct Outcome {
        Eigen::MatrixXd positions;
        Eigen::MatrixXi density;
        Eigen::MatrixXi sources;
        Eigen::MatrixXd u, v, wind;
        int fuel = 0;
        std::string printed;
        std::mt19937 after;
    };
    Eigen::MatrixXi map = water(40, 30);
    map.block(10, 12, 8, 6).setZero();
    map(0, 0) = 2;
    const auto run = [&](bool triangular) {
        Params p;
        p.sources = 3;
        p.capacity = 2;
        p.fuel = 3000;
        p.flow = 40;
        p.dt = 1.0;
        p.kc = 0.2;
        p.kw = 0.1;
        p.seed = 11;
        p.triangular = triangular;
        CoutCapture out;
        auto sim = make_sim(map, p);
        Outcome o;
        for (int seed : {11, 12}) {
            sim->reset(seed, no_sources(), no_field(), no_field(), no_wind(), no_particles());
            for (int s = 0; s < 25; ++s) sim->step();
        }
        o.positions = sim->contamination_position.matrix();
        o.density = sim->density.matrix();
        o.sources = sim->source_points.matrix();
        o.u = sim->u.matrix();
        o.v = sim->v.matrix();
        o.wind = sim->wind_speed.matrix();
        o.fuel = sim->source_fuel;
        o.printed = out.text();
        o.after = sim->gen.standard_engine();
        return o;
    };
    for (bool triangular : {false, true}) {
        SCOPED_TRACE(triangular ? "triangular currents" : "cellular currents");
        std::vector<Outcome> outcomes;
        for (Kernel kernel : kernels()) {
            UsingKernel using_kernel(kernel);
            outcomes.push_back(run(triangular));
        }
        ASSERT_GE(outcomes.size(), 2u);
        const Outcome& first = outcomes.front();
        // The run released particles all along and kept many of them.
        EXPECT_LT(first.fuel, 500);
        EXPECT_GT(first.positions.cols(), 200);
        for (std::size_t k = 1; k < outcomes.size(); ++k) {
            SCOPED_TRACE(instruction_set_name(kernels()[k]));
            const Outcome& other = outcomes[k];
            EXPECT_TRUE(same_matrix(other.positions, first.positions));
            EXPECT_TRUE(same_matrix(other.density, first.density));
            EXPECT_TRUE(same_matrix(other.sources, first.sources));
            EXPECT_TRUE(same_matrix(other.u, first.u));
            EXPECT_TRUE(same_matrix(other.v, first.v));
            EXPECT_TRUE(same_matrix(other.wind, first.wind));
            EXPECT_EQ(other.fuel, first.fuel);
            EXPECT_EQ(other.printed, first.printed);
            EXPECT_TRUE(Mt19937Stream(other.after) == first.after);
        }
    }
}
