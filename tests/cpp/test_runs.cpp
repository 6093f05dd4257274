// Engine tests of whole runs: advance, forcing replaced between steps,
// arrival times, the quiet console, the console after a failed write, and
// the density written with strides.
#include "console.h"
#include "simulator_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace simtest;

namespace {

// Shared parameters for most tests here. Tests that need full control over which particles exist
// copy these and set sources to 0, so that nothing is released beside the particles they place.
Params busy() {
    Params p;
    p.dt = 1.0;
    p.kc = 0.3;
    p.gamma = 0.7;
    p.flow = 3.0;
    p.sources = 2;
    p.capacity = 2;
    p.fuel = 300;
    p.seed = 11;
    return p;
}

// A 9 x 14 map with two kinds of cell that are not water: a block of zeros over rows 3 to 4 and
// columns 4 to 6, and a single 2 at (7, 10). RefusalsAddNothing relies on both, so moving them
// changes its expected messages.
Eigen::MatrixXi islands() {
    Eigen::MatrixXi map = water(9, 14);
    map.block(3, 4, 2, 3).setZero();
    map(7, 10) = 2;
    return map;
}

// Compares positions and the accumulator bit for bit, with no tolerance, because a twin run has to
// match exactly. Tags, first arrivals, diagnostics and the current and wind fields are not
// compared, so a test that cares about those must check them itself or step on until a difference
// shows.
bool same_run(const SIMULATOR& a, const SIMULATOR& b) {
    const auto same_doubles = [](const SharedMatrix<double>& x, const SharedMatrix<double>& y) {
        // Shapes go first: the number of columns is the number of particles, and the loop indexes
        // y by the size of x.
        if (x.rows() != y.rows() || x.cols() != y.cols()) return false;
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            if (!same_bits(x(i), y(i))) return false;
        }
        return true;
    };
    // Equal generators mean that both runs also stand at the same point of the random stream, so
    // an extra or missing draw is caught even when it has not moved a particle yet.
    return same_doubles(a.contamination_position, b.contamination_position) &&
           a.density.matrix() == b.density.matrix() && a.gen == b.gen &&
           a.step_count == b.step_count && a.source_fuel == b.source_fuel &&
           same_bits(a.release_accumulator, b.release_accumulator);
}

}  // namespace

TEST(Advance, IsThatManyStepsDownToTheRandomStream) {
    auto stepped = make_sim(islands(), busy());
    auto advanced = make_sim(islands(), busy());
    CoutCapture capture;
    stepped->reset(4, no_sources(), no_field(), no_field(), no_wind(), no_particles());
    for (int k = 0; k < 17; ++k) stepped->step();
    // The text is kept before the capture is cleared, so the second run is compared from its own
    // reset onwards, including whatever reset prints.
    const std::string stepped_lines = capture.text();
    capture.clear();
    advanced->reset(4, no_sources(), no_field(), no_field(), no_wind(), no_particles());
    // Zero steps must be accepted and do nothing; otherwise the comparison with the 17 single
    // steps below would fail.
    advanced->advance(0);
    advanced->advance(17);
    EXPECT_EQ(capture.text(), stepped_lines);
    EXPECT_TRUE(same_run(*stepped, *advanced));
    EXPECT_EQ(advanced->step_count, 17);
    EXPECT_THROW(advanced->advance(-1), std::invalid_argument);
    EXPECT_EQ(advanced->step_count, 17);
}

TEST(SetCurrents, RefusedFieldsChangeNothing) {
    auto sim = make_sim(islands(), busy());
    // The twin gets the same calls except the refused ones, so it shows what an untouched run
    // looks like.
    auto twin = make_sim(islands(), busy());
    CoutCapture capture;
    for (SIMULATOR* s : {sim.get(), twin.get()}) {
        s->reset(4, no_sources(), no_field(), no_field(), no_wind(), no_particles());
        s->advance(3);
    }
    Eigen::MatrixXd u = Eigen::MatrixXd::Zero(9, 14);
    // The bad value sits in the last cell of the 9 x 14 field, so the check has to look through
    // the whole matrix before it accepts anything.
    u(8, 13) = std::numeric_limits<double>::infinity();
    // Drops the output of reset and advance, so the text checked below comes from the refused call
    // alone.
    capture.clear();
    try {
        sim->set_currents(u, Eigen::MatrixXd::Zero(9, 14));
        FAIL() << "accepted an infinite current";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "bad u or v value inf at 8,13");
    }
    // A refusal is both thrown and printed, with the same words.
    EXPECT_EQ(capture.text(), "bad u or v value inf at 8,13\n");
    EXPECT_THROW(sim->set_wind(wind(std::nan(""), 0.0)), std::runtime_error);
    EXPECT_TRUE(sim->currents_transposed);  // still the generated fields
    // Stepping on brings out a field that was partly replaced, since same_run does not look at the
    // fields themselves.
    sim->advance(5);
    twin->advance(5);
    EXPECT_TRUE(same_run(*sim, *twin));
}

TEST(AddParticles, AreThoseResetWouldHavePlacedAndDrawNothing) {
    Params p = busy();
    p.sources = 0;
    const Eigen::MatrixXd start = positions({{2.25, 3.5}, {7.75, 12.125}, {0.0, 0.0}});
    auto placed = make_sim(islands(), p);
    auto added = make_sim(islands(), p);
    CoutCapture capture;
    placed->reset(4, no_sources(), no_field(), no_field(), wind(0.4, -0.3), start);
    added->reset(4, no_sources(), no_field(), no_field(), wind(0.4, -0.3), no_particles());
    // A copy of the generator state, taken after reset, to show that adding particles uses no
    // random numbers.
    const Mt19937Stream before = added->gen;
    added->add_particles(start);
    EXPECT_TRUE(added->gen == before);
    EXPECT_TRUE(same_run(*placed, *added));
    placed->advance(12);
    added->advance(12);
    EXPECT_TRUE(same_run(*placed, *added));
    // Added later, they are appended after the survivors, in their order.
    const Eigen::Index survivors = added->contamination_position.cols();
    // Three particles on one spot exceed the capacity of 2 and are still all added; duplicates are
    // not merged.
    added->add_particles(positions({{1.5, 1.5}, {1.5, 1.5}, {1.5, 1.5}}));
    ASSERT_EQ(added->contamination_position.cols(), survivors + 3);
    EXPECT_EQ(added->contamination_position(0, survivors + 2), 1.5);
    // Adding takes no time and costs the sources no fuel.
    EXPECT_EQ(added->step_count, 12);
    EXPECT_EQ(added->source_fuel, p.fuel);
}

TEST(AddParticles, TagsFollowTheirParticlesOffTheMap) {
    // Particles drift out through the right edge in turn, sources release
    // beside them; each survivor must keep its own tag, told apart by the
    // column it started in (the drift is the same for all).
    Params p;
    p.dt = 1.0;
    // With a wind of 0.5 along the columns and dt of 1, the drift is half a column per step. The
    // currents are zero and kc is 0, so only the random jumps come on top.
    p.kw = 1.0;
    p.kc = 0.0;
    p.gamma = 0.1;
    p.flow = 1.5;
    p.sources = 1;
    p.fuel = 40;
    p.capacity = 1000;
    p.seed = 5;
    for (const bool tracking : {false, true}) {
        auto sim = make_sim(water(6, 40), p);
        CoutCapture capture;
        sim->track_arrival(tracking);
        sim->reset(3, points({{2, 1}}), Eigen::MatrixXd::Zero(6, 40), Eigen::MatrixXd::Zero(6, 40),
                   wind(0.0, 0.5), no_particles());
        Eigen::MatrixXd start(2, 30);
        std::vector<std::int32_t> tags;
        for (int k = 0; k < 30; ++k) {
            start(0, k) = 3.5;
            // Starts run from column 5.5 to 34.5 on a map 40 columns wide. By drift alone the last
            // particle reaches the edge after 11 steps, while the first is only at 25.5 after 40,
            // so the run has both leavers and survivors.
            start(1, k) = 5.5 + k;
            // Tags start at 100 because 0 marks a particle released by a source.
            tags.push_back(100 + k);
        }
        sim->add_particles(start, tags);
        for (int step = 1; step <= 40; ++step) {
            sim->step();
            // Untagged releases need an entry too, so both lengths must agree at every step. This
            // has to stop the test on failure, as the loop below indexes the tags by particle
            // column.
            ASSERT_EQ(sim->particle_tags.size(),
                      static_cast<std::size_t>(sim->contamination_position.cols()));
            for (Eigen::Index i = 0; i < sim->contamination_position.cols(); ++i) {
                const std::int32_t tag = sim->particle_tags[static_cast<std::size_t>(i)];
                if (tag == 0) continue;  // from the source
                // For example, tag 110 started at 15.5 and after 4 steps is expected at 17.5, give
                // or take 0.8. The allowance grows with the step because the random jumps add up.
                const double expected = 5.5 + (tag - 100) + 0.5 * step;
                ASSERT_NEAR(sim->contamination_position(1, i), expected, 0.2 * step + 1e-9)
                    << "step " << step << " particle " << i;
            }
        }
        // A reset forgets them.
        sim->reset(3, points({{2, 1}}), no_field(), no_field(), no_wind(), no_particles());
        EXPECT_FALSE(sim->tagging);
        EXPECT_TRUE(sim->particle_tags.empty());
    }
}

TEST(AddParticles, IgnoreTheCapacityAndMarkArrivals) {
    Params p = busy();
    p.sources = 0;
    p.capacity = 1;
    auto sim = make_sim(islands(), p);
    CoutCapture capture;
    sim->reset(4, no_sources(), no_field(), no_field(), no_wind(), no_particles());
    sim->advance(2);
    // Tracking starts only after two steps, so cells filled by the next call are marked with the
    // current step count, 2, and cells never occupied stay at -1.
    sim->track_arrival(true);
    // All three fall in cell (5, 8), since a position belongs to the cell given by its whole
    // parts; that is three times the capacity of 1.
    sim->add_particles(positions({{5.5, 8.5}, {5.75, 8.25}, {5.0, 8.0}}));
    EXPECT_EQ(sim->density(5, 8), 3);
    EXPECT_EQ(sim->first_arrival(5, 8), 2);
    EXPECT_EQ(sim->first_arrival(0, 0), -1);
}

TEST(AddParticles, RefusalsAddNothing) {
    struct Case {
        Eigen::MatrixXd positions;
        std::string message;
    };
    Eigen::MatrixXd three_rows = Eigen::MatrixXd::Zero(3, 2);
    // Where a case has two positions, the first is valid and the second is not, so adding
    // particles one by one until the bad one would leave a particle behind. Row 9.0 is the first
    // value outside a map of 9 rows.
    const std::vector<Case> cases = {
        {positions({{1.0, 1.0}, {9.0, 1.0}}),
         "bad added particle position 9.000000,1.000000 is out of bounds"},
        {positions({{1.0, 1.0}, {-1.0, 0.5}}),
         "bad added particle position -1.000000,0.500000 is out of bounds"},
        {positions({{std::nan(""), 1.0}}),
         "bad added particle position nan,1.000000 is out of bounds"},
        {positions({{1.0, 1.0}, {3.5, 4.5}}),
         "bad added particle position 3.500000,4.500000 is not water"},
        {positions({{7.0, 10.0}}), "bad added particle position 7.000000,10.000000 is not water"},
        {three_rows, "bad added particle shape 2x3 when it should be 2xN"},
    };
    try {
        CoutCapture quiet;
        Params q = busy();
        q.sources = 0;
        auto tagged = make_sim(islands(), q);
        tagged->reset(4, no_sources(), no_field(), no_field(), no_wind(), no_particles());
        tagged->add_particles(positions({{1.0, 1.0}, {2.0, 2.0}}), {7});
        FAIL() << "accepted one tag for two particles";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "bad added particle tags, 1 of them when there are 2 particles");
    }
    Params p = busy();
    p.sources = 0;
    auto sim = make_sim(islands(), p);
    CoutCapture capture;
    // Particles can be added only after a reset; before it the call throws.
    EXPECT_THROW(sim->add_particles(positions({{1.0, 1.0}})), std::runtime_error);
    sim->reset(4, no_sources(), no_field(), no_field(), no_wind(), no_particles());
    for (const Case& c : cases) {
        try {
            sim->add_particles(c.positions);
            FAIL() << "accepted " << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        // The same simulator serves every case, so anything left by one refusal would also show in
        // the next.
        EXPECT_EQ(sim->contamination_position.cols(), 0);
        EXPECT_EQ(sim->density.matrix().sum(), 0);
    }
}

TEST(Arrival, EveryOccupiedCellHasItsFirstStep) {
    auto sim = make_sim(islands(), busy());
    CoutCapture capture;
    sim->track_arrival(true);
    sim->reset(4, no_sources(), no_field(), no_field(), wind(0.4, -0.3), no_particles());
    Eigen::MatrixXi expected = Eigen::MatrixXi::Constant(9, 14, -1);
    // Step 0 looks at the state right after reset, before any movement.
    for (int step = 0; step <= 30; ++step) {
        if (step > 0) sim->step();
        for (Eigen::Index i = 0; i < expected.size(); ++i) {
            // Only the first occupation is recorded: a cell filled at step 3, emptied, and filled
            // again at step 7 keeps 3.
            if (expected(i) < 0 && sim->density(i) > 0) expected(i) = step;
        }
        ASSERT_TRUE(sim->first_arrival.matrix() == expected) << "after step " << step;
    }
    sim->track_arrival(false);
    EXPECT_EQ(sim->first_arrival.size(), 0);
}

TEST(QuietConsole, CountsTheLinesTheLoudTwinPrints) {
    struct Case {
        Eigen::MatrixXi map;
        double gamma;
        Eigen::MatrixXi sources;
        const char* line;
    };
    const Case cases[] = {
        // a full 2 x 2 map: every search fails
        {water(2, 2), 0.2, points({{0, 0}, {1, 1}}), "looked for too long"},
        // sources in the corners of a small map, big jumps
        {water(4, 5), 2.5, points({{0, 0}, {3, 4}}),
         "something really bad happened with simulator, particle spawned outside map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Params p = busy();
        p.capacity = 1;
        // Without currents or wind, only the random jumps move particles.
        p.kc = 0.0;
        p.kw = 0.0;
        p.gamma = c.gamma;
        auto loud = make_sim(c.map, p);
        auto quiet = make_sim(c.map, p);
        quiet->console = false;
        CoutCapture capture;
        // The quiet run goes first, so that the capture must still be empty after it and then
        // holds nothing but the loud run's lines.
        quiet->reset(2, c.sources, no_field(), no_field(), no_wind(), no_particles());
        quiet->advance(12);
        EXPECT_EQ(capture.text(), "");
        loud->reset(2, c.sources, no_field(), no_field(), no_wind(), no_particles());
        loud->advance(12);
        std::map<std::string, long long, std::less<>> counted;
        std::istringstream lines(capture.text());
        for (std::string line; std::getline(lines, line);) ++counted[line];
        EXPECT_EQ(quiet->diagnostics, counted);
        // Makes sure the case really provokes its line; without this, two empty maps would also
        // compare equal.
        EXPECT_EQ(counted.count(c.line), 1u);
        EXPECT_TRUE(loud->diagnostics.empty());
        // Switching the console off must not change the run itself, down to the random draws.
        EXPECT_TRUE(same_run(*loud, *quiet));
    }
}

TEST(Console, AFailedWriteDoesNotSilenceTheNext) {
    CoutCapture capture;
    // With this bit set, the stream drops all further output until its state is cleared, so the
    // next write has to clear it first.
    std::cout.setstate(std::ios::badbit);  // as a write to a full device leaves it
    write_console_line("after the failure");
    EXPECT_EQ(capture.text(), "after the failure\n");
    EXPECT_TRUE(std::cout.good());
}

TEST(DensityInto, AnyStridesGiveTheSameBits) {
    auto sim = make_sim(islands(), busy());
    CoutCapture capture;
    sim->reset(4, no_sources(), no_field(), no_field(), no_wind(), no_particles());
    sim->advance(9);
    const Eigen::Index rows = 9, cols = 14;
    for (bool gaussian : {true, false}) {
        SCOPED_TRACE(gaussian);
        const Eigen::MatrixXd want = sim->get_normalized_density(gaussian);
        struct Layout {
            Eigen::Index row_stride, column_stride, offset;
        };
        // column-major, row-major, every third of a wider block, reversed
        const Layout layouts[] = {
            {1, rows, 0}, {cols, 1, 0}, {3, 3 * rows + 1, 0}, {-1, -rows, rows * cols - 1}};
        for (const Layout& layout : layouts) {
            // Filled with NaN so that a cell which is never written cannot pass for a density
            // value.
            std::vector<double> block(static_cast<std::size_t>(4 * rows * cols), std::nan(""));
            double* const out = block.data() + layout.offset;
            sim->get_normalized_density_into(out, layout.row_stride, layout.column_stride,
                                             gaussian);
            for (Eigen::Index c = 0; c < cols; ++c) {
                for (Eigen::Index r = 0; r < rows; ++r) {
                    ASSERT_TRUE(same_bits(out[r * layout.row_stride + c * layout.column_stride],
                                          want(r, c)))
                        << r << "," << c;
                }
            }
        }
    }
}
