// Simulators run side by side: every one exactly once under its own call
// lock, the first error by index, the density written through any strides,
// and a simulator's observation the numbers of the same calls made alone.
#include "batch.h"
#include "simulator_support.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace simtest;

namespace {

// Values not set here keep the defaults of Params, so simulators made from these settings differ
// only in their seed.
Params busy(int seed) {
    Params p;
    p.dt = 1.0;
    p.kc = 0.3;
    p.gamma = 0.7;
    p.flow = 3.0;
    p.sources = 2;
    p.capacity = 2;
    p.fuel = 300;
    p.seed = seed;
    return p;
}

// The one seed goes both into the constructor and into reset, and the sources, fields, wind and
// particles are passed empty. Tests that start two simulators from one seed rely on both then
// taking the same course.
std::unique_ptr<SIMULATOR> started(int seed, int rows = 8, int columns = 12) {
    auto simulator = make_sim(water(rows, columns), busy(seed));
    simulator->console = false;
    simulator->reset(seed, no_sources(), no_field(), no_field(), no_wind(), no_particles());
    return simulator;
}

// Owns the simulators and lists them as the raw pointers run_batch takes, in the same order. The
// pointers stay good while `owned` grows, since only the unique_ptrs move, and they last as long
// as the Batch does. Simulator i has seed i + 1.
struct Batch {
    std::vector<std::unique_ptr<SIMULATOR>> owned;
    std::vector<SIMULATOR*> simulators;

    explicit Batch(int count) {
        for (int i = 0; i < count; ++i) {
            owned.push_back(started(i + 1));
            simulators.push_back(owned.back().get());
        }
    }
};

TEST(RunBatch, RunsEachSimulatorOnceUnderItsCallLock) {
    for (const int threads : {1, 3, 0}) {
        Batch batch(7);
        std::vector<std::atomic<int>> calls(7);
        std::atomic<int> unlocked{0};
        // The callback may run on several threads at once, so what it counts is kept in atomics.
        run_batch(batch.simulators, threads, [&](std::size_t i) {
            ++calls[i];
            if (batch.simulators[i]->call_mutex.try_lock()) {
                ++unlocked;
                batch.simulators[i]->call_mutex.unlock();
            }
        });
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].load(), 1) << "simulator " << i << " on " << threads << " threads";
        }
        EXPECT_EQ(unlocked.load(), 0);
        // The locks are let go.
        for (SIMULATOR* simulator : batch.simulators) {
            EXPECT_TRUE(simulator->call_mutex.try_lock());
            simulator->call_mutex.unlock();
        }
    }
    // With no simulators the callback must not run, though four threads are asked for.
    Batch none(0);
    run_batch(none.simulators, 4, [](std::size_t) { FAIL() << "ran without simulators"; });
}

// Two of six callbacks throw. Whichever throws first in time, the error of index 2 must come out,
// not that of index 4.
TEST(RunBatch, ThrowsTheFirstErrorByIndexOnceAllHaveRun) {
    Batch batch(6);
    std::atomic<int> ran{0};
    try {
        run_batch(batch.simulators, 4, [&](std::size_t i) {
            // Counted before the throw, so the two that fail are among the six expected below.
            ++ran;
            if (i == 4 || i == 2) throw std::runtime_error("simulator " + std::to_string(i));
        });
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "simulator 2");
    }
    EXPECT_EQ(ran.load(), 6);
}

TEST(WriteDensity, AnyStridesGiveTheField) {
    auto simulator = started(3);
    simulator->advance(20);
    const Eigen::MatrixXd field = simulator->get_normalized_density(true);
    // A field of zeros would make the comparisons below say little.
    ASSERT_GT(field.maxCoeff(), 0.0);
    const Eigen::Index rows = field.rows();
    const Eigen::Index columns = field.cols();
    // Row-major, aligned; then one byte in, with a gap of a double between
    // the columns (a field of a structured array).
    std::vector<double> aligned(static_cast<std::size_t>(rows * columns), -1.0);
    write_density(*simulator, reinterpret_cast<char*>(aligned.data()),
                  columns * static_cast<std::ptrdiff_t>(sizeof(double)), sizeof(double), true);
    // Each cell takes 16 bytes, a double and a gap of 8, and one more byte makes room for the
    // shifted start: 8 x 12 x 16 + 1 = 1537 bytes.
    std::vector<char> bytes(static_cast<std::size_t>(rows * columns * 16 + 1), 0);
    write_density(*simulator, bytes.data() + 1, columns * 16, 16, true);
    for (Eigen::Index r = 0; r < rows; ++r) {
        for (Eigen::Index c = 0; c < columns; ++c) {
            EXPECT_EQ(aligned[static_cast<std::size_t>(r * columns + c)], field(r, c));
            // Copied out bytewise, because a double at this odd offset may not be read through a
            // double pointer.
            double value;
            std::memcpy(&value, bytes.data() + 1 + r * columns * 16 + c * 16, sizeof value);
            EXPECT_EQ(value, field(r, c));
        }
    }
}

TEST(AdvanceAndObserve, WritesWhatTheSameCallsAloneGive) {
    const int rows = 8;
    const int columns = 12;
    const long long steps = 15;
    for (const bool column_order : {true, false}) {
        // Both start from seed 5: one takes its steps through the batch call, the other through
        // plain calls that give the expected numbers.
        auto observed = started(5);
        auto alone = started(5);
        alone->advance(steps);
        const Eigen::MatrixXd field = alone->get_normalized_density(false);
        ASSERT_GT(field.maxCoeff(), 0.0);

        // Item 1 of two everywhere; blocks of 2 x 3 cells.
        std::vector<float> blocks(2 * 4 * 4, -1.0f);
        // Every output starts at -1, so that a write into item 0, which must stay untouched, would
        // show.
        std::vector<double> density(2 * rows * columns, -1.0);
        std::int64_t particles[2] = {-1, -1};
        std::int64_t fuel[2] = {-1, -1};
        Observation o;
        o.rows = rows;
        o.columns = columns;
        o.gaussian = false;
        o.out_rows = 4;
        o.out_columns = 4;
        constexpr auto kFloat = static_cast<std::ptrdiff_t>(sizeof(float));
        constexpr auto kDouble = static_cast<std::ptrdiff_t>(sizeof(double));
        o.observation.base = reinterpret_cast<char*>(blocks.data());
        // In bytes the strides are 64, 16 and 4: block (b, a) of item 1 lies at 64 + 16b + 4a.
        o.observation.strides = {16 * kFloat, 4 * kFloat, kFloat, 0};
        o.density.base = reinterpret_cast<char*>(density.data());
        // Items are 768 bytes apart either way. In column order the next row is 8 bytes on and the
        // next column 64; in row order the next row is 96 bytes on and the next column 8.
        o.density.strides = column_order
                                ? std::array<std::ptrdiff_t, 4>{rows * columns * kDouble, kDouble,
                                                                rows * kDouble, 0}
                                : std::array<std::ptrdiff_t, 4>{rows * columns * kDouble,
                                                                columns * kDouble, kDouble, 0};
        EXPECT_EQ(o.density_in_column_order(), column_order);
        o.particles.base = reinterpret_cast<char*>(particles);
        o.particles.strides = {sizeof(std::int64_t), 0, 0, 0};
        o.fuel_left.base = reinterpret_cast<char*>(fuel);
        o.fuel_left.strides = {sizeof(std::int64_t), 0, 0, 0};
        advance_and_observe_one(*observed, 1, steps, o);

        EXPECT_EQ(observed->step_count, alone->step_count);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) {
                EXPECT_EQ(o.density.load<double>(1, r, c), field(r, c)) << r << ", " << c;
                EXPECT_EQ(o.density.load<double>(0, r, c), -1.0);
            }
        }
        for (int b = 0; b < 4; ++b) {
            for (int a = 0; a < 4; ++a) {
                // Down each column of the block, then across the columns.
                double sum = 0.0;
                // Block (1, 2), for example, covers rows 2 and 3 and columns 6 to 8.
                for (int c = 3 * a; c < 3 * a + 3; ++c) {
                    const double column = (field(2 * b, c) + field(2 * b + 1, c));
                    // The first column's sum starts the total and the others are added in turn.
                    // The order matters because floating-point sums depend on it and the
                    // comparison is exact.
                    sum = c == 3 * a ? column : sum + column;
                }
                // Divided by the block's 6 cells in double, then rounded to float once, as
                // dividing floats could give another last digit.
                EXPECT_EQ(o.observation.load<float>(1, b, a), static_cast<float>(sum / 6.0));
                EXPECT_EQ(o.observation.load<float>(0, b, a), -1.0f);
            }
        }
        EXPECT_EQ(particles[1], alone->contamination_position.cols());
        EXPECT_EQ(fuel[1], alone->source_fuel);
        EXPECT_EQ(particles[0], -1);
        EXPECT_EQ(fuel[0], -1);
    }
}

}  // namespace
