// Two records of currents blended by the step: bit for bit the step of a
// simulator handed the blend as one field by set_currents, computed here
// cell by cell as ((1 - w) * first + w * second) * scale.
#include "basic_simulator.h"
#include "simulator_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

using namespace simtest;

namespace {

Eigen::MatrixXd still(int rows, int cols) { return Eigen::MatrixXd::Zero(rows, cols); }

// Fills the matrix by its linear index, column by column in Eigen's default storage. Each call
// moves g on, so adding, dropping or reordering calls changes the numbers that later ones draw.
Eigen::MatrixXd field(std::mt19937& g, int rows, int cols, double spread) {
    Eigen::MatrixXd m(rows, cols);
    std::uniform_real_distribution<double> any(-spread, spread);
    for (Eigen::Index k = 0; k < m.size(); ++k) m(k) = any(g);
    return m;
}

// Works out one blended and scaled field by the plain formula, as the yardstick for the
// simulator's own blend. The order of operations is part of the contract, since rounding depends
// on it: blend first, then one multiplication by scale.
Eigen::MatrixXd blended(const Eigen::MatrixXd& first, const Eigen::MatrixXd& second, double w,
                        double scale) {
    Eigen::MatrixXd out(first.rows(), first.cols());
    for (Eigen::Index k = 0; k < first.size(); ++k) {
        // Weight 0 takes the first record untouched. The full formula could change bits even then:
        // -0.0 plus 0 * second gives +0.0 when second is positive.
        const double value = w == 0.0 ? first(k) : (1.0 - w) * first(k) + w * second(k);
        out(k) = value * scale;
    }
    return out;
}

// Compares bit patterns, so 0.0 and -0.0 differ and a NaN equals a NaN of the same bits, neither
// of which == would give. The shapes are checked first because the loop indexes b by a's size.
bool same(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    for (Eigen::Index k = 0; k < a.size(); ++k) {
        if (std::memcmp(&a(k), &b(k), sizeof(double)) != 0) return false;
    }
    return true;
}

// Positions are compared by bits, the rest by ==. Taking in gen, source_fuel and step_count shows
// two simulators drifting apart even while their positions still agree.
bool same_state(SIMULATOR& a, SIMULATOR& b) {
    return same(a.contamination_position.matrix(), b.contamination_position.matrix()) &&
           a.density.matrix() == b.density.matrix() && a.gen == b.gen &&
           a.source_fuel == b.source_fuel && a.step_count == b.step_count;
}

}  // namespace

// Runs two simulators in lockstep from the same start: records blends its pair itself, while
// fields is handed the finished blend before each step. After each step both the state and the
// reported currents must agree.
TEST(CurrentRecords, BlendedStepsMatchTheBlendHandedAsOneField) {
    std::mt19937 g(1618);
    for (int scenario = 0; scenario < 40; ++scenario) {
        SCOPED_TRACE(testing::Message() << "scenario " << scenario);
        // Small maps, at most 11 cells a side, put many particles near edges and land.
        const int rows = 3 + static_cast<int>(draw(g) % 9);
        const int cols = 3 + static_cast<int>(draw(g) % 9);
        Eigen::MatrixXi map = water(rows, cols);
        for (Eigen::Index k = 0; k < map.size(); ++k) {
            if (draw(g) % 7 == 0) map(k) = 0;
        }
        // The only source stands at 0,0, and the loop above may have turned that cell to 0, so it
        // is set back to 1.
        map(0, 0) = 1;
        Params p;
        p.dt = 1.0;
        p.kw = 0.3;
        p.kc = 0.7;
        p.gamma = 0.4;
        p.flow = 2.0;
        p.sources = 1;
        p.capacity = 3;
        p.fuel = 40;
        p.seed = static_cast<int>(draw(g) % 1000);
        // Both are made from the same map and parameters, seed included, so a later difference can
        // come only from how the currents are given.
        auto records = make_sim(map, p);
        auto fields = make_sim(map, p);
        Eigen::MatrixXd first_u = field(g, rows, cols, 0.8);
        Eigen::MatrixXd first_v = field(g, rows, cols, 0.8);
        Eigen::MatrixXd second_u = field(g, rows, cols, 0.8);
        Eigen::MatrixXd second_v = field(g, rows, cols, 0.8);
        for (SIMULATOR* sim : {records.get(), fields.get()}) {
            // reset takes v before u, while set_current_records, push_current_record and
            // set_currents take u before v. Swapping them here would compile without complaint.
            sim->reset(7, points({{0, 0}}), first_v, first_u, wind(0.25, -0.5), no_particles());
        }
        records->set_current_records(first_u, first_v, second_u, second_v);
        // Taking in the records must not alter the state by itself; this also makes sure the two
        // start the loop equal.
        ASSERT_TRUE(same_state(*records, *fields));
        // Scenarios 0, 3, 6 and so on run unscaled, the others at 0.75, so both a neutral and a
        // real scale are tried.
        const double scale = scenario % 3 == 0 ? 1.0 : 0.75;
        for (int step = 0; step < 24; ++step) {
            // Every sixth step a new record comes, as hourly records do for
            // ten-minute steps; weights 0 (the record's own time) included.
            if (step > 0 && step % 6 == 0) {
                // Mirrors here what the push does inside the simulator: the old second record
                // becomes the first and the new one takes its place. The test's copies must be
                // moved along in step or the expected blend uses the wrong pair.
                first_u = second_u;
                first_v = second_v;
                second_u = field(g, rows, cols, 0.8);
                second_v = field(g, rows, cols, 0.8);
                records->push_current_record(second_u, second_v);
            }
            // Runs 0, 1/6 .. 5/6 and starts again. Step 8, for example, has 8 % 6 = 2 and weighs
            // the second record by 2/6; step 6 has weight 0, which is exactly the record that was
            // second until then.
            const double w = (step % 6) / 6.0;
            records->set_current_blend(w, scale);
            // The scale is already in these fields, so this simulator gets no blend or scale of
            // its own.
            fields->set_currents(blended(first_u, second_u, w, scale),
                                 blended(first_v, second_v, w, scale));
            records->step();
            fields->step();
            ASSERT_TRUE(same_state(*records, *fields)) << "step " << step;
            // currents() must report the blended and scaled field that was stepped with, not one
            // of the two records.
            const auto [u, v] = records->currents();
            const auto [expected_u, expected_v] = fields->currents();
            ASSERT_TRUE(same(u, expected_u) && same(v, expected_v)) << "step " << step;
        }
    }
}

// Goes through the refusals in the order a caller could meet them: before reset, before any
// records, with a bad value, with a bad weight or scale. What was held before must still be there
// after a refusal.
TEST(CurrentRecords, RefusalsLeaveTheSimulatorAsItWas) {
    auto sim = make_sim(water(3, 4));
    EXPECT_THROW(sim->set_current_records(still(3, 4), still(3, 4), still(3, 4), still(3, 4)),
                 std::runtime_error);
    sim->reset(1, points({{1, 1}, {1, 2}, {2, 2}}), Eigen::MatrixXd::Constant(3, 4, 0.5),
               Eigen::MatrixXd::Constant(3, 4, 0.5), wind(0, 0), no_particles());
    // Caught by hand rather than with EXPECT_THROW because the message, the kind and the kind's
    // name are all checked.
    try {
        sim->set_current_blend(0.5, 1.0);
        FAIL() << "blended without records";
    } catch (const EngineRefusal& e) {
        EXPECT_STREQ(e.what(), "no current records held: set_current_records first");
        EXPECT_EQ(e.kind, Refusal::records);
        EXPECT_STREQ(refusal_name(e.kind), "records");
    }
    // A push replaces one half of a pair, so it needs a pair to be held already.
    EXPECT_THROW(sim->push_current_record(still(3, 4), still(3, 4)), std::runtime_error);
    Eigen::MatrixXd bad = Eigen::MatrixXd::Zero(3, 4);
    // The NaN goes into the last of the four fields handed over, so the check has to reach all the
    // way to the second v. The message names row, then column: 2,1.
    bad(2, 1) = std::nan("");
    CoutCapture out;
    try {
        sim->set_current_records(still(3, 4), still(3, 4), still(3, 4), bad);
        FAIL() << "took a NaN";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad u or v value nan at 2,1");
    }
    EXPECT_FALSE(sim->holds_current_records());
    EXPECT_EQ(sim->currents().first(0, 0), 0.5);  // the field before, kept
    sim->set_current_records(still(3, 4), still(3, 4), Eigen::MatrixXd::Ones(3, 4), still(3, 4));
    // Weights must lie in 0 .. 1. NaN is tried apart because it compares false with both bounds,
    // so a test for w < 0 or w > 1 alone would let it through.
    for (double w : {-0.1, 1.5, std::nan("")}) {
        EXPECT_THROW(sim->set_current_blend(w, 1.0), std::invalid_argument);
    }
    EXPECT_THROW(sim->set_current_blend(0.5, INFINITY), std::invalid_argument);
    sim->set_current_blend(0.25, 2.0);
    EXPECT_EQ(sim->currents().first(1, 1), 0.5);  // (0.75 * 0 + 0.25 * 1) * 2
    // set_currents and reset let go of the records.
    sim->set_currents(still(3, 4), still(3, 4));
    EXPECT_FALSE(sim->holds_current_records());
    // The blend set above was 0.25 at scale 2; letting go of the records puts both back to their
    // neutral values, so nothing of it carries over to later records.
    EXPECT_EQ(sim->current_weight(), 0.0);
    EXPECT_EQ(sim->current_record_scale(), 1.0);
}

// Saves a simulator in the middle of a blend, builds another from the state and steps both on.
// Then it damages one field of the state at a time and expects it to be refused.
TEST(CurrentRecords, TheStateCarriesBothRecordsAndTheBlend) {
    Params p;
    p.dt = 1.0;
    p.gamma = 0.3;
    p.sources = 1;
    p.flow = 1.0;
    auto sim = make_sim(water(6, 7), p);
    std::mt19937 g(5);
    // The order in which C++ evaluates these arguments is not fixed, so which field gets which
    // numbers may differ between compilers. That does no harm here, as both simulators compared
    // stem from this one.
    sim->reset(3, points({{2, 3}}), field(g, 6, 7, 0.5), field(g, 6, 7, 0.5), wind(0.1, 0.1),
               no_particles());
    sim->set_current_records(field(g, 6, 7, 0.5), field(g, 6, 7, 0.5), field(g, 6, 7, 0.5),
                             field(g, 6, 7, 0.5));
    sim->set_current_blend(0.375, 0.5);
    sim->step();
    const SimulatorState state = sim->state();
    EXPECT_TRUE(state.current_records);
    EXPECT_EQ(state.current_weight, 0.375);
    auto copy = SIMULATOR::from_state(state);
    // No blend is set again for the copy, so its steps agree only if the records, the weight and
    // the scale all came through the state.
    for (int k = 0; k < 5; ++k) {
        sim->step();
        copy->step();
    }
    EXPECT_TRUE(same_state(*sim, *copy));
    SimulatorState broken = state;
    // The map is 6 by 7, so a 2 by 2 second record cannot belong to it.
    broken.second_u.resize(2, 2);
    EXPECT_THROW(SIMULATOR::from_state(broken), std::invalid_argument);
    // Starts again from the good state, so that the weight is the only thing wrong in the next
    // refusal.
    broken = state;
    broken.current_weight = 2.0;
    EXPECT_THROW(SIMULATOR::from_state(broken), std::invalid_argument);
}

TEST(CurrentRecords, TimedStepsMatchAWeightSetBeforeEachStep) {
    // Hourly records, steps of 600 s from step 3 on: the weight the step
    // works out is the one set by hand before it, bit for bit, and a step
    // past the second record is refused before it moves anything.
    Params p;
    p.dt = 1.0;
    p.gamma = 0.3;
    p.sources = 1;
    p.flow = 1.5;
    p.fuel = 30;
    std::mt19937 g(77);
    auto timed = make_sim(water(7, 8), p);
    auto by_hand = make_sim(water(7, 8), p);
    const Eigen::MatrixXd first_u = field(g, 7, 8, 0.5), first_v = field(g, 7, 8, 0.5);
    const Eigen::MatrixXd second_u = field(g, 7, 8, 0.5), second_v = field(g, 7, 8, 0.5);
    for (SIMULATOR* sim : {timed.get(), by_hand.get()}) {
        sim->reset(2, points({{3, 4}}), first_v, first_u, wind(0.1, 0.2), no_particles());
        // Three steps with the fields given to reset bring both to step 3, whose time 3 * 600 =
        // 1800 s is the first record's own. The records come in only after that.
        sim->advance(3);
        sim->set_current_records(first_u, first_v, second_u, second_v);
    }
    const double first_time = 1800.0, second_time = 5400.0, seconds = 600.0;
    timed->set_current_times(first_time, second_time, seconds, 0.75);
    for (int step = 3; step < 9; ++step) {
        const double t = static_cast<double>(step) * seconds;
        // Step 3 gives weight 0, step 4 gives (2400 - 1800) / 3600 = 1/6, and step 8, the last,
        // gives 5/6.
        by_hand->set_current_blend((t - first_time) / (second_time - first_time), 0.75);
        by_hand->step();
    }
    // One call takes the same six steps, 3 to 8, so the weight has to be worked out anew within it
    // for each step.
    timed->advance(6);
    EXPECT_TRUE(same_state(*timed, *by_hand));
    const auto before = timed->contamination_position.matrix();
    EXPECT_THROW(timed->step(), std::runtime_error);  // t = 5400: the second record's own
    EXPECT_TRUE(same(timed->contamination_position.matrix(), before));
    // The second time must come after the first, and below, a step must last longer than 0
    // seconds.
    EXPECT_THROW(timed->set_current_times(2.0, 1.0, 600.0, 1.0), std::invalid_argument);
    EXPECT_THROW(timed->set_current_times(0.0, 1.0, 0.0, 1.0), std::invalid_argument);
}

TEST(CurrentRecords, ASharedPairStepsAsTheTwoFieldsHeldByTheSimulator) {
    // One pair held by two simulators steps each as set_current_records
    // steps a third; the pair is never copied.
    std::mt19937 g(2718);
    const int rows = 7;
    const int cols = 9;
    const Eigen::MatrixXd first_u = field(g, rows, cols, 0.6);
    const Eigen::MatrixXd first_v = field(g, rows, cols, 0.6);
    const Eigen::MatrixXd second_u = field(g, rows, cols, 0.6);
    const Eigen::MatrixXd second_v = field(g, rows, cols, 0.6);
    // Joins field 0 of each single record into one pair, in which 0 is then the first record and 1
    // the second.
    const auto pair = CurrentRecord::pair(*CurrentRecord::of(first_u, first_v), 0,
                                          *CurrentRecord::of(second_u, second_v), 0);
    EXPECT_EQ(pair->fields(), 2);
    // The cells must start on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pair->cells()) % 64, 0u);
    EXPECT_TRUE(same(pair->u_field(1), second_u) && same(pair->v_field(0), first_v));
    // Each call builds an equal simulator with the same seed and reset, so the three differ only
    // in how they are then given the records.
    auto make = [&] {
        Params p;
        p.dt = 1.0;
        p.kw = 0.0;
        p.gamma = 0.4;
        p.flow = 2.0;
        p.sources = 1;
        p.capacity = 20;
        p.fuel = 300;
        p.seed = 5;
        auto sim = make_sim(water(rows, cols), p);
        sim->reset(5, points({{3, 4}}), first_v, first_u, wind(0, 0), no_particles());
        return sim;
    };
    auto plain = make();
    auto shared_a = make();
    auto shared_b = make();
    plain->set_current_records(first_u, first_v, second_u, second_v);
    shared_a->set_shared_records(pair);
    shared_b->set_shared_records(pair);
    // The local pointer and the two simulators make three owners. A simulator that copied the pair
    // instead would leave the count lower.
    EXPECT_EQ(pair.use_count(), 3);
    for (auto* sim : {plain.get(), shared_a.get(), shared_b.get()}) {
        // Steps 0 to 4 run at 0 to 2400 s, all before the second record's time of 3600 s, where a
        // step would be refused.
        sim->set_current_times(0.0, 3600.0, 600.0, 0.7);
        sim->advance(5);
    }
    EXPECT_TRUE(same_state(*plain, *shared_a));
    EXPECT_TRUE(same_state(*plain, *shared_b));
    // A state taken from a shared pair must spell out the same four fields as one from records
    // handed over separately.
    const SimulatorState a = plain->state();
    const SimulatorState b = shared_a->state();
    EXPECT_TRUE(same(a.u, b.u) && same(a.v, b.v) && same(a.second_u, b.second_u) &&
                same(a.second_v, b.second_v));
    // A single record is no pair.
    EXPECT_THROW(shared_a->set_shared_records(CurrentRecord::of(first_u, first_v)),
                 std::invalid_argument);
}

TEST(ScaledCurrents, TheFieldsScaledInPlaceAreTheFieldsScaledAndHandedBack) {
    // Generated (cellular, triangular: stored transposed) and supplied
    // fields; each cell's product worked out here, one multiplication each.
    std::mt19937 g(2718);
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(testing::Message() << "kind " << kind);
        Params p;
        p.dt = 1.0;
        p.gamma = 0.4;
        p.flow = 2.0;
        p.sources = 2;
        p.fuel = 60;
        p.seed = 31;
        // Kind 0 is the cellular generated field, kind 1 the triangular one, and kind 2 the
        // supplied fields.
        p.triangular = kind == 1;
        const Eigen::MatrixXi map = water(7, 11);
        auto scaled = make_sim(map, p);
        auto handed = make_sim(map, p);
        // Empty matrices make reset generate the currents itself; only kind 2 hands over fields.
        const Eigen::MatrixXd u = kind == 2 ? field(g, 7, 11, 0.8) : Eigen::MatrixXd();
        const Eigen::MatrixXd v = kind == 2 ? field(g, 7, 11, 0.8) : Eigen::MatrixXd();
        for (SIMULATOR* sim : {scaled.get(), handed.get()}) {
            sim->reset(5, points({{1, 1}, {5, 9}}), v, u, wind(0.25, -0.5), no_particles());
        }
        const double factor = 0.8123456789;
        // Read before either simulator is changed. Both had the same seed and reset, so the fields
        // of handed are also those scaled starts from.
        auto [before_u, before_v] = handed->currents();
        Eigen::MatrixXd by_hand_u(7, 11), by_hand_v(7, 11);
        for (Eigen::Index k = 0; k < before_u.size(); ++k) {
            by_hand_u(k) = before_u(k) * factor;
            by_hand_v(k) = before_v(k) * factor;
        }
        scaled->scale_currents(factor);
        handed->set_currents(by_hand_u, by_hand_v);
        const auto [u_after, v_after] = scaled->currents();
        EXPECT_TRUE(same(u_after, by_hand_u) && same(v_after, by_hand_v));
        // Compares the stored array and its orientation too, not just what currents() reports, so
        // handing fields back must leave the same layout as scaling in place.
        EXPECT_TRUE(same(scaled->u.matrix(), handed->u.matrix()));
        EXPECT_EQ(scaled->currents_transposed, handed->currents_transposed);
        for (int step = 0; step < 30; ++step) {
            scaled->step();
            handed->step();
        }
        EXPECT_TRUE(same_state(*scaled, *handed));
    }
}

TEST(ScaledCurrents, AProductBeyondDoublesIsRefusedAsSetCurrentsRefusesIt) {
    Params p;
    p.sources = 1;
    auto sim = make_sim(water(4, 5), p);
    EXPECT_THROW(sim->scale_currents(2.0), std::runtime_error);  // not initiated
    // The third argument is v, so u is -0.5 everywhere and v is 0.5.
    sim->reset(3, points({{1, 1}}), Eigen::MatrixXd::Constant(4, 5, 0.5),
               Eigen::MatrixXd::Constant(4, 5, -0.5), wind(0, 0), no_particles());
    try {
        // 1e308 * 10 overflows to infinity, and -0.5 times that is -inf. The sign in the message
        // below thus shows that u's value at 0,0 is the one named.
        sim->scale_currents(1e308 * 10.0);
        FAIL() << "an infinite field was taken";
    } catch (const EngineRefusal& refusal) {
        EXPECT_EQ(refusal.kind, Refusal::currents);
        EXPECT_STREQ(refusal.what(), "bad u or v value -inf at 0,0");
    }
}

// Velocities of float, as files keep them, make the record their double
// copies make: u = col_scale[r] * (east * east_factor) worked out here in
// double from the widened floats, 0 on land whatever the file holds there,
// and the first water cell without a finite value named, row by row.
TEST(CurrentRecords, FloatVelocitiesMakeTheRecordOfTheirDoubleCopies) {
    std::mt19937 g(17);
    constexpr int rows = 5;
    constexpr int cols = 7;
    std::uniform_real_distribution<float> any(-30.0F, 30.0F);
    std::vector<float> east(rows * cols);
    std::vector<float> north(rows * cols);
    // This local hides the helper function water() used by the other tests.
    std::vector<unsigned char> water(rows * cols, 1);
    for (auto& x : east) x = any(g);
    for (auto& x : north) x = any(g);
    // Both scales are indexed by row: row_scale goes with north into v, col_scale with east into
    // u.
    const double row_scale[rows] = {-1.5, -1.25, -2.0, -0.75, -3.0};
    const double col_scale[rows] = {0.5, 1.75, 2.25, 1.0, 0.25};
    water[1 * cols + 2] = 0;
    // Cell 1,2 was just made land, so this NaN must give 0 and must not count as a missing value.
    east[1 * cols + 2] = std::nanf("");
    // Tests the sign of zero: -0.0 * 0.02 stays -0.0, and times row_scale[3] = -0.75 it becomes
    // +0.0, which same() tells apart from -0.0.
    north[3 * cols + 6] = -0.0F;
    // Row-major floats: strides of whole floats, rows then columns.
    const CurrentRecord::VelocitiesOf<float> from{
        east.data(), cols,      1,    north.data(), cols, 1,   water.data(),
        row_scale,   col_scale, 0.01, 0.02,         rows, cols};
    const CurrentRecord made(from);
    // -1 says that no water cell lacked a finite value.
    EXPECT_EQ(made.unreached_row(), -1);
    Eigen::MatrixXd u(rows, cols);
    Eigen::MatrixXd v(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const bool wet = water[r * cols + c] != 0;
            const double e = static_cast<double>(east[r * cols + c]);
            const double n = static_cast<double>(north[r * cols + c]);
            // The factor is applied before the row's scale; grouping the products otherwise could
            // round differently and fail the comparison by bits.
            u(r, c) = wet ? col_scale[r] * (e * 0.01) : 0.0;
            v(r, c) = wet ? row_scale[r] * (n * 0.02) : 0.0;
        }
    }
    EXPECT_TRUE(same(made.u_field(), u));
    EXPECT_TRUE(same(made.v_field(), v));
    // from points into these vectors, so the record made next sees the changes. The search goes
    // row by row and must name 2,5; going down the columns it would meet 4,1 first.
    north[4 * cols + 1] = std::numeric_limits<float>::infinity();
    east[2 * cols + 5] = std::nanf("");
    const CurrentRecord holed(from);
    EXPECT_EQ(holed.unreached_row(), 2);
    EXPECT_EQ(holed.unreached_col(), 5);
}
