// Scenario set-up: argument checks and their messages, what a failed reset
// leaves behind, the order of the random draws, the particle counts and the
// two generated current fields.
#include "simulator_support.h"

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace simtest;

namespace {

// 4 rows, 6 columns; (1, 2) is land and (2, 3) holds 2.
Eigen::MatrixXi coast() {
    // The size matters to the callers: kStill and the hand-written messages assume 4 rows and 6
    // columns. Three cells are not water, which leaves 21 that a source may be drawn on.
    Eigen::MatrixXi map = water(4, 6);
    map(1, 2) = 0;
    map(2, 3) = 2;
    map(3, 0) = 0;
    return map;
}

// Every cell equal to 1, by column then by row.
std::vector<std::pair<int, int>> water_cells(const Eigen::MatrixXi& map) {
    // A drawn source is an index into this list, so the order is part of what is tested: walking
    // by row first would turn the same random number into another cell. Cells holding 2 are left
    // out like land.
    std::vector<std::pair<int, int>> cells;
    for (int c = 0; c < map.cols(); ++c) {
        for (int r = 0; r < map.rows(); ++r) {
            if (map(r, c) == 1) cells.emplace_back(r, c);
        }
    }
    return cells;
}

// 0, 1, ..., n - 1 for n >= 3; 0, 2 for n = 2; 1 for n = 1.
std::vector<int> ramp(int n) {
    // A single row or column sits at 1, not 0, and two of them sit 2 apart, so small maps give
    // other field values than the plain index would. For n = 0 the list is empty, and the field
    // loops then never read it.
    if (n == 1) return {1};
    if (n == 2) return {0, 2};
    std::vector<int> values;
    for (int k = 0; k < n; ++k) values.push_back(k);
    return values;
}

// Both matrices are indexed (column, row), the transpose of the map, as the simulator lays out the
// currents it generates itself.
struct Fields {
    Eigen::MatrixXd u, v;
};

// The cellular field drawn from g: centre, then four wavelengths; the second
// frequency of each component divides an extended-precision pi.
Fields cellular_field(std::mt19937& g, int rows, int cols, int* differing = nullptr) {
    const double pi = std::acos(-1.0);
    const long double pi_long = std::acos(-1.0L);
    // The centre is drawn before the wavelengths, and each draw has its own statement so that the
    // order is fixed. On a map without columns the range is 0..-1, which is empty but still costs
    // one output.
    const std::int64_t c1 = expected_uniform_int(g, 0, cols - 1);
    const std::int64_t c2 = expected_uniform_int(g, 0, rows - 1);
    const double L1 = expected_uniform_real(g, 3, 100);
    const double L2 = expected_uniform_real(g, 3, 100);
    const double L3 = expected_uniform_real(g, 3, 100);
    const double L4 = expected_uniform_real(g, 3, 100);
    const double f1 = pi / L1;
    // The division is done in long double and rounded once to double. Dividing a double pi, as f1
    // does, can end in a different last bit, and the tests compare exactly.
    const double f2 = static_cast<double>(pi_long / L2);
    const double g1 = pi / L3;
    const double g2 = static_cast<double>(pi_long / L4);
    // Counts the quotients for which a double pi, even divided in extended
    // precision, would have given another frequency.
    if (differing != nullptr) {
        *differing += (f2 != static_cast<double>(static_cast<long double>(pi) / L2)) +
                      (g2 != static_cast<double>(static_cast<long double>(pi) / L4));
    }
    // The first ramp runs over the rows and is read with j; the second runs over the columns and
    // is read with i.
    const std::vector<int> x_ramp = ramp(rows);
    const std::vector<int> y_ramp = ramp(cols);
    Fields f{Eigen::MatrixXd(cols, rows), Eigen::MatrixXd(cols, rows)};
    // From here on no random numbers are used, so the size of the map does not change how far g
    // moves, apart from rejections in the two centre draws.
    for (int i = 0; i < cols; ++i) {
        for (int j = 0; j < rows; ++j) {
            const double D1 = static_cast<double>(x_ramp[static_cast<std::size_t>(j)] - c1);
            const double D2 = static_cast<double>(y_ramp[static_cast<std::size_t>(i)] - c2);
            // The two components have separate frequency pairs: f1 and f2 shape u, g1 and g2 shape
            // v. Each value is a product of a sine and a cosine, so it stays within -1 and 1.
            f.u(i, j) = std::sin(f2 * D1) * std::cos(f1 * D2);
            f.v(i, j) = -std::cos(g2 * D1) * std::sin(g1 * D2);
        }
    }
    return f;
}

// The triangular field around source (s0, s1); draws at the source's cell
// come from g.
Fields triangular_field(std::mt19937& g, int rows, int cols, int s0, int s1) {
    Fields f{Eigen::MatrixXd::Zero(cols, rows), Eigen::MatrixXd::Zero(cols, rows)};
    // With two rows or columns or fewer there is no interior, so the field stays zero and g is not
    // touched.
    if (cols <= 2 || rows <= 2) return f;
    // The outermost entries are skipped and keep their zeros. A source on the border is therefore
    // never met by the loop, and nothing is drawn for it.
    for (int i = 1; i <= cols - 2; ++i) {
        for (int j = 1; j <= rows - 2; ++j) {
            // i counts columns and s1 is the source's column; j counts rows and s0 is its row.
            const double di = i - s1;
            const double dj = j - s0;
            if (di == 0 && dj == 0) {
                // The source's own entry has no direction, so both components are drawn from -1, 0
                // and 1. u has to come first, since a swap would exchange the values.
                f.u(i, j) = static_cast<double>(expected_uniform_int(g, -1, 1));
                f.v(i, j) = static_cast<double>(expected_uniform_int(g, -1, 1));
            } else if (std::abs(dj) <= std::abs(di)) {
                // Keeps the sign and lets the strength fall with distance: di = -2 gives -2 /
                // 2^1.2, about -0.87. Ties between the two distances come here, so on a diagonal u
                // is set and v stays zero.
                f.u(i, j) = di / std::pow(std::abs(di), 1.2);
            } else {
                f.v(i, j) = dj / std::pow(std::abs(dj), 1.2);
            }
        }
    }
    return f;
}

// Independent count of particles per cell. Truncation goes toward zero, so -0.7 counts in row 0.
// Positions must already lie on the map, as the indices are not checked here.
Eigen::MatrixXi counts_of(const Eigen::MatrixXd& particles, int rows, int cols) {
    Eigen::MatrixXi density = Eigen::MatrixXi::Zero(rows, cols);
    for (Eigen::Index k = 0; k < particles.cols(); ++k) {
        density(static_cast<int>(std::trunc(particles(0, k))),
                static_cast<int>(std::trunc(particles(1, k)))) += 1;
    }
    return density;
}

// Runs one reset and returns the text of its std::runtime_error, or "(accepted)" if it went
// through. Other exception types pass on to the test. The fields are taken in the order of reset
// itself, v before u, which is easy to swap because both have the same type.
std::string refused(SIMULATOR& sim, int seed, const Eigen::MatrixXi& sources,
                    const Eigen::MatrixXd& v, const Eigen::MatrixXd& u,
                    const Eigen::VectorXd& wind_speed, const Eigen::MatrixXd& particles,
                    std::string* printed = nullptr) {
    // Keeps the reset's output off the console even when the caller does not ask for it.
    CoutCapture out;
    std::string message = "(accepted)";
    try {
        sim.reset(seed, sources, v, u, wind_speed, particles);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    if (printed != nullptr) *printed = out.text();
    return message;
}

// Checks that a simulator left by a failed reset refuses to run. It tries both step and the
// normalized density and compares the engine afterwards, so a refusal that had already drawn
// something would be noticed.
void expect_not_initiated(SIMULATOR& sim) {
    EXPECT_FALSE(sim.initiated);
    const std::mt19937 before = sim.gen.standard_engine();
    for (int k = 0; k < 2; ++k) {
        try {
            if (k == 0)
                sim.step();
            else
                sim.get_normalized_density(true);
            // Reached when the call above did not throw. The failure is recorded without an
            // exception, so the second entry point is still tried.
            ADD_FAILURE() << "ran on an incomplete scenario";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Environment not initiated!");
        }
    }
    EXPECT_TRUE(sim.gen == before);
}

// Currents of zero in the shape of coast(), 4 rows by 6 columns. Supplied fields follow the map's
// own layout, unlike generated ones.
const Eigen::MatrixXd kStill = Eigen::MatrixXd::Zero(4, 6);

// kStill with one value changed.
Eigen::MatrixXd still_but(int r, int c, double value) {
    Eigen::MatrixXd field = kStill;
    field(r, c) = value;
    return field;
}

}  // namespace

TEST(ResetErrors, EachMessageIsPrintedThenThrown) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        int sources;
        Eigen::MatrixXi source_points;
        Eigen::MatrixXd v, u;
        Eigen::VectorXd wind_speed;
        Eigen::MatrixXd particles;
        // A std::string because the message for the vast particle is put together at run time.
        std::string message;
    };
    const Eigen::MatrixXi two = points({{0, 0}, {2, 5}});
    // Source, particle and current shapes are reported with columns first, so a 3-row, 2-column
    // source matrix reads 2x3. In the current messages u is named before v, although the table
    // lists v first: with v missing the text is "6x4  0x0". Rows with two faults fix the order of
    // the checks: wind, then particles, then currents, and shapes before values.
    const Case cases[] = {
        {"source matrix transposed", 3, Eigen::MatrixXi::Zero(3, 2), kStill, kStill, wind(0, 0),
         no_particles(), "bad source points shape 2x3 when it should be 3x2"},
        {"too few sources", 3, two, kStill, kStill, wind(0, 0), no_particles(),
         "bad source points shape 2x2 when it should be 3x2"},
        {"first coordinate equals size_y", 2, points({{0, 0}, {4, 0}}), kStill, kStill, wind(0, 0),
         no_particles(), "bad source point position 4,0 is out of bounds"},
        {"second coordinate equals size_x", 1, points({{0, 6}}), kStill, kStill, wind(0, 0),
         no_particles(), "bad source point position 0,6 is out of bounds"},
        {"land", 1, points({{1, 2}}), kStill, kStill, wind(0, 0), no_particles(),
         "bad source point position 1,2 is not visitable"},
        {"value 2", 1, points({{2, 3}}), kStill, kStill, wind(0, 0), no_particles(),
         "bad source point position 2,3 is not visitable"},
        {"negative first", 1, points({{-1, 0}}), kStill, kStill, wind(0, 0), no_particles(),
         "bad source point position -1,0 is not visitable"},
        {"negative second", 1, points({{0, -3}}), kStill, kStill, wind(0, 0), no_particles(),
         "bad source point position 0,-3 is not visitable"},
        {"first offender named", 3, points({{0, 0}, {1, 2}, {9, 9}}), kStill, kStill, wind(0, 0),
         no_particles(), "bad source point position 1,2 is not visitable"},
        {"wind of 3", 2, two, kStill, kStill, Eigen::VectorXd::Zero(3), no_particles(),
         "bad wind speed shape 1x3 when it should be 2x1"},
        {"wind of 1", 2, two, kStill, kStill, Eigen::VectorXd::Zero(1), no_particles(),
         "bad wind speed shape 1x1 when it should be 2x1"},
        {"particles 3x5", 2, two, kStill, kStill, wind(0, 0), Eigen::MatrixXd::Zero(3, 5),
         "bad contamination position shape 5x3 when it should be 2xN"},
        {"particles 1x4", 2, two, kStill, kStill, wind(0, 0), Eigen::MatrixXd::Zero(1, 4),
         "bad contamination position shape 4x1 when it should be 2xN"},
        {"u alone", 2, two, no_field(), kStill, wind(0, 0), no_particles(),
         "bad u or v shape 6x4  0x0 when it should be 6x4"},
        {"v alone", 2, two, kStill, no_field(), wind(0, 0), no_particles(),
         "bad u or v shape 0x0  6x4 when it should be 6x4"},
        {"fields transposed", 2, two, Eigen::MatrixXd::Zero(6, 4), Eigen::MatrixXd::Zero(6, 4),
         wind(0, 0), no_particles(), "bad u or v shape 4x6  4x6 when it should be 6x4"},
        {"u short of a row", 2, two, kStill, Eigen::MatrixXd::Zero(3, 6), wind(0, 0),
         no_particles(), "bad u or v shape 6x3  6x4 when it should be 6x4"},
        {"particle row equals size_y", 2, two, kStill, kStill, wind(0, 0),
         positions({{0.5, 0.5}, {4.0, 0.0}, {-1.0, -1.0}}),
         "bad contamination position 4.000000,0.000000 is out of bounds"},
        {"particle row -1", 2, two, kStill, kStill, wind(0, 0), positions({{-1.0, 2.5}}),
         "bad contamination position -1.000000,2.500000 is out of bounds"},
        {"particle column 6.25", 2, two, kStill, kStill, wind(0, 0), positions({{0.0, 6.25}}),
         "bad contamination position 0.000000,6.250000 is out of bounds"},
        {"infinite particle", 2, two, kStill, kStill, wind(0, 0), positions({{0.5, inf}}),
         "bad contamination position 0.500000,inf is out of bounds"},
        {"NaN particle", 2, two, kStill, kStill, wind(0, 0),
         positions({{std::numeric_limits<double>::quiet_NaN(), 1.0}}),
         "bad contamination position nan,1.000000 is out of bounds"},
        {"particle beyond int", 2, two, kStill, kStill, wind(0, 0),
         positions({{1.0, 4294967296.5}}),
         "bad contamination position 1.000000,4294967296.500000 is out of bounds"},
        // Hundreds of digits each: the whole message, not a cut one.
        {"vast particle", 2, two, kStill, kStill, wind(0, 0), positions({{-1e300, 1e300}}),
         "bad contamination position " + std::to_string(-1e300) + "," + std::to_string(1e300) +
             " is out of bounds"},
        {"NaN wind", 2, two, kStill, kStill, wind(nan, 0), no_particles(),
         "bad wind speed value nan"},
        {"infinite second wind component", 2, two, kStill, kStill, wind(0.5, -inf), no_particles(),
         "bad wind speed value -inf"},
        {"wind checked before the particles", 2, two, kStill, kStill, wind(inf, 0),
         Eigen::MatrixXd::Zero(3, 5), "bad wind speed value inf"},
        {"infinite u", 2, two, kStill, still_but(3, 5, inf), wind(0, 0), no_particles(),
         "bad u or v value inf at 3,5"},
        {"u before v in a cell", 2, two, still_but(1, 4, nan), still_but(1, 4, -inf), wind(0, 0),
         no_particles(), "bad u or v value -inf at 1,4"},
        {"row by row", 2, two, still_but(0, 5, nan), still_but(1, 0, inf), wind(0, 0),
         no_particles(), "bad u or v value nan at 0,5"},
        {"shape before values", 2, two, Eigen::MatrixXd::Constant(6, 4, nan), kStill, wind(0, 0),
         no_particles(), "bad u or v shape 6x4  4x6 when it should be 6x4"},
        {"particles checked before the currents", 2, two, still_but(0, 0, nan), kStill, wind(0, 0),
         positions({{0.0, 6.25}}), "bad contamination position 0.000000,6.250000 is out of bounds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Params p;
        p.sources = c.sources;
        // Each case gets a new simulator, so a scenario accepted or refused earlier cannot
        // influence what this one leaves behind.
        auto sim = make_sim(coast(), p);
        std::string printed;
        EXPECT_EQ(refused(*sim, 1, c.source_points, c.v, c.u, c.wind_speed, c.particles, &printed),
                  c.message);
        // The printed text is the thrown message plus one newline, with nothing before or after
        // it.
        EXPECT_EQ(printed, c.message + "\n");
        expect_not_initiated(*sim);
    }
}

TEST(ResetErrors, DrawingSourcesOnAMapWithoutWater) {
    Params p;
    p.sources = 2;
    Eigen::MatrixXi land = Eigen::MatrixXi::Zero(3, 3);
    // The cell holding 2 is not visitable either, so the map has no place for a source although it
    // is not all zeros.
    land(1, 1) = 2;
    auto sim = make_sim(land, p);
    std::string printed;
    EXPECT_EQ(
        refused(*sim, 4, no_sources(), no_field(), no_field(), no_wind(), no_particles(), &printed),
        "map has no visitable cells");
    EXPECT_EQ(printed, "map has no visitable cells\n");
    // Seeding comes before the search for water, so the new seed is in force, and the failed draw
    // has taken no output.
    EXPECT_TRUE(sim->gen == std::mt19937(4u));
    // The sources still hold the zeros they had before the first reset; no half-drawn column is
    // left.
    EXPECT_TRUE(same_matrix(sim->source_points, Eigen::MatrixXi::Zero(2, 2)));
    expect_not_initiated(*sim);

    // Without sources there is nothing to draw, and the scenario is fine.
    p.sources = 0;
    auto none = make_sim(land, p);
    EXPECT_EQ(refused(*none, 4, no_sources(), no_field(), no_field(), no_wind(), no_particles()),
              "(accepted)");
    EXPECT_TRUE(none->initiated);
}

TEST(ResetErrors, InsideParticlesNearTheEdgesAreAccepted) {
    Params p;
    p.sources = 1;
    auto sim = make_sim(coast(), p);
    // These truncate to cells (0, 5), (3, 0) and (1, 2). Anything above -1 still lands in row or
    // column 0, which is why -0.999 passes here while -1.0 is refused in the table above.
    const Eigen::MatrixXd edge = positions({{-0.7, 5.9}, {3.999, -0.999}, {1.5, 2.5}});
    EXPECT_EQ(refused(*sim, 1, points({{0, 0}}), kStill, kStill, wind(0, 0), edge), "(accepted)");
    EXPECT_TRUE(same_matrix(sim->contamination_position, edge));
    EXPECT_EQ(sim->density(0, 5), 1);
    EXPECT_EQ(sim->density(3, 0), 1);  // land still counts
    EXPECT_EQ(sim->density(1, 2), 1);
}

// Reset applies its stages in order: seed and step count, sources, wind, particles, then currents
// with the density. Each block below makes a later stage fail and checks that the stages before it
// took effect while those after it kept their old values. The blocks share one simulator, so their
// order matters.
TEST(ResetFailure, EarlierStagesStayApplied) {
    const Eigen::MatrixXi map = coast();
    const auto cells = water_cells(map);
    Params p;
    p.sources = 2;
    p.seed = 11;
    p.gamma = 0.2;
    auto sim = make_sim(map, p);
    Eigen::MatrixXd v0(4, 6), u0(4, 6);
    // Filled so that no two entries of a field are equal; a transposed field or a swap of u and v
    // would then be seen.
    for (int k = 0; k < 24; ++k) {
        v0(k) = 0.01 * k;
        u0(k) = -0.02 * k;
    }
    const Eigen::MatrixXi sources0 = points({{0, 1}, {2, 5}});
    const Eigen::MatrixXd particles0 = positions({{0.5, 0.5}, {2.25, 4.75}, {3.5, 5.5}});
    sim->reset(5, sources0, v0, u0, wind(0.1, -0.2), particles0);
    sim->source_fuel = 0;
    sim->step();
    // Two steps leave a step count other than zero, so the first failed reset can show that it was
    // cleared.
    sim->step();
    ASSERT_EQ(sim->step_count, 2);
    // Copied now, as the reference for the first three refusals, which must leave the particles
    // alone.
    const Eigen::MatrixXd moved = sim->contamination_position.matrix();
    const Eigen::MatrixXi density0 = sim->density.matrix();

    // Currents and density are written last, so all four failures have to leave them as the first
    // scenario had them.
    auto expect_untouched_currents = [&] {
        EXPECT_TRUE(same_matrix(sim->u, u0));
        EXPECT_TRUE(same_matrix(sim->v, v0));
        EXPECT_TRUE(same_matrix(sim->density, density0));
        EXPECT_FALSE(sim->currents_transposed);
    };
    // Repeats the source draws on g, which is passed by reference so that the caller can go on
    // with the wind draws from the right place.
    auto drawn_sources = [&](std::mt19937& g) {
        Eigen::MatrixXi s(2, 2);
        for (int k = 0; k < 2; ++k) {
            const auto i = expected_uniform_int(g, 0, static_cast<std::int64_t>(cells.size()) - 1);
            s(0, k) = cells[static_cast<std::size_t>(i)].first;
            s(1, k) = cells[static_cast<std::size_t>(i)].second;
        }
        return s;
    };

    {
        SCOPED_TRACE("sources refused");
        // The first source is on land. By then the seed and the step count have been applied, but
        // nothing has been drawn and the earlier sources remain.
        EXPECT_NE(refused(*sim, 21, points({{1, 2}, {0, 0}}), v0, u0, wind(0, 0), no_particles()),
                  "(accepted)");
        EXPECT_EQ(sim->random_seed, 21);
        EXPECT_TRUE(sim->gen == std::mt19937(21u));
        EXPECT_EQ(sim->step_count, 0);
        EXPECT_TRUE(same_matrix(sim->source_points, sources0));
        EXPECT_TRUE(same_matrix(sim->wind_speed, wind(0.1, -0.2)));
        EXPECT_TRUE(same_matrix(sim->contamination_position, moved));
        expect_untouched_currents();
        expect_not_initiated(*sim);
    }
    {
        SCOPED_TRACE("wind refused");
        // A wind of four values is refused after the sources have been drawn and stored. The
        // engine has moved by those draws and no further.
        EXPECT_NE(refused(*sim, 22, no_sources(), v0, u0, Eigen::VectorXd::Zero(4), no_particles()),
                  "(accepted)");
        std::mt19937 g(22u);
        EXPECT_TRUE(same_matrix(sim->source_points, drawn_sources(g)));
        EXPECT_TRUE(sim->gen == g);
        EXPECT_TRUE(same_matrix(sim->wind_speed, wind(0.1, -0.2)));
        EXPECT_TRUE(same_matrix(sim->contamination_position, moved));
        expect_untouched_currents();
        expect_not_initiated(*sim);
    }
    {
        SCOPED_TRACE("particles refused");
        // Row 9 is off the map. With no wind supplied, two values have been drawn and stored
        // before the particles are looked at.
        EXPECT_NE(refused(*sim, 23, no_sources(), v0, u0, no_wind(), positions({{9.0, 0.0}})),
                  "(accepted)");
        std::mt19937 g(23u);
        EXPECT_TRUE(same_matrix(sim->source_points, drawn_sources(g)));
        // Two statements, not two arguments of one call, because C++ leaves the order in which
        // arguments are evaluated open and the components could be exchanged.
        const double w0 = expected_uniform_real(g, -1, 1);
        const double w1 = expected_uniform_real(g, -1, 1);
        EXPECT_TRUE(same_matrix(sim->wind_speed, wind(w0, w1)));
        EXPECT_TRUE(sim->gen == g);
        EXPECT_TRUE(same_matrix(sim->contamination_position, moved));
        expect_untouched_currents();
        expect_not_initiated(*sim);
    }
    {
        SCOPED_TRACE("currents refused");
        // Supplying u without v fails at the last stage. By then the particles have been placed on
        // the new sources, while the density still belongs to the old scenario.
        EXPECT_NE(refused(*sim, 24, no_sources(), no_field(), u0, no_wind(), no_particles()),
                  "(accepted)");
        std::mt19937 g(24u);
        const Eigen::MatrixXi s = drawn_sources(g);
        EXPECT_TRUE(same_matrix(sim->source_points, s));
        // The values are not needed here; the calls bring g past the two wind draws.
        expected_uniform_real(g, -1, 1);
        expected_uniform_real(g, -1, 1);
        EXPECT_TRUE(sim->gen == g);
        EXPECT_TRUE(same_matrix(sim->contamination_position, s.cast<double>()));
        expect_untouched_currents();
        expect_not_initiated(*sim);
    }
    {
        SCOPED_TRACE("accepted again");
        // A failed reset is not final: complete arguments on the same simulator make it ready
        // again.
        EXPECT_EQ(refused(*sim, 25, sources0, v0, u0, wind(0, 0), no_particles()), "(accepted)");
        EXPECT_TRUE(sim->initiated);
        // The density now matches the particles again, one on each of the two sources.
        EXPECT_TRUE(same_matrix(sim->density, counts_of(sources0.cast<double>(), 4, 6)));
        sim->step();
        EXPECT_EQ(sim->step_count, 1);
    }
}

TEST(ResetDraws, SourcesThenWindThenCellularCurrents) {
    Eigen::MatrixXi map = water(5, 7);
    map(0, 0) = 0;
    map(2, 3) = 0;
    map(4, 6) = 2;
    // 32 of the 35 cells are water, so each source draws an index from 0 to 31.
    const auto cells = water_cells(map);
    Params p;
    p.sources = 4;
    // Differs from the seed of the first reset, so a reset that ignored its seed would fail at
    // once.
    p.seed = 99;
    auto sim = make_sim(map, p);
    // One reference engine lives through all three scenarios. The second and third start where the
    // one before stopped, so a miscounted draw also shows up later.
    std::mt19937 g(7u);
    for (int scenario = 0; scenario < 3; ++scenario) {
        SCOPED_TRACE(scenario);
        // The first scenario re-seeds; the later ones continue the stream.
        sim->reset(scenario == 0 ? 7 : -1, no_sources(), no_field(), no_field(), no_wind(),
                   no_particles());
        Eigen::MatrixXi sources(2, 4);
        // The same cell may come up twice; sources are drawn independently and both are kept.
        for (int k = 0; k < 4; ++k) {
            const auto i = expected_uniform_int(g, 0, static_cast<std::int64_t>(cells.size()) - 1);
            sources(0, k) = cells[static_cast<std::size_t>(i)].first;
            sources(1, k) = cells[static_cast<std::size_t>(i)].second;
        }
        const double w0 = expected_uniform_real(g, -1, 1);
        const double w1 = expected_uniform_real(g, -1, 1);
        const Fields f = cellular_field(g, 5, 7);
        EXPECT_TRUE(same_matrix(sim->source_points, sources));
        EXPECT_TRUE(same_matrix(sim->wind_speed, wind(w0, w1)));
        EXPECT_TRUE(same_matrix(sim->u, f.u));
        EXPECT_TRUE(same_matrix(sim->v, f.v));
        // Without supplied particles there is one per source, in source order, at the whole-number
        // coordinates of its cell.
        EXPECT_TRUE(same_matrix(sim->contamination_position, sources.cast<double>()));
        EXPECT_TRUE(same_matrix(sim->density, counts_of(sources.cast<double>(), 5, 7)));
        EXPECT_TRUE(sim->gen == g);
        EXPECT_TRUE(sim->initiated);
        // Passing -1 in the later scenarios continues the stream and keeps the seed last given.
        EXPECT_EQ(sim->random_seed, 7);
    }
}

TEST(ResetDraws, SourcesThenWindThenTriangularCurrents) {
    const Eigen::MatrixXi map = water(6, 5);
    const auto cells = water_cells(map);
    Params p;
    p.sources = 2;
    p.triangular = true;
    auto sim = make_sim(map, p);
    // Counts the seeds whose first source lies inside the border, that is in rows 1 to 4 and
    // columns 1 to 3. Those need two extra draws for the currents; the others need none.
    int interior = 0;
    for (int seed = 0; seed < 40; ++seed) {
        SCOPED_TRACE(seed);
        sim->reset(seed, no_sources(), no_field(), no_field(), no_wind(), no_particles());
        std::mt19937 g(static_cast<std::uint32_t>(seed));
        Eigen::MatrixXi sources(2, 2);
        for (int k = 0; k < 2; ++k) {
            const auto i = expected_uniform_int(g, 0, static_cast<std::int64_t>(cells.size()) - 1);
            sources(0, k) = cells[static_cast<std::size_t>(i)].first;
            sources(1, k) = cells[static_cast<std::size_t>(i)].second;
        }
        const double w0 = expected_uniform_real(g, -1, 1);
        const double w1 = expected_uniform_real(g, -1, 1);
        // The field is built around the first source; the second has no part in it.
        const Fields f = triangular_field(g, 6, 5, sources(0, 0), sources(1, 0));
        interior +=
            sources(0, 0) >= 1 && sources(0, 0) <= 4 && sources(1, 0) >= 1 && sources(1, 0) <= 3;
        ASSERT_TRUE(same_matrix(sim->source_points, sources));
        ASSERT_TRUE(same_matrix(sim->wind_speed, wind(w0, w1)));
        ASSERT_TRUE(same_matrix(sim->u, f.u));
        ASSERT_TRUE(same_matrix(sim->v, f.v));
        ASSERT_TRUE(sim->gen == g);
    }
    // Makes sure the 40 seeds covered both kinds of source, so neither path goes untested if the
    // draws change.
    EXPECT_GT(interior, 5);
    EXPECT_LT(interior, 40);
}

TEST(ResetDraws, SameSeedSameScenario) {
    for (bool triangular : {false, true}) {
        Params p;
        p.triangular = triangular;
        auto a = make_sim(coast(), p);
        auto b = make_sim(coast(), p);
        // Gives b a past that a does not have. The seed passed to the next reset must be enough to
        // make the two agree.
        b->reset(3, no_sources(), no_field(), no_field(), no_wind(),
                 no_particles());  // other history
        for (auto* sim : {a.get(), b.get()}) {
            sim->reset(7, no_sources(), no_field(), no_field(), no_wind(), no_particles());
        }
        EXPECT_TRUE(same_matrix(a->source_points, b->source_points.matrix()));
        EXPECT_TRUE(same_matrix(a->wind_speed, b->wind_speed.matrix()));
        EXPECT_TRUE(same_matrix(a->u, b->u.matrix()));
        EXPECT_TRUE(same_matrix(a->v, b->v.matrix()));
        EXPECT_TRUE(same_matrix(a->density, b->density.matrix()));
        EXPECT_TRUE(a->gen == b->gen);
    }
}

TEST(ResetReuse, RefuelThenResetRunsAsANewSimulator) {
    // A simulator that has run, refuelled and reset with another seed, steps
    // as one made new for that seed: the same particles, counts, arrivals,
    // fuel, release accumulator and stream, for generated and supplied
    // currents.
    for (bool supplied : {false, true}) {
        Params p;
        p.sources = 2;
        // The fuel is small against the 400 steps that follow, so the first run spends some of it.
        p.fuel = 120;
        p.flow = 0.37;
        p.seed = 9;
        const Eigen::MatrixXd u = Eigen::MatrixXd::Constant(4, 6, 0.02);
        const Eigen::MatrixXd v = Eigen::MatrixXd::Constant(4, 6, -0.01);
        const Eigen::MatrixXd field_u = supplied ? u : no_field();
        const Eigen::MatrixXd field_v = supplied ? v : no_field();
        auto used = make_sim(coast(), p);
        used->console = false;
        // Here tracking is turned on before the reset, and for the new simulator after it. Both
        // orders must lead to the same arrival table.
        used->track_arrival(true);
        used->reset(5, no_sources(), field_v, field_u, no_wind(), no_particles());
        used->advance(400);
        // Without this the test could pass with a refuel that does nothing.
        ASSERT_LT(used->source_fuel, p.fuel);  // the first run spent fuel
        // A reset does not restore the fuel, as the ParticlesPerCellAndUntouchedBudget test shows,
        // so refuelling is a separate step before the new scenario.
        used->refuel(p.fuel);
        used->reset(9, no_sources(), field_v, field_u, no_wind(), no_particles());

        auto made = make_sim(coast(), p);
        made->console = false;
        // The new simulator gets the same seed as the second reset above, though it has no run
        // behind it.
        made->reset(9, no_sources(), field_v, field_u, no_wind(), no_particles());
        made->track_arrival(true);
        // Comparing after each stretch of 37 shows roughly where two runs part, and catches
        // differences that might have evened out by the end.
        for (int round = 0; round < 3; ++round) {
            used->advance(37);
            made->advance(37);
            EXPECT_TRUE(
                same_matrix(used->contamination_position, made->contamination_position.matrix()));
            EXPECT_TRUE(same_matrix(used->density, made->density.matrix()));
            EXPECT_TRUE(same_matrix(used->first_arrival, made->first_arrival.matrix()));
            EXPECT_EQ(used->source_fuel, made->source_fuel);
            EXPECT_EQ(used->release_accumulator, made->release_accumulator);
            EXPECT_EQ(used->step_count, made->step_count);
            // Equal engines mean the two runs also drew equally often, so they would go on alike.
            EXPECT_TRUE(used->gen == made->gen);
        }
    }
}

TEST(ResetCounts, ParticlesPerCellAndUntouchedBudget) {
    Params p;
    p.sources = 1;
    auto sim = make_sim(coast(), p);
    // Odd values that a reset would hardly produce by itself; finding them afterwards shows that
    // it left both alone. 2.5 is exact in a float, so the comparison may be exact.
    sim->source_fuel = 5;
    sim->release_accumulator = 2.5f;
    // By truncation the first two share cell (0, 0), -0.7 goes to row 0 and 2.99 stays in row 2.
    const Eigen::MatrixXd particles =
        positions({{0.5, 0.5}, {0.9, 0.2}, {-0.7, 3.9}, {2.99, 0.0}, {1.0, 2.0}, {3.5, 5.5}});
    sim->reset(1, points({{0, 0}}), kStill, kStill, wind(0, 0), particles);
    Eigen::MatrixXi expected = Eigen::MatrixXi::Zero(4, 6);
    expected(0, 0) = 2;
    expected(0, 3) = 1;
    expected(2, 0) = 1;
    expected(1, 2) = 1;  // land
    expected(3, 5) = 1;
    EXPECT_TRUE(same_matrix(sim->density, expected));
    EXPECT_TRUE(same_matrix(sim->contamination_position, particles));
    EXPECT_EQ(sim->source_fuel, 5);
    EXPECT_EQ(sim->release_accumulator, 2.5f);

    // Two rows and no columns count as no particles: one on each source.
    sim->reset(1, points({{2, 4}}), kStill, kStill, wind(0, 0), Eigen::MatrixXd(2, 0));
    // The particle sits on the source's whole-number coordinates, not in the middle of the cell.
    EXPECT_TRUE(same_matrix(sim->contamination_position, positions({{2.0, 4.0}})));
    EXPECT_EQ(sim->density.matrix().sum(), 1);
    EXPECT_EQ(sim->density(2, 4), 1);
}

TEST(ResetCounts, EverythingDrawnWithARandomSeed) {
    // One water cell: the three drawn sources coincide there.
    Eigen::MatrixXi map = Eigen::MatrixXi::Zero(3, 4);
    // The seed is random, so the expected values cannot be drawn again. With one water cell the
    // sources are known whatever the stream gives.
    map(1, 2) = 1;
    Params p;
    p.sources = 3;
    p.seed = -1;
    CoutCapture out;
    auto sim = make_sim(map, p);
    sim->reset(-1, no_sources(), no_field(), no_field(), no_wind(), no_particles());
    // Both the constructor and the reset were given -1, yet the notice appears once, since the
    // reset keeps the engine it finds.
    EXPECT_EQ(out.text(), "no seed specified (-1), using random seed\n");
    EXPECT_TRUE(sim->initiated);
    EXPECT_TRUE(same_matrix(sim->source_points, points({{1, 2}, {1, 2}, {1, 2}})));
    EXPECT_TRUE(same_matrix(sim->contamination_position, positions({{1, 2}, {1, 2}, {1, 2}})));
    EXPECT_EQ(sim->density(1, 2), 3);
    EXPECT_EQ(sim->density.matrix().sum(), 3);
    // An assertion that stops the test, because the loop below reads both components.
    ASSERT_EQ(sim->wind_speed.size(), 2);
    for (int k = 0; k < 2; ++k) {
        // The wind is drawn from a half-open range: -1 can occur, 1 cannot.
        EXPECT_GE(sim->wind_speed(k), -1.0);
        EXPECT_LT(sim->wind_speed(k), 1.0);
    }
    // The generated field has the map's 3 rows as its columns.
    EXPECT_EQ(sim->u.rows(), 4);
    EXPECT_EQ(sim->u.cols(), 3);
}

TEST(ResetCurrents, SuppliedFieldsKeepTheMapOrientation) {
    Params p;
    p.sources = 1;
    auto sim = make_sim(coast(), p);
    Eigen::MatrixXd v(4, 6), u(4, 6);
    // 24 different values, with opposite signs in the two fields, so a transposed copy or an
    // exchange of u and v cannot pass.
    for (int k = 0; k < 24; ++k) {
        v(k) = k;
        u(k) = -k;
    }
    sim->reset(2, points({{0, 0}}), v, u, wind(0, 0), no_particles());
    EXPECT_TRUE(same_matrix(sim->v, v));
    EXPECT_TRUE(same_matrix(sim->u, u));
    // The flag tells which way round the currents are stored, so it must change with each
    // scenario. The second reset, on the same simulator, has to turn it on.
    EXPECT_FALSE(sim->currents_transposed);
    EXPECT_TRUE(sim->gen == std::mt19937(2u));  // nothing drawn

    sim->reset(2, points({{0, 0}}), no_field(), no_field(), wind(0, 0), no_particles());
    EXPECT_EQ(sim->u.rows(), 6);
    EXPECT_EQ(sim->u.cols(), 4);
    EXPECT_EQ(sim->v.rows(), 6);
    EXPECT_EQ(sim->v.cols(), 4);
    EXPECT_TRUE(sim->currents_transposed);
}

TEST(TriangularCurrents, WorkedValuesAroundAnInteriorSource) {
    // Map of 5 rows and 6 columns, source at first 2, second 3.
    Params p;
    p.sources = 1;
    p.triangular = true;
    auto sim = make_sim(water(5, 6), p);
    for (int seed : {0, 1, 2, 3, 4, 5, 6, 7}) {
        SCOPED_TRACE(seed);
        sim->reset(seed, points({{2, 3}}), no_field(), no_field(), wind(0, 0), no_particles());
        ASSERT_EQ(sim->u.rows(), 6);
        ASSERT_EQ(sim->u.cols(), 5);
        ASSERT_EQ(sim->v.rows(), 6);
        ASSERT_EQ(sim->v.cols(), 5);
        // Entry (4, 2) is one column past the source in its own row: di = 1, dj = 0, so u is 1 /
        // 1^1.2 = 1.
        EXPECT_EQ(sim->u(4, 2), 1.0);
        EXPECT_EQ(sim->v(4, 2), 0.0);
        // Here di = 0 and dj = 1, so the row distance is the larger and v is set.
        EXPECT_EQ(sim->v(3, 3), 1.0);
        EXPECT_EQ(sim->u(3, 3), 0.0);
        EXPECT_EQ(sim->u(4, 3), 1.0);  // on a diagonal: u wins
        EXPECT_EQ(sim->v(4, 3), 0.0);
        EXPECT_EQ(sim->u(1, 2), -0.8705505632961242);  // -2^-0.2
        EXPECT_EQ(sim->v(1, 2), 0.0);
        // Only the source's entry draws: k1 then k2 from uniform_int(-1, 1).
        std::mt19937 g(static_cast<std::uint32_t>(seed));
        const auto k1 = expected_uniform_int(g, -1, 1);
        const auto k2 = expected_uniform_int(g, -1, 1);
        EXPECT_EQ(sim->u(3, 2), static_cast<double>(k1));
        EXPECT_EQ(sim->v(3, 2), static_cast<double>(k2));
        // Equality shows that the remaining entries were filled without drawing.
        EXPECT_TRUE(sim->gen == g);
        // g has already given its two values, so the full comparison needs an engine back at the
        // start.
        std::mt19937 h(static_cast<std::uint32_t>(seed));
        const Fields f = triangular_field(h, 5, 6, 2, 3);
        EXPECT_TRUE(same_matrix(sim->u, f.u));
        EXPECT_TRUE(same_matrix(sim->v, f.v));
        for (int i = 0; i < 6; ++i) {
            for (int j = 0; j < 5; ++j) {
                if (i == 0 || i == 5 || j == 0 || j == 4) {
                    EXPECT_EQ(sim->u(i, j), 0.0);
                    EXPECT_EQ(sim->v(i, j), 0.0);
                }
            }
        }
    }
}

TEST(TriangularCurrents, FieldsWithoutDraws) {
    struct Case {
        const char* what;
        int rows, cols;
        int sources;
        Eigen::MatrixXi source_points;
        bool all_zero;
    };
    // In each case the loop over the interior never meets the first source, so nothing is drawn.
    // The last row puts the second source inside to show that it neither draws nor shapes the
    // field.
    const Case cases[] = {
        {"source on the border", 5, 6, 1, points({{0, 3}}), false},
        {"source in the corner", 5, 6, 1, points({{4, 5}}), false},
        {"two rows", 2, 6, 1, points({{1, 3}}), true},
        {"two columns", 6, 2, 1, points({{3, 1}}), true},
        {"no sources", 5, 6, 0, no_sources(), true},
        {"second source ignored", 5, 6, 2, points({{0, 0}, {2, 3}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Params p;
        p.sources = c.sources;
        p.triangular = true;
        auto sim = make_sim(water(c.rows, c.cols), p);
        sim->reset(9, c.source_points, no_field(), no_field(), wind(0, 0), no_particles());
        // All other inputs are supplied or absent sources, so a fresh engine of the same seed must
        // still match after the reset.
        EXPECT_TRUE(sim->gen == std::mt19937(9u));
        ASSERT_EQ(sim->u.rows(), c.cols);
        ASSERT_EQ(sim->u.cols(), c.rows);
        if (c.all_zero) {
            EXPECT_TRUE(same_matrix(sim->u, Eigen::MatrixXd::Zero(c.cols, c.rows)));
            EXPECT_TRUE(same_matrix(sim->v, Eigen::MatrixXd::Zero(c.cols, c.rows)));
        } else {
            // Required by the signature; with the first source on the border triangular_field
            // takes nothing from it.
            std::mt19937 unused(9u);
            const Fields f = triangular_field(unused, c.rows, c.cols, c.source_points(0, 0),
                                              c.source_points(1, 0));
            EXPECT_TRUE(same_matrix(sim->u, f.u));
            EXPECT_TRUE(same_matrix(sim->v, f.v));
        }
    }
}

TEST(CellularCurrents, BitExactOnManyShapes) {
    // Includes sides of one and two, where the ramp is not the plain index, and empty maps, where
    // the draws still happen but no field entry exists.
    const std::pair<int, int> shapes[] = {{5, 7}, {7, 5}, {2, 6},  {6, 2}, {6, 1}, {1, 6},
                                          {1, 1}, {3, 3}, {12, 9}, {0, 0}, {0, 4}, {3, 0}};
    // Summed over all 120 resets. It can rise above zero just where long double is more precise
    // than double, so the check at the end depends on the platform.
    int differing = 0;
    int seed = 0;
    for (const auto& shape : shapes) {
        // The seed runs on from shape to shape, so no two resets share one.
        for (int k = 0; k < 10; ++k, ++seed) {
            SCOPED_TRACE(testing::Message()
                         << shape.first << "x" << shape.second << " seed " << seed);
            Params p;
            p.sources = 0;
            auto sim = make_sim(water(shape.first, shape.second), p);
            sim->reset(seed, no_sources(), no_field(), no_field(), wind(0, 0), no_particles());
            std::mt19937 g(static_cast<std::uint32_t>(seed));
            const Fields f = cellular_field(g, shape.first, shape.second, &differing);
            ASSERT_TRUE(same_matrix(sim->u, f.u));
            ASSERT_TRUE(same_matrix(sim->v, f.v));
            ASSERT_TRUE(sim->gen == g);
            // One running index suffices because both matrices have just been found equal in shape
            // and layout.
            for (Eigen::Index k = 0; k < f.u.size(); ++k) {
                ASSERT_LE(std::abs(sim->u(k)), 1.0);
                ASSERT_LE(std::abs(sim->v(k)), 1.0);
            }
        }
    }
    // The extended-precision quotient has mattered somewhere.
    EXPECT_GT(differing, 0);
}

TEST(CellularCurrents, SixDrawsEvenWithoutCells) {
    // No rejection is possible for ranges of 1 and 0, so exactly ten
    // outputs go: one per centre coordinate and two per wavelength.
    for (const auto& shape : {std::pair<int, int>{1, 1}, {0, 0}, {0, 3}, {3, 0}}) {
        SCOPED_TRACE(testing::Message() << shape.first << "x" << shape.second);
        Params p;
        p.sources = 0;
        auto sim = make_sim(water(shape.first, shape.second), p);
        sim->reset(13, no_sources(), no_field(), no_field(), wind(0, 0), no_particles());
        std::mt19937 g(13u);
        // Two outputs for the centre plus four times two for the wavelengths.
        g.discard(10);
        EXPECT_TRUE(sim->gen == g);
        // Even without cells the sizes are kept and exchanged: a 0x3 map gives currents of 3 rows
        // and no columns.
        EXPECT_EQ(sim->u.rows(), shape.second);
        EXPECT_EQ(sim->u.cols(), shape.first);
        EXPECT_EQ(sim->density.rows(), shape.first);
        EXPECT_EQ(sim->density.cols(), shape.second);
        EXPECT_TRUE(sim->initiated);
    }
}

TEST(CellularCurrents, CentreCellAndClampedWavelengths) {
    // Centre outputs of 1 give c1 = c2 = 0; four clamped canonicals give
    // wavelengths of (1 - 2^-53) * 97 + 3, frequency 0.031415926535897934.
    Params p;
    // With no sources and a supplied wind, the first forced outputs go to the centre of the field.
    p.sources = 0;
    auto sim = make_sim(water(4, 5), p);
    // An output of 1 gives a high word of 0 and so a centre of 0. An output of 0 would not do: for
    // the range of 5 columns its low word is below the threshold of 1 and it would be rejected,
    // shifting the forced outputs.
    std::vector<std::uint32_t> outputs = {1u, 1u};
    // Eight outputs make four pairs, one for each wavelength, each held just below 1.
    for (int k = 0; k < 8; ++k) outputs.push_back(0xffffffffu);
    outputs.push_back(42u);
    if (!force_next_outputs(sim->gen, outputs)) GTEST_SKIP() << "engine state not settable";
    // The seed is -1 so that the forced state is kept.
    sim->reset(-1, no_sources(), no_field(), no_field(), wind(0, 0), no_particles());
    // The marker comes next, so the reset used exactly the ten outputs before it.
    EXPECT_EQ(sim->gen(), 42u);
    // All four wavelengths are equal, so one frequency serves both components.
    const double f = 0.031415926535897934;
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) {
            // x(i, j) = j and y(i, j) = i on this map.
            EXPECT_EQ(sim->u(i, j), std::sin(f * j) * std::cos(f * i)) << i << "," << j;
            EXPECT_EQ(sim->v(i, j), -std::cos(f * j) * std::sin(f * i)) << i << "," << j;
        }
    }
    EXPECT_EQ(sim->u(0, 0), 0.0);
    // The product is -1 * 0, a negative zero, which compares equal to 0.0.
    EXPECT_EQ(sim->v(0, 0), 0.0);
}
