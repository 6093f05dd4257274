// The time step: a plain model of the step run side by side with the
// engine, the console diagnostics, release pacing and the bound of the
// release loop.
#include "simulator_support.h"

#include <climits>
#include <cmath>
#include <iomanip>
#include <limits>
#include <stdexcept>

using namespace simtest;

namespace {

const std::string kMoveOut =
    "something weird happened, erased particle where should be none, move out at ";
const std::string kMoveIn =
    "something weird happened, erased particle where should be none, move in at ";
const std::string kSpawnOutside =
    "something really bad happened with simulator, particle spawned outside map\n";

int truncated(double coordinate) {
    if (std::isnan(coordinate) || coordinate <= -2147483649.0 || coordinate >= 2147483648.0) {
        return INT_MIN;
    }
    return static_cast<int>(std::trunc(coordinate));
}

// A 1 x 2 row as a default-formatted stream shows it: both values padded to
// the wider one, one blank between.
std::string row_text(double first, double second) {
    std::ostringstream a, b;
    a << first;
    b << second;
    const std::size_t width = std::max(a.str().size(), b.str().size());
    std::ostringstream out;
    out << std::setw(static_cast<int>(width)) << a.str() << ' '
        << std::setw(static_cast<int>(width)) << b.str();
    return out.str();
}

// The step written out plainly: a removed particle's column is cut out of the
// matrix, a released one is appended by growing the matrix by one column, and
// the nearest free cell is found by scanning whole squares.
struct Model {
    Eigen::MatrixXi map;
    int rows = 0, cols = 0;
    double dt = 0, kw = 0, kc = 0, gamma = 0, flow = 0;
    int capacity = 0, fuel = 0, step_count = 0;
    float accumulator = 0;
    Eigen::MatrixXi sources;
    Eigen::MatrixXd particles;
    Eigen::MatrixXi density;
    Eigen::MatrixXd u, v;
    bool supplied_currents = false;  // read at (row, column) instead of (column, row)
    Eigen::VectorXd wind_speed;
    std::mt19937 gen;
    std::string printed;

    // What the runs went through, to show that a comparison covered it.
    struct Seen {
        long removed = 0, blocked = 0, searches = 0, searches_failed = 0, released = 0,
             spawned_outside = 0, released_on_land = 0, move_out = 0, move_in = 0;
    } seen;

    Model(const Eigen::MatrixXi& m, const SIMULATOR& sim, bool supplied)
        : map(m), rows(static_cast<int>(m.rows())), cols(static_cast<int>(m.cols())), dt(sim.dt),
          kw(sim.kw), kc(sim.kc), gamma(sim.gamma), flow(sim.flow),
          capacity(sim.max_contamination_value), fuel(sim.source_fuel), step_count(sim.step_count),
          accumulator(sim.release_accumulator), sources(sim.source_points.matrix()),
          particles(sim.contamination_position.matrix()), density(sim.density.matrix()),
          u(sim.u.matrix()), v(sim.v.matrix()), supplied_currents(supplied),
          wind_speed(sim.wind_speed.matrix()), gen(sim.gen.standard_engine()) {}

    bool outside(int r, int c) const { return r > rows - 1 || r < 0 || c < 0 || c > cols - 1; }

    static void remove_column(Eigen::MatrixXd& matrix, unsigned int column) {
        const unsigned int n_rows = static_cast<unsigned int>(matrix.rows());
        const unsigned int n_cols = static_cast<unsigned int>(matrix.cols()) - 1;
        if (column < n_cols) {
            matrix.block(0, column, n_rows, n_cols - column) =
                matrix.block(0, column + 1, n_rows, n_cols - column).eval();
        }
        matrix.conservativeResize(n_rows, n_cols);
    }

    Eigen::Vector2d search(const Eigen::Vector2d& p) {
        ++seen.searches;
        const int limit = rows / 3 + cols / 3;
        for (int r = 1; r <= limit; ++r) {
            std::vector<Eigen::Vector2d> found;
            for (int a = -r; a <= r; ++a) {
                for (int b = -r; b <= r; ++b) {
                    if (static_cast<int>(std::sqrt(static_cast<double>(a * a + b * b))) != r)
                        continue;
                    const Eigen::Vector2d q(p(0) + a, p(1) + b);
                    const int qr = truncated(q(0));
                    const int qc = truncated(q(1));
                    if (outside(qr, qc)) continue;
                    if (map(qr, qc) == 1 && density(qr, qc) < capacity) found.push_back(q);
                }
            }
            if (!found.empty()) {
                return found[static_cast<std::size_t>(
                    expected_uniform_int(gen, 0, static_cast<std::int64_t>(found.size()) - 1))];
            }
        }
        ++seen.searches_failed;
        printed += "looked for too long\n";
        return p;
    }

    void step() {
        for (unsigned int i = 0; static_cast<Eigen::Index>(i) < particles.cols();) {
            const double d0 = gamma * expected_uniform_real(gen, -2, 2);
            const double d1 = gamma * expected_uniform_real(gen, -2, 2);
            const double w0 = kw * wind_speed(0);
            const double w1 = kw * wind_speed(1);
            const double p0 = particles(0, i);
            const double p1 = particles(1, i);
            const int r0 = truncated(p0);
            const int c0 = truncated(p1);
            const double k0 = kc * (supplied_currents ? v(r0, c0) : v(c0, r0));
            const double k1 = kc * (supplied_currents ? u(r0, c0) : u(c0, r0));
            Eigen::Vector2d n(((k0 + w0) * dt + d0) + p0, ((k1 + w1) * dt + d1) + p1);
            const int r1 = truncated(n(0));
            const int c1 = truncated(n(1));
            if (outside(r1, c1)) {
                ++seen.removed;
                density(r0, c0) -= 1;
                if (density(r0, c0) < 0) {
                    ++seen.move_out;
                    printed += kMoveOut + std::to_string(step_count) + row_text(p0, p1) + "\n";
                    density(r0, c0) = 0;
                }
                remove_column(particles, i);
                continue;
            }
            if (map(r1, c1) != 1) {
                ++seen.blocked;
                ++i;
                continue;
            }
            density(r0, c0) -= 1;
            if (density(r0, c0) < 0) {
                ++seen.move_in;
                printed += kMoveIn + std::to_string(step_count) + "  " + row_text(p0, p1) + "\n";
                density(r0, c0) = 0;
            }
            if (density(r1, c1) >= capacity) n = search(n);
            particles.col(i) = n;
            density(truncated(n(0)), truncated(n(1))) += 1;
            ++i;
        }

        for (Eigen::Index j = 0; j < sources.cols() && fuel > 0; ++j) {
            accumulator = static_cast<float>(static_cast<double>(accumulator) + flow);
            long attempts = 0;
            while (static_cast<double>(accumulator) * dt > 1.0 && fuel > 0 &&
                   attempts < (1L << 24)) {
                ++attempts;
                const double d0 = gamma * expected_uniform_real(gen, -2, 2);
                const double d1 = gamma * expected_uniform_real(gen, -2, 2);
                Eigen::Vector2d p(sources(0, j) + d0, sources(1, j) + d1);
                if (outside(truncated(p(0)), truncated(p(1)))) {
                    ++seen.spawned_outside;
                    printed += kSpawnOutside;
                    const float before = accumulator;
                    accumulator = accumulator - 1.0f;
                    if (accumulator == before) break;
                    continue;
                }
                if (map(truncated(p(0)), truncated(p(1))) == 0) {
                    ++seen.released_on_land;
                    p = Eigen::Vector2d(sources(0, j), sources(1, j));
                }
                if (density(truncated(p(0)), truncated(p(1))) >= capacity) p = search(p);
                particles.conservativeResize(2, particles.cols() + 1);
                particles.col(particles.cols() - 1) = p;
                density(truncated(p(0)), truncated(p(1))) += 1;
                fuel -= 1;
                accumulator = accumulator - 1.0f;
                ++seen.released;
            }
        }
        ++step_count;
    }
};

::testing::AssertionResult same_state(const SIMULATOR& sim, const Model& model) {
    if (auto r = same_matrix(sim.contamination_position, model.particles); !r) {
        return r << " (positions)";
    }
    if (auto r = same_matrix(sim.density, model.density); !r) return r << " (density)";
    if (sim.source_fuel != model.fuel) {
        return ::testing::AssertionFailure() << "fuel " << sim.source_fuel << " vs " << model.fuel;
    }
    if (std::memcmp(&sim.release_accumulator, &model.accumulator, sizeof(float)) != 0) {
        return ::testing::AssertionFailure()
               << "accumulator " << sim.release_accumulator << " vs " << model.accumulator;
    }
    if (sim.step_count != model.step_count) return ::testing::AssertionFailure() << "step count";
    if (!(sim.gen == model.gen)) return ::testing::AssertionFailure() << "engine state";
    return ::testing::AssertionSuccess();
}

// One step of the engine and of the model: then the same state, and the same
// console text.
::testing::AssertionResult step_together(SIMULATOR& sim, Model& model) {
    CoutCapture out;
    sim.step();
    model.step();
    const ::testing::AssertionResult same = same_state(sim, model);
    if (!same) return same;
    if (out.text() != model.printed) {
        return ::testing::AssertionFailure()
               << "printed \"" << out.text() << "\", expected \"" << model.printed << "\"";
    }
    model.printed.clear();
    return ::testing::AssertionSuccess();
}

// Parameters for a run in which only what a test sets moves particles.
Params quiet(int sources) {
    Params p;
    p.dt = 1.0;
    p.kw = 0.0;
    p.kc = 0.0;
    p.gamma = 0.0;
    p.flow = 0.0;
    p.sources = sources;
    p.capacity = INT_MAX;
    p.fuel = 0;
    p.seed = 1;
    return p;
}

Eigen::MatrixXd still(int rows, int cols) { return Eigen::MatrixXd::Zero(rows, cols); }

}  // namespace

TEST(Step, RefusedBeforeReset) {
    auto sim = make_sim(water(4, 4));
    const std::mt19937 before = sim->gen.standard_engine();
    try {
        sim->step();
        FAIL() << "stepped before a reset";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Environment not initiated!");
    }
    EXPECT_TRUE(sim->gen == before);
    EXPECT_EQ(sim->step_count, 0);
    EXPECT_EQ(sim->source_fuel, 1000);
    EXPECT_EQ(sim->release_accumulator, 0.0f);
    EXPECT_EQ(sim->contamination_position.size(), 0);
}

TEST(Step, NothingToMoveOrRelease) {
    Params p = quiet(0);
    p.flow = 50;
    p.fuel = 10;
    auto sim = make_sim(water(3, 3), p);
    sim->reset(4, points({}), still(3, 3), still(3, 3), wind(1, 1), positions({}));
    const std::mt19937 before = sim->gen.standard_engine();
    CoutCapture out;
    for (int k = 1; k <= 3; ++k) {
        sim->step();
        EXPECT_EQ(sim->step_count, k);
    }
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(sim->gen == before);
    EXPECT_EQ(sim->source_fuel, 10);
    EXPECT_EQ(sim->release_accumulator, 0.0f);
}

// The model and the engine from the same scenarios, compared after every
// step: positions, counts, fuel, accumulator, engine state and console text.
TEST(Step, MatchesThePlainModelOnRandomScenarios) {
    std::mt19937 g(2718);
    auto pick = [&](std::initializer_list<double> values) {
        return values.begin()[draw(g) % values.size()];
    };
    Model::Seen total;
    for (int scenario = 0; scenario < 120; ++scenario) {
        SCOPED_TRACE(testing::Message() << "scenario " << scenario);
        const int rows = 1 + static_cast<int>(draw(g) % 11);
        const int cols = 1 + static_cast<int>(draw(g) % 11);
        Eigen::MatrixXi map(rows, cols);
        for (Eigen::Index k = 0; k < map.size(); ++k) {
            const auto roll = draw(g) % 10;
            map(k) = roll < 2 ? 0 : roll < 9 ? 1 : 2;
        }
        map(static_cast<Eigen::Index>(draw(g) % static_cast<std::uint64_t>(map.size()))) = 1;
        Params p;
        p.dt = pick({0.5, 1.0, 1.0, 10.0});
        p.kw = pick({0.0, 0.5});
        p.kc = pick({0.0, 0.4, 1.0});
        p.gamma = pick({0.0, 0.3, 0.3, 1.0, 2.5});
        p.flow = pick({0.0, 0.3, 2.0, 7.5});
        p.sources = static_cast<int>(pick({0, 1, 2, 3}));
        p.capacity = static_cast<int>(pick({1, 1, 2, 4, 0}));
        p.fuel = static_cast<int>(pick({0, 5, 200}));
        p.seed = scenario;
        p.triangular = draw(g) % 2 == 0;
        auto sim = make_sim(map, p);

        const bool supplied = draw(g) % 2 == 0;
        Eigen::MatrixXd v, u;
        if (supplied) {
            v = Eigen::MatrixXd(rows, cols);
            u = Eigen::MatrixXd(rows, cols);
            for (Eigen::Index k = 0; k < v.size(); ++k) {
                v(k) = -1.5 + 3.0 * expected_canonical(g);
                u(k) = -1.5 + 3.0 * expected_canonical(g);
            }
        }
        Eigen::MatrixXd start;
        if (draw(g) % 2 == 0) {
            start = Eigen::MatrixXd(2, static_cast<Eigen::Index>(draw(g) % 25));
            for (Eigen::Index k = 0; k < start.cols(); ++k) {
                start(0, k) = -0.99 + (rows + 0.98) * expected_canonical(g);
                start(1, k) = -0.99 + (cols + 0.98) * expected_canonical(g);
            }
        }
        const Eigen::VectorXd w =
            draw(g) % 2 == 0 ? no_wind() : wind(pick({-1, 0.2}), pick({0.7, -0.1}));
        sim->reset(scenario, no_sources(), v, u, w, start);
        Model model(map, *sim, supplied);
        ASSERT_TRUE(same_state(*sim, model));
        // Half the scenarios keep arrival times, which the step does on a
        // loop of its own: it must move, count and search exactly as the
        // other. Each cell's first step with a particle is worked out here
        // from the counts, so those scenarios write no counts by hand.
        const bool tracked = draw(g) % 2 == 0;
        Eigen::MatrixXi arrival = Eigen::MatrixXi::Constant(rows, cols, -1);
        const auto note_arrivals = [&](int stamp) {
            for (Eigen::Index i = 0; i < arrival.size(); ++i) {
                if (arrival(i) < 0 && sim->density(i) > 0) arrival(i) = stamp;
            }
        };
        if (tracked) {
            sim->track_arrival(true);
            note_arrivals(0);
        }

        for (int step = 0; step < 40; ++step) {
            SCOPED_TRACE(testing::Message() << "step " << step);
            // Now and then, counts that disagree with the particles, negative
            // ones too (below a capacity of 0, a cell with room).
            if (!tracked && draw(g) % 8 == 0) {
                const auto cell =
                    static_cast<Eigen::Index>(draw(g) % static_cast<std::uint64_t>(map.size()));
                const int value = static_cast<int>(pick({0, 3, -2}));
                sim->density(cell) = value;
                model.density(cell) = value;
            }
            ASSERT_TRUE(step_together(*sim, model));
            if (tracked) {
                note_arrivals(step + 1);
                ASSERT_TRUE(sim->first_arrival.matrix() == arrival);
            }
        }
        total.removed += model.seen.removed;
        total.blocked += model.seen.blocked;
        total.searches += model.seen.searches;
        total.searches_failed += model.seen.searches_failed;
        total.released += model.seen.released;
        total.spawned_outside += model.seen.spawned_outside;
        total.released_on_land += model.seen.released_on_land;
        total.move_out += model.seen.move_out;
        total.move_in += model.seen.move_in;
    }
    EXPECT_GT(total.removed, 100);
    EXPECT_GT(total.blocked, 100);
    EXPECT_GT(total.searches, 100);
    EXPECT_GT(total.searches_failed, 10);
    EXPECT_GT(total.released, 100);
    EXPECT_GT(total.spawned_outside, 10);
    EXPECT_GT(total.released_on_land, 10);
    EXPECT_GT(total.move_out, 5);
    EXPECT_GT(total.move_in, 5);
}

// Clouds of thousands of particles, many times a generation of the engine's
// stream, on maps where some targets are full: the step works out moves some
// way ahead with the draws it expects them to take, and a search that draws
// in between must leave every later particle with its own draws. Sparse
// searches (a few full cells) and dense ones (most cells full), with and
// without arrival times, each compared with the model after every step.
TEST(Step, LongCloudsWithSearchesAmongThemMatchTheModel) {
    struct Case {
        int capacity;
        int particles;
        bool track_arrival;
    };
    const Case cases[] = {{24, 3000, false}, {24, 3000, true}, {2, 4000, false}, {1, 2500, true}};
    std::mt19937 g(31415);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", " << c.particles
                                        << " particles, arrival " << c.track_arrival);
        const int rows = 60, cols = 50;
        Eigen::MatrixXi map = Eigen::MatrixXi::Ones(rows, cols);
        for (int k = 0; k < 12; ++k) {
            const int r = static_cast<int>(draw(g) % rows);
            const int col = static_cast<int>(draw(g) % cols);
            map.block(std::max(0, r - 2), std::max(0, col - 2),
                      std::min(5, rows - std::max(0, r - 2)),
                      std::min(5, cols - std::max(0, col - 2)))
                .setZero();
        }
        Params p;
        p.dt = 1.0;
        p.kw = 0.5;
        p.kc = 0.4;
        p.gamma = 1.0;
        p.flow = 0.0;
        p.sources = 0;
        p.capacity = c.capacity;
        p.fuel = 0;
        p.seed = 7;
        auto sim = make_sim(map, p);
        // A dense cloud in one corner, so that the cells there fill up while
        // the rest of the cloud moves freely.
        Eigen::MatrixXd start(2, c.particles);
        for (Eigen::Index k = 0; k < start.cols(); ++k) {
            const bool packed = k % 3 == 0;
            start(0, k) = (packed ? 6.0 : rows - 0.01) * expected_canonical(g);
            start(1, k) = (packed ? 6.0 : cols - 0.01) * expected_canonical(g);
        }
        sim->reset(11, no_sources(), Eigen::MatrixXd(), Eigen::MatrixXd(), wind(0.3, -0.2), start);
        if (c.track_arrival) sim->track_arrival(true);
        Model model(map, *sim, false);
        ASSERT_TRUE(same_state(*sim, model));
        for (int step = 0; step < 6; ++step) {
            SCOPED_TRACE(testing::Message() << "step " << step);
            ASSERT_TRUE(step_together(*sim, model));
        }
        EXPECT_GT(model.seen.searches, 20);
        EXPECT_GT(model.seen.blocked, 20);
        EXPECT_GT(model.seen.removed, 20);
    }
}

TEST(Step, CurrentsAreReadInTheirOwnOrientation) {
    // Supplied fields have the map's shape and are read at (row, column);
    // every other entry would throw the particle off the map.
    struct Case {
        int rows, cols;
        double first, second;
    };
    for (const Case& c : {Case{3, 5, 1.5, 3.5}, Case{5, 3, 3.5, 1.5}}) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols);
        auto sim = make_sim(water(c.rows, c.cols), [] {
            Params p = quiet(0);
            p.kc = 1.0;
            return p;
        }());
        Eigen::MatrixXd v = Eigen::MatrixXd::Constant(c.rows, c.cols, 50.0);
        Eigen::MatrixXd u = Eigen::MatrixXd::Constant(c.rows, c.cols, 50.0);
        const int r = static_cast<int>(c.first);
        const int col = static_cast<int>(c.second);
        v(r, col) = 0.25;
        u(r, col) = -1.0;
        sim->reset(1, points({}), v, u, wind(0, 0), positions({{c.first, c.second}}));
        sim->step();
        EXPECT_TRUE(same_matrix(sim->contamination_position,
                                positions({{c.first + 0.25, c.second - 1.0}})));
        std::mt19937 g(1u);
        g.discard(4);  // one particle's jump, even when gamma is 0
        EXPECT_TRUE(sim->gen == g);
    }

    // Generated fields are stored transposed and read at (column, row): on a
    // map of 5 rows and 6 columns around source (2, 3), cell (2, 1) has
    // u = -2^-0.2 and cell (3, 3) has v = 1.
    Params p = quiet(1);
    p.kc = 1.0;
    p.triangular = true;
    auto sim = make_sim(water(5, 6), p);
    sim->reset(1, points({{2, 3}}), no_field(), no_field(), wind(0, 0),
               positions({{2.5, 1.5}, {3.5, 3.5}, {1.5, 4.5}}));
    sim->step();
    EXPECT_TRUE(same_matrix(
        sim->contamination_position,
        positions({{2.5, 1.5 + -0.8705505632961242}, {3.5 + 1.0, 3.5}, {1.5, 4.5 + 1.0}})));
}

TEST(Step, EdgeOfRowZeroAndRemovalOrder) {
    // Wind (-1, 0): from row 0.3 the particle reaches -0.7, still row 0;
    // from row 0.0 it reaches -1.0 and leaves. Land below row 2 blocks.
    Eigen::MatrixXi map = water(4, 4);
    map(3, 3) = 0;
    Params p = quiet(0);
    p.kw = 1.0;
    auto sim = make_sim(map, p);
    Eigen::VectorXd w = wind(-1.0, 0.0);
    const Eigen::MatrixXd start = positions({{0.0, 2.5}, {0.3, 1.5}, {0.0, 0.5}, {1.25, 0.5}});
    sim->reset(1, points({}), still(4, 4), still(4, 4), w, start);
    sim->step();
    const double moved = ((0.0 + -1.0) * 1.0 + 0.0) + 0.3;
    EXPECT_TRUE(same_matrix(sim->contamination_position, positions({{moved, 1.5}, {0.25, 0.5}})));
    Eigen::MatrixXi density = Eigen::MatrixXi::Zero(4, 4);
    density(0, 1) = 1;
    density(0, 0) = 1;
    EXPECT_TRUE(same_matrix(sim->density, density));
    std::mt19937 g(1u);
    g.discard(16);  // four particles, removed ones included
    EXPECT_TRUE(sim->gen == g);

    // Wind (1, 1) into the land cell (3, 3): the particle keeps its exact
    // place and count.
    sim->reset(1, points({}), still(4, 4), still(4, 4), wind(1.0, 1.0), positions({{2.5, 2.5}}));
    sim->step();
    EXPECT_TRUE(same_matrix(sim->contamination_position, positions({{2.5, 2.5}})));
    EXPECT_EQ(sim->density(2, 2), 1);
}

TEST(Step, FullCellsAndTheParticlesOwnCell) {
    // Capacity 1. A particle that stays within its cell does not find it full.
    Params p = quiet(0);
    p.kw = 1.0;
    p.capacity = 1;
    auto sim = make_sim(water(2, 2), p);
    sim->reset(1, points({}), still(2, 2), still(2, 2), wind(0.25, 0.25), positions({{0.5, 0.5}}));
    CoutCapture out;
    sim->step();
    EXPECT_TRUE(same_matrix(sim->contamination_position, positions({{0.75, 0.75}})));
    EXPECT_EQ(sim->density(0, 0), 1);
    EXPECT_EQ(out.text(), "");

    // Two particles bound for the same cell on a 2 x 2 map, whose search
    // radius is 0: the second one enters the full cell anyway.
    sim->reset(1, points({}), still(2, 2), still(2, 2), wind(1.0, 0.0),
               positions({{0.5, 0.5}, {0.25, 0.5}}));
    out.clear();
    sim->step();
    EXPECT_EQ(out.text(), "looked for too long\n");
    EXPECT_TRUE(same_matrix(sim->contamination_position, positions({{1.5, 0.5}, {1.25, 0.5}})));
    EXPECT_EQ(sim->density(1, 0), 2);
    EXPECT_EQ(sim->density(0, 0), 0);

    // On a 3 x 3 map the second one is diverted to a free neighbour.
    auto wide = make_sim(water(3, 3), p);
    wide->reset(1, points({}), still(3, 3), still(3, 3), wind(1.0, 0.0),
                positions({{0.5, 1.5}, {0.25, 1.5}}));
    std::mt19937 g(1u);
    g.discard(8);
    const std::vector<Eigen::Vector2d> ring = {{0.25, 0.5}, {0.25, 1.5}, {0.25, 2.5}, {1.25, 0.5},
                                               {1.25, 2.5}, {2.25, 0.5}, {2.25, 1.5}, {2.25, 2.5}};
    const Eigen::Vector2d chosen = ring[static_cast<std::size_t>(expected_uniform_int(g, 0, 7))];
    out.clear();
    wide->step();
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(
        same_matrix(wide->contamination_position, positions({{1.5, 1.5}, {chosen(0), chosen(1)}})));
    EXPECT_TRUE(wide->gen == g);
}

TEST(Step, CountDiagnostics) {
    struct Case {
        const char* what;
        int rows, cols;
        double first, second;
        double wind_first;
        int step_count;
        std::string printed;
        bool stays;
    };
    const Case cases[] = {
        {"leaving", 5, 14, 3.5, 12.25, 10.0, 7, kMoveOut + "7  3.5 12.25\n", false},
        {"moving in", 6, 14, 3.5, 12.25, 1.0, 7, kMoveIn + "7    3.5 12.25\n", true},
        {"wider first", 12, 4, 10.125, 2.5, 5.0, 0, kMoveOut + "010.125    2.5\n", false},
        {"six digits", 12, 4, 2.0 / 3.0, 3.0, 0.5, 12, kMoveIn + "12  0.666667        3\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Params p = quiet(0);
        p.kw = 1.0;
        auto sim = make_sim(water(c.rows, c.cols), p);
        sim->reset(1, points({}), still(c.rows, c.cols), still(c.rows, c.cols),
                   wind(c.wind_first, 0), positions({{c.first, c.second}}));
        const int r = static_cast<int>(c.first);
        const int col = static_cast<int>(c.second);
        sim->density(r, col) = 0;  // the particle's own count lost
        sim->step_count = c.step_count;
        CoutCapture out;
        sim->step();
        EXPECT_EQ(out.text(), c.printed);
        EXPECT_EQ(sim->density(r, col), 0);
        EXPECT_EQ(sim->step_count, c.step_count + 1);
        EXPECT_EQ(sim->contamination_position.cols(), c.stays ? 1 : 0);
        if (c.stays) {
            EXPECT_EQ(sim->density.matrix().sum(), 1);
        }
    }
}

// Counts written by hand decide where a search finds room, and so does what
// the step itself makes of them: a negative count set back to 0 as its
// particle leaves loses the room it had below a capacity of 0.
TEST(Step, SearchesSeeCountsWrittenByHandAndTheirRepair) {
    struct Case {
        const char* what;
        int capacity;
        std::vector<std::pair<int, int>> cells;  // written with the values below
        std::vector<int> values;
        const char* printed;
    };
    // One particle moves from cell (2, 3) to (3, 3) of a 7 x 7 map.
    const Case cases[] = {
        {"negative count repaired",
         0,
         {{2, 3}},
         {-2},
         "something weird happened, erased particle where should be none, move in at 0  2.5 3.5\n"
         "looked for too long\n"},
        {"room below a capacity of 0", 0, {{5, 3}}, {-1}, ""},
        {"full map, the particle's own cell freed", 1, {{6, 6}}, {2}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Params p = quiet(0);
        p.kw = 1.0;
        p.capacity = c.capacity;
        auto sim = make_sim(water(7, 7), p);
        sim->reset(1, points({}), still(7, 7), still(7, 7), wind(1.0, 0.0),
                   positions({{2.5, 3.5}}));
        if (c.capacity == 1) {
            for (Eigen::Index k = 0; k < sim->density.size(); ++k) sim->density(k) = 1;
        }
        for (std::size_t k = 0; k < c.cells.size(); ++k) {
            sim->density(c.cells[k].first, c.cells[k].second) = c.values[k];
        }
        Model model(water(7, 7), *sim, false);
        CoutCapture out;
        sim->step();
        model.step();
        EXPECT_TRUE(same_state(*sim, model));
        EXPECT_EQ(out.text(), model.printed);
        EXPECT_EQ(out.text(), c.printed);
    }
}

// No water cell can take a particle: every search fails, each with its
// line, no draw, and the particle going into the full cell. On a map this
// large the search's radius limit is 666 rings, all of which would come up
// empty.
TEST(Step, NoRoomAnywhere) {
    struct Case {
        const char* what;
        int capacity;
        int water_count;  // added to the count of every water cell
    };
    const Case cases[] = {
        {"capacity 0", 0, 0},
        {"capacity below 0", -5, 0},
        {"every water cell full", 1, 1},
        {"every water cell past full", 3, 7},
    };
    const int side = 1000;
    Eigen::MatrixXi map = water(side, side);
    map.block(100, 100, 50, 800).setZero();  // land, with room but never a candidate
    map.block(600, 300, 20, 20).setConstant(2);
    std::vector<std::pair<double, double>> start;
    for (int k = 0; k < 200; ++k) start.emplace_back(300.25 + 2 * k, 200.5 + 3 * k);
    Eigen::MatrixXd particles(2, static_cast<Eigen::Index>(start.size()));
    for (std::size_t k = 0; k < start.size(); ++k) {
        particles(0, static_cast<Eigen::Index>(k)) = start[k].first;
        particles(1, static_cast<Eigen::Index>(k)) = start[k].second;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Params p = quiet(0);
        p.kw = 1.0;
        p.capacity = c.capacity;
        auto sim = make_sim(map, p);
        sim->reset(1, points({}), still(side, side), still(side, side), wind(1.0, 0.5), particles);
        // Added, so that a particle's old cell stays full when it leaves.
        Eigen::MatrixXi counts = sim->density.matrix();
        for (Eigen::Index k = 0; k < counts.size(); ++k) {
            if (map(k) == 1 && c.water_count != 0) {
                counts(k) += c.water_count;
                sim->density(k) += c.water_count;
            }
        }
        std::mt19937 expected_gen = sim->gen.standard_engine();
        CoutCapture out;
        sim->step();
        std::string expected_text;
        Eigen::MatrixXd moved = particles;
        for (std::size_t k = 0; k < start.size(); ++k) {
            expected_gen.discard(4);  // the jump, scaled by gamma 0
            expected_text += "looked for too long\n";
            const auto i = static_cast<Eigen::Index>(k);
            moved(0, i) += 1.0;
            moved(1, i) += 0.5;
            counts(static_cast<int>(particles(0, i)), static_cast<int>(particles(1, i))) -= 1;
            counts(static_cast<int>(moved(0, i)), static_cast<int>(moved(1, i))) += 1;
        }
        EXPECT_EQ(out.text(), expected_text);
        EXPECT_TRUE(sim->gen == expected_gen);
        EXPECT_TRUE(same_matrix(sim->contamination_position, moved));
        EXPECT_TRUE(same_matrix(sim->density, counts));

        // One cell given room by hand, far from the others: the next search
        // goes there, with the one draw of a ring holding one candidate.
        sim->density(900, 900) = c.capacity - 1;
        const std::mt19937 before = sim->gen.standard_engine();
        out.clear();
        const Eigen::VectorXd found = sim->get_closest_neighbourgh(Eigen::Vector2d(500.5, 600.25));
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(found(0), 900.5);
        EXPECT_EQ(found(1), 900.25);
        std::mt19937 one_draw = before;
        one_draw.discard(1);
        EXPECT_TRUE(sim->gen == one_draw);
    }
}

TEST(Release, AttemptsPacedByTheAccumulator) {
    struct Case {
        double flow, dt;
        std::vector<int> attempts;
        std::vector<float> left;
    };
    const Case cases[] = {
        {50, 10, {50, 50, 50, 50}, {0, 0, 0, 0}},
        {50, 0.1, {40, 50, 50, 50}, {10, 10, 10, 10}},
        {0.5, 10, {1, 0, 1, 0}, {-0.5f, 0, -0.5f, 0}},
        {3, 0.5, {1, 3, 3, 3}, {2, 2, 2, 2}},  // the test is strict: 2 * 0.5 is not > 1
        {0, 10, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flow " << c.flow << " dt " << c.dt);
        Params p = quiet(1);
        p.flow = c.flow;
        p.dt = c.dt;
        p.fuel = 100000;
        auto sim = make_sim(water(3, 3), p);
        sim->reset(6, points({{1, 1}}), still(3, 3), still(3, 3), wind(0, 0), positions({}));
        ASSERT_EQ(sim->contamination_position.cols(), 1);
        std::mt19937 g(6u);
        Eigen::Index particles = 1;
        for (std::size_t k = 0; k < c.attempts.size(); ++k) {
            sim->step();
            g.discard(4 * static_cast<unsigned long long>(particles));  // movement
            g.discard(4 * static_cast<unsigned long long>(c.attempts[k]));
            particles += c.attempts[k];
            EXPECT_EQ(sim->contamination_position.cols(), particles) << "step " << k;
            EXPECT_EQ(sim->release_accumulator, c.left[k]) << "step " << k;
            EXPECT_EQ(sim->source_fuel, 100000 - (particles - 1));
            EXPECT_TRUE(sim->gen == g);
        }
        // Every particle sits on the source.
        EXPECT_EQ(sim->density(1, 1), particles);
    }
}

TEST(Release, FuelIsSharedAndServedInSourceOrder) {
    Params p = quiet(3);
    p.flow = 50;
    p.dt = 10;
    p.fuel = 3;
    auto sim = make_sim(water(3, 3), p);
    sim->reset(6, points({{1, 1}, {0, 0}, {2, 2}}), still(3, 3), still(3, 3), wind(0, 0),
               positions({}));
    sim->step();
    EXPECT_EQ(sim->source_fuel, 0);
    EXPECT_EQ(sim->release_accumulator, 47.0f);
    EXPECT_TRUE(same_matrix(sim->contamination_position,
                            positions({{1, 1}, {0, 0}, {2, 2}, {1, 1}, {1, 1}, {1, 1}})));
    sim->step();
    EXPECT_EQ(sim->release_accumulator, 47.0f);
    EXPECT_EQ(sim->contamination_position.cols(), 6);

    // A new scenario does not refill the budget.
    sim->reset(6, points({{1, 1}, {0, 0}, {2, 2}}), still(3, 3), still(3, 3), wind(0, 0),
               positions({}));
    EXPECT_EQ(sim->source_fuel, 0);
    sim->step();
    EXPECT_EQ(sim->contamination_position.cols(), 3);
    EXPECT_EQ(sim->release_accumulator, 47.0f);
}

// Forced engine outputs place the release exactly: canonical (0, 2^31) is 0.5
// (no jump with gamma 1), (0, 3 * 2^30) is 0.75 (a jump of +1), (0, 0) is 0
// (a jump of -2) and (2^32 - 1, 2^32 - 1) is just below 1 (almost +2).
TEST(Release, WhereAReleaseLands) {
    const std::uint32_t half = 0x80000000u;
    const std::uint32_t three_quarters = 0xc0000000u;
    struct Case {
        const char* what;
        int rows, cols;
        int below;  // value of cell (2, 1), one row under the source (1, 1)
        std::vector<std::uint32_t> outputs;
        Eigen::MatrixXd particles;
        std::string printed;
        int fuel_left;
        float accumulator;
    };
    const Case cases[] = {
        {"on land: at the source",
         3,
         3,
         0,
         {0, half, 0, half, 0, three_quarters, 0, half},
         positions({{1, 1}, {1, 1}}),
         "",
         9,
         0},
        {"on water: where it landed",
         3,
         3,
         1,
         {0, half, 0, half, 0, three_quarters, 0, half},
         positions({{1, 1}, {2, 1}}),
         "",
         9,
         0},
        {"on a cell of 2: where it landed",
         3,
         3,
         2,
         {0, half, 0, half, 0, three_quarters, 0, half},
         positions({{1, 1}, {2, 1}}),
         "",
         9,
         0},
        {"outside: nothing but the message",
         2,
         3,
         1,
         {0, half, 0, half, 0xffffffffu, 0xffffffffu, 0, half},
         positions({{1, 1}}),
         kSpawnOutside,
         10,
         0},
        {"the old particle leaves first",
         3,
         3,
         1,
         {0, 0, 0, half, 0, half, 0, half},
         positions({{1, 1}}),
         "",
         9,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Eigen::MatrixXi map = Eigen::MatrixXi::Zero(c.rows, c.cols);
        map(1, 1) = 1;
        if (c.rows > 2) map(2, 1) = c.below;
        Params p = quiet(1);
        p.gamma = 1.0;
        p.flow = 1.0;
        p.dt = 10.0;  // one attempt per step
        p.fuel = 10;
        auto sim = make_sim(map, p);
        sim->reset(1, points({{1, 1}}), still(c.rows, c.cols), still(c.rows, c.cols), wind(0, 0),
                   positions({}));
        std::vector<std::uint32_t> outputs = c.outputs;
        outputs.push_back(99u);
        if (!force_next_outputs(sim->gen, outputs)) GTEST_SKIP() << "engine state not settable";
        CoutCapture out;
        sim->step();
        EXPECT_EQ(out.text(), c.printed);
        EXPECT_TRUE(same_matrix(sim->contamination_position, c.particles));
        EXPECT_EQ(sim->source_fuel, c.fuel_left);
        EXPECT_EQ(sim->release_accumulator, c.accumulator);
        EXPECT_EQ(sim->gen(), 99u);
        Eigen::MatrixXi counts = Eigen::MatrixXi::Zero(c.rows, c.cols);
        for (Eigen::Index k = 0; k < c.particles.cols(); ++k) {
            counts(static_cast<int>(c.particles(0, k)), static_cast<int>(c.particles(1, k))) += 1;
        }
        EXPECT_TRUE(same_matrix(sim->density, counts));
    }
}

TEST(Release, UnboundedFlowStillEnds) {
    const double inf = std::numeric_limits<double>::infinity();
    {
        SCOPED_TRACE("fuel runs out");
        Params p = quiet(1);
        p.flow = inf;
        p.fuel = 1000;
        auto sim = make_sim(water(3, 3), p);
        sim->reset(1, points({{1, 1}}), still(3, 3), still(3, 3), wind(0, 0), positions({}));
        sim->step();
        EXPECT_EQ(sim->source_fuel, 0);
        EXPECT_EQ(sim->contamination_position.cols(), 1001);
        EXPECT_EQ(sim->release_accumulator, std::numeric_limits<float>::infinity());
    }
    for (double flow : {inf, 1e30, 3e7}) {
        // Most releases on a 1 x 1 map land outside. Once taking 1 from the
        // accumulator leaves it as it was, the first such release ends the
        // source's turn.
        SCOPED_TRACE(flow);
        Params p = quiet(1);
        p.flow = flow;
        p.gamma = 5.0;
        p.fuel = INT_MAX;
        auto sim = make_sim(water(1, 1), p);
        sim->reset(3, points({{0, 0}}), still(1, 1), still(1, 1), wind(0, 0), positions({}));
        Model model(water(1, 1), *sim, true);
        for (int step = 0; step < 5; ++step) {
            ASSERT_TRUE(step_together(*sim, model));
        }
        EXPECT_GT(model.seen.spawned_outside, 0);
    }
    {
        // Nothing lands outside and the fuel would last: 2^24 attempts.
        SCOPED_TRACE("attempt limit");
        Params p = quiet(1);
        p.flow = inf;
        p.fuel = INT_MAX;
        auto sim = make_sim(water(1, 1), p);
        sim->reset(3, points({{0, 0}}), still(1, 1), still(1, 1), wind(0, 0), positions({}));
        sim->step();
        EXPECT_EQ(sim->contamination_position.cols(), 1 + (1L << 24));
        EXPECT_EQ(sim->source_fuel, INT_MAX - (1 << 24));
        EXPECT_EQ(sim->density(0, 0), 1 + (1 << 24));
        std::mt19937 g(3u);
        g.discard(4 + 4 * (1ULL << 24));
        EXPECT_TRUE(sim->gen == g);
    }
}
