// What simulators share: a field of currents held by several of them
// (reset_with_record), each at a scale of its own, stepping bit for bit as
// reset with the scaled fields, whose products are worked out here one
// multiplication per cell.
#include "basic_simulator.h"
#include "simulator_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

using namespace simtest;

namespace {

Eigen::MatrixXd field(std::mt19937& g, int rows, int cols, double spread) {
    Eigen::MatrixXd m(rows, cols);
    std::uniform_real_distribution<double> any(-spread, spread);
    for (Eigen::Index k = 0; k < m.size(); ++k) m(k) = any(g);
    return m;
}

Eigen::MatrixXd times(const Eigen::MatrixXd& m, double scale) {
    Eigen::MatrixXd out(m.rows(), m.cols());
    for (Eigen::Index k = 0; k < m.size(); ++k) out(k) = m(k) * scale;
    return out;
}

// Matrices, or the engine's matrices where they lie (an empty one copied
// out is no matrix Eigen frees cleanly).
template <typename Matrix>
bool same(const Matrix& a, const Matrix& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           (a.size() == 0 ||
            std::memcmp(a.data(), b.data(),
                        sizeof(*a.data()) * static_cast<std::size_t>(a.size())) == 0);
}

// A coast: water with a strip of land and a rock, so that particles meet
// land and full cells on their way.
Eigen::MatrixXi coast(int rows, int cols) {
    Eigen::MatrixXi map = Eigen::MatrixXi::Ones(rows, cols);
    map.col(cols - 1).setZero();
    map.block(rows / 2, cols / 3, 2, 2).setZero();
    return map;
}

Params coast_params() {
    Params p;
    p.dt = 1.0;
    p.kw = 0.3;
    p.gamma = 0.5;
    p.flow = 3.0;
    p.sources = 2;
    p.capacity = 3;
    p.fuel = 200;
    p.seed = 9;
    return p;
}

// Everything a step leaves behind, compared bit for bit.
void expect_same_run(SIMULATOR& a, SIMULATOR& b) {
    EXPECT_TRUE(same(a.contamination_position, b.contamination_position));
    EXPECT_TRUE(same(a.density, b.density));
    EXPECT_TRUE(same(a.first_arrival, b.first_arrival));
    EXPECT_TRUE(same(a.source_points, b.source_points));
    EXPECT_TRUE(same(a.wind_speed, b.wind_speed));
    EXPECT_TRUE(a.gen == b.gen);
    EXPECT_EQ(a.source_fuel, b.source_fuel);
    EXPECT_TRUE(same_bits(a.release_accumulator, b.release_accumulator));
    EXPECT_EQ(a.step_count, b.step_count);
}

}  // namespace

TEST(SharedField, EachScaleStepsAsResetWithTheFieldsScaledByHand) {
    std::mt19937 g(4242);
    const int rows = 23;
    const int cols = 17;
    const Eigen::MatrixXi map = coast(rows, cols);
    const Eigen::MatrixXd u = field(g, rows, cols, 0.7);
    const Eigen::MatrixXd v = field(g, rows, cols, 0.7);
    const auto record = CurrentRecord::of(u, v);
    // One engine reused from scale to scale, as an ensemble's thread does.
    auto shared = make_sim(map, coast_params());
    shared->track_arrival(true);
    for (const double scale : {1.0, 0.8123456789, 1.2000000000000002, -0.7, 0.0, 3.5}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        auto handed = make_sim(map, coast_params());
        handed->track_arrival(true);
        const Eigen::MatrixXd u_scaled = times(u, scale);
        const Eigen::MatrixXd v_scaled = times(v, scale);
        handed->reset(7, points({{2, 3}, {15, 8}}), v_scaled, u_scaled, wind(0.2, -0.1),
                      no_particles());
        shared->refuel(200);
        shared->reset_with_record(7, points({{2, 3}, {15, 8}}), record, scale, wind(0.2, -0.1),
                                  no_particles());
        EXPECT_TRUE(shared->holds_shared_field());
        EXPECT_FALSE(shared->holds_current_records());
        const auto [u_read, v_read] = shared->currents();
        EXPECT_TRUE(same(u_read, u_scaled) && same(v_read, v_scaled));
        for (int step = 0; step < 60; ++step) {
            handed->step();
            shared->step();
        }
        expect_same_run(*shared, *handed);
        // The state is the scaled fields', as reset took them; made again
        // from it, a simulator steps on alike.
        const SimulatorState state = shared->state();
        EXPECT_TRUE(same(state.u, u_scaled) && same(state.v, v_scaled));
        EXPECT_FALSE(state.currents_transposed || state.current_records);
        auto restored = SIMULATOR::from_state(state);
        for (int step = 0; step < 10; ++step) {
            handed->step();
            restored->step();
        }
        expect_same_run(*restored, *handed);
        shared->settle_currents();
        EXPECT_TRUE(same(shared->u.matrix(), u_scaled) && same(shared->v.matrix(), v_scaled));
    }
    EXPECT_EQ(record.use_count(), 2);
}

TEST(SharedField, RefusalsAreResetsRefusals) {
    // Each case: the record and scale handed over, and the fields reset is
    // handed for the same scenario; both refuse with one message, after the
    // same stages.
    std::mt19937 g(99);
    const Eigen::MatrixXd u = field(g, 6, 5, 0.5);
    Eigen::MatrixXd v = field(g, 6, 5, 0.5);
    v(4, 2) = 1e300;
    v(1, 3) = -2e300;
    struct Case {
        const char* name;
        Eigen::MatrixXd u, v;
        double scale;
        Eigen::MatrixXi sources;
        const char* message;
    };
    const Case cases[] = {
        {"other shape", Eigen::MatrixXd::Zero(5, 6), Eigen::MatrixXd::Zero(5, 6), 1.0,
         points({{1, 1}}), "bad u or v shape 6x5  6x5 when it should be 5x6"},
        {"a product beyond doubles, the first row by row", u, v, 1e10, points({{1, 1}}),
         "bad u or v value -inf at 1,3"},
        {"a source off the map", u, v, 1.0, points({{9, 1}}),
         "bad source point position 9,1 is out of bounds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Params p;
        p.sources = 1;
        auto handed = make_sim(water(6, 5), p);
        auto shared = make_sim(water(6, 5), p);
        std::string refused[2];
        try {
            handed->reset(4, c.sources, times(c.v, c.scale), times(c.u, c.scale), wind(0.1, 0.1),
                          no_particles());
        } catch (const EngineRefusal& refusal) {
            refused[0] = refusal.what();
        }
        try {
            shared->reset_with_record(4, c.sources, CurrentRecord::of(c.u, c.v), c.scale,
                                      wind(0.1, 0.1), no_particles());
        } catch (const EngineRefusal& refusal) {
            refused[1] = refusal.what();
        }
        EXPECT_EQ(refused[0], c.message);
        EXPECT_EQ(refused[1], c.message);
        EXPECT_FALSE(shared->initiated || shared->holds_shared_field());
        EXPECT_TRUE(same(shared->source_points, handed->source_points));
        EXPECT_TRUE(same(shared->wind_speed, handed->wind_speed));
    }
    // What is no scenario at all is refused before anything changes.
    auto sim = make_sim(water(6, 5));
    sim->reset(3, no_sources(), v, u, wind(0, 0), no_particles());
    const auto pair = CurrentRecord::pair(*CurrentRecord::of(u, v), 0, *CurrentRecord::of(u, v), 0);
    EXPECT_THROW(sim->reset_with_record(8, no_sources(), pair, 1.0, no_wind(), no_particles()),
                 std::invalid_argument);
    EXPECT_THROW(
        sim->reset_with_record(8, no_sources(), CurrentRecord::of(u, v),
                               std::numeric_limits<double>::quiet_NaN(), no_wind(), no_particles()),
        std::invalid_argument);
    EXPECT_THROW(sim->reset_with_record(8, no_sources(), nullptr, 1.0, no_wind(), no_particles()),
                 std::invalid_argument);
    EXPECT_TRUE(sim->initiated);
    EXPECT_EQ(sim->random_seed, 3);
    EXPECT_FALSE(sim->holds_shared_field());
}

TEST(SharedField, ViewsKeepWhatTheyShowedAndTheFieldIsLetGo) {
    std::mt19937 g(7);
    const Eigen::MatrixXd u = field(g, 8, 9, 0.5);
    const Eigen::MatrixXd v = field(g, 8, 9, 0.5);
    const auto record = CurrentRecord::of(u, v);
    auto sim = make_sim(water(8, 9), coast_params());
    sim->reset(2, no_sources(), v, u, no_wind(), no_particles());
    // A view made before the reset keeps the fields it showed, as with
    // reset's own fields; u and v then follow the shared field at once.
    const auto held = sim->u.block();
    const double* const before = sim->u.data();
    sim->reset_with_record(2, no_sources(), record, 0.5, no_wind(), no_particles());
    EXPECT_TRUE(std::memcmp(before, u.data(), sizeof(double) * 72) == 0);
    EXPECT_NE(sim->u.data(), before);
    EXPECT_TRUE(same(sim->u.matrix(), times(u, 0.5)) && same(sim->v.matrix(), times(v, 0.5)));
    // scale_currents scales the products: two multiplications.
    sim->scale_currents(3.0);
    EXPECT_FALSE(sim->holds_shared_field());
    EXPECT_TRUE(same(sim->currents().first, times(times(u, 0.5), 3.0)));
    EXPECT_EQ(record.use_count(), 1);
    // Records of currents and set_currents let go of it too.
    for (int way = 0; way < 3; ++way) {
        sim->reset_with_record(2, no_sources(), record, 0.5, no_wind(), no_particles());
        EXPECT_EQ(record.use_count(), 2);
        if (way == 0) sim->set_currents(u, v);
        if (way == 1) sim->set_current_records(u, v, v, u);
        if (way == 2) sim->reset(2, no_sources(), v, u, no_wind(), no_particles());
        EXPECT_FALSE(sim->holds_shared_field());
        EXPECT_EQ(record.use_count(), 1);
        EXPECT_TRUE(same(sim->currents().first, u));
    }
}

TEST(ResetCounts, TheSummaryOfRoomIsTheOneACountOfEveryCellMakes) {
    // Starting particles piled past the capacity in some cells, on an engine
    // reset again and again (its summary of an empty map kept and copied),
    // step as on a simulator made from its state, whose summary comes from
    // a pass over every count; capacities of 0 and below included, and one
    // changed between resets.
    std::mt19937 g(31337);
    const Eigen::MatrixXi map = coast(37, 29);
    Params p = coast_params();
    p.sources = 1;
    auto reused = make_sim(map, p);
    reused->track_arrival(true);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        if (round == 5) reused->max_contamination_value = 0;
        if (round == 6) reused->max_contamination_value = -2;
        if (round == 7) reused->max_contamination_value = 1;
        Eigen::MatrixXd piles(2, 60);
        for (Eigen::Index k = 0; k < piles.cols(); ++k) {
            // Particles of a few cells, some of them land, near one another.
            piles(0, k) = 10.5 + static_cast<double>(draw(g) % 6);
            piles(1, k) = 17.5 + static_cast<double>(draw(g) % 12);
        }
        reused->refuel(40);
        reused->reset(3 + round, points({{4, 4}}), Eigen::MatrixXd::Constant(37, 29, 0.05),
                      Eigen::MatrixXd::Constant(37, 29, -0.02), wind(0.1, 0.2), piles);
        auto counted = SIMULATOR::from_state(reused->state());
        for (int step = 0; step < 30; ++step) {
            reused->step();
            counted->step();
        }
        expect_same_run(*reused, *counted);
    }
}

TEST(StudyArea, SimulatorsOnOneAreaRunAsSimulatorsOfTheirOwnMap) {
    // Two simulators made on the area of a third step, smooth and search as
    // one made of the map itself, while holding one copy of what the map
    // gives between the three.
    std::mt19937 g(555);
    Eigen::MatrixXi map = coast(41, 33);
    for (Eigen::Index k = 0; k < map.size(); ++k) {
        if (draw(g) % 9 == 0) map(k) = static_cast<int>(draw(g) % 3);  // land, water, other
    }
    Params p = coast_params();
    p.sources = 3;
    auto own = make_sim(map, p);
    const std::shared_ptr<const StudyArea> area = own->area();
    auto on = [&](int seed) {
        return std::make_unique<SIMULATOR>(area, p.dt, p.kw, p.kc, p.gamma, p.flow, p.sources,
                                           p.capacity, p.fuel, seed, p.triangular);
    };
    auto first = on(p.seed);
    auto second = on(p.seed);
    EXPECT_EQ(first->map, own->map);
    EXPECT_EQ(first->x.data(), own->x.data());
    EXPECT_EQ(second->y.data(), own->y.data());
    EXPECT_EQ(area.use_count(), 4);
    auto alone = make_sim(map, p);
    EXPECT_NE(alone->x.data(), own->x.data());
    EXPECT_TRUE(same(first->x, alone->x) && same(first->y, alone->y));
    for (SIMULATOR* sim : {first.get(), second.get(), alone.get()}) {
        sim->track_arrival(true);
        sim->reset(12, no_sources(), no_field(), no_field(), no_wind(), no_particles());
    }
    for (int step = 0; step < 50; ++step) {
        for (SIMULATOR* sim : {first.get(), second.get(), alone.get()}) sim->step();
    }
    expect_same_run(*first, *alone);
    expect_same_run(*second, *alone);
    for (const bool gaussian : {false, true}) {
        EXPECT_TRUE(
            same(first->get_normalized_density(gaussian), alone->get_normalized_density(gaussian)));
    }
    // A state of one is a simulator of its own, of the same map.
    auto restored = SIMULATOR::from_state(first->state());
    EXPECT_NE(restored->area(), area);
    EXPECT_TRUE(restored->state().map == map);
    // The area outlives the simulators that made it.
    own.reset();
    first.reset();
    EXPECT_EQ(second->map->size_y, 41);
    second->step();
    EXPECT_THROW(SIMULATOR(std::shared_ptr<const StudyArea>(), 1, 1, 1, 1, 1, 1, 1, 1, 1, false),
                 std::invalid_argument);
}
