// Construction of the simulator, the density field, column removal and the
// nearest-cell search.
#include "simulator_support.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>

using namespace simtest;

namespace {

// acos(-1) is pi. The Kernel test below divides by this to get the expected weights, such as 1 /
// (2 pi) for the centre.
const double kTwoPi = 2.0 * std::acos(-1.0);

// A simulator on `map` with no sources, reset with still currents and wind so
// that density exists and nothing has been drawn; the caller then writes
// counts by hand.
std::unique_ptr<SIMULATOR> counted(const Eigen::MatrixXi& map, int capacity, int seed = 3) {
    Params p;
    p.sources = 0;
    p.capacity = capacity;
    p.seed = seed;
    auto sim = make_sim(map, p);
    // reset refuses fields whose shape differs from the map's, so the zero field is built from the
    // map's own extents and can serve as both v and u.
    const Eigen::MatrixXd still = Eigen::MatrixXd::Zero(map.rows(), map.cols());
    sim->reset(-1, no_sources(), still, still, wind(0, 0), no_particles());
    return sim;
}

Eigen::MatrixXi random_map(std::mt19937& g, int rows, int cols) {
    Eigen::MatrixXi map(rows, cols);
    // Rows run inside columns, and the order fixes which draw goes to which cell. Swapping the
    // loops would give other maps for the same seed, and with them other searches and counts in
    // the tests that demand a minimum of each outcome.
    for (int c = 0; c < cols; ++c) {
        for (int r = 0; r < rows; ++r) {
            // About a quarter of the cells become land (rolls 0 to 4), 65% water (5 to 17) and a
            // tenth the value 2 (18 and 19), which is neither land nor visitable.
            const auto roll = draw(g) % 20;
            map(r, c) = roll < 5 ? 0 : roll < 18 ? 1 : 2;
        }
    }
    return map;
}

int truncated(double coordinate) {
    // The test is negated so that NaN, which fails both comparisons, is caught as well. Casting a
    // double outside int's range is undefined, and INT_MIN is negative, so callers reject it as
    // off the map. Truncation goes towards zero: -0.5 gives 0, which makes a coordinate just above
    // -1 part of row 0.
    if (!(coordinate > -2147483649.0 && coordinate < 2147483648.0)) return INT_MIN;
    return static_cast<int>(std::trunc(coordinate));
}

// The search as a plain scan of the whole (2r + 1)^2 square of every ring.
Eigen::VectorXd scanned_search(const Eigen::MatrixXi& map, const Eigen::MatrixXi& density,
                               int capacity, std::mt19937& g, Eigen::VectorXd p,
                               std::string& printed) {
    const int rows = static_cast<int>(map.rows());
    const int cols = static_cast<int>(map.cols());
    // Each extent is divided on its own, so the remainders are lost separately: a 5x5 map gives 1
    // + 1 = 2, not 10 / 3 = 3. A 2x2 map gives 0, and then the loop below does not run at all.
    const int limit = rows / 3 + cols / 3;
    for (int r = 1; r <= limit; ++r) {
        std::vector<Eigen::Vector2d> found;
        // The order of the offsets, a outside and b inside, is the order of `found`, and so
        // decides which point a given draw picks. An engine that listed the same points in another
        // order would return other points.
        for (int a = -r; a <= r; ++a) {
            for (int b = -r; b <= r; ++b) {
                // A ring holds the offsets whose distance rounds down to r. The corner (2, 2) has
                // distance 2.83 and belongs to ring 2, while (3, 3) has 4.24 and falls to ring 4.
                // No offset of ring r can have a side longer than r, so the square covers the
                // ring.
                if (static_cast<int>(std::sqrt(static_cast<double>(a * a + b * b))) != r) continue;
                // The offset is added to the position itself and the cell is taken from the sum,
                // so the fraction is carried along and any rounding of the sum counts. From row
                // 0.5 the offset -1 gives -0.5, which still lies in row 0.
                const Eigen::Vector2d q(p(0) + a, p(1) + b);
                const int qr = truncated(q(0));
                const int qc = truncated(q(1));
                if (qr < 0 || qr >= rows || qc < 0 || qc >= cols) continue;
                // The bounds have been checked by now, so both lookups are valid. Land fails the
                // first test however empty it is, and a cell of value 2 fails it too.
                if (map(qr, qc) == 1 && density(qr, qc) < capacity) found.push_back(q);
            }
        }
        // The first ring with room ends the search, at the cost of one uniform pick with both ends
        // included. Rings without room draw nothing, so a search that fails leaves the generator
        // where it was.
        if (!found.empty()) {
            const auto k = expected_uniform_int(g, 0, static_cast<std::int64_t>(found.size()) - 1);
            return found[static_cast<std::size_t>(k)];
        }
    }
    // The message goes into a string instead of the console, and the caller takes a non-empty
    // string as the sign that no room was found. The point comes back unchanged.
    printed += "looked for too long\n";
    return p;
}

// The engine's search from `p` against the scan: the same point to the bit,
// the same console text and the generator left in the same state. `found` is
// the engine's point; `failed` whether the scan found no room.
testing::AssertionResult searched_as_scanned(SIMULATOR& sim, const Eigen::MatrixXi& map,
                                             const Eigen::MatrixXi& density, int capacity,
                                             const Eigen::VectorXd& p, Eigen::VectorXd& found,
                                             bool& failed) {
    // The copy is taken before either search runs, so both start from the same state. The scan
    // moves the copy, the engine moves its own generator, and the two are compared at the end.
    std::mt19937 expected_gen = sim.gen.standard_engine();
    std::string expected_text;
    const Eigen::VectorXd expected =
        scanned_search(map, density, capacity, expected_gen, p, expected_text);
    // Capturing starts just before the engine's search, so the text compared is what that one call
    // printed.
    CoutCapture out;
    found = sim.get_closest_neighbourgh(p);
    failed = !expected_text.empty();
    // The size is checked first because the comparisons below index two coordinates.
    if (found.size() != 2) {
        return testing::AssertionFailure()
               << "from (" << p(0) << ", " << p(1) << "): got " << found.size() << " coordinates";
    }
    // Comparing bits lets a NaN coordinate match itself, which == would deny, and tells 0.0 from
    // -0.0. The test from outside the map starts one search at NaN and depends on this.
    if (!same_bits(found(0), expected(0)) || !same_bits(found(1), expected(1))) {
        return testing::AssertionFailure()
               << "from (" << p(0) << ", " << p(1) << "): got (" << found(0) << ", " << found(1)
               << "), expected (" << expected(0) << ", " << expected(1) << ")";
    }
    if (out.text() != expected_text) {
        return testing::AssertionFailure()
               << "from (" << p(0) << ", " << p(1) << "): printed \"" << out.text()
               << "\", expected \"" << expected_text << "\"";
    }
    // A draw too many or too few can still give the right point and text. It would show up here,
    // and otherwise only in whatever the simulator drew next.
    if (!(sim.gen == expected_gen)) {
        return testing::AssertionFailure()
               << "from (" << p(0) << ", " << p(1) << "): the generator moved unlike the scan's";
    }
    return testing::AssertionSuccess();
}

// The smoothed and plain density field, written out from its definition.
Eigen::MatrixXd expected_density(const Eigen::MatrixXi& map, const Eigen::MatrixXi& density,
                                 int capacity, const double (&kernel)[5][5], double kernel_sum,
                                 bool gaussian) {
    const int rows = static_cast<int>(map.rows());
    const int cols = static_cast<int>(map.cols());
    Eigen::MatrixXd result = Eigen::MatrixXd::Zero(rows, cols);
    for (int c = 0; c < cols; ++c) {
        for (int r = 0; r < rows; ++r) {
            // Cells that are not visitable keep the zero they were created with, in both forms of
            // the field. That includes cells of value 2, although their counts do enter the
            // smoothing of their neighbours.
            if (map(r, c) != 1) continue;
            if (!gaussian) {
                result(r, c) = static_cast<double>(density(r, c)) / static_cast<double>(capacity);
                continue;
            }
            // The divisor starts from the whole kernel's sum and loses the weight of each
            // neighbour left out. Adding up the included weights instead would be the same in
            // exact arithmetic but could round to other last bits.
            double s = kernel_sum;
            for (int a = -2; a <= 2; ++a) {
                for (int b = -2; b <= 2; ++b) {
                    const double w = kernel[a + 2][b + 2];
                    const int nr = r + a;
                    const int nc = c + b;
                    // The band is uneven: rows 2 to rows - 3 but columns 2 to cols - 2, so a 10x10
                    // map includes rows 2..7 and columns 2..8. The four bounds must stand before
                    // the map lookup, since nr and nc can lie off the map and && stops at the
                    // first failure.
                    const bool included =
                        nr >= 2 && nr <= rows - 3 && nc >= 2 && nc <= cols - 2 && map(nr, nc) != 0;
                    if (included) {
                        // The count is multiplied by the weight before the division by the
                        // capacity, and the running sum is added last. The grouping is part of the
                        // expected value, because another one could round differently.
                        result(r, c) = ((static_cast<double>(density(nr, nc)) * w) /
                                        static_cast<double>(capacity)) +
                                       result(r, c);
                    } else {
                        s = s - w;
                    }
                }
            }
            // With no neighbour included the numerator is exactly 0, while s holds just the
            // residue that 25 subtractions leave.
            result(r, c) = result(r, c) / s;
        }
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------- construction

TEST(Construction, StoresArgumentsAndDefaults) {
    // The values differ from one another, so two arguments swapped on their way into the simulator
    // would fail a check. The fractions are exact in binary, which allows EXPECT_EQ on them.
    Params p;
    p.dt = 0.25;
    p.kw = 0.75;
    p.kc = 1.5;
    p.gamma = 2.5;
    p.flow = 3.25;
    p.sources = 4;
    p.capacity = 6;
    p.fuel = 77;
    p.seed = 99;
    p.triangular = true;
    Eigen::MatrixXi map(3, 4);
    // Eigen's comma initializer fills row by row, whatever the storage order: the rows are 1 0 1
    // 1, then 1 1 2 0, then 0 1 1 1.
    map << 1, 0, 1, 1, 1, 1, 2, 0, 0, 1, 1, 1;
    CoutCapture out;
    auto sim = make_sim(map, p);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(sim->dt, 0.25);
    EXPECT_EQ(sim->kw, 0.75);
    EXPECT_EQ(sim->kc, 1.5);
    EXPECT_EQ(sim->gamma, 2.5);
    EXPECT_EQ(sim->flow, 3.25);
    EXPECT_EQ(sim->number_of_sources, 4);
    EXPECT_EQ(sim->max_contamination_value, 6);
    EXPECT_EQ(sim->source_fuel, 77);
    EXPECT_EQ(sim->random_seed, 99);
    EXPECT_TRUE(sim->triangular);
    EXPECT_EQ(sim->release_accumulator, 0.0f);
    EXPECT_FALSE(sim->initiated);
    EXPECT_EQ(sim->step_count, 0);
    EXPECT_EQ(sim->sigma, 1.0);
    EXPECT_EQ(sim->triangular_amplitude, 1.0);
    EXPECT_EQ(sim->triangular_exponent, 1.2);
    ASSERT_NE(sim->map, nullptr);
    EXPECT_EQ(sim->map->size_y, 3);
    EXPECT_EQ(sim->map->size_x, 4);
    EXPECT_EQ(sim->map->filepath, "Not provided");
    // Of the twelve cells three are land and one has the value 2, which leaves eight visitable.
    EXPECT_EQ(sim->map->visitable.size(), 8u);
    EXPECT_EQ(sim->contamination_position.size(), 0);
    EXPECT_EQ(sim->density.size(), 0);
    EXPECT_EQ(sim->u.size(), 0);
    EXPECT_EQ(sim->v.size(), 0);
    EXPECT_EQ(sim->wind_speed.size(), 0);
    // Source points have their final shape and hold zeros until a reset.
    EXPECT_TRUE(same_matrix(sim->source_points, Eigen::MatrixXi::Zero(2, 4)));
    // The generator is seeded from the seed argument and nothing has been drawn from it during
    // construction.
    EXPECT_TRUE(sim->gen == std::mt19937(99u));
}

TEST(Construction, SourceCountShapesSourcePoints) {
    Params p;
    p.sources = 0;
    auto none = make_sim(water(3, 3), p);
    EXPECT_EQ(none->source_points.rows(), 2);
    EXPECT_EQ(none->source_points.cols(), 0);

    // Zero sources is valid and gives a 2x0 matrix, but a negative count has no matrix shape, so
    // the constructor must throw before a simulator exists.
    p.sources = -1;
    try {
        make_sim(water(3, 3), p);
        FAIL() << "a negative source count was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "number of sources must not be negative, got -1");
    }
}

TEST(Construction, FromAMapFile) {
    const std::string path = ::testing::TempDir() + "construction_map.csv";
    {
        std::ofstream file(path);
        file << "0,1,1\n1,1,0\n";
    }
    Params p;
    auto sim = std::make_unique<SIMULATOR>(path, p.dt, p.kw, p.kc, p.gamma, p.flow, p.sources,
                                           p.capacity, p.fuel, p.seed, p.triangular);
    EXPECT_EQ(sim->map->size_y, 2);
    EXPECT_EQ(sim->map->size_x, 3);
    // x is laid out with the map's axes exchanged: a map of 2 rows and 3 columns gives 3x2.
    EXPECT_EQ(sim->x.rows(), 3);
    EXPECT_EQ(sim->x.cols(), 2);
    std::remove(path.c_str());

    CoutCapture out;
    try {
        SIMULATOR missing(std::string("/nonexistent-dir/coast.csv"), p.dt, p.kw, p.kc, p.gamma,
                          p.flow, p.sources, p.capacity, p.fuel, p.seed, p.triangular);
        FAIL() << "a missing map was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not open file");
    }
    // The console names the file without its directory, in bold red by ANSI escapes, while the
    // exception's text names no file. The capture began after the first simulator was built, so
    // this is the output of the failed load alone.
    EXPECT_EQ(out.text(), "\x1b[1;31mmap \"coast.csv\" does not exist\x1b[0m\n");
}

TEST(Construction, CoordinateRamps) {
    struct Case {
        int rows, cols;
        std::vector<int> x_values;  // x(i, j) = x_values[j]
        std::vector<int> y_values;  // y(i, j) = y_values[i]
    };
    // An extent n of three or more gives 0 to n - 1, but the short ones do not follow that: an
    // extent of 2 gives 0 and 2, and an extent of 1 gives the single value 1. With an extent of 0
    // the value loops do not run, and the shape checks are what remains.
    const Case cases[] = {
        {5, 4, {0, 1, 2, 3, 4}, {0, 1, 2, 3}},
        {3, 2, {0, 1, 2}, {0, 2}},
        {4, 1, {0, 1, 2, 3}, {1}},
        {2, 6, {0, 2}, {0, 1, 2, 3, 4, 5}},
        {1, 3, {1}, {0, 1, 2}},
        {1, 1, {1}, {1}},
        {2, 2, {0, 2}, {0, 2}},
        {0, 3, {}, {0, 1, 2}},
        {3, 0, {0, 1, 2}, {}},
        {0, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols);
        Params p;
        p.sources = 0;
        auto sim = make_sim(water(c.rows, c.cols), p);
        ASSERT_EQ(sim->x.rows(), c.cols);
        ASSERT_EQ(sim->x.cols(), c.rows);
        ASSERT_EQ(sim->y.rows(), c.cols);
        ASSERT_EQ(sim->y.cols(), c.rows);
        for (int i = 0; i < c.cols; ++i) {
            for (int j = 0; j < c.rows; ++j) {
                EXPECT_EQ(sim->x(i, j), c.x_values[static_cast<std::size_t>(j)]) << i << "," << j;
                EXPECT_EQ(sim->y(i, j), c.y_values[static_cast<std::size_t>(i)]) << i << "," << j;
            }
        }
    }
}

TEST(Construction, Kernel) {
    auto sim = make_sim(water(2, 2));
    const auto& k = sim->kernel;
    // A weight depends on the distance d from the centre as exp(-d^2 / 2) / (2 pi). The centre has
    // d = 0, its side neighbour d = 1 and hence exp(-0.5), and a corner d^2 = 8 and hence exp(-4).
    EXPECT_DOUBLE_EQ(k[2][2], 1.0 / kTwoPi);
    EXPECT_DOUBLE_EQ(k[2][3], std::exp(-0.5) / kTwoPi);
    // sqrt(8) squared is not quite 8, so the corners differ in the last bits.
    EXPECT_NEAR(k[0][0], std::exp(-4.0) / kTwoPi, 1e-17);
    for (int a = 0; a < 5; ++a) {
        for (int b = 0; b < 5; ++b) {
            // Transposed and mirrored entries lie at the same distance from the centre, so they
            // are required to be equal exactly, not just nearly.
            EXPECT_EQ(k[a][b], k[b][a]);
            EXPECT_EQ(k[a][b], k[4 - a][b]);
            EXPECT_EQ(k[a][b], k[a][4 - b]);
            // The four corners equal k[0][0] by the symmetry above, and the strict comparison
            // below would fail on them.
            if ((a == 0 || a == 4) && (b == 0 || b == 4)) continue;
            EXPECT_GT(k[a][b], k[0][0]);
        }
    }
    // The sum stays below 1 because the Gaussian is cut off two cells from the centre. The
    // smoothed field divides by the weights it used, which makes up for this.
    EXPECT_NEAR(sim->kernel_sum, 0.981815, 5e-7);
    // The sum is accumulated in row order, which the density field's
    // subtraction of excluded weights relies on.
    double sum = 0;
    for (int a = 0; a < 5; ++a) {
        for (int b = 0; b < 5; ++b) sum = sum + k[a][b];
    }
    EXPECT_EQ(sim->kernel_sum, sum);
}

// -------------------------------------------------------------- density field

TEST(NormalizedDensity, RefusedBeforeReset) {
    auto sim = make_sim(water(6, 6));
    // Both forms read the counts, which have size 0 until a reset, so both have to refuse.
    for (bool gaussian : {false, true}) {
        try {
            sim->get_normalized_density(gaussian);
            FAIL() << "density field produced before a reset";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Environment not initiated!");
        }
    }
}

TEST(NormalizedDensity, PlainIsCountOverCapacityOnVisitableCellsOnly) {
    Eigen::MatrixXi map(2, 3);
    map << 1, 1, 0, 2, 1, 1;
    auto sim = counted(map, 4);
    sim->density(0, 0) = 4;
    sim->density(0, 1) = 3;
    sim->density(0, 2) = 3;  // land
    sim->density(1, 0) = 2;  // value 2: not visitable
    sim->density(1, 2) = 9;  // beyond capacity
    Eigen::MatrixXd expected(2, 3);
    // Cell (1, 2) gives 9 / 4 = 2.25: the field is not capped at 1. Land and the cell of value 2
    // stay at 0 although counts were written there.
    expected << 1.0, 0.75, 0.0, 0.0, 0.0, 2.25;
    EXPECT_TRUE(same_matrix(sim->get_normalized_density(false), expected));
}

TEST(NormalizedDensity, ZeroCapacityFollowsIeee) {
    auto sim = counted(water(2, 2), 0);
    // One empty and one occupied cell cover both results of dividing by zero: 0 / 0 is NaN and 2 /
    // 0 is infinity.
    sim->density(0, 1) = 2;
    const Eigen::MatrixXd plain = sim->get_normalized_density(false);
    EXPECT_TRUE(std::isnan(plain(0, 0)));
    EXPECT_EQ(plain(0, 1), std::numeric_limits<double>::infinity());
}

TEST(NormalizedDensity, OpenWaterAtCapacitySmoothsToOne) {
    auto sim = counted(water(9, 9), 3);
    // With every count equal to the capacity, each included neighbour adds about its own weight.
    // The numerator is then the sum of the included weights, the divisor reaches the same sum by
    // subtraction, and the quotient is 1 up to rounding.
    for (Eigen::Index k = 0; k < sim->density.size(); ++k) sim->density(k) = 3;
    const Eigen::MatrixXd smoothed = sim->get_normalized_density(true);
    // Cells (4, 4) and (4, 5) include all 25 neighbours; the others fewer,
    // and their divisor is a longer chain of subtractions.
    EXPECT_NEAR(smoothed(4, 4), 1.0, 4e-16);
    EXPECT_NEAR(smoothed(4, 5), 1.0, 4e-16);
    for (int r = 0; r < 9; ++r) {
        for (int c = 0; c < 9; ++c) EXPECT_NEAR(smoothed(r, c), 1.0, 1e-12) << r << "," << c;
    }
}

TEST(NormalizedDensity, CellWithoutIncludedNeighboursIsZero) {
    // Of the neighbours of (0, 0) only (2, 2) lies in the included band, and
    // it is land here: the divisor is the rounding residue of subtracting all
    // 25 weights, and the value is a plain 0.
    Eigen::MatrixXi map = water(9, 9);
    map(2, 2) = 0;
    auto sim = counted(map, 2);
    sim->density(0, 0) = 2;
    sim->density(1, 1) = 2;
    sim->density(2, 2) = 2;
    sim->density(2, 3) = 2;  // not a neighbour of (0, 0), but of (1, 3)
    const Eigen::MatrixXd smoothed = sim->get_normalized_density(true);
    EXPECT_TRUE(same_bits(smoothed(0, 0), 0.0));
    // Cell (1, 3) sees the particle at (2, 3), which is water inside the band. This shows that the
    // zero at (0, 0) comes from its own neighbourhood and not from a field that is zero
    // throughout.
    EXPECT_GT(smoothed(1, 3), 0.0);
}

TEST(NormalizedDensity, SmallMapsSmoothToZero) {
    // The band needs at least five rows (2 to rows - 3) and four columns (2 to cols - 2). Each of
    // these shapes falls short in one or both, so no cell has an included neighbour.
    for (auto shape : {std::pair<int, int>{4, 9}, {9, 3}, {4, 3}, {1, 1}, {3, 12}, {12, 2}}) {
        SCOPED_TRACE(testing::Message() << shape.first << "x" << shape.second);
        auto sim = counted(water(shape.first, shape.second), 1);
        // The counts run 1, 2, 3 and over again, none of them zero, so a zero in the result must
        // come from the empty band.
        for (Eigen::Index k = 0; k < sim->density.size(); ++k)
            sim->density(k) = 1 + static_cast<int>(k % 3);
        const Eigen::MatrixXd smoothed = sim->get_normalized_density(true);
        for (Eigen::Index k = 0; k < smoothed.size(); ++k)
            EXPECT_TRUE(same_bits(smoothed(k), 0.0)) << k;
    }
}

TEST(NormalizedDensity, BandIsOneColumnNarrowerOnTheLeftThanOnTheRight) {
    // 10 x 10: included rows 2..7, included columns 2..8.
    struct Case {
        int particle_row, particle_col;
        int probe_row, probe_col;
        bool counts;
    };
    // Each probe is the particle's direct neighbour, well within the kernel's reach of two cells.
    // Whether it sees anything therefore depends on the particle's cell alone: column 2 is in and
    // 1 is out, row 7 is in and 8 is out.
    const Case cases[] = {
        {5, 8, 5, 7, true},   // column 8 counts
        {5, 9, 5, 8, false},  // column 9 does not
        {5, 2, 5, 3, true},  {5, 1, 5, 2, false},
        {7, 5, 6, 5, true},  {8, 5, 7, 5, false},  // rows 8 and 9 are both out
        {9, 5, 8, 5, false}, {1, 5, 2, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.particle_row << "," << c.particle_col);
        auto sim = counted(water(10, 10), 1);
        sim->density(c.particle_row, c.particle_col) = 1;
        const double value = sim->get_normalized_density(true)(c.probe_row, c.probe_col);
        if (c.counts) {
            EXPECT_GT(value, 0.0);
        } else {
            EXPECT_TRUE(same_bits(value, 0.0));
        }
    }
}

TEST(NormalizedDensity, NonZeroNeighboursCountAndLandDoesNot) {
    Eigen::MatrixXi map = water(9, 9);
    map(4, 5) = 2;
    map(3, 4) = 0;
    auto sim = counted(map, 4);
    sim->density(4, 5) = 3;  // value 2: included as a neighbour
    sim->density(3, 4) = 7;  // land: excluded, and its weight leaves the divisor
    const Eigen::MatrixXd smoothed = sim->get_normalized_density(true);
    const double w_side = sim->kernel[2][3];
    // Around (4, 4) all 25 neighbours lie in the band of a 9x9 map, rows 2..6 and columns 2..7, so
    // the land cell (3, 4) is the one left out. Its offset (-1, 0) is kernel entry [1][2].
    const double divisor = [&] {
        double s = sim->kernel_sum;
        for (int a = 0; a < 5; ++a) {
            for (int b = 0; b < 5; ++b) {
                if (a == 1 && b == 2) s = s - sim->kernel[a][b];
            }
        }
        return s;
    }();
    // One included count is not zero, so the sum has the single term 3 * w / 4. Written in the
    // order the field uses, it can be compared exactly.
    EXPECT_EQ(smoothed(4, 4), ((3.0 * w_side) / 4.0) / divisor);
    EXPECT_TRUE(same_bits(smoothed(4, 5), 0.0));  // not visitable itself
    EXPECT_TRUE(same_bits(smoothed(3, 4), 0.0));
}

TEST(NormalizedDensity, MatchesTheDefinitionOnRandomMaps) {
    std::mt19937 g(31);
    for (int trial = 0; trial < 300; ++trial) {
        // Sides run from 1 to 16, so some maps are too small to have a band at all and others have
        // an interior with full neighbourhoods.
        const int rows = 1 + static_cast<int>(draw(g) % 16);
        const int cols = 1 + static_cast<int>(draw(g) % 16);
        const int capacity = 1 + static_cast<int>(draw(g) % 4);
        const Eigen::MatrixXi map = random_map(g, rows, cols);
        auto sim = counted(map, capacity);
        // Sparse clouds leave whole neighbourhoods empty; now and then a
        // count well beyond the capacity.
        const unsigned occupied_percent = trial % 3 == 0 ? 5u : trial % 3 == 1 ? 40u : 100u;
        Eigen::MatrixXi density = Eigen::MatrixXi::Zero(rows, cols);
        for (Eigen::Index k = 0; k < density.size(); ++k) {
            if (draw(g) % 100 >= occupied_percent) continue;
            // One occupied cell in ten gets a count of up to 59. The others get 0 to capacity + 1,
            // so counts just past the capacity are common. Land and cells of value 2 receive
            // counts as well.
            density(k) = draw(g) % 10 == 0
                             ? static_cast<int>(draw(g) % 60)
                             : static_cast<int>(draw(g) % static_cast<std::uint64_t>(capacity + 2));
        }
        for (Eigen::Index k = 0; k < density.size(); ++k) sim->density(k) = density(k);
        for (bool gaussian : {false, true}) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << " gaussian " << gaussian);
            // The expected field borrows the simulator's own kernel and sum, which the Kernel test
            // checks separately. A failure here therefore points at the smoothing and not at the
            // weights.
            ASSERT_TRUE(same_matrix(
                sim->get_normalized_density(gaussian),
                expected_density(map, density, capacity, sim->kernel, sim->kernel_sum, gaussian)));
        }
    }
}

// -------------------------------------------------------------- removeColumn

TEST(RemoveColumn, ShiftsLaterColumnsLeft) {
    Eigen::MatrixXd m(2, 3);
    m << 1, 2, 3, 4, 5, 6;
    struct Case {
        unsigned int column;
        std::vector<double> left;  // column-major
    };
    const Case cases[] = {{0, {2, 5, 3, 6}}, {1, {1, 4, 3, 6}}, {2, {1, 4, 2, 5}}};
    auto sim = make_sim(water(1, 1));
    for (const Case& c : cases) {
        // removeColumn changes the matrix it is given, so each case works on a fresh copy.
        // Removing column 0 of 1 2 3 / 4 5 6 leaves 2 3 / 5 6, which reads 2, 5, 3, 6 in storage
        // order.
        Eigen::MatrixXd work = m;
        sim->removeColumn(work, c.column);
        ASSERT_EQ(work.rows(), 2);
        ASSERT_EQ(work.cols(), 2);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(work(k), c.left[static_cast<std::size_t>(k)]) << c.column;
    }
    Eigen::MatrixXd single(2, 1);
    single << 7, 8;
    sim->removeColumn(single, 0);
    // Removing the last remaining column must keep the two rows, giving 2x0 and not an empty 0x0
    // matrix.
    EXPECT_EQ(single.rows(), 2);
    EXPECT_EQ(single.cols(), 0);
}

// ---------------------------------------------------------- nearest-cell search

TEST(ClosestNeighbour, MatchesAScanOfTheSquareOnRandomMaps) {
    std::mt19937 g(8);
    int searches = 0;
    int failures = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const bool large = trial % 10 == 0;
        const int rows = 1 + static_cast<int>(draw(g) % (large ? 45 : 13));
        const int cols = 1 + static_cast<int>(draw(g) % (large ? 45 : 13));
        const int capacity = 1 + static_cast<int>(draw(g) % 3);
        const Eigen::MatrixXi map = random_map(g, rows, cols);
        auto sim = counted(map, capacity, static_cast<int>(trial));
        // Mostly full, so that the search often has to go several rings out.
        const unsigned free_percent = static_cast<unsigned>(draw(g) % 30);
        Eigen::MatrixXi density(rows, cols);
        for (Eigen::Index k = 0; k < density.size(); ++k) {
            const bool free = draw(g) % 100 < free_percent;
            // A free cell gets a count from 0 to capacity - 1, a full one the capacity itself or
            // one more. The limit is strict, so a count equal to the capacity leaves no room.
            density(k) = free ? static_cast<int>(draw(g) % static_cast<std::uint64_t>(capacity))
                              : capacity + static_cast<int>(draw(g) % 2);
            sim->density(k) = density(k);
        }
        for (int probe = 0; probe < 40; ++probe) {
            Eigen::VectorXd p(2);
            // A draw of 0 gives -0.999, which truncates to row 0, and a draw near 1 ends just
            // below rows - 0.001. The start is therefore inside the map by truncation, though its
            // coordinate may be negative.
            p(0) = -0.999 + (rows + 0.998) * expected_canonical(g);
            p(1) = -0.999 + (cols + 0.998) * expected_canonical(g);
            if (probe % 5 == 0) p(0) = std::floor(p(0));  // whole coordinates too
            Eigen::VectorXd found;
            bool failed = false;
            ASSERT_TRUE(searched_as_scanned(*sim, map, density, capacity, p, found, failed))
                << "trial " << trial << " map " << rows << "x" << cols;
            ++searches;
            failures += failed;
        }
    }
    // Both outcomes have been exercised.
    EXPECT_GT(failures, 50);
    // 300 maps with 40 probes each make 12000 searches. The two floors keep the comparison from
    // passing on searches that all end alike.
    EXPECT_GT(searches - failures, 1000);
}

// Sets count k to `value` through one of the ways a caller can write one.
void write_count(SIMULATOR& sim, Eigen::Index k, int value, unsigned way) {
    // A linear index runs down the columns, so k % rows is the row and k / rows the column.
    const Eigen::Index rows = sim.density.rows();
    switch (way % 4) {
        case 0:
            sim.density(k) = value;
            break;
        case 1:
            sim.density(k % rows, k / rows) = value;
            break;
        case 2:
            // The change is added as a difference: going from 5 to 2 adds -3. The count can thus
            // pass the capacity in either direction in a single write.
            sim.density(k) += value - sim.density(k);
            break;
        default: {
            // One step at a time, so that the count crosses the capacity by
            // increments and decrements of one.
            CellCounts::Count count = sim.density(k);
            while (count < value) ++count;
            while (count > value) count--;
        }
    }
}

// Counts laid out in ways that stretch the search: nearly everything full on
// maps whose rings reach far, no room anywhere, a capacity of 0 or below
// (where only a negative count leaves room), and counts and capacity that
// change between one search and the next.
TEST(ClosestNeighbour, MatchesAScanOnFullMapsAndChangingCounts) {
    struct Layout {
        const char* name;
        int min_side, max_side;
        int capacity;
        // A water cell's count; land cells get 0 (room, but never a candidate).
        int (*count)(std::mt19937& g, int capacity);
        // When set, counts and the capacity are rewritten between probes, so whatever the
        // simulator keeps about room has to follow each write.
        bool changing;
        // Each trial makes 30 searches, which bounds the minimums below: "full" has 12 trials and
        // demands 360 failures, that is, every one of its searches.
        int trials;
        // What the searches must have gone through: at least this many
        // failed and this many found room, one of them at least this far out.
        int min_failed, min_found, min_deepest;
    };
    const Layout layouts[] = {
        {"saturated", 130, 190, 1,
         [](std::mt19937& g, int) {
             // Two cells in ten thousand are free. On a 160x160 map with about 65% water that is
             // some three cells, so a search usually has to cross dozens of rings.
             return draw(g) % 10000 < 2 ? 0 : 1 + static_cast<int>(draw(g) % 2);
         },
         false, 5, 0, 100, 65},
        // Full but for a strip of three columns on the left: rings from the
        // right half reach past the last column before they find room (in
        // the summary, the next row's first cells follow a row's last).
        {"open on the left", 70, 150, 1,
         [](std::mt19937& g, int) { return draw(g) % 1000 < 1 ? 0 : 1; }, false, 6, 0, 100, 32},
        {"full", 10, 90, 2, [](std::mt19937& g, int) { return 2 + static_cast<int>(draw(g) % 3); },
         false, 12, 360, 0, 0},
        {"capacity 0", 10, 90, 0,
         [](std::mt19937& g, int) {
             return draw(g) % 1000 < 4 ? -1 : static_cast<int>(draw(g) % 3);
         },
         false, 12, 1, 200, 10},
        {"capacity below 0", 10, 90, -3,
         [](std::mt19937& g, int) {
             // Against a capacity of -3, the counts -4 and -5 leave room, while -3 to 1 do not.
             return draw(g) % 1000 < 4 ? -4 - static_cast<int>(draw(g) % 2)
                                       : -3 + static_cast<int>(draw(g) % 5);
         },
         false, 12, 1, 200, 10},
        {"changing", 5, 70, 2,
         [](std::mt19937& g, int capacity) {
             return draw(g) % 100 < 10 ? static_cast<int>(draw(g) % 2)
                                       : capacity + static_cast<int>(draw(g) % 2);
         },
         true, 12, 1, 300, 10},
    };
    std::mt19937 g(77);
    for (const Layout& layout : layouts) {
        int searches = 0;
        int failures = 0;
        int deepest = 0;  // ring of the farthest cell found
        for (int trial = 0; trial < layout.trials; ++trial) {
            const auto side = [&] {
                // Both ends are included: 5 to 70 takes the draw modulo 66, giving 0 to 65 on top
                // of 5.
                return layout.min_side +
                       static_cast<int>(draw(g) % static_cast<std::uint64_t>(layout.max_side -
                                                                             layout.min_side + 1));
            };
            const int rows = side();
            const int cols = side();
            int capacity = layout.capacity;
            const Eigen::MatrixXi map = random_map(g, rows, cols);
            auto sim = counted(map, capacity, trial);
            Eigen::MatrixXi density = Eigen::MatrixXi::Zero(rows, cols);
            for (Eigen::Index k = 0; k < density.size(); ++k) {
                // Cells that are not water keep 0, which is below any positive capacity. The
                // search must turn them down because of the map and not because of their count.
                if (map(k) == 1) density(k) = layout.count(g, capacity);
                const Eigen::Index column = k / rows;
                // The name is a char pointer, so it is made a string to compare the text and not
                // the address. The first three columns are then emptied whatever the layout's
                // function gave them.
                if (std::string(layout.name) == "open on the left" && column < 3) {
                    density(k) = 0;
                }
                // Using k as the way makes neighbouring cells go through the four ways of writing
                // in turn.
                write_count(*sim, k, density(k), static_cast<unsigned>(k));
            }
            // Held from the start and written through much later.
            const Eigen::Index held_at =
                static_cast<Eigen::Index>(draw(g) % static_cast<std::uint64_t>(density.size()));
            CellCounts::Count held = sim->density(held_at);
            for (int probe = 0; probe < 30; ++probe) {
                SCOPED_TRACE(testing::Message() << layout.name << " trial " << trial << " map "
                                                << rows << "x" << cols << " probe " << probe);
                if (layout.changing) {
                    for (int change = static_cast<int>(draw(g) % 4); change > 0; --change) {
                        const auto k = static_cast<Eigen::Index>(
                            draw(g) % static_cast<std::uint64_t>(density.size()));
                        // New counts run from -1 to 3 and new capacities from 0 to 3, so a change
                        // can open a cell, close it or leave it as it was.
                        density(k) = -1 + static_cast<int>(draw(g) % 5);
                        write_count(*sim, k, density(k), static_cast<unsigned>(draw(g)));
                    }
                    if (probe == 15) {
                        density(held_at) = 0;
                        // This writes through the handle taken before the first probe, after many
                        // other writes, and must still reach the cell. The plain matrix gets the
                        // same value beside it so that the scan agrees.
                        held = 0;
                    }
                    if (probe % 10 == 9) {
                        capacity = static_cast<int>(draw(g) % 4);
                        // The capacity is assigned straight to the member, with no reset, and the
                        // very next search has to judge all counts by the new limit.
                        sim->max_contamination_value = capacity;
                    }
                }
                Eigen::VectorXd p(2);
                p(0) = -0.999 + (rows + 0.998) * expected_canonical(g);
                p(1) = -0.999 + (cols + 0.998) * expected_canonical(g);
                // Whole coordinates; a little below the next whole number;
                // and the largest double below it, which a whole offset can
                // round up onto the next cell (4 - 2^-51 plus 1 is 5).
                switch (probe % 6) {
                    case 1:
                        p(0) = std::floor(p(0));
                        break;
                    case 2:
                        p(1) = std::floor(p(1)) + (1.0 - 0x1p-19);
                        break;
                    case 3:
                        // From 3.2 this gives the largest double below 4. A start between -1 and 0
                        // has the floor -1, the sum is 0, and nextafter(0, 0) stays 0.
                        p(0) = std::nextafter(std::floor(p(0)) + 1.0, 0.0);
                        break;
                    case 4:
                        p(1) = std::nextafter(std::floor(p(1)) + 1.0, 0.0);
                        break;
                    default:
                        break;
                }
                Eigen::VectorXd found;
                bool failed = false;
                ASSERT_TRUE(searched_as_scanned(*sim, map, density, capacity, p, found, failed));
                ++searches;
                failures += failed;
                const double da = found(0) - p(0);
                const double db = found(1) - p(1);
                // The distance travelled, rounded down, is the ring of the cell found. A failed
                // search returns its starting point and counts as distance 0, so it cannot raise
                // the maximum.
                deepest = std::max(deepest, static_cast<int>(std::sqrt(da * da + db * db)));
            }
            // After all probes the counts must equal the plain matrix. This shows that every write
            // arrived, the one through the held handle included, and that searching changed none.
            ASSERT_TRUE(same_matrix(sim->density, density));
        }
        EXPECT_GE(failures, layout.min_failed) << layout.name;
        EXPECT_GE(searches - failures, layout.min_found) << layout.name;
        EXPECT_GE(deepest, layout.min_deepest) << layout.name;
    }
}

// The search visits only the offsets that land inside the map. From a
// position outside it, and on maps one cell thin, where nearly every offset of
// a ring falls off the map, it must still find what the full scan finds.
TEST(ClosestNeighbour, MatchesAScanFromOutsideTheMapAndOnThinMaps) {
    std::mt19937 g(21);
    const std::pair<int, int> shapes[] = {{1, 90}, {90, 1}, {2, 60}, {7, 9}, {1, 1}, {25, 3}};
    for (int trial = 0; trial < 60; ++trial) {
        const auto shape = shapes[trial % 6];
        const int rows = shape.first;
        const int cols = shape.second;
        const Eigen::MatrixXi map = random_map(g, rows, cols);
        auto sim = counted(map, 1, trial);
        Eigen::MatrixXi density(rows, cols);
        for (Eigen::Index k = 0; k < density.size(); ++k) {
            density(k) = draw(g) % 100 < 8 ? 0 : 1;
            sim->density(k) = density(k);
        }
        for (int probe = 0; probe < 30; ++probe) {
            Eigen::VectorXd p(2);
            // Starts reach 12 cells beyond the map on either side, so for some of them the first
            // rings lie wholly outside it.
            p(0) = -12.0 + (rows + 24.0) * expected_canonical(g);
            p(1) = -12.0 + (cols + 24.0) * expected_canonical(g);
            // NaN, an infinity and 1e300 stay off the map whatever offset is added. The scan then
            // finds nothing, and the engine must return the same odd point bit for bit, print the
            // message and draw nothing.
            if (probe == 0) p(0) = std::nan("");
            if (probe == 1) p(1) = -std::numeric_limits<double>::infinity();
            if (probe == 2) p(0) = 1e300;
            if (probe % 7 == 3) p(1) = std::floor(p(1));
            Eigen::VectorXd found;
            bool failed = false;
            ASSERT_TRUE(searched_as_scanned(*sim, map, density, 1, p, found, failed))
                << "map " << rows << "x" << cols;
        }
    }
}

// Before the first reset there are no counts to find room in.
TEST(ClosestNeighbour, NoRoomBeforeAnyReset) {
    auto sim = make_sim(water(9, 9));
    const std::mt19937 before = sim->gen.standard_engine();
    CoutCapture out;
    const Eigen::VectorXd found = sim->get_closest_neighbourgh(Eigen::Vector2d(4.5, 4.5));
    EXPECT_EQ(out.text(), "looked for too long\n");
    EXPECT_EQ(found(0), 4.5);
    EXPECT_EQ(found(1), 4.5);
    // The generator must not have moved: with no candidates there is nothing to choose between.
    EXPECT_TRUE(sim->gen == before);
}

TEST(ClosestNeighbour, RingOneOrderAndFractionalPartsCarried) {
    // From (2.5, 2.5) only the offsets (-1, 0) and (1, 1) are free.
    auto sim = counted(water(5, 5), 1);
    for (Eigen::Index k = 0; k < sim->density.size(); ++k) sim->density(k) = 1;
    sim->density(1, 2) = 0;
    sim->density(3, 3) = 0;
    struct Case {
        std::uint32_t output;
        double first, second;
    };
    // The offsets are listed with (-1, 0) before (1, 1), so the lowest output picks (1.5, 2.5) and
    // the highest picks (3.5, 3.5).
    for (const Case& c : {Case{0u, 1.5, 2.5}, Case{0xffffffffu, 3.5, 3.5}}) {
        // The second forced output, 5, is a marker. Reading it straight after the search shows
        // that the search used up just the first.
        if (!force_next_outputs(sim->gen, {c.output, 5u}))
            GTEST_SKIP() << "engine state not settable";
        const Eigen::VectorXd found = sim->get_closest_neighbourgh(Eigen::Vector2d(2.5, 2.5));
        EXPECT_EQ(found(0), c.first);
        EXPECT_EQ(found(1), c.second);
        EXPECT_EQ(sim->gen(), 5u);  // exactly one output
    }

    auto wide = counted(water(8, 8), 1);
    for (Eigen::Index k = 0; k < wide->density.size(); ++k) wide->density(k) = 1;
    wide->density(4, 5) = 0;
    const Eigen::VectorXd found = wide->get_closest_neighbourgh(Eigen::Vector2d(3.7, 5.2));
    // The one free cell (4, 5) is reached from (3.7, 5.2) by the offset (1, 0). The expected value
    // is written as the same addition, so its rounding matches.
    EXPECT_EQ(found(0), 3.7 + 1.0);
    EXPECT_EQ(found(1), 5.2);
}

TEST(ClosestNeighbour, CellNearRowZeroCountsTwice) {
    // From (0.5, 3.5) the offsets (-1, 1) and (0, 1) both reach cell (0, 4).
    auto sim = counted(water(3, 6), 1);
    for (Eigen::Index k = 0; k < sim->density.size(); ++k) sim->density(k) = 1;
    sim->density(0, 4) = 0;
    struct Case {
        std::uint32_t output;
        double first;
    };
    // Row -0.5 truncates to 0 just as 0.5 does, so one cell appears twice among the candidates and
    // is twice as likely. The point returned keeps its negative row, and the lowest output picks
    // that one.
    for (const Case& c : {Case{0u, -0.5}, Case{0xffffffffu, 0.5}}) {
        if (!force_next_outputs(sim->gen, {c.output, 5u}))
            GTEST_SKIP() << "engine state not settable";
        const Eigen::VectorXd found = sim->get_closest_neighbourgh(Eigen::Vector2d(0.5, 3.5));
        EXPECT_EQ(found(0), c.first);
        EXPECT_EQ(found(1), 4.5);
        EXPECT_EQ(sim->gen(), 5u);
    }
}

TEST(ClosestNeighbour, RadiusLimitIsAThirdOfEachExtent) {
    // From (0.5, 0.5), with every cell full but (fr, fc): that cell lies in
    // ring floor(sqrt(fr^2 + fc^2)), and is found only within the limit.
    struct Case {
        int rows, cols;
        int free_row, free_col;
        bool found;
    };
    // The cases come close to the limit from both sides: on 100x60 it is 33 + 20 = 53, so a free
    // cell 53 rows away is found and one 54 rows away is not.
    const Case cases[] = {
        {2, 2, 0, 1, false},                          // limit 0
        {2, 2, 1, 1, false},     {2, 5, 0, 1, true},  // limit 0 + 1
        {2, 5, 0, 2, false},     {5, 2, 1, 0, true},
        {5, 2, 2, 0, false},     {3, 3, 2, 0, true},  // limit 1 + 1
        {3, 3, 2, 2, true},                           // offset (2, 2): floor(sqrt(8)) = 2
        {3, 5, 0, 2, true},                           // limit 1 + 1
        {3, 5, 0, 3, false},     {1, 8, 0, 2, true},
        {1, 8, 0, 3, false},     {100, 60, 53, 0, true},  // limit 33 + 20
        {100, 60, 54, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.rows << "x" << c.cols << " free " << c.free_row << "," << c.free_col);
        auto sim = counted(water(c.rows, c.cols), 1);
        for (Eigen::Index k = 0; k < sim->density.size(); ++k) sim->density(k) = 1;
        sim->density(c.free_row, c.free_col) = 0;
        const std::mt19937 before = sim->gen.standard_engine();
        CoutCapture out;
        const Eigen::VectorXd found = sim->get_closest_neighbourgh(Eigen::Vector2d(0.5, 0.5));
        if (c.found) {
            EXPECT_EQ(out.text(), "");
            // The cell is compared and not the point, because a cell in row 0 or column 0 can also
            // be reached at a coordinate of -0.5.
            EXPECT_EQ(SIMULATOR::cell_of(found(0)), c.free_row);
            EXPECT_EQ(SIMULATOR::cell_of(found(1)), c.free_col);
            EXPECT_FALSE(sim->gen == before);
        } else {
            EXPECT_EQ(out.text(), "looked for too long\n");
            EXPECT_EQ(found(0), 0.5);
            EXPECT_EQ(found(1), 0.5);
            EXPECT_TRUE(sim->gen == before);
        }
    }
}

TEST(ClosestNeighbour, FirstRingWithRoomWinsAndOnlyWaterCounts) {
    // Ring 1 around (3.5, 3.5) holds one free water cell (2, 4) and a free
    // cell of value 2 at (4, 4); ring 2 holds many free water cells.
    Eigen::MatrixXi map = water(7, 7);
    map(4, 4) = 2;
    auto sim = counted(map, 1);
    // The block takes in ring 1 and the start's own cell. That cell's count has no influence,
    // since the search begins at ring 1 and does not consider staying put.
    for (int r = 2; r <= 4; ++r) {
        for (int c = 2; c <= 4; ++c) sim->density(r, c) = 1;
    }
    sim->density(2, 4) = 0;
    sim->density(4, 4) = 0;
    // With a single candidate the answer must not depend on the generator, so twenty seeds have to
    // agree.
    for (int seed = 0; seed < 20; ++seed) {
        sim->gen.seed(static_cast<std::uint32_t>(seed));
        const Eigen::VectorXd found = sim->get_closest_neighbourgh(Eigen::Vector2d(3.5, 3.5));
        EXPECT_EQ(found(0), 2.5);
        EXPECT_EQ(found(1), 4.5);
    }
    // This closes the last water cell of ring 1. The cell of value 2 is still empty, and the
    // search has to pass it over and go on to ring 2.
    sim->density(2, 4) = 1;
    for (int seed = 0; seed < 20; ++seed) {
        sim->gen.seed(static_cast<std::uint32_t>(seed));
        const Eigen::VectorXd found = sim->get_closest_neighbourgh(Eigen::Vector2d(3.5, 3.5));
        const int r = SIMULATOR::cell_of(found(0));
        const int c = SIMULATOR::cell_of(found(1));
        // The cells of ring 2 have a larger side offset of exactly 2: with both offsets at most 1
        // the distance is at most 1.41, and an offset of 3 is already too far.
        EXPECT_EQ(std::max(std::abs(r - 3), std::abs(c - 3)), 2) << r << "," << c;
    }
}
