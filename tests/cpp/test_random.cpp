// The engine's random stream: seeding, the three draw kinds and the cell
// truncation, checked against known MT19937 outputs and against the draw
// definitions applied to a separate std::mt19937.
#include "simulator_support.h"

#include <climits>
#include <cstdint>
#include <limits>

using namespace simtest;

namespace {

// Seeds through the constructor and draws nothing afterwards, so the caller gets an engine at its
// very first output and can compare it directly with a fresh std::mt19937.
std::unique_ptr<SIMULATOR> seeded(int seed) {
    Params p;
    p.seed = seed;
    return make_sim(water(3, 3), p);
}

// Reference engine that has already handed out the given number of outputs. Comparing it with the
// simulator's engine checks how many outputs a draw consumed, which the drawn value alone would
// not show.
std::mt19937 advanced(std::uint32_t seed, unsigned long long outputs) {
    std::mt19937 g(seed);
    g.discard(outputs);
    return g;
}

}  // namespace

TEST(Seeding, StandardSeedGivesTheKnownOutputs) {
    auto sim = seeded(5489);
    EXPECT_EQ(sim->gen(), 3499211612u);
    EXPECT_EQ(sim->gen(), 581869302u);
    EXPECT_EQ(sim->gen(), 3890346734u);
    EXPECT_EQ(sim->gen(), 3586334585u);
    // Four outputs are gone and 9995 are skipped here, so the next call returns number 10000.
    sim->gen.discard(10000 - 5);
    EXPECT_EQ(sim->gen(), 4123659995u);  // the 10000th output
}

TEST(Seeding, NegativeSeedsAreReducedModulo2To32) {
    struct Case {
        int seed;
        std::uint32_t reduced;
    };
    // The reduction adds 2^32 to a negative seed: -2 becomes 4294967294 and INT_MIN becomes 2^31.
    // Zero and INT_MAX pass through unchanged.
    for (const Case& c : {Case{-2, 4294967294u}, Case{INT_MIN, 2147483648u}, Case{0, 0u},
                          Case{INT_MAX, 2147483647u}}) {
        SCOPED_TRACE(c.seed);
        auto sim = seeded(c.seed);
        // The simulator reports the signed seed it was given; just the engine sees the reduced
        // value.
        EXPECT_EQ(sim->random_seed, c.seed);
        std::mt19937 expected(c.reduced);
        // Equality is tested before anything is drawn. The loop below then takes from both engines
        // in step, so they stay comparable.
        EXPECT_TRUE(sim->gen == expected);
        for (int k = 0; k < 100; ++k) ASSERT_EQ(sim->gen(), expected());
    }
}

TEST(Seeding, SameSeedSameSequence) {
    auto a = seeded(42);
    auto b = seeded(42);
    for (int k = 0; k < 1000; ++k) ASSERT_EQ(a->gen(), b->gen());
    auto c = seeded(43);
    // A new simulator is made for seed 42 because a has moved on by 1000 outputs and would differ
    // from c by position alone, whatever the seed.
    EXPECT_FALSE(seeded(42)->gen == c->gen);
}

TEST(Seeding, NoticePrintedOnceOnlyForMinusOne) {
    struct Case {
        int seed;
        const char* printed;
    };
    for (const Case& c : {Case{-1, "no seed specified (-1), using random seed\n"}, Case{0, ""},
                          Case{-2, ""}, Case{5489, ""}, Case{INT_MIN, ""}}) {
        SCOPED_TRACE(c.seed);
        // The capture has to exist before the simulator, since the notice is printed during
        // construction.
        CoutCapture out;
        auto sim = seeded(c.seed);
        EXPECT_EQ(out.text(), c.printed);
        // For -1 the field keeps -1; the random seed that replaced it is not stored here.
        EXPECT_EQ(sim->random_seed, c.seed);
    }
}

TEST(Seeding, ResetWithMinusOneKeepsTheEngineAndPrintsNothing) {
    CoutCapture out;
    auto sim = seeded(-1);
    // Drops the notice printed by the construction, so the later check on the text covers the
    // reset alone.
    out.clear();
    // The engine was seeded at random, so no reference can be built from a known seed and a
    // snapshot is compared instead.
    std::mt19937 before = sim->gen.standard_engine();
    // Sources, currents, wind are all supplied and absent particles go on the sources, so this
    // reset has nothing to draw. A changed engine could then come just from re-seeding.
    sim->reset(-1, Eigen::MatrixXi::Zero(2, 3), Eigen::MatrixXd::Zero(3, 3),
               Eigen::MatrixXd::Zero(3, 3), wind(0, 0), no_particles());
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(sim->gen == before);
    EXPECT_EQ(sim->random_seed, -1);
}

// Hand-worked uniform_int results for the first outputs of seed 5489
// (3499211612, 581869302, 3890346734): high word of w * n.
TEST(UniformInt, WorkedValuesFromTheStandardSeed) {
    struct Case {
        int a, b;
        int expected;
        int outputs;
    };
    const Case cases[] = {
        {0, 9, 8, 1},                       // 3499211612 * 10 >> 32
        {0, 2, 2, 1},                       // * 3
        {-1, 1, 1, 1},                      // * 3, shifted by -1
        {0, 6, 5, 1},                       // * 7
        {5, 15, 13, 1},                     // * 11, plus 5
        {7, 7, 7, 1},                       // a single value still costs an output
        {INT_MIN, INT_MAX, 1351727964, 1},  // n = 2^32: a + w
        {0, -1, 0, 1},                      // empty range: a, one output
        {5, 4, 5, 1},                       // empty range: a, one output
        {-1, INT_MAX, 1749605805, 1},       // n = 2^31 + 1, low word above n
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ".." << c.b);
        // A fresh simulator for each case makes 3499211612 the output that every row of the table
        // works from.
        auto sim = seeded(5489);
        EXPECT_EQ(sim->uniform_int(c.a, c.b), c.expected);
        // Catches a wrong number of outputs even where the value is right, as with 7..7, whose
        // result needs no randomness.
        EXPECT_TRUE(sim->gen == advanced(5489, c.outputs));
    }
}

TEST(UniformInt, RejectedOutputIsReplacedByTheNextOne) {
    // n = 2^31 + 1 rejects low words below 2^31 - 1. The second output of
    // seed 5489, 581869302, is even, so its low word is itself and is
    // rejected; the third, 3890346734, is accepted.
    auto sim = seeded(5489);
    // The first output is even and its low word, 3499211612, is above the threshold, so it is
    // accepted: half of it is 1749605806, and adding a = -1 gives 1749605805.
    EXPECT_EQ(sim->uniform_int(-1, INT_MAX), 1749605805);
    EXPECT_EQ(sim->uniform_int(-1, INT_MAX), 1945173366);
    // The fourth output comes next, which shows that the second call took two.
    EXPECT_EQ(sim->gen(), 3586334585u);
}

TEST(UniformInt, ForcedOutputsAroundTheThreshold) {
    // n = 3: threshold (2^32 - 3) mod 3 = 1, so only a low word of 0 (w = 0)
    // is rejected. w = 1431655766 gives low word 2 < n but >= threshold.
    struct Case {
        // The forced outputs end with 77, a marker no draw may touch; used is its index and so
        // also the number of outputs the draw must take.
        std::vector<std::uint32_t> outputs;
        int expected;
        std::size_t used;
    };
    // Traced with n = 3: 0xffffffff * 3 is 3 * 2^32 - 3, high word 2. 1431655766 * 3 is 2^32 + 2,
    // high word 1. 1431655765 * 3 is 2^32 - 1, high word 0 with the largest low word.
    const Case cases[] = {
        {{0u, 0xffffffffu, 77u}, 2, 2},
        {{0u, 0u, 0u, 1431655766u, 77u}, 1, 4},
        {{1431655766u, 77u}, 1, 1},
        {{1431655765u, 77u}, 0, 1},
    };
    for (const Case& c : cases) {
        auto sim = seeded(1);
        if (!force_next_outputs(sim->gen, c.outputs)) GTEST_SKIP() << "engine state not settable";
        EXPECT_EQ(sim->uniform_int(0, 2), c.expected);
        EXPECT_EQ(sim->gen(), c.outputs[c.used]);
    }
}

TEST(UniformInt, RejectionFoundBySearchConsumesTwoOutputs) {
    // For each range, find a seed whose first output is rejected and whose
    // second is accepted, then check the result and the outputs consumed.
    // Ranges whose rejection threshold is a sizeable share of 2^32.
    for (std::uint64_t n :
         {std::uint64_t{2147483649u}, std::uint64_t{3221225472u}, std::uint64_t{1000000007u},
          std::uint64_t{2863311531u}, std::uint64_t{1342177280u}}) {
        SCOPED_TRACE(n);
        // Equals 2^32 mod n, the number of low words to reject. For n = 1342177280 it is
        // 268435456, so one output in sixteen is rejected.
        const std::uint64_t threshold = ((std::uint64_t{1} << 32) - n) % n;
        std::uint32_t seed = 0;
        std::uint64_t second = 0;
        for (;; ++seed) {
            // Bounds the search, so a wrong threshold ends in a failure and not in an endless
            // loop.
            ASSERT_LT(seed, 100000u) << "no rejecting seed found";
            std::mt19937 g(seed);
            const std::uint64_t w1 = draw(g);
            // A seed is of use when its first output falls below the threshold; an accepted first
            // output sends the search on to the next seed.
            if (((w1 * n) & 0xffffffffu) >= threshold) continue;
            second = draw(g);
            if (((second * n) & 0xffffffffu) >= threshold) break;
        }
        // Starting at -3, the widest ranges would end beyond INT_MAX, so ranges above 2^31 start
        // at INT_MIN. The end is worked out in 64 bits because n itself may not fit an int.
        const int a = n > (std::uint64_t{1} << 31) ? INT_MIN : -3;
        const int b =
            static_cast<int>(static_cast<std::int64_t>(a) + static_cast<std::int64_t>(n) - 1);
        auto sim = seeded(static_cast<int>(seed));
        EXPECT_EQ(sim->uniform_int(a, b), a + static_cast<std::int64_t>((second * n) >> 32));
        EXPECT_TRUE(sim->gen == advanced(seed, 2));
    }
}

TEST(UniformInt, MatchesTheDefinitionOverManyRanges) {
    auto sim = seeded(2024);
    std::mt19937 expected(2024);
    // A separate engine picks the ranges, so choosing them takes nothing from the two streams
    // under comparison.
    std::mt19937 pick(7);
    const std::int64_t spans[] = {1,
                                  2,
                                  3,
                                  5,
                                  7,
                                  100,
                                  1000,
                                  65537,
                                  1 << 20,
                                  1000000007,
                                  2147483647LL,
                                  2147483649LL,
                                  3000000000LL,
                                  4294967295LL,
                                  4294967296LL,
                                  0};
    for (int k = 0; k < 20000; ++k) {
        // Walks the 16 spans in turn, giving each of them 1250 draws.
        const std::int64_t span = spans[k % (sizeof spans / sizeof spans[0])];
        // An empty range is passed as b = a - 1, so a must stay above INT_MIN. For other spans the
        // highest a keeps b within INT_MAX; a span of 2^32 leaves INT_MIN as the single choice.
        const std::int64_t lowest = span == 0 ? INT_MIN + 1LL : INT_MIN;
        const std::int64_t highest_a = span == 0 ? INT_MAX : INT_MAX - span + 1;
        const std::int64_t a =
            lowest + static_cast<std::int64_t>(draw(pick) %
                                               static_cast<std::uint64_t>(highest_a - lowest + 1));
        const std::int64_t b = span == 0 ? a - 1 : a + span - 1;
        ASSERT_EQ(sim->uniform_int(static_cast<int>(a), static_cast<int>(b)),
                  expected_uniform_int(expected, a, b))
            << a << ".." << b;
    }
    EXPECT_TRUE(sim->gen == expected);
}

TEST(Canonical, WorkedValuesFromTheStandardSeed) {
    // (3499211612 + 581869302 * 2^32) * 2^-64, the first output being the
    // low half.
    {
        auto sim = seeded(5489);
        EXPECT_EQ(sim->canonical(), 0.1354770042967805);
        EXPECT_TRUE(sim->gen == advanced(5489, 2));
    }
    {
        auto sim = seeded(5489);
        // A canonical of 0.1354770042967805 is scaled by the width 2 and shifted by -1.
        EXPECT_EQ(sim->uniform_real(-1, 1), -0.729045991406439);
        EXPECT_TRUE(sim->gen == advanced(5489, 2));
    }
    {
        auto sim = seeded(5489);
        EXPECT_EQ(sim->uniform_real(3, 100), 16.141269416787708);
    }
}

TEST(Canonical, ExtremesOfTheTwoOutputs) {
    struct Case {
        std::uint32_t low, high;
        double canonical;
    };
    const Case cases[] = {
        {0u, 0u, 0.0},
        {0xffffffffu, 0xffffffffu, 1.0 - 0x1p-53},  // rounds to 1, held below it
        {0xffffffffu, 0xfffffffeu, 1.0 - 0x1p-32},  // rounds within [0, 1)
        {1u, 0u, 0x1p-64},
        {0u, 1u, 0x1p-32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.low << " " << c.high);
        auto sim = seeded(1);
        // Three identical pairs serve the three draws below, one pair each; the closing 9 shows
        // that none of them took more than two outputs.
        if (!force_next_outputs(sim->gen, {c.low, c.high, c.low, c.high, c.low, c.high, 9u})) {
            GTEST_SKIP() << "engine state not settable";
        }
        EXPECT_EQ(sim->canonical(), c.canonical);
        EXPECT_EQ(sim->uniform_real(-2, 2), c.canonical * 4 - 2);
        EXPECT_EQ(sim->uniform_real(3, 100), c.canonical * 97 + 3);
        EXPECT_EQ(sim->gen(), 9u);
    }
    auto sim = seeded(1);
    if (!force_next_outputs(sim->gen, {0xffffffffu, 0xffffffffu})) GTEST_SKIP();
    // Even the largest canonical stays below the upper bound: (1 - 2^-53) * 4 - 2 is 2 - 2^-51,
    // which a double holds exactly.
    EXPECT_EQ(sim->uniform_real(-2, 2), 1.9999999999999996);
}

TEST(Canonical, MatchesTheDefinitionOverManyDraws) {
    auto sim = seeded(77);
    std::mt19937 expected(77);
    for (int k = 0; k < 5000; ++k) {
        // The three draws share one stream, so a draw that took too many or too few outputs would
        // also spoil those after it.
        ASSERT_TRUE(same_bits(sim->canonical(), expected_canonical(expected)));
        ASSERT_TRUE(same_bits(sim->uniform_real(-2, 2), expected_uniform_real(expected, -2, 2)));
        ASSERT_TRUE(same_bits(sim->uniform_real(3, 100), expected_uniform_real(expected, 3, 100)));
    }
    EXPECT_TRUE(sim->gen == expected);
}

TEST(CellOf, TruncatesTowardZeroAndMapsTheUnrepresentableToIntMin) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double coordinate;
        int cell;
    };
    // INT_MIN is both a real result, as for -2147483648.75, and the mark for values an int cannot
    // hold. The fraction is dropped before the range matters, so 2147483647.75 still gives
    // INT_MAX.
    const Case cases[] = {
        {0.0, 0},
        {0.999, 0},
        {-0.7, 0},
        {-0.999999, 0},
        {-1.0, -1},
        {-1.5, -1},
        {3.9999, 3},
        {2147483647.0, INT_MAX},
        {2147483647.75, INT_MAX},
        {2147483648.0, INT_MIN},
        {-2147483648.0, INT_MIN},
        {-2147483648.75, INT_MIN},
        {-2147483649.0, INT_MIN},
        {1e300, INT_MIN},
        {-1e300, INT_MIN},
        {inf, INT_MIN},
        {-inf, INT_MIN},
        {std::numeric_limits<double>::quiet_NaN(), INT_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SIMULATOR::cell_of(c.coordinate), c.cell) << c.coordinate;
    }
}
