// Construction: the map, then the stages that depend only on it, once; and
// the draws every stage after it takes its random numbers from.
#include "basic_simulator.h"

#include "platform.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

constexpr double kPi = 3.14159265358979323846;

// 0, 1, ..., n - 1 spaced by n / (n - 1) in integer arithmetic; (1) for n = 1.
std::vector<int> ramp(int n) {
    // A negative n gives an empty vector here; cast as it stands, it would ask for an enormous
    // one.
    std::vector<int> values(static_cast<std::size_t>(std::max(n, 0)));
    if (n == 1) values[0] = 1;
    // Integer division makes the step 2 for n = 2, so that ramp is 0, 2; from n = 3 on the step is
    // 1 and the ramp is 0 to n - 1. The test n >= 2 comes first so that n = 1 never reaches the
    // division by n - 1.
    for (int k = 0; n >= 2 && k < n; ++k) values[static_cast<std::size_t>(k)] = k * (n / (n - 1));
    return values;
}

// Called from the member initialisers, so a negative count is refused before a map is made or
// source_points is given that many columns. Zero is accepted.
int checked_sources(int number_of_sources) {
    if (number_of_sources < 0) {
        throw std::runtime_error("number of sources must not be negative, got " +
                                 std::to_string(number_of_sources));
    }
    return number_of_sources;
}

}  // namespace

// The lambda moves from `path`, so it can be called only once. The constructor it is passed to
// does so in its body, while this parameter is still alive.
SIMULATOR::SIMULATOR(std::string path, double _dt, double _kw, double _kc, double _gamma,
                     double _flow, int _number_of_sources, int _max_contamination_value,
                     int _source_fuel, int _random_seed, bool _triangular)
    : SIMULATOR([&path] { return std::make_unique<MAP>(std::move(path)); }, _dt, _kw, _kc, _gamma,
                _flow, _number_of_sources, _max_contamination_value, _source_fuel, _random_seed,
                _triangular) {}

SIMULATOR::SIMULATOR(Eigen::MatrixXi base_matrix, double _dt, double _kw, double _kc, double _gamma,
                     double _flow, int _number_of_sources, int _max_contamination_value,
                     int _source_fuel, int _random_seed, bool _triangular)
    : SIMULATOR([&base_matrix] { return std::make_unique<MAP>(std::move(base_matrix)); }, _dt, _kw,
                _kc, _gamma, _flow, _number_of_sources, _max_contamination_value, _source_fuel,
                _random_seed, _triangular) {}

// The map has to be in place first: the grids and the masks both take their sizes from `map`. x
// and y share the area's grids only after those are filled, and the area goes into area_ last,
// once nothing more is written to it.
SIMULATOR::SIMULATOR(const MapMaker& make_map, double _dt, double _kw, double _kc, double _gamma,
                     double _flow, int _number_of_sources, int _max_contamination_value,
                     int _source_fuel, int _random_seed, bool _triangular)
    : dt(_dt), kw(_kw), kc(_kc), gamma(_gamma), flow(_flow),
      number_of_sources(checked_sources(_number_of_sources)),
      max_contamination_value(_max_contamination_value), source_fuel(_source_fuel),
      random_seed(_random_seed), release_accumulator(0.0f), initiated(false), step_count(0),
      sigma(1.0), kernel(), kernel_sum(0), map(), rd(), gen(), triangular(_triangular),
      triangular_amplitude(1.0), triangular_exponent(1.2) {
    auto area = std::make_shared<StudyArea>();
    area->map = make_map();
    map = area->map;
    source_points.set_zero(2, number_of_sources);
    build_coordinate_grids(*area);
    seed_engine();
    compute_kernel();
    build_neighbour_masks(*area);
    x.share(area->x);
    y.share(area->y);
    area_ = std::move(area);
}

namespace {

// Runs while area_ is initialised, so the constructor body can follow the pointer without a test
// of its own.
std::shared_ptr<const StudyArea> given_area(std::shared_ptr<const StudyArea> area) {
    if (!area) throw std::invalid_argument("a simulator needs a study area");
    return area;
}

}  // namespace

// Nothing of the construction stages' results depends on anything but the
// map (the kernel is the same for every simulator), so the area's are this
// simulator's own.
SIMULATOR::SIMULATOR(std::shared_ptr<const StudyArea> area, double _dt, double _kw, double _kc,
                     double _gamma, double _flow, int _number_of_sources,
                     int _max_contamination_value, int _source_fuel, int _random_seed,
                     bool _triangular)
    : dt(_dt), kw(_kw), kc(_kc), gamma(_gamma), flow(_flow),
      number_of_sources(checked_sources(_number_of_sources)),
      max_contamination_value(_max_contamination_value), source_fuel(_source_fuel),
      random_seed(_random_seed), release_accumulator(0.0f), initiated(false), step_count(0),
      sigma(1.0), kernel(), kernel_sum(0), map(), rd(), gen(), triangular(_triangular),
      triangular_amplitude(1.0), triangular_exponent(1.2), area_(given_area(std::move(area))) {
    // The parameter `area` has been moved from by now, so everything below goes through area_.
    map = area_->map;
    source_points.set_zero(2, number_of_sources);
    x.share(area_->x);
    y.share(area_->y);
    seed_engine();
    compute_kernel();
}

// Vectors are counted by capacity, the memory they hold, rather than by size. The grid is counted
// twice over for a reason: once for the cells inside its columns, once for the column entries
// themselves. Its sizeof operand is not evaluated, so an empty grid is no problem.
std::size_t StudyArea::bytes() const {
    std::size_t total = sizeof(StudyArea) + sizeof(MAP);
    for (const auto& column : map->grid) total += column.second.capacity() * sizeof(int);
    total += map->grid.capacity() * sizeof(map->grid[0]);
    total += map->visitable.capacity() * sizeof(map->visitable[0]);
    total += static_cast<std::size_t>(x.size() + y.size()) * sizeof(int);
    total += water.capacity() + smoothing_runs.capacity() * sizeof(SmoothingRun) +
             edge_neighbours.capacity() * sizeof(std::uint32_t);
    return total;
}

// Both grids are size_x by size_y, the other way round from u and v. y_grid changes along a column
// and x_grid from column to column: with both sizes above 5, entry (2, 5) holds y = 2 and x = 5.
void SIMULATOR::build_coordinate_grids(StudyArea& area) {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    const std::vector<int> rows_ramp = ramp(size_x);
    const std::vector<int> cols_ramp = ramp(size_y);
    SharedMatrix<int>& y_grid = area.y;
    SharedMatrix<int>& x_grid = area.x;
    y_grid.reshape(size_x, size_y);
    x_grid.reshape(size_x, size_y);
    for (int j = 0; j < size_y; ++j) {
        for (int i = 0; i < size_x; ++i) {
            y_grid(i, j) = rows_ramp[static_cast<std::size_t>(i)];
            x_grid(i, j) = cols_ramp[static_cast<std::size_t>(j)];
        }
    }
}

// Only -1 asks for a random seed. Other negative values wrap to 32 bits, so -2 seeds with
// 4294967294 and repeats its draws like a positive seed.
void SIMULATOR::seed_engine() {
    if (random_seed == -1) {
        gen.seed(rd());
        report("no seed specified (-1), using random seed");
    } else {
        gen.seed(static_cast<std::uint32_t>(random_seed));
    }
}

// A Gaussian over offsets -2 to 2 both ways, not normalised: the total is kept in kernel_sum
// instead. With sigma 1, t is 2, the centre weighs about 0.1592 and a corner, at squared distance
// 8, about 0.0029. The sum is added to, not reset, so a second call would count the weights twice.
void SIMULATOR::compute_kernel() {
    for (int a = 0; a < 5; ++a) {
        for (int b = 0; b < 5; ++b) {
            const int j = a - 2;
            const int k = b - 2;
            const double r = std::sqrt(static_cast<double>(j * j + k * k));
            const double t = (sigma + sigma) * sigma;
            kernel[a][b] = std::exp(-(r * r) / t) / (kPi * t);
            kernel_sum = kernel_sum + kernel[a][b];
        }
    }
}

// Per-cell answers to the map questions of the hot loops, laid out like
// density so that one index serves both.
void SIMULATOR::build_neighbour_masks(StudyArea& area) {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    const std::size_t cells = static_cast<std::size_t>(size_x) * static_cast<std::size_t>(size_y);
    std::vector<unsigned char>& mask = area.water;
    reserve_large(mask, cells);
    mask.assign(cells, 0);
    // A map without cells has nothing to smooth and needs no margin either.
    const std::size_t padded_rows = static_cast<std::size_t>(size_y) + 4;
    // The same cells with a margin of two zeros on every side, so the window of five by five below
    // can be read around any map cell without a bounds test.
    std::vector<unsigned char> included;
    included.assign(cells == 0 ? 0 : padded_rows * (static_cast<std::size_t>(size_x) + 4), 0);
    for (int c = 0; c < size_x; ++c) {
        for (int r = 0; r < size_y; ++r) {
            // The two masks ask different things: `mask` marks only cells of value 1, while
            // `included` accepts any value but 0, so a cell of value 2 can count in smoothing
            // without being water.
            const int value = map_value(r, c);
            mask[static_cast<std::size_t>(cell_index(r, c))] = value == 1;
            included[static_cast<std::size_t>(r) + 2 +
                     (static_cast<std::size_t>(c) + 2) * padded_rows] =
                r >= 2 && r <= size_y - 3 && c >= 2 && c <= size_x - 2 && value != 0;
        }
    }
    // Second bit: all 25 neighbours of the cell count, so smoothing it needs
    // no mask at all. A row of five first, then a column of five such rows.
    const std::size_t padded = included.size();
    std::vector<unsigned char> across(padded, 0);
    // One step of padded_rows is one map column, so this looks along a row. The loop bounds keep
    // two columns free at either end, and an empty map makes no pass at all. The offset is
    // computed signed because b is negative for half the window.
    for (std::size_t i = 2 * padded_rows; i + 2 * padded_rows < padded; ++i) {
        unsigned char all = 1;
        for (int b = -2; b <= 2; ++b) {
            all &= included[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) +
                                                     b * static_cast<std::ptrdiff_t>(padded_rows))];
        }
        across[i] = all;
    }
    // Writing into `included` as it goes is harmless, since the test reads only `across`. A window
    // running over the end of a padded column takes in a margin cell, which is 0, so it cannot
    // pass. Entries end as 0, 1 or 3: a cell whose neighbours all count also counts itself.
    for (std::size_t i = 2; i + 2 < padded; ++i) {
        const unsigned char all =
            across[i - 2] & across[i - 1] & across[i] & across[i + 1] & across[i + 2];
        included[i] = static_cast<unsigned char>(included[i] | (all << 1));
    }
    plan_smoothing(included, area);
}

int SIMULATOR::cell_of(double coordinate) { return truncate_to_int(coordinate); }

// A uniform draw from a to b, both included; a must not exceed b. The width is formed in 64 bits
// because the whole int range has 2^32 values. A call takes one output of gen, or more when some
// are rejected, so the number of draws is not fixed.
int SIMULATOR::uniform_int(int a, int b) {
    const std::uint64_t n =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(b) - static_cast<std::int64_t>(a) + 1);
    if (n == (std::uint64_t{1} << 32)) {
        return static_cast<int>(static_cast<std::int64_t>(a) + static_cast<std::int64_t>(gen()));
    }
    // The high half of the product is the result and the low half shows whether the output must be
    // rejected. For 1 to 6, an output of 3000000000 gives m = 18000000000, whose high half is 4,
    // so the result is 5.
    std::uint64_t m = static_cast<std::uint64_t>(gen()) * n;
    std::uint64_t low = m & 0xffffffffu;
    // The threshold is below n, so a low half of n or more needs no check and the division is
    // skipped. For n = 6 the threshold is 4: low halves 0 to 3 are drawn again, which leaves every
    // result equally likely.
    if (low < n) {
        const std::uint64_t threshold = ((std::uint64_t{1} << 32) - n) % n;
        while (low < threshold) {
            m = static_cast<std::uint64_t>(gen()) * n;
            low = m & 0xffffffffu;
        }
    }
    return static_cast<int>(static_cast<std::int64_t>(a) + static_cast<std::int64_t>(m >> 32));
}
