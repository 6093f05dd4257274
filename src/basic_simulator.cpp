#include "basic_simulator.h"

#include "console.h"
#include "platform.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#if defined(__SSE2__)
#include <emmintrin.h>
#define BRINELARK_HAVE_SSE2_SMOOTHING 1
#endif
#if defined(__GNUC__)
#include <immintrin.h>
#define BRINELARK_HAVE_AVX2_SMOOTHING 1
#endif
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr long double kPiExtended = 3.141592653589793238462643383279502884L;

// 0, 1, ..., n - 1 spaced by n / (n - 1) in integer arithmetic; (1) for n = 1.
std::vector<int> ramp(int n) {
    std::vector<int> values(static_cast<std::size_t>(std::max(n, 0)));
    if (n == 1) values[0] = 1;
    for (int k = 0; n >= 2 && k < n; ++k) values[static_cast<std::size_t>(k)] = k * (n / (n - 1));
    return values;
}

inline int popcount(std::uint64_t bits) { return __builtin_popcountll(bits); }

// The place of set bit n (from 0) of `bits`, which has more than n.
int nth_set_bit(std::uint64_t bits, int n) {
    for (; n > 0; --n) bits &= bits - 1;
    return __builtin_ctzll(bits);
}

int checked_sources(int number_of_sources) {
    if (number_of_sources < 0) {
        throw std::runtime_error("number of sources must not be negative, got " +
                                 std::to_string(number_of_sources));
    }
    return number_of_sources;
}

}  // namespace

bool CellCounts::make_summary(const unsigned char* water, int size_y, int size_x, int capacity) {
    if (counts_.rows() != size_y || counts_.cols() != size_x) {
        summary_ready_ = false;
        return false;
    }
    water_ = water;
    capacity_ = capacity;
    const Index rows = counts_.rows();
    const Index cols = counts_.cols();
    const std::size_t words = static_cast<std::size_t>(rows * cols / 64 + 2);
    reserve_large(room_bits_, words);
    room_bits_.assign(words, 0);
    room_in_row_.assign(static_cast<std::size_t>(rows), 0);
    room_total_ = 0;
    // In tiles of 64 by 64 cells: the tile's cells are read column by
    // column, as they lie in memory, and each of its rows leaves as one word.
    const int* const counts = counts_.data();
    std::uint64_t* const bits = room_bits_.data();
    for (Index first_col = 0; first_col < cols; first_col += 64) {
        const int width = static_cast<int>(std::min<Index>(64, cols - first_col));
        for (Index first_row = 0; first_row < rows; first_row += 64) {
            const int height = static_cast<int>(std::min<Index>(64, rows - first_row));
            std::uint64_t tile[64] = {};
            for (int j = 0; j < width; ++j) {
                const Index at = first_row + (first_col + j) * rows;
                for (int i = 0; i < height; ++i) {
                    const std::uint64_t room = water[at + i] & (counts[at + i] < capacity);
                    tile[i] |= room << j;
                }
            }
            for (int i = 0; i < height; ++i) {
                const auto k = static_cast<std::uint64_t>((first_row + i) * cols + first_col);
                const unsigned shift = static_cast<unsigned>(k & 63);
                bits[k >> 6] |= tile[i] << shift;
                if (shift != 0) bits[(k >> 6) + 1] |= tile[i] >> (64 - shift);
                const int in_row = popcount(tile[i]);
                room_in_row_[static_cast<std::size_t>(first_row + i)] += in_row;
                room_total_ += in_row;
            }
        }
    }
    summary_ready_ = true;
    return true;
}

void CellCounts::refresh_room_of(Index r, Index c, Index at) {
    const bool room = water_[at] && counts_(at) < capacity_;
    const auto k = static_cast<std::uint64_t>(r * counts_.cols() + c);
    std::uint64_t& word = room_bits_[k >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (k & 63);
    if (((word & bit) != 0) == room) return;
    word ^= bit;
    room_in_row_[static_cast<std::size_t>(r)] += room ? 1 : -1;
    room_total_ += room ? 1 : -1;
}

int CellCounts::room_between(Index r, Index first, Index last) const {
    std::int64_t k = r * counts_.cols() + first;
    Index left = last - first + 1;
    int found = 0;
    for (; left >= 64; left -= 64, k += 64) found += popcount(room_bits_from(k));
    if (left > 0) found += popcount(room_bits_from(k) & ((std::uint64_t{1} << left) - 1));
    return found;
}

CellCounts::Index CellCounts::nth_room_between(Index r, Index first, Index last, int n) const {
    std::int64_t k = r * counts_.cols() + first;
    for (Index column = first; column <= last; column += 64, k += 64) {
        std::uint64_t bits = room_bits_from(k);
        if (last - column < 63) bits &= (std::uint64_t{2} << (last - column)) - 1;
        const int here = popcount(bits);
        if (n < here) return column + nth_set_bit(bits, n);
        n -= here;
    }
    return last;  // not reached: n is below the number of cells with room
}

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

SIMULATOR::SIMULATOR(const MapMaker& make_map, double _dt, double _kw, double _kc, double _gamma,
                     double _flow, int _number_of_sources, int _max_contamination_value,
                     int _source_fuel, int _random_seed, bool _triangular)
    : dt(_dt), kw(_kw), kc(_kc), gamma(_gamma), flow(_flow),
      number_of_sources(checked_sources(_number_of_sources)),
      max_contamination_value(_max_contamination_value), source_fuel(_source_fuel),
      random_seed(_random_seed), release_accumulator(0.0f), initiated(false), step_count(0),
      sigma(1.0), kernel(), kernel_sum(0), map(), rd(), gen(), triangular(_triangular),
      triangular_amplitude(1.0), triangular_exponent(1.2) {
    map = make_map();
    source_points.set_zero(2, number_of_sources);
    build_coordinate_grids();
    seed_engine();
    compute_kernel();
    build_neighbour_masks();
}

void SIMULATOR::build_coordinate_grids() {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    const std::vector<int> rows_ramp = ramp(size_x);
    const std::vector<int> cols_ramp = ramp(size_y);
    y.reshape(size_x, size_y);
    x.reshape(size_x, size_y);
    for (int j = 0; j < size_y; ++j) {
        for (int i = 0; i < size_x; ++i) {
            y(i, j) = rows_ramp[static_cast<std::size_t>(i)];
            x(i, j) = cols_ramp[static_cast<std::size_t>(j)];
        }
    }
}

void SIMULATOR::seed_engine() {
    if (random_seed == -1) {
        gen.seed(rd());
        report("no seed specified (-1), using random seed");
    } else {
        gen.seed(static_cast<std::uint32_t>(random_seed));
    }
}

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
void SIMULATOR::build_neighbour_masks() {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    const std::size_t cells = static_cast<std::size_t>(size_x) * static_cast<std::size_t>(size_y);
    reserve_large(water_, cells);
    water_.assign(cells, 0);
    // A map without cells has nothing to smooth and needs no margin either.
    const std::size_t padded_rows = static_cast<std::size_t>(size_y) + 4;
    std::vector<unsigned char> included;
    included.assign(cells == 0 ? 0 : padded_rows * (static_cast<std::size_t>(size_x) + 4), 0);
    for (int c = 0; c < size_x; ++c) {
        for (int r = 0; r < size_y; ++r) {
            const int value = map_value(r, c);
            water_[static_cast<std::size_t>(cell_index(r, c))] = value == 1;
            included[static_cast<std::size_t>(r) + 2 +
                     (static_cast<std::size_t>(c) + 2) * padded_rows] =
                r >= 2 && r <= size_y - 3 && c >= 2 && c <= size_x - 2 && value != 0;
        }
    }
    // Second bit: all 25 neighbours of the cell count, so smoothing it needs
    // no mask at all. A row of five first, then a column of five such rows.
    const std::size_t padded = included.size();
    std::vector<unsigned char> across(padded, 0);
    for (std::size_t i = 2 * padded_rows; i + 2 * padded_rows < padded; ++i) {
        unsigned char all = 1;
        for (int b = -2; b <= 2; ++b) {
            all &= included[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) +
                                                     b * static_cast<std::ptrdiff_t>(padded_rows))];
        }
        across[i] = all;
    }
    for (std::size_t i = 2; i + 2 < padded; ++i) {
        const unsigned char all =
            across[i - 2] & across[i - 1] & across[i] & across[i + 1] & across[i + 2];
        included[i] = static_cast<unsigned char>(included[i] | (all << 1));
    }
    plan_smoothing(included);
}

// `included` is the padded mask of build_neighbour_masks: bit 0, the cell
// counts as a neighbour; bit 1, all 25 of its own neighbours do. The kernel
// is made before this and never changes.
void SIMULATOR::plan_smoothing(const std::vector<unsigned char>& included) {
    const Eigen::Index padded_rows = Eigen::Index{map->size_y} + 4;
    double weight[25];
    Eigen::Index mask_offset[25];
    for (int k = 0; k < 25; ++k) {
        weight[k] = kernel[k / 5][k % 5];
        mask_offset[k] = (k / 5 - 2) + (k % 5 - 2) * padded_rows;
    }
    smoothing_runs_.clear();
    edge_neighbours_.clear();
    for (const auto& visitable : map->visitable) {
        const Eigen::Index here = cell_index(visitable.first, visitable.second);
        const unsigned char* const mask = included.data() + (Eigen::Index{visitable.first} + 2) +
                                          (Eigen::Index{visitable.second} + 2) * padded_rows;
        const bool open = (*mask & 2) != 0;
        // A run goes on down its column as long as the cells follow each
        // other and stay open water or near land.
        if (!smoothing_runs_.empty()) {
            SmoothingRun& last = smoothing_runs_.back();
            if (last.open == open && here == last.first + last.length && here % map->size_y != 0 &&
                last.length < std::numeric_limits<int>::max()) {
                ++last.length;
            } else {
                smoothing_runs_.push_back(SmoothingRun{here, 1, open});
            }
        } else {
            smoothing_runs_.push_back(SmoothingRun{here, 1, open});
        }
        if (open) continue;
        // The divisor as the field works it out, subtraction by subtraction.
        std::uint32_t neighbours = 0;
        double divisor = kernel_sum;
        for (int k = 0; k < 25; ++k) {
            if (mask[mask_offset[k]] & 1) {
                neighbours |= std::uint32_t{1} << k;
            } else {
                divisor = divisor - weight[k];
            }
        }
        if (divisor > 0.0) neighbours |= kDivisorPositive;
        edge_neighbours_.push_back(neighbours);
    }
}

int SIMULATOR::cell_of(double coordinate) { return truncate_to_int(coordinate); }

int SIMULATOR::uniform_int(int a, int b) {
    const std::uint64_t n =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(b) - static_cast<std::int64_t>(a) + 1);
    if (n == (std::uint64_t{1} << 32)) {
        return static_cast<int>(static_cast<std::int64_t>(a) + static_cast<std::int64_t>(gen()));
    }
    std::uint64_t m = static_cast<std::uint64_t>(gen()) * n;
    std::uint64_t low = m & 0xffffffffu;
    if (low < n) {
        const std::uint64_t threshold = ((std::uint64_t{1} << 32) - n) % n;
        while (low < threshold) {
            m = static_cast<std::uint64_t>(gen()) * n;
            low = m & 0xffffffffu;
        }
    }
    return static_cast<int>(static_cast<std::int64_t>(a) + static_cast<std::int64_t>(m >> 32));
}

void SIMULATOR::report(const char* kind, const std::string& line) {
    if (console) {
        write_console_line(line);
    } else {
        const auto counted = diagnostics.find(kind);
        if (counted != diagnostics.end()) {
            ++counted->second;
        } else {
            diagnostics.emplace(kind, 1);
        }
    }
}

// The console shows why a scenario was refused even when the caller swallows
// the exception.
void SIMULATOR::fail(Refusal kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A position such as 1e300 prints as hundreds of digits: size the text
    // to the message rather than cut it.
    std::string message(static_cast<std::size_t>(std::max(length, 0)), '\0');
    std::vsnprintf(message.data(), message.size() + 1, format, again);
    va_end(again);
    report(format, message);
    throw EngineRefusal(kind, message);
}

void SIMULATOR::refuse_not_initiated() {
    throw EngineRefusal(Refusal::not_initiated, "Environment not initiated!");
}

const char* refusal_name(Refusal kind) {
    switch (kind) {
        case Refusal::source:
            return "source";
        case Refusal::map:
            return "map";
        case Refusal::wind:
            return "wind";
        case Refusal::currents:
            return "currents";
        case Refusal::positions:
            return "positions";
        case Refusal::not_initiated:
            return "not_initiated";
        case Refusal::records:
            return "records";
    }
    return "unknown";
}

namespace {

// Refusals of from_state: one line naming the member.
[[noreturn]] void refuse_state(const std::string& what) {
    throw std::invalid_argument("simulator state: " + what);
}

std::string shape_of(Eigen::Index rows, Eigen::Index cols) {
    return std::to_string(rows) + " x " + std::to_string(cols);
}

template <typename Derived>
void require_shape(const char* name, const Eigen::DenseBase<Derived>& m, Eigen::Index rows,
                   Eigen::Index cols) {
    if (m.rows() != rows || m.cols() != cols) {
        refuse_state(std::string(name) + " is " + shape_of(m.rows(), m.cols()) +
                     " where it should be " + shape_of(rows, cols));
    }
}

template <typename Derived>
void require_finite(const char* name, const Eigen::DenseBase<Derived>& m) {
    for (Eigen::Index c = 0; c < m.cols(); ++c) {
        for (Eigen::Index r = 0; r < m.rows(); ++r) {
            if (!std::isfinite(m(r, c))) {
                std::ostringstream text;
                text << name << " holds " << m(r, c) << " at " << r << "," << c
                     << ", which is not finite";
                refuse_state(text.str());
            }
        }
    }
}

}  // namespace

SimulatorState SIMULATOR::state() const {
    SimulatorState s;
    s.dt = dt;
    s.kw = kw;
    s.kc = kc;
    s.gamma = gamma;
    s.flow = flow;
    s.number_of_sources = number_of_sources;
    s.max_contamination_value = max_contamination_value;
    s.source_fuel = source_fuel;
    s.random_seed = random_seed;
    s.release_accumulator = release_accumulator;
    s.initiated = initiated;
    s.step_count = step_count;
    s.triangular = triangular;
    s.triangular_amplitude = triangular_amplitude;
    s.triangular_exponent = triangular_exponent;
    s.map.resize(map->size_y, map->size_x);
    for (int c = 0; c < map->size_x; ++c) {
        for (int r = 0; r < map->size_y; ++r) s.map(r, c) = map_value(r, c);
    }
    s.random_stream = gen.state();
    s.source_points = source_points.matrix();
    s.contamination_position = contamination_position.matrix();
    s.density = density.matrix();
    s.currents_transposed = currents_transposed;
    // Held records are the state's fields as they were given, whether or
    // not u and v have caught up with the first.
    s.u = current_records_ ? first_record_->u_field() : u.matrix();
    s.v = current_records_ ? first_record_->v_field() : v.matrix();
    if (current_records_) s.currents_transposed = false;
    s.wind_speed = Eigen::Map<const Eigen::VectorXd>(wind_speed.data(), wind_speed.size());
    s.tracking_arrival = tracking_arrival;
    s.first_arrival = first_arrival.matrix();
    s.tagging = tagging;
    if (tagging) s.particle_tags = particle_tags;
    s.console = console;
    s.diagnostics = diagnostics;
    s.current_records = current_records_;
    if (current_records_) {
        s.second_u = second_record_->u_field();
        s.second_v = second_record_->v_field();
    }
    s.current_weight = current_weight_;
    s.current_scale = current_scale_;
    s.current_timed = current_timed_;
    s.current_first_time = current_first_time_;
    s.current_second_time = current_second_time_;
    s.current_seconds_per_step = current_seconds_per_step_;
    return s;
}

std::unique_ptr<SIMULATOR> SIMULATOR::from_state(const SimulatorState& s) {
    // Every check comes before the simulator is made, so a refused state
    // costs no map and prints nothing.
    if (s.format != SimulatorState::kFormat) {
        refuse_state("format version " + std::to_string(s.format) + ", where this engine reads " +
                     std::to_string(SimulatorState::kFormat));
    }
    if (s.number_of_sources < 0) {
        refuse_state("number_of_sources is " + std::to_string(s.number_of_sources));
    }
    if (s.step_count < 0) refuse_state("step_count is " + std::to_string(s.step_count));
    if (!std::isfinite(s.release_accumulator)) {
        refuse_state("release_accumulator is not finite");
    }
    const Eigen::Index rows = s.map.rows();
    const Eigen::Index cols = s.map.cols();
    const auto is_inside = [&](int r, int c) { return r >= 0 && r < rows && c >= 0 && c < cols; };
    require_shape("source_points", s.source_points, 2, s.number_of_sources);
    if (s.initiated) {
        for (Eigen::Index k = 0; k < s.source_points.cols(); ++k) {
            const int r = s.source_points(0, k);
            const int c = s.source_points(1, k);
            if (!is_inside(r, c) || s.map(r, c) != 1) {
                refuse_state("source " + std::to_string(k) + " at " + std::to_string(r) + "," +
                             std::to_string(c) + " is not a water cell of the " +
                             shape_of(rows, cols) + " map");
            }
        }
    }
    const Eigen::MatrixXd& positions = s.contamination_position;
    if (positions.size() != 0 || s.initiated) {
        require_shape("contamination_position", positions, 2, positions.cols());
    }
    require_finite("contamination_position", positions);
    for (Eigen::Index k = 0; k < positions.cols(); ++k) {
        if (!is_inside(cell_of(positions(0, k)), cell_of(positions(1, k)))) {
            std::ostringstream text;
            text << "particle " << k << " at " << positions(0, k) << "," << positions(1, k)
                 << " is outside the " << shape_of(rows, cols) << " map";
            refuse_state(text.str());
        }
    }
    if (s.initiated || s.density.size() != 0) {
        require_shape("density", s.density, rows, cols);
        Eigen::MatrixXi counted = Eigen::MatrixXi::Zero(rows, cols);
        for (Eigen::Index k = 0; k < positions.cols(); ++k) {
            counted(cell_of(positions(0, k)), cell_of(positions(1, k))) += 1;
        }
        for (Eigen::Index c = 0; c < cols; ++c) {
            for (Eigen::Index r = 0; r < rows; ++r) {
                if (counted(r, c) != s.density(r, c)) {
                    refuse_state("density counts " + std::to_string(s.density(r, c)) + " at " +
                                 std::to_string(r) + "," + std::to_string(c) +
                                 " where the particles number " + std::to_string(counted(r, c)));
                }
            }
        }
    }
    if (s.initiated || s.u.size() != 0 || s.v.size() != 0) {
        const Eigen::Index u_rows = s.currents_transposed ? cols : rows;
        const Eigen::Index u_cols = s.currents_transposed ? rows : cols;
        require_shape("u", s.u, u_rows, u_cols);
        require_shape("v", s.v, u_rows, u_cols);
        require_finite("u", s.u);
        require_finite("v", s.v);
    }
    if (s.initiated || s.wind_speed.size() != 0) {
        require_shape("wind_speed", s.wind_speed, 2, 1);
        require_finite("wind_speed", s.wind_speed);
    }
    if (s.tracking_arrival) {
        require_shape("first_arrival", s.first_arrival, rows, cols);
        for (Eigen::Index i = 0; i < s.first_arrival.size(); ++i) {
            const int stamp = s.first_arrival(i);
            if (stamp < -1 || stamp > s.step_count) {
                refuse_state("first_arrival holds step " + std::to_string(stamp) +
                             ", outside -1 .. step_count " + std::to_string(s.step_count));
            }
        }
    } else {
        require_shape("first_arrival", s.first_arrival, 0, 0);
    }
    if (s.tagging && static_cast<Eigen::Index>(s.particle_tags.size()) != positions.cols()) {
        refuse_state("particle_tags holds " + std::to_string(s.particle_tags.size()) +
                     " tags where there are " + std::to_string(positions.cols()) + " particles");
    }
    if (!s.tagging && !s.particle_tags.empty()) {
        refuse_state("particle_tags holds tags while tagging is off");
    }
    for (const auto& [line, count] : s.diagnostics) {
        if (count < 0) refuse_state("diagnostics count " + line + " below zero");
    }
    if (s.current_records) {
        if (s.currents_transposed) refuse_state("current_records with currents_transposed");
        require_shape("second_u", s.second_u, rows, cols);
        require_shape("second_v", s.second_v, rows, cols);
        require_finite("second_u", s.second_u);
        require_finite("second_v", s.second_v);
        if (!(s.current_weight >= 0.0 && s.current_weight <= 1.0)) {
            refuse_state("current_weight is outside 0 .. 1");
        }
        if (!std::isfinite(s.current_scale)) refuse_state("current_scale is not finite");
        if (s.current_timed &&
            (!std::isfinite(s.current_first_time) || !std::isfinite(s.current_second_time) ||
             s.current_second_time < s.current_first_time || !(s.current_seconds_per_step > 0.0) ||
             !std::isfinite(s.current_seconds_per_step))) {
            refuse_state("current times are not finite and in order");
        }
    } else {
        if (s.current_timed) refuse_state("current_timed without current_records");
        require_shape("second_u", s.second_u, 0, 0);
        require_shape("second_v", s.second_v, 0, 0);
        if (s.current_weight != 0.0 || s.current_scale != 1.0) {
            refuse_state("current_weight or current_scale without current_records");
        }
    }

    // A seed other than -1, so that construction draws nothing from the
    // machine and prints nothing; the stream is set afterwards.
    auto sim =
        std::make_unique<SIMULATOR>(s.map, s.dt, s.kw, s.kc, s.gamma, s.flow, s.number_of_sources,
                                    s.max_contamination_value, s.source_fuel, 0, s.triangular);
    sim->random_seed = s.random_seed;
    sim->release_accumulator = s.release_accumulator;
    sim->step_count = s.step_count;
    sim->triangular_amplitude = s.triangular_amplitude;
    sim->triangular_exponent = s.triangular_exponent;
    sim->gen.set_state(s.random_stream);
    sim->source_points.assign(s.source_points);
    sim->contamination_position.assign(positions);
    sim->currents_transposed = s.currents_transposed;
    sim->u.assign(s.u);
    sim->v.assign(s.v);
    if (s.wind_speed.size() != 0) sim->wind_speed.assign(s.wind_speed);
    if (s.density.size() != 0) {
        sim->density.set_zero(rows, cols);
        std::copy_n(s.density.data(), s.density.size(), sim->density.counts());
        sim->density.prepare_summary(sim->water_.data(), static_cast<int>(rows),
                                     static_cast<int>(cols), sim->max_contamination_value);
    }
    if (s.u.size() != 0) sim->interleave_currents();
    sim->tracking_arrival = s.tracking_arrival;
    sim->first_arrival.assign(s.first_arrival);
    sim->tagging = s.tagging;
    sim->particle_tags = s.particle_tags;
    sim->console = s.console;
    sim->diagnostics = s.diagnostics;
    if (s.current_records) {
        sim->hold_records(CurrentRecord::of(s.u, s.v), CurrentRecord::of(s.second_u, s.second_v));
        sim->settle_currents();
        sim->current_weight_ = s.current_weight;
        sim->current_scale_ = s.current_scale;
        sim->current_timed_ = s.current_timed;
        sim->current_first_time_ = s.current_first_time;
        sim->current_second_time_ = s.current_second_time;
        sim->current_seconds_per_step_ = s.current_seconds_per_step;
    }
    sim->initiated = s.initiated;
    return sim;
}

void SIMULATOR::reset(int _seed, Eigen::MatrixXi _source_points_pos, Eigen::MatrixXd _v,
                      Eigen::MatrixXd _u, Eigen::VectorXd _wind_speed,
                      Eigen::MatrixXd _contamination_position) {
    if (_seed != -1) {
        random_seed = _seed;
        gen.seed(static_cast<std::uint32_t>(_seed));
    }
    // Until every stage has passed the scenario is incomplete, and step must
    // not run on it.
    initiated = false;
    step_count = 0;

    take_sources(_source_points_pos);
    take_wind(_wind_speed);
    place_starting_particles(_contamination_position);
    let_go_of_records();
    take_currents(_u, _v);
    count_particles();
    initiated = true;
}

void SIMULATOR::take_sources(const Eigen::MatrixXi& points) {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    if (points.size() != 0) {
        if (points.rows() != 2 || points.cols() != number_of_sources) {
            fail(Refusal::source, "bad source points shape %dx%d when it should be %dx2",
                 static_cast<int>(points.cols()), static_cast<int>(points.rows()),
                 number_of_sources);
        }
        for (Eigen::Index k = 0; k < points.cols(); ++k) {
            const int first = points(0, k);
            const int second = points(1, k);
            if (first > size_y - 1 || second > size_x - 1) {
                fail(Refusal::source, "bad source point position %d,%d is out of bounds", first,
                     second);
            }
            if (first < 0 || second < 0 ||
                !water_[static_cast<std::size_t>(cell_index(first, second))]) {
                fail(Refusal::source, "bad source point position %d,%d is not visitable", first,
                     second);
            }
        }
        source_points.assign(points);
        return;
    }
    const auto& visitable = map->visitable;
    if (number_of_sources > 0 && visitable.empty())
        fail(Refusal::map, "map has no visitable cells");
    source_points.reshape(2, number_of_sources);
    for (int k = 0; k < number_of_sources; ++k) {
        const int i = uniform_int(0, static_cast<int>(visitable.size()) - 1);
        source_points(0, k) = visitable[static_cast<std::size_t>(i)].first;
        source_points(1, k) = visitable[static_cast<std::size_t>(i)].second;
    }
}

void SIMULATOR::take_wind(const Eigen::VectorXd& wind) {
    if (wind.size() != 0) {
        supply_wind(wind);
        return;
    }
    wind_speed.reshape(2, 1);
    wind_speed(0) = uniform_real(-1, 1);
    wind_speed(1) = uniform_real(-1, 1);
}

void SIMULATOR::supply_wind(const Eigen::VectorXd& wind) {
    if (wind.size() != 2) {
        fail(Refusal::wind, "bad wind speed shape %dx%d when it should be 2x1", 1,
             static_cast<int>(wind.size()));
    }
    // A non-finite wind would carry every particle off the map unseen.
    for (Eigen::Index k = 0; k < 2; ++k) {
        if (!std::isfinite(wind(k))) fail(Refusal::wind, "bad wind speed value %f", wind(k));
    }
    wind_speed.assign(wind);
}

void SIMULATOR::place_starting_particles(const Eigen::MatrixXd& positions) {
    if (positions.size() == 0) {
        contamination_position.assign(source_points.view().cast<double>());
        forget_tags();
        return;
    }
    if (positions.rows() != 2) {
        fail(Refusal::positions, "bad contamination position shape %dx%d when it should be 2xN",
             static_cast<int>(positions.cols()), static_cast<int>(positions.rows()));
    }
    for (Eigen::Index k = 0; k < positions.cols(); ++k) {
        const double first = positions(0, k);
        const double second = positions(1, k);
        if (!inside(cell_of(first), cell_of(second))) {
            fail(Refusal::positions, "bad contamination position %f,%f is out of bounds", first,
                 second);
        }
    }
    contamination_position.assign(positions);
    forget_tags();
}

void SIMULATOR::take_currents(const Eigen::MatrixXd& u_field, const Eigen::MatrixXd& v_field) {
    if (u_field.size() != 0 || v_field.size() != 0) {
        supply_currents(u_field, v_field);
    } else {
        if (triangular) {
            generate_triangular_currents();
        } else {
            generate_cellular_currents();
        }
        currents_transposed = true;
    }
    interleave_currents();
}

void SIMULATOR::check_current_field(const Eigen::MatrixXd& u_field,
                                    const Eigen::MatrixXd& v_field) {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    if (u_field.rows() != size_y || u_field.cols() != size_x || v_field.rows() != size_y ||
        v_field.cols() != size_x) {
        fail(Refusal::currents, "bad u or v shape %dx%d  %dx%d when it should be %dx%d",
             static_cast<int>(u_field.cols()), static_cast<int>(u_field.rows()),
             static_cast<int>(v_field.cols()), static_cast<int>(v_field.rows()), size_x, size_y);
    }
    // Ocean model output often holds NaN on land; a particle reading one
    // would leave the map without a word. The fields are searched in their
    // own order first, which is fast; only a field holding a bad value is
    // searched again for the first, row by row, u before v in a cell.
    const auto all_finite = [](const Eigen::MatrixXd& field) {
        const double* const values = field.data();
        const Eigen::Index size = field.size();
        bool finite = true;
        for (Eigen::Index k = 0; k < size; ++k) finite &= std::isfinite(values[k]);
        return finite;
    };
    if (all_finite(u_field) && all_finite(v_field)) return;
    for (int r = 0; r < size_y; ++r) {
        for (int c = 0; c < size_x; ++c) {
            if (!std::isfinite(u_field(r, c)))
                fail(Refusal::currents, "bad u or v value %f at %d,%d", u_field(r, c), r, c);
            if (!std::isfinite(v_field(r, c)))
                fail(Refusal::currents, "bad u or v value %f at %d,%d", v_field(r, c), r, c);
        }
    }
}

void SIMULATOR::supply_currents(const Eigen::MatrixXd& u_field, const Eigen::MatrixXd& v_field) {
    check_current_field(u_field, v_field);
    u.assign(u_field);
    v.assign(v_field);
    currents_transposed = false;
}

void SIMULATOR::interleave_currents() {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    // The step reads both components of a cell's current together: keep
    // them side by side, indexed like density.
    const std::size_t current_values =
        2 * static_cast<std::size_t>(size_x) * static_cast<std::size_t>(size_y);
    reserve_large(currents_, current_values);
    currents_.resize(current_values);
    for (int c = 0; c < size_x; ++c) {
        for (int r = 0; r < size_y; ++r) {
            const std::size_t at = 2 * static_cast<std::size_t>(cell_index(r, c));
            currents_[at] = currents_transposed ? v(c, r) : v(r, c);
            currents_[at + 1] = currents_transposed ? u(c, r) : u(r, c);
        }
    }
}

void SIMULATOR::count_particles() {
    density.set_zero(map->size_y, map->size_x);
    const Eigen::Index particles = contamination_position.cols();
    for (Eigen::Index k = 0; k < particles; ++k) {
        const int r = cell_of(contamination_position(0, k));
        const int c = cell_of(contamination_position(1, k));
        density(r, c) += 1;
    }
    density.prepare_summary(water_.data(), map->size_y, map->size_x, max_contamination_value);
    if (tracking_arrival) {
        first_arrival.reshape(map->size_y, map->size_x);
        std::fill_n(first_arrival.data(), first_arrival.size(), -1);
        record_arrivals(0);
    }
}

void SIMULATOR::record_arrivals(int stamp) {
    const int* const counts = density.data();
    int* const arrival = first_arrival.data();
    for (Eigen::Index i = 0; i < density.size(); ++i) {
        if (counts[i] > 0 && arrival[i] < 0) arrival[i] = stamp;
    }
}

void SIMULATOR::track_arrival(bool on) {
    if (!on) {
        tracking_arrival = false;
        first_arrival.reshape(0, 0);
        std::vector<Eigen::Index>().swap(entered_cells_);
        return;
    }
    if (tracking_arrival) return;
    tracking_arrival = true;
    first_arrival.reshape(map->size_y, map->size_x);
    std::fill_n(first_arrival.data(), first_arrival.size(), -1);
    // Before the first reset there are no counts yet, and nothing to record.
    if (density.rows() == map->size_y && density.cols() == map->size_x) record_arrivals(step_count);
}

void SIMULATOR::add_particles(const Eigen::MatrixXd& positions,
                              const std::vector<std::int32_t>& tags) {
    if (!initiated) refuse_not_initiated();
    if (positions.size() == 0 && tags.empty()) return;
    if (positions.rows() != 2) {
        fail(Refusal::positions, "bad added particle shape %dx%d when it should be 2xN",
             static_cast<int>(positions.cols()), static_cast<int>(positions.rows()));
    }
    if (!tags.empty() && static_cast<Eigen::Index>(tags.size()) != positions.cols()) {
        fail(Refusal::positions, "bad added particle tags, %d of them when there are %d particles",
             static_cast<int>(tags.size()), static_cast<int>(positions.cols()));
    }
    // Every position is checked before any is added, so a refusal leaves the
    // scenario as it was.
    for (Eigen::Index k = 0; k < positions.cols(); ++k) {
        const double first = positions(0, k);
        const double second = positions(1, k);
        const int r = cell_of(first);
        const int c = cell_of(second);
        if (!inside(r, c))
            fail(Refusal::positions, "bad added particle position %f,%f is out of bounds", first,
                 second);
        if (map_value(r, c) != 1)
            fail(Refusal::positions, "bad added particle position %f,%f is not water", first,
                 second);
    }
    if (!tagging) {
        particle_tags.assign(static_cast<std::size_t>(contamination_position.cols()), 0);
        tagging = true;
    }
    for (Eigen::Index k = 0; k < positions.cols(); ++k) {
        const int r = cell_of(positions(0, k));
        const int c = cell_of(positions(1, k));
        contamination_position.push_back(positions(0, k), positions(1, k));
        particle_tags.push_back(tags.empty() ? 0 : tags[static_cast<std::size_t>(k)]);
        density(r, c) += 1;
        if (tracking_arrival) {
            int& arrival = first_arrival(r, c);
            if (arrival < 0) arrival = step_count;
        }
    }
}

void SIMULATOR::set_currents(Eigen::MatrixXd _u, Eigen::MatrixXd _v) {
    if (!initiated) refuse_not_initiated();
    supply_currents(_u, _v);
    interleave_currents();
    // u and v hold the new field: nothing of the records is to catch up.
    currents_lag_ = false;
    let_go_of_records();
}

void SIMULATOR::let_go_of_records() {
    settle_currents();
    current_timed_ = false;
    current_records_ = false;
    current_weight_ = 0.0;
    current_scale_ = 1.0;
    first_record_.reset();
    second_record_.reset();
}

void SIMULATOR::refuse_no_records() {
    throw EngineRefusal(Refusal::records, "no current records held: set_current_records first");
}

void SIMULATOR::check_current_record(const CurrentRecord& record) {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    if (record.rows() != size_y || record.cols() != size_x) {
        fail(Refusal::currents, "bad u or v shape %dx%d  %dx%d when it should be %dx%d",
             record.cols(), record.rows(), record.cols(), record.rows(), size_x, size_y);
    }
    if (!record.finite()) {
        fail(Refusal::currents, "bad u or v value %f at %d,%d", record.bad_value(),
             record.bad_row(), record.bad_col());
    }
}

void SIMULATOR::hold_records(std::shared_ptr<const CurrentRecord> first,
                             std::shared_ptr<const CurrentRecord> second) {
    first_record_ = std::move(first);
    second_record_ = std::move(second);
    current_records_ = true;
    current_weight_ = 0.0;
    current_scale_ = 1.0;
    current_timed_ = false;
    currents_lag_ = true;
    if (u.viewed() || v.viewed()) settle_currents();
}

void SIMULATOR::settle_currents() {
    if (!currents_lag_) return;
    currents_lag_ = false;
    if (!first_record_) return;
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    // In place where the size allows, so that a view follows.
    u.reshape(size_y, size_x);
    v.reshape(size_y, size_x);
    const double* const cells = first_record_->cells();
    double* const u_values = u.data();
    double* const v_values = v.data();
    const std::size_t count = static_cast<std::size_t>(size_x) * static_cast<std::size_t>(size_y);
    for (std::size_t k = 0; k < count; ++k) {
        v_values[k] = cells[2 * k];
        u_values[k] = cells[2 * k + 1];
    }
    currents_transposed = false;
}

void SIMULATOR::set_current_records(Eigen::MatrixXd first_u, Eigen::MatrixXd first_v,
                                    Eigen::MatrixXd second_u, Eigen::MatrixXd second_v) {
    if (!initiated) refuse_not_initiated();
    // Both checked before either is taken: a refusal leaves the simulator
    // as it was.
    check_current_field(first_u, first_v);
    check_current_field(second_u, second_v);
    hold_records(CurrentRecord::of(first_u, first_v), CurrentRecord::of(second_u, second_v));
    settle_currents();
}

void SIMULATOR::push_current_record(Eigen::MatrixXd _u, Eigen::MatrixXd _v) {
    if (!initiated) refuse_not_initiated();
    if (!current_records_) refuse_no_records();
    check_current_field(_u, _v);
    push_shared_record(CurrentRecord::of(_u, _v));
    settle_currents();
}

void SIMULATOR::set_shared_records(std::shared_ptr<const CurrentRecord> first,
                                   std::shared_ptr<const CurrentRecord> second) {
    if (!initiated) refuse_not_initiated();
    check_current_record(*first);
    check_current_record(*second);
    hold_records(std::move(first), std::move(second));
}

void SIMULATOR::push_shared_record(std::shared_ptr<const CurrentRecord> record) {
    if (!initiated) refuse_not_initiated();
    if (!current_records_) refuse_no_records();
    check_current_record(*record);
    // The second record becomes the first, as set_currents would take it.
    const double scale = current_scale_;
    hold_records(std::move(second_record_), std::move(record));
    current_scale_ = scale;
}

void SIMULATOR::set_current_blend(double weight, double scale) {
    if (!initiated) refuse_not_initiated();
    if (!current_records_) refuse_no_records();
    if (!(weight >= 0.0 && weight <= 1.0)) {
        throw std::invalid_argument("weight must lie in 0..1, got " + std::to_string(weight));
    }
    if (!std::isfinite(scale)) {
        throw std::invalid_argument("scale must be finite, got " + std::to_string(scale));
    }
    current_weight_ = weight;
    current_scale_ = scale;
    current_timed_ = false;
}

void SIMULATOR::set_current_times(double first_time, double second_time, double seconds_per_step,
                                  double scale) {
    if (!initiated) refuse_not_initiated();
    if (!current_records_) refuse_no_records();
    if (!std::isfinite(first_time) || !std::isfinite(second_time) || second_time < first_time) {
        throw std::invalid_argument("the records' times must be finite and in order");
    }
    if (!(seconds_per_step > 0.0) || !std::isfinite(seconds_per_step)) {
        throw std::invalid_argument("seconds_per_step must be positive and finite");
    }
    if (!std::isfinite(scale)) {
        throw std::invalid_argument("scale must be finite, got " + std::to_string(scale));
    }
    current_first_time_ = first_time;
    current_second_time_ = second_time;
    current_seconds_per_step_ = seconds_per_step;
    current_scale_ = scale;
    current_timed_ = true;
    time_the_blend();
}

void SIMULATOR::time_the_blend() {
    // The package's own arithmetic: t = step * seconds, then the weight.
    const double t = static_cast<double>(step_count) * current_seconds_per_step_;
    if (current_second_time_ == current_first_time_) {
        if (t != current_first_time_) {
            throw std::runtime_error(
                "the step's time lies outside the two records of currents held");
        }
        current_weight_ = 0.0;
        return;
    }
    const double weight = (t - current_first_time_) / (current_second_time_ - current_first_time_);
    if (!(weight >= 0.0 && weight < 1.0)) {
        throw std::runtime_error("the step's time lies outside the two records of currents held");
    }
    current_weight_ = weight;
}

void SIMULATOR::set_wind(Eigen::VectorXd _wind_speed) {
    if (!initiated) refuse_not_initiated();
    supply_wind(_wind_speed);
}

std::pair<Eigen::MatrixXd, Eigen::MatrixXd> SIMULATOR::currents() const {
    if (!initiated) refuse_not_initiated();
    if (current_records_ && (current_weight_ != 0.0 || current_scale_ != 1.0)) {
        // What the step reads, cell by cell, in the step's own operations.
        Eigen::MatrixXd u_field = first_record_->u_field();
        Eigen::MatrixXd v_field = first_record_->v_field();
        if (current_weight_ != 0.0) {
            const double first = 1.0 - current_weight_;
            const Eigen::MatrixXd second_u = second_record_->u_field();
            const Eigen::MatrixXd second_v = second_record_->v_field();
            u_field = (first * u_field.array() + current_weight_ * second_u.array()).matrix();
            v_field = (first * v_field.array() + current_weight_ * second_v.array()).matrix();
        }
        return {(u_field.array() * current_scale_).matrix(),
                (v_field.array() * current_scale_).matrix()};
    }
    if (current_records_) return {first_record_->u_field(), first_record_->v_field()};
    if (currents_transposed) return {u.view().transpose(), v.view().transpose()};
    return {u.matrix(), v.matrix()};
}

void SIMULATOR::generate_triangular_currents() {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    u.set_zero(size_x, size_y);
    v.set_zero(size_x, size_y);
    // Without a source there is nothing to point away from: no current.
    if (source_points.cols() == 0) return;
    const double s0 = source_points(0, 0);
    const double s1 = source_points(1, 0);
    if (size_x <= 2 || size_y <= 2) return;
    const double amplitude = triangular_amplitude;
    const double exponent = triangular_exponent;
    for (int i = 1; i <= size_x - 2; ++i) {
        for (int j = 1; j <= size_y - 2; ++j) {
            const double di = static_cast<double>(i) - s1;
            const double dj = static_cast<double>(j) - s0;
            if (di == 0 && dj == 0) {
                u(i, j) = amplitude * uniform_int(-1, 1);
                v(i, j) = amplitude * uniform_int(-1, 1);
            } else if (std::fabs(dj) <= std::fabs(di)) {
                u(i, j) = (amplitude * di) / std::pow(std::fabs(di), exponent);
            } else {
                v(i, j) = (amplitude * dj) / std::pow(std::fabs(dj), exponent);
            }
        }
    }
}

void SIMULATOR::generate_cellular_currents() {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    // The centre of the pattern. Its first coordinate is drawn over the
    // column range and its second over the row range, the other way round
    // from the extents of x and y; on a square map the two agree.
    const int centre_first = uniform_int(0, size_x - 1);
    const int centre_second = uniform_int(0, size_y - 1);
    // Each component is a sine times a cosine of a cell's offsets from the
    // centre, with a wavelength of its own (in cells) along each coordinate.
    const double u_wavelength_second = uniform_real(3, 100);
    const double u_frequency_second = kPi / u_wavelength_second;
    const double u_wavelength_first = uniform_real(3, 100);
    const double u_frequency_first =
        static_cast<double>(kPiExtended / static_cast<long double>(u_wavelength_first));
    u.reshape(size_x, size_y);
    for (int j = 0; j < size_y; ++j) {
        for (int i = 0; i < size_x; ++i) {
            const double first_from_centre = static_cast<double>(x(i, j) - centre_first);
            const double second_from_centre = static_cast<double>(y(i, j) - centre_second);
            u(i, j) = std::sin(u_frequency_first * first_from_centre) *
                      std::cos(u_frequency_second * second_from_centre);
        }
    }
    const double v_wavelength_second = uniform_real(3, 100);
    const double v_frequency_second = kPi / v_wavelength_second;
    const double v_wavelength_first = uniform_real(3, 100);
    const double v_frequency_first =
        static_cast<double>(kPiExtended / static_cast<long double>(v_wavelength_first));
    v.reshape(size_x, size_y);
    for (int j = 0; j < size_y; ++j) {
        for (int i = 0; i < size_x; ++i) {
            const double first_from_centre = static_cast<double>(x(i, j) - centre_first);
            const double second_from_centre = static_cast<double>(y(i, j) - centre_second);
            v(i, j) = -std::cos(v_frequency_first * first_from_centre) *
                      std::sin(v_frequency_second * second_from_centre);
        }
    }
}

namespace {

// The default Eigen stream format of a 1 x 2 row: both values right-aligned
// to the width of the wider one at the stream's precision, one blank apart.
void print_row(std::ostream& out, double first, double second) {
    Eigen::RowVector2d row(first, second);
    out << row;
}

}  // namespace

// A count that went negative as a particle left its cell, for a particle
// that left the map or one that moved within it.
void SIMULATOR::report_erased(bool left_map, double first, double second) {
    const char* const kind =
        left_map ? "something weird happened, erased particle where should be none, move out at"
                 : "something weird happened, erased particle where should be none, move in at";
    std::ostringstream line;
    line.flags(std::cout.flags());
    line.precision(std::cout.precision());
    line << kind << ' ' << step_count << (left_map ? "" : "  ");
    print_row(line, first, second);
    report(kind, line.str());
}

void SIMULATOR::step() {
    if (!initiated) refuse_not_initiated();
    if (current_timed_) time_the_blend();
    if (tracking_arrival) {
        if (tagging) {
            move_particles_reading_currents<true, true>();
        } else {
            move_particles_reading_currents<true, false>();
        }
    } else if (tagging) {
        move_particles_reading_currents<false, true>();
    } else {
        move_particles_reading_currents<false, false>();
    }
    release_from_sources();
    ++step_count;
}

void SIMULATOR::advance(long long steps) {
    if (steps < 0) {
        throw std::invalid_argument("steps must not be negative, got " + std::to_string(steps));
    }
    if (!initiated) refuse_not_initiated();
    for (long long k = 0; k < steps; ++k) step();
}

namespace {

// Both coordinates of a position, or of a move, side by side: the step does
// the same operations on the two, and one instruction does each for both.
#if defined(__SSE2__)
using Pair = __m128d;
#else
using Pair = double __attribute__((vector_size(16)));
#endif
using PairBits = std::uint64_t __attribute__((vector_size(16)));

inline Pair both(double value) { return Pair{value, value}; }

inline Pair load_pair(const double* at) {
    Pair pair;
    std::memcpy(&pair, at, sizeof pair);
    return pair;
}

inline void store_pair(double* at, Pair pair) { std::memcpy(at, &pair, sizeof pair); }

// The jump of one particle from its four engine outputs, as jump() makes it:
// (w0, w1) for the first coordinate and (w2, w3) for the second, each pair
// turned into canonical's double. Each 32-bit output becomes a double
// exactly by way of 2^52 + w, whose bits are w below the exponent of 2^52.
inline Pair jump_of(const std::uint32_t* words, Pair scale) {
    Pair low;
    Pair high;
#if defined(__SSE2__)
    // One load, and the words paired by one shuffle: (w0, w2, w1, w3).
    const __m128i all = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
    const __m128i paired = _mm_shuffle_epi32(all, _MM_SHUFFLE(3, 1, 2, 0));
    const __m128i zero = _mm_setzero_si128();
    const __m128i exponent = _mm_set1_epi64x(0x4330000000000000);
    low = _mm_castsi128_pd(_mm_or_si128(_mm_unpacklo_epi32(paired, zero), exponent));
    high = _mm_castsi128_pd(_mm_or_si128(_mm_unpackhi_epi32(paired, zero), exponent));
#else
    const PairBits exponent = {0x4330000000000000u, 0x4330000000000000u};
    const PairBits low_bits = PairBits{words[0], words[2]} | exponent;
    const PairBits high_bits = PairBits{words[1], words[3]} | exponent;
    std::memcpy(&low, &low_bits, sizeof low);
    std::memcpy(&high, &high_bits, sizeof high);
#endif
    low = low - both(0x1p52);
    high = high - both(0x1p52);
    // canonical's q times 4 at once: scaling by 2^-64 and then by 4 are
    // both exact, and so is scaling the bound 1 - 2^-53 by 4.
    const Pair q4 = (low + high * both(4294967296.0)) * both(0x1p-62);
    // Held below 4: nothing lies between 4 - 2^-51 and 4, and q4 is never
    // above 4, so this is the minimum, one instruction.
#if defined(__SSE2__)
    const Pair held = _mm_min_pd(q4, both(4.0 - 0x1p-51));
#else
    const Pair held = q4 < both(4.0 - 0x1p-51) ? q4 : both(4.0 - 0x1p-51);
#endif
    return scale * (held + both(-2.0));
}

struct CellPair {
    int first;
    int second;
};

// The cell of a position: truncate_to_int of each coordinate.
inline CellPair cells_of(Pair position) {
#if defined(__SSE2__)
    const __m128i cells = _mm_cvttpd_epi32(position);
    return {_mm_cvtsi128_si32(cells), _mm_cvtsi128_si32(_mm_srli_si128(cells, 4))};
#else
    return {truncate_to_int(position[0]), truncate_to_int(position[1])};
#endif
}

}  // namespace

template <bool kTrackArrival, bool kTags>
void SIMULATOR::move_particles_reading_currents() {
    // Without records, or at a record's own time unscaled, the step reads
    // the one field as ever.
    if (!current_records_ || (current_weight_ == 0.0 && current_scale_ == 1.0)) {
        move_particles<kTrackArrival, kTags, kOneField>();
    } else if (current_weight_ == 0.0) {
        move_particles<kTrackArrival, kTags, kScaledRecord>();
    } else {
        move_particles<kTrackArrival, kTags, kBlendedRecords>();
    }
}

template <bool kTrackArrival, bool kTags, int kCurrentRead>
void SIMULATOR::move_particles() {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    const Pair jump_scale = both(gamma);
    const Pair time_step = both(dt);
    const Pair current_scale = both(kc);
    const Pair wind = {kw * wind_speed(0), kw * wind_speed(1)};
    const int capacity = max_contamination_value;
    // Cells are indexed as in density; currents_ holds each cell's (v, u) at
    // twice that index, whichever orientation reset stored u and v in.
    const auto cell = [size_y](int r, int c) __attribute__((always_inline)) {
        return static_cast<Eigen::Index>(r) + static_cast<Eigen::Index>(c) * size_y;
    };
    // The cell of a target, or -1 when it lies off the map.
    const auto cell_on_map = [&](Pair target) __attribute__((always_inline)) {
        const CellPair at = cells_of(target);
        const bool on_map = (static_cast<unsigned>(at.first) < static_cast<unsigned>(size_y)) &
                            (static_cast<unsigned>(at.second) < static_cast<unsigned>(size_x));
        return on_map ? cell(at.first, at.second) : Eigen::Index{-1};
    };
    // With records held the first record's cells are the field.
    const double* const currents = current_records_ ? first_record_->cells() : currents_.data();
    int* const counts = density.counts();
    const unsigned char* const water = water_.data();
    // A count that crosses the capacity gives its cell room or takes it, and
    // the summary of where there is room must hear of it. Taking a particle
    // out of a cell of n >= 1 leaves n - 1, which crosses it only from n ==
    // capacity; a count of 0 or less (one that disagrees with the particles)
    // is set back to 0 instead, and then the summary looks for itself. Adding
    // one crosses it from capacity - 1 (no count reaches the largest int).
    // Rare as it is, the cell's row and column are worked out from its index
    // only then.
    const auto refresh_room = [&](Eigen::Index at) __attribute__((noinline, cold)) {
        density.refresh_room(at % size_y, at / size_y, at);
    };
    const auto taken_out = [&](Eigen::Index at, int before) __attribute__((always_inline)) {
        if (__builtin_expect(before == capacity || before <= 0, 0)) refresh_room(at);
    };
    const int below_capacity = static_cast<int>(static_cast<unsigned>(capacity) - 1u);
    const auto added = [&](Eigen::Index at, int before) __attribute__((always_inline)) {
        if (__builtin_expect(before == below_capacity, 0)) refresh_room(at);
    };
    // A cell entered in this step holds a particle when it ends. Every cell
    // that holds one has its arrival recorded, from reset, from
    // track_arrival or from the step that filled it.
    int* const arrival = kTrackArrival ? first_arrival.data() : nullptr;
    const int arrival_stamp = step_count + 1;
    if (kTrackArrival &&
        entered_cells_.size() < static_cast<std::size_t>(contamination_position.cols())) {
        entered_cells_.resize(static_cast<std::size_t>(contamination_position.cols()));
    }
    Eigen::Index* const entered = kTrackArrival ? entered_cells_.data() : nullptr;
    std::size_t entries = 0;

    // Particles that leave the map are dropped by compacting the survivors
    // towards the front in one pass: every particle is visited once, in order,
    // and keeps its place relative to the others.
    double* const positions = contamination_position.data();
    const Eigen::Index particles = contamination_position.cols();
    Eigen::Index kept = 0;
    // The tags follow their particles through the same compaction.
    std::int32_t* const tags = kTags ? particle_tags.data() : nullptr;

    // A cloud spread over a large map finds the cells of nearly every
    // particle outside the caches: its own cell (current, count) and the
    // cell it is bound for (water, count). The particles move a block of
    // kBlock at a time, and the moves of the block kAhead places on are
    // worked out early, with the draws they will take read from the stream
    // without taking them, so that the lines of the cells they are bound for
    // are on their way while the blocks before them move; the old cells'
    // lines are asked for further ahead still, since working out a move
    // reads its current. Every particle takes four outputs, so the draws of the
    // particle kAhead places on start 4 * kAhead outputs on, until a search
    // draws: the moves planned before a search are then worked out again.
    // Working a block out in one go keeps the loops short and the stream
    // asked once a block.
    constexpr Eigen::Index kBlock = 8;
    constexpr Eigen::Index kAhead = 2 * kBlock;
    constexpr Eigen::Index kOldCellsAhead = 8 * kBlock;
    constexpr Eigen::Index kPositionsAhead = 128;
    // Rings of twice the distance they span, so that a slot is written well
    // after it was last read.
    constexpr Eigen::Index kPlannedSlots = 2 * kAhead;
    constexpr Eigen::Index kOldCellSlots = 2 * kOldCellsAhead;
    static_assert((kPlannedSlots & (kPlannedSlots - 1)) == 0 &&
                      (kOldCellSlots & (kOldCellSlots - 1)) == 0 && kAhead % kBlock == 0 &&
                      kOldCellsAhead % kBlock == 0,
                  "the rings are indexed by masks, a block at a time");
    Pair targets[kPlannedSlots];
    Eigen::Index new_cells[kPlannedSlots];
    Eigen::Index old_cells[kOldCellSlots];
    // Per block of the ring: its moves were made with the particles' own
    // draws, as they stood before any search since (see stale_through);
    // otherwise not made at all.
    bool planned[kPlannedSlots / kBlock];
    // The moves planned for particles up to this one took draws that a
    // search has since moved on; none before the first search.
    Eigen::Index stale_through = -kAhead - kBlock;
    // Outputs of the moves made from plans, not yet passed over in the
    // stream: passed over together before anything else draws, or when a
    // plan looks beyond what the stream can see.
    std::size_t owed = 0;
    // With records held, a cell's current is ((1 - w) * first + w * second)
    // * scale, in that order, as the package's linear interpolation in time
    // and its scaling of the result compute it field by field.
    const double* const second_currents = current_records_ ? second_record_->cells() : nullptr;
    const Pair first_weight = both(1.0 - current_weight_);
    const Pair second_weight = both(current_weight_);
    const Pair record_scale = both(current_scale_);
    const auto current_at = [&](Eigen::Index cell) __attribute__((always_inline)) {
        if constexpr (kCurrentRead == kOneField) {
            return load_pair(currents + 2 * cell);
        } else if constexpr (kCurrentRead == kScaledRecord) {
            return load_pair(currents + 2 * cell) * record_scale;
        } else {
            return (first_weight * load_pair(currents + 2 * cell) +
                    second_weight * load_pair(second_currents + 2 * cell)) *
                   record_scale;
        }
    };
    const auto drift_of = [&](Eigen::Index old_cell) __attribute__((always_inline)) {
        return (current_scale * current_at(old_cell) + wind) * time_step;
    };
    // The old cells of particles first .. first + count - 1.
    const auto ask_for_old_cells = [&](Eigen::Index first,
                                       Eigen::Index count) __attribute__((always_inline)) {
        // A block's slots follow one another in every ring.
        Eigen::Index* const block_old_cells = old_cells + (first & (kOldCellSlots - 1));
        const double* const block_positions = positions + 2 * first;
        for (Eigen::Index k = 0; k < count; ++k) {
            // Every particle not yet moved in this step lies inside the map.
            const CellPair at = cells_of(load_pair(block_positions + 2 * k));
            const Eigen::Index here = cell(at.first, at.second);
            block_old_cells[k] = here;
            __builtin_prefetch(counts + here, 1);
            __builtin_prefetch(currents + 2 * here);
            if constexpr (kCurrentRead == kBlendedRecords) {
                __builtin_prefetch(second_currents + 2 * here);
            }
        }
    };
    // The moves of the block of particles first .. first + count - 1, when
    // the particles before `first` still to move take `unmoved_outputs`.
    const auto plan = [&](Eigen::Index first, Eigen::Index count,
                          std::size_t unmoved_outputs) __attribute__((always_inline)) {
        bool& made = planned[(first / kBlock) & (kPlannedSlots / kBlock - 1)];
        made = false;
        // Where a search has just drawn, the next one is likely to come
        // before these particles move and to spoil their draws (a saturated
        // coast searches for nearly every particle): no plan then.
        if (first - kAhead <= stale_through) return;
        const std::size_t outputs = 4 * static_cast<std::size_t>(count);
        const std::uint32_t* words = gen.peek(owed + unmoved_outputs, outputs);
        if (__builtin_expect(words == nullptr && owed != 0, 0)) {
            gen.skip(owed);
            owed = 0;
            words = gen.peek(unmoved_outputs, outputs);
        }
        if (words == nullptr) return;
        made = true;
        const Eigen::Index* const block_old_cells = old_cells + (first & (kOldCellSlots - 1));
        const double* const block_positions = positions + 2 * first;
        Pair* const block_targets = targets + (first & (kPlannedSlots - 1));
        Eigen::Index* const block_new_cells = new_cells + (first & (kPlannedSlots - 1));
        for (Eigen::Index k = 0; k < count; ++k, words += 4) {
            const Pair target = (drift_of(block_old_cells[k]) + jump_of(words, jump_scale)) +
                                load_pair(block_positions + 2 * k);
            block_targets[k] = target;
            const Eigen::Index to = cell_on_map(target);
            block_new_cells[k] = to;
            if (to >= 0) {
                __builtin_prefetch(counts + to, 1);
                __builtin_prefetch(water + to);
            }
        }
    };

    // Particle i, with its move planned (`exact`, which a search clears) or
    // not.
    const auto move_one = [&](Eigen::Index i, bool& exact) __attribute__((always_inline)) {
        const Pair position = load_pair(positions + 2 * i);
        const Eigen::Index old_cell = old_cells[i & (kOldCellSlots - 1)];
        const Eigen::Index slot = i & (kPlannedSlots - 1);
        Pair target;
        Eigen::Index new_cell;
        if (__builtin_expect(exact, 1)) {
            target = targets[slot];
            new_cell = new_cells[slot];
            owed += 4;
        } else {
            if (owed != 0) gen.skip(owed);
            owed = 0;
            Mt19937Stream::result_type words[4];
            gen.take(words);
            target = (drift_of(old_cell) + jump_of(words, jump_scale)) + position;
            new_cell = cell_on_map(target);
        }

        const int old_count = counts[old_cell];
        if (new_cell < 0) {
            if (--counts[old_cell] < 0) {
                report_erased(true, position[0], position[1]);
                counts[old_cell] = 0;
            }
            taken_out(old_cell, old_count);
            return;
        }
        if (!water[new_cell]) {
            store_pair(positions + 2 * kept, position);
            if constexpr (kTags) tags[kept] = tags[i];
            ++kept;
            return;
        }
        if (--counts[old_cell] < 0) {
            report_erased(false, position[0], position[1]);
            counts[old_cell] = 0;
        }
        taken_out(old_cell, old_count);
        if (counts[new_cell] >= capacity) {
            if (owed != 0) gen.skip(owed);
            owed = 0;
            Position moved{target[0], target[1]};
            // A search that finds no room leaves the target, and its cell,
            // as they were.
            if (find_closest(moved)) {
                target = Pair{moved.first, moved.second};
                new_cell = cell(cell_of(moved.first), cell_of(moved.second));
            }
            // It may have drawn: the moves planned up to here took draws
            // that are no longer theirs.
            stale_through = (i / kBlock) * kBlock + kAhead + kBlock - 1;
            exact = false;
        }
        store_pair(positions + 2 * kept, target);
        if constexpr (kTags) tags[kept] = tags[i];
        ++kept;
        const int new_count = counts[new_cell];
        counts[new_cell] = new_count + 1;
        added(new_cell, new_count);
        if constexpr (kTrackArrival) {
            // A cell that holds a particle has its arrival already: only one
            // that was empty can be new. Noted without a branch, and looked
            // up after the loop, where the lookups overlap one another.
            entered[entries] = new_cell;
            entries += new_count == 0;
        }
    };

    const auto at_most = [particles](Eigen::Index first, Eigen::Index count) {
        return std::max<Eigen::Index>(0, std::min(count, particles - first));
    };
    ask_for_old_cells(0, at_most(0, kOldCellsAhead));
    for (Eigen::Index first = 0; first < kAhead; first += kBlock) {
        plan(first, at_most(first, kBlock), 4 * static_cast<std::size_t>(first));
    }
    // The blocks whose particles, and those asked for ahead of them, are
    // all there; then the last few, where there is less to ask for.
    Eigen::Index first = 0;
    for (; first + kPositionsAhead + kBlock <= particles; first += kBlock) {
        ask_for_old_cells(first + kOldCellsAhead, kBlock);
        plan(first + kAhead, kBlock, 4 * static_cast<std::size_t>(kAhead));
        // The positions themselves: the hardware finds the stream too, but
        // late, behind all the lines asked for above.
        __builtin_prefetch(positions + 2 * (first + kPositionsAhead), 1);
        __builtin_prefetch(positions + 2 * (first + kPositionsAhead) + 8, 1);
        bool exact =
            planned[(first / kBlock) & (kPlannedSlots / kBlock - 1)] && first > stale_through;
        for (Eigen::Index i = first; i < first + kBlock; ++i) move_one(i, exact);
    }
    for (; first < particles; first += kBlock) {
        ask_for_old_cells(first + kOldCellsAhead, at_most(first + kOldCellsAhead, kBlock));
        plan(first + kAhead, at_most(first + kAhead, kBlock), 4 * static_cast<std::size_t>(kAhead));
        bool exact =
            planned[(first / kBlock) & (kPlannedSlots / kBlock - 1)] && first > stale_through;
        for (Eigen::Index i = first; i < first + at_most(first, kBlock); ++i) move_one(i, exact);
    }
    gen.skip(owed);
    contamination_position.truncate_cols(kept);
    if constexpr (kTags) particle_tags.resize(static_cast<std::size_t>(kept));
    if constexpr (kTrackArrival) {
        for (std::size_t k = 0; k < entries; ++k) {
            int& arrival_at = arrival[entered[k]];
            if (arrival_at < 0) arrival_at = arrival_stamp;
        }
    }
}

void SIMULATOR::release_from_sources() {
    // An attempt that lands outside the map costs no fuel, so only the
    // accumulator can end a source's attempts, and it does only while taking
    // 1 from it lowers accumulator * dt. Where it does not (dt <= 0, or a
    // single-precision accumulator at or beyond 2^24, or infinite, that 1 no
    // longer moves), the attempts would go on for ever: the source's turn ends
    // at that attempt. A source also never makes more attempts in one step
    // than such an accumulator can count.
    constexpr long kMaxAttempts = 1L << 24;
    for (Eigen::Index j = 0; j < source_points.cols() && source_fuel > 0; ++j) {
        release_accumulator = static_cast<float>(static_cast<double>(release_accumulator) + flow);
        const double source_row = source_points(0, j);
        const double source_col = source_points(1, j);
        for (long attempt = 0; static_cast<double>(release_accumulator) * dt > 1.0 &&
                               source_fuel > 0 && attempt < kMaxAttempts;
             ++attempt) {
            const auto [jump0, jump1] = jump(gamma);
            Position release{source_row + jump0, source_col + jump1};
            const int r = cell_of(release.first);
            const int c = cell_of(release.second);
            if (!inside(r, c)) {
                report(
                    "something really bad happened with simulator, particle spawned "
                    "outside map");
                const float before = release_accumulator;
                release_accumulator = release_accumulator - 1.0f;
                if (!(dt > 0) || release_accumulator == before) break;
                continue;
            }
            if (map_value(r, c) == 0) release = Position{source_row, source_col};
            if (density(cell_of(release.first), cell_of(release.second)) >=
                max_contamination_value) {
                find_closest(release);
            }
            contamination_position.push_back(release.first, release.second);
            if (tagging) particle_tags.push_back(0);
            const int r1 = cell_of(release.first);
            const int c1 = cell_of(release.second);
            // Written through the count's own proxy, which tells the room
            // summary when the count crosses the capacity.
            density(r1, c1) += 1;
            if (tracking_arrival) {
                int& arrival = first_arrival(r1, c1);
                if (arrival < 0) arrival = step_count + 1;
            }
            source_fuel -= 1;
            release_accumulator = release_accumulator - 1.0f;
        }
    }
}

namespace {

// A coordinate p of cell p0 >= 1 whose fraction p - p0 is below this lands
// on cell p0 + d when a whole number d >= -p0 is added to it, for every such
// cell on the map: the sum is then below 2^31, where doubles lie at most
// 2^-22 apart, so it never rounds up onto the next whole number.
constexpr double kWholeCellFraction = 1.0 - 0x1p-20;

// Ring r of the nearest-cell search holds the offsets (a, b) with
// floor(sqrt(a^2 + b^2)) == r. For a row offset a in [-r, r] they are those
// with |b| in [low, high]; this returns (low, high), low > high for none.
std::pair<int, int> ring_row(int r, int a) {
    const auto ring_of = [](std::int64_t da, std::int64_t db) {
        return static_cast<std::int64_t>(std::sqrt(static_cast<double>(da * da + db * db)));
    };
    const std::int64_t a64 = a;
    std::int64_t high = static_cast<std::int64_t>(
        std::sqrt(static_cast<double>((std::int64_t{r} + 1) * (r + 1) - 1 - a64 * a64)));
    while (high < r && ring_of(a64, high + 1) <= r) ++high;
    while (high > 0 && ring_of(a64, high) > r) --high;
    if (ring_of(a64, high) != r) return {1, 0};
    std::int64_t low = 0;
    const std::int64_t rest = std::int64_t{r} * r - a64 * a64;
    if (rest > 0) low = static_cast<std::int64_t>(std::sqrt(static_cast<double>(rest)));
    while (low > 0 && ring_of(a64, low - 1) == r) --low;
    while (low < high && ring_of(a64, low) < r) ++low;
    return {static_cast<int>(low), static_cast<int>(high)};
}

// The offsets d in [-r, r] that keep coordinate p + d on a cell 0 .. n - 1,
// as (first, last), first > last for none. They are an interval: p + d and
// its truncation never fall as d grows, and the cell is inside exactly when
// -1 < p + d < n.
std::pair<int, int> offsets_inside(double p, int n, int r) {
    if (!(p + static_cast<double>(r) > -1.0) || !(p - static_cast<double>(r) < n)) return {1, 0};
    const auto inside = [&](std::int64_t d) {
        const int cell = SIMULATOR::cell_of(p + static_cast<double>(d));
        return cell >= 0 && cell <= n - 1;
    };
    std::int64_t first =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(-1.0 - p)) + 1, -r, r);
    while (first > -r && inside(first - 1)) --first;
    while (first <= r && !inside(first)) ++first;
    std::int64_t last = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::ceil(static_cast<double>(n) - p)) - 1, -r, r);
    while (last < r && inside(last + 1)) ++last;
    while (last >= -r && !inside(last)) --last;
    return {static_cast<int>(first), static_cast<int>(last)};
}

// The first rings of the search, the same for every simulator: made once,
// on first use, and kept. Row offset a of ring r holds the offsets (a, b)
// with low <= |b| <= high (none when low > high); for rings up to
// kMaskedRings, `window` has bit b + r set for each of them, the row as a
// mask over the 2r + 1 columns around the centre.
constexpr int kKeptRings = 64;
constexpr int kMaskedRings = 31;

struct RingRow {
    int low;
    int high;
    std::uint64_t window;
};

// Ring r's row offset a at rows(r)[a + r], for r = 1 .. kKeptRings.
class RingTable {
public:
    static const RingTable& get() {
        static const RingTable table;
        return table;
    }
    const RingRow* rows(int r) const { return rows_.data() + start_[static_cast<std::size_t>(r)]; }

private:
    RingTable() : start_(kKeptRings + 1, 0) {
        for (int r = 1; r <= kKeptRings; ++r) {
            start_[static_cast<std::size_t>(r)] = rows_.size();
            for (int a = -r; a <= r; ++a) {
                const std::pair<int, int> run = ring_row(r, a);
                std::uint64_t window = 0;
                for (int b = -run.second; r <= kMaskedRings && b <= run.second; ++b) {
                    if (std::abs(b) >= run.first) window |= std::uint64_t{1} << (b + r);
                }
                rows_.push_back(RingRow{run.first, run.second, window});
            }
        }
    }
    std::vector<std::size_t> start_;
    std::vector<RingRow> rows_;
};

}  // namespace

BRINELARK_WITH_POPCOUNT bool SIMULATOR::find_closest(Position& position) {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    const int limit = size_y / 3 + size_x / 3;

    // When no water cell has room anywhere, every ring would come up empty.
    if (limit >= 1 &&
        density.prepare_summary(water_.data(), size_y, size_x, max_contamination_value) &&
        density.room_total() > 0) {
        // Around a position inside the map, away from row 0 and column 0 and
        // not a hair below a whole cell, the offset (a, b) lands on the cell
        // (r0 + a, c0 + b), and the rings that reach no further than row 0
        // and column 0 can be read from the summary row by row.
        const int r0 = cell_of(position.first);
        const int c0 = cell_of(position.second);
        const bool whole_cells = r0 >= 1 && r0 <= size_y - 1 && c0 >= 1 && c0 <= size_x - 1 &&
                                 position.first - r0 < kWholeCellFraction &&
                                 position.second - c0 < kWholeCellFraction;
        const int summary_rings = whole_cells ? std::min(r0, c0) : 0;
        WindowRows rows;
        if (summary_rings > 0) {
            rows.r0 = r0;
            rows.c0 = c0;
            rows.shift = std::min(kWindowRings, c0);
            const int last_bit = size_x - 1 - c0 + rows.shift;
            rows.in_map = last_bit >= 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << last_bit) - 1;
            rows.word[kWindowRings] =
                density.room_bits_from(std::int64_t{r0} * size_x + c0 - rows.shift) & rows.in_map;
        }
        for (int r = 1; r <= limit; ++r) {
            int found = 0;
            if (r <= summary_rings) {
                found = r <= kWindowRings ? search_ring_by_window(r, rows, position)
                                          : search_ring_by_runs(r, r0, c0, position);
            } else {
                found = search_ring_by_cells(r, position);
            }
            if (found > 0) return true;
        }
    }
    report("looked for too long");
    return false;
}

// The 2r + 1 rows of the ring as masks over the columns around c0, each
// row of the summary read once per search; candidates come in the order of
// a scan of the square (a, then b ascending), as bits do.
__attribute__((always_inline)) inline int SIMULATOR::search_ring_by_window(int r, WindowRows& rows,
                                                                           Position& position) {
    static_assert(kWindowRings <= kMaskedRings, "every window ring has its masks");
    const RingRow* const ring = RingTable::get().rows(r);
    const std::int64_t size_x = map->size_x;
    const std::int64_t first = (std::int64_t{rows.r0} - r) * size_x + rows.c0 - rows.shift;
    rows.word[kWindowRings - r] = density.room_bits_from(first) & rows.in_map;
    rows.word[kWindowRings + r] = rows.r0 + r <= map->size_y - 1
                                      ? density.room_bits_from(first + 2 * r * size_x) & rows.in_map
                                      : 0;
    const std::uint64_t* const word = rows.word + kWindowRings;
    const int move = rows.shift - r;
    int total = 0;
    for (int a = -r; a <= r; ++a) total += popcount(word[a] & (ring[a + r].window << move));
    if (total == 0) return 0;
    int n = uniform_int(0, total - 1);
    for (int a = -r;; ++a) {
        const std::uint64_t room = word[a] & (ring[a + r].window << move);
        const int here = popcount(room);
        if (n < here) {
            const int b = nth_set_bit(room, n) - rows.shift;
            position = Position{position.first + static_cast<double>(a),
                                position.second + static_cast<double>(b)};
            return total;
        }
        n -= here;
    }
}

// A ring too wide for one mask per row: each row's one or two runs of
// columns counted from the summary, rows without room passed over.
int SIMULATOR::search_ring_by_runs(int r, int r0, int c0, Position& position) {
    const RingRow* const ring = r <= kKeptRings ? RingTable::get().rows(r) : nullptr;
    const int last_a = std::min(r, map->size_y - 1 - r0);
    const int last_b = std::min(r, map->size_x - 1 - c0);
    // Calls visit(row, first column, last column, a) for each run in the
    // order of the scan, until it returns true.
    const auto runs = [&](const auto& visit) {
        for (int a = -r; a <= last_a; ++a) {
            const int row = r0 + a;
            if (!density.row_has_room(row)) continue;
            const std::pair<int, int> run =
                ring != nullptr ? std::pair<int, int>{ring[a + r].low, ring[a + r].high}
                                : ring_row(r, a);
            const int low = run.first;
            const int high = run.second;
            if (low > high) continue;
            // b < 0 first, then b >= 0; b == 0 (a != 0 there) only once.
            const int last_negative = -std::max(low, 1);
            if (-high <= last_negative && visit(row, c0 - high, c0 + last_negative, a)) return;
            if (low <= std::min(high, last_b) &&
                visit(row, c0 + low, c0 + std::min(high, last_b), a)) {
                return;
            }
        }
    };
    int total = 0;
    runs([&](int row, int first, int last, int) {
        total += density.room_between(row, first, last);
        return false;
    });
    if (total == 0) return 0;
    int n = uniform_int(0, total - 1);
    runs([&](int row, int first, int last, int a) {
        const int here = density.room_between(row, first, last);
        if (n >= here) {
            n -= here;
            return false;
        }
        const int column = static_cast<int>(density.nth_room_between(row, first, last, n));
        position = Position{position.first + static_cast<double>(a),
                            position.second + static_cast<double>(column - c0)};
        return true;
    });
    return total;
}

// Any ring, cell by cell: the offsets in the order of a scan of the whole
// square (a ascending, then b ascending), but only those that land inside
// the map. The others are never candidates, and on a thin map they are
// nearly all of them.
int SIMULATOR::search_ring_by_cells(int r, Position& position) {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    const int* const counts = density.data();
    const unsigned char* const water = water_.data();
    const std::pair<int, int> rows = offsets_inside(position.first, size_y, r);
    const std::pair<int, int> cols = offsets_inside(position.second, size_x, r);
    if (rows.first > rows.second || cols.first > cols.second) return 0;
    const RingRow* const kept = r <= kKeptRings ? RingTable::get().rows(r) + r : nullptr;
    candidates_.clear();
    const auto consider = [&](int a, int b) {
        const double q0 = position.first + static_cast<double>(a);
        const double q1 = position.second + static_cast<double>(b);
        const Eigen::Index cell = cell_index(cell_of(q0), cell_of(q1));
        if (water[cell] && counts[cell] < max_contamination_value) {
            candidates_.push_back(Position{q0, q1});
        }
    };
    for (int a = rows.first; a <= rows.second; ++a) {
        if (!density.row_has_room(cell_of(position.first + static_cast<double>(a)))) continue;
        const std::pair<int, int> run =
            kept != nullptr ? std::pair<int, int>{kept[a].low, kept[a].high} : ring_row(r, a);
        const int low = run.first;
        const int high = run.second;
        if (low > high) continue;
        // b < 0 first, then b >= 0; b == 0 (a != 0 there) only once.
        for (int b = std::max(-high, cols.first); b <= std::min(-std::max(low, 1), cols.second);
             ++b) {
            consider(a, b);
        }
        for (int b = std::max(low, cols.first); b <= std::min(high, cols.second); ++b) {
            consider(a, b);
        }
    }
    if (candidates_.empty()) return 0;
    const int k = uniform_int(0, static_cast<int>(candidates_.size()) - 1);
    position = candidates_[static_cast<std::size_t>(k)];
    return static_cast<int>(candidates_.size());
}

Eigen::VectorXd SIMULATOR::get_closest_neighbourgh(Eigen::VectorXd position) {
    Position found{position(0), position(1)};
    if (find_closest(found)) {
        position(0) = found.first;
        position(1) = found.second;
    }
    return position;
}

Eigen::MatrixXd SIMULATOR::get_normalized_density(bool gaussian) {
    if (!initiated) refuse_not_initiated();
    Eigen::MatrixXd result(map->size_y, map->size_x);
    advise_large_pages(result.data(), static_cast<std::size_t>(result.size()) * sizeof(double));
    if (gaussian) {
        smoothed_density(result.data());
    } else {
        plain_density(result.data());
    }
    return result;
}

void SIMULATOR::get_normalized_density_into(double* out, Eigen::Index row_stride,
                                            Eigen::Index column_stride, bool gaussian) {
    if (!initiated) refuse_not_initiated();
    const Eigen::Index rows = map->size_y;
    const Eigen::Index columns = map->size_x;
    const bool column_major = row_stride == 1 && (column_stride == rows || columns <= 1);
    double* target = out;
    if (!column_major) {
        density_scratch_.resize(static_cast<std::size_t>(rows * columns));
        target = density_scratch_.data();
    }
    if (gaussian) {
        smoothed_density(target);
    } else {
        plain_density(target);
    }
    if (column_major) return;
    for (Eigen::Index c = 0; c < columns; ++c) {
        for (Eigen::Index r = 0; r < rows; ++r)
            out[r * row_stride + c * column_stride] = target[r + c * rows];
    }
}

// Column-major size_y x size_x: count / capacity on water cells, 0 elsewhere.
void SIMULATOR::plain_density(double* const out) const {
    const int size_y = map->size_y;
    const int size_x = map->size_x;
    const double capacity = static_cast<double>(max_contamination_value);
    const int* const counts = density.data();
    const Eigen::Index cells = static_cast<Eigen::Index>(size_y) * size_x;

    // With a positive capacity an empty cell contributes (0 * w) / capacity,
    // which is +0.0 and leaves every sum as it is: skipping empty cells gives
    // the same bits. Counts are never negative.
    const bool skip_empty = max_contamination_value > 0;

    // The visitable cells are the water cells, and each value depends on its
    // own cell only: one pass in memory order writes them all.
    const unsigned char* const water = water_.data();
    for (Eigen::Index i = 0; i < cells; ++i) {
        const int count = counts[i];
        out[i] =
            water[i] && (count != 0 || !skip_empty) ? static_cast<double>(count) / capacity : 0.0;
    }
}

namespace {

// (count * w) / capacity is tabulated for the counts below this.
constexpr int kTabulated = 16;

// A run of consecutive open-water cells down one column: all 25 neighbours
// of each count, so the divisor is kernel_sum and no mask is read.
struct OpenRun {
    const int* counts;     // density at the run's first cell
    double* out;           // the field at the run's first cell
    Eigen::Index column;   // cells in a column
    const double* table;   // [25][kTabulated]: contribution of count to term k
    const double* weight;  // [25], in the order of the terms
    double capacity;
    double divisor;
    // A block whose neighbourhood holds no particle may be left as it is
    // (+0.0): its sums would be +0.0 / divisor.
    bool skip_quiet;
};

// Smooths the first cells of a run several side by side, one lane each, and
// returns how many it did; the caller does the rest one by one. Each lane
// forms its cell's 25 sums in the order and with the operations of the
// scalar chain, so the bits are the same.
using SmoothRun = Eigen::Index (*)(const OpenRun& run, Eigen::Index length);

Eigen::Index offset_of(int k, Eigen::Index column) { return (k / 5 - 2) + (k % 5 - 2) * column; }

#if defined(BRINELARK_HAVE_SSE2_SMOOTHING)
inline __m128d sse2_terms(int first, int second, const double* table_row, double weight,
                          __m128d capacity) {
    if ((static_cast<unsigned>(first) | static_cast<unsigned>(second)) < kTabulated)
        return _mm_set_pd(table_row[second], table_row[first]);
    const __m128d counts = _mm_set_pd(static_cast<double>(second), static_cast<double>(first));
    return _mm_div_pd(_mm_mul_pd(counts, _mm_set1_pd(weight)), capacity);
}

Eigen::Index smooth_run_sse2(const OpenRun& run, Eigen::Index length) {
    const __m128d capacity = _mm_set1_pd(run.capacity);
    const __m128d divisor = _mm_set1_pd(run.divisor);
    Eigen::Index i = 0;
    // Two chains of two cells: the additions of one wait on the other's.
    for (; i + 4 <= length; i += 4) {
        const int* const at = run.counts + i;
        if (run.skip_quiet) {
            // Rows -2 .. 5 of the five columns.
            __m128i any = _mm_setzero_si128();
            for (int b = -2; b <= 2; ++b) {
                const int* const top = at - 2 + b * run.column;
                any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(top)));
                any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 4)));
            }
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) == 0xffff) continue;
        }
        __m128d low = _mm_setzero_pd();
        __m128d high = _mm_setzero_pd();
        for (int k = 0; k < 25; ++k) {
            const int* const n = at + offset_of(k, run.column);
            const double* const table_row = run.table + k * kTabulated;
            low = _mm_add_pd(sse2_terms(n[0], n[1], table_row, run.weight[k], capacity), low);
            high = _mm_add_pd(sse2_terms(n[2], n[3], table_row, run.weight[k], capacity), high);
        }
        _mm_storeu_pd(run.out + i, _mm_div_pd(low, divisor));
        _mm_storeu_pd(run.out + i + 2, _mm_div_pd(high, divisor));
    }
    return i;
}
#endif

#if defined(BRINELARK_HAVE_AVX2_SMOOTHING)
// kChains chains of four cells from cell i of the run. Where every count of
// the block's neighbourhood is tabulated the terms are gathered from the
// table; otherwise all are worked out, with the same two operations.
template <int kChains>
__attribute__((target("avx2"))) inline void smooth_block_avx2(const OpenRun& run, Eigen::Index i) {
    const int* const at = run.counts + i;
    constexpr int kCells = 4 * kChains;
    // Rows -2 .. kCells + 1 of the five columns, in 8 + 4 (+ 4) ints.
    __m256i any = _mm256_setzero_si256();
    for (int b = -2; b <= 2; ++b) {
        const int* const top = at - 2 + b * run.column;
        any = _mm256_or_si256(any, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top)));
        const __m128i rest = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + kCells));
        __m128i tail = rest;
        if (kChains == 2) {
            tail = _mm_or_si128(tail, _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 8)));
        }
        any = _mm256_or_si256(any, _mm256_castsi128_si256(tail));
    }
    if (run.skip_quiet && _mm256_testz_si256(any, any) != 0) return;
    const bool tabulated = _mm256_testz_si256(any, _mm256_set1_epi32(~(kTabulated - 1))) != 0;

    __m256d sums[static_cast<std::size_t>(kChains)];
    for (int chain = 0; chain < kChains; ++chain) sums[chain] = _mm256_setzero_pd();
    if (tabulated) {
#pragma GCC unroll 25
        for (int k = 0; k < 25; ++k) {
            const int* const n = at + offset_of(k, run.column);
            const double* const table_row = run.table + k * kTabulated;
            for (int chain = 0; chain < kChains; ++chain) {
                const __m128i counts =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(n + 4 * chain));
                sums[chain] = _mm256_add_pd(_mm256_i32gather_pd(table_row, counts, 8), sums[chain]);
            }
        }
    } else {
        const __m256d capacity = _mm256_set1_pd(run.capacity);
        for (int k = 0; k < 25; ++k) {
            const int* const n = at + offset_of(k, run.column);
            const __m256d weight = _mm256_set1_pd(run.weight[k]);
            for (int chain = 0; chain < kChains; ++chain) {
                const __m128i counts =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(n + 4 * chain));
                const __m256d term =
                    _mm256_div_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(counts), weight), capacity);
                sums[chain] = _mm256_add_pd(term, sums[chain]);
            }
        }
    }
    const __m256d divisor = _mm256_set1_pd(run.divisor);
    for (int chain = 0; chain < kChains; ++chain)
        _mm256_storeu_pd(run.out + i + 4 * chain, _mm256_div_pd(sums[chain], divisor));
}

__attribute__((target("avx2"))) Eigen::Index smooth_run_avx2(const OpenRun& run,
                                                             Eigen::Index length) {
    Eigen::Index i = 0;
    for (; i + 8 <= length; i += 8) smooth_block_avx2<2>(run, i);
    if (i + 4 <= length) {
        smooth_block_avx2<1>(run, i);
        i += 4;
    }
    return i;
}

// The same in AVX-512, kChains chains of eight cells: a count below
// kTabulated picks its term from the table's row held in two registers,
// one permutation for eight cells where a gather of four costs several.
template <int kChains>
__attribute__((target("avx2,avx512f"))) inline void smooth_block_avx512(const OpenRun& run,
                                                                        Eigen::Index i) {
    const int* const at = run.counts + i;
    constexpr int kCells = 8 * kChains;
    // Rows -2 .. kCells + 1 of the five columns: kCells + 4 ints each.
    __m512i any = _mm512_setzero_si512();
    for (int b = -2; b <= 2; ++b) {
        const int* const top = at - 2 + b * run.column;
        __m512i rows;
        if (kChains == 2) {
            rows = _mm512_loadu_si512(top);
        } else {
            rows =
                _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(top)));
        }
        const __m128i rest = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + kCells));
        any = _mm512_or_si512(any, _mm512_or_si512(rows, _mm512_castsi128_si512(rest)));
    }
    if (run.skip_quiet && _mm512_test_epi32_mask(any, any) == 0) return;
    const bool tabulated = _mm512_test_epi32_mask(any, _mm512_set1_epi32(~(kTabulated - 1))) == 0;

    __m512d sums[static_cast<std::size_t>(kChains)];
    for (int chain = 0; chain < kChains; ++chain) sums[chain] = _mm512_setzero_pd();
    if (tabulated) {
#pragma GCC unroll 25
        for (int k = 0; k < 25; ++k) {
            const int* const n = at + offset_of(k, run.column);
            const double* const table_row = run.table + k * kTabulated;
            const __m512d low = _mm512_loadu_pd(table_row);
            const __m512d high = _mm512_loadu_pd(table_row + 8);
            for (int chain = 0; chain < kChains; ++chain) {
                const __m512i counts = _mm512_cvtepi32_epi64(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n + 8 * chain)));
                sums[chain] = _mm512_add_pd(_mm512_permutex2var_pd(low, counts, high), sums[chain]);
            }
        }
    } else {
        const __m512d capacity = _mm512_set1_pd(run.capacity);
        for (int k = 0; k < 25; ++k) {
            const int* const n = at + offset_of(k, run.column);
            const __m512d weight = _mm512_set1_pd(run.weight[k]);
            for (int chain = 0; chain < kChains; ++chain) {
                const __m256i counts =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n + 8 * chain));
                const __m512d term =
                    _mm512_div_pd(_mm512_mul_pd(_mm512_cvtepi32_pd(counts), weight), capacity);
                sums[chain] = _mm512_add_pd(term, sums[chain]);
            }
        }
    }
    const __m512d divisor = _mm512_set1_pd(run.divisor);
    for (int chain = 0; chain < kChains; ++chain)
        _mm512_storeu_pd(run.out + i + 8 * chain, _mm512_div_pd(sums[chain], divisor));
}

__attribute__((target("avx2,avx512f"))) Eigen::Index smooth_run_avx512(const OpenRun& run,
                                                                       Eigen::Index length) {
    Eigen::Index i = 0;
    for (; i + 16 <= length; i += 16) smooth_block_avx512<2>(run, i);
    if (i + 8 <= length) {
        smooth_block_avx512<1>(run, i);
        i += 8;
    }
    if (i + 4 <= length) {
        smooth_block_avx2<1>(run, i);
        i += 4;
    }
    return i;
}

#endif

// The masked loads are beyond what AddressSanitizer follows: it would take
// them for reads of the whole 8 ints.
#if defined(BRINELARK_HAVE_AVX2_SMOOTHING) && !defined(__SANITIZE_ADDRESS__)
#define BRINELARK_HAVE_AVX2_QUIET_WINDOW 1

// Whether `height` (at most 16) counts down each of `columns` columns from
// `top` on, `column` apart, are all 0: two masked loads a column, which read
// nothing past the window.
__attribute__((target("avx2"))) bool quiet_window_avx2(const int* top, Eigen::Index column,
                                                       int columns, int height) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i first = _mm256_cmpgt_epi32(_mm256_set1_epi32(height), lanes);
    const __m256i second = _mm256_cmpgt_epi32(_mm256_set1_epi32(height - 8), lanes);
    __m256i any = _mm256_setzero_si256();
    for (int b = 0; b < columns; ++b) {
        const int* const at = top + b * column;
        any = _mm256_or_si256(any, _mm256_maskload_epi32(at, first));
        if (height > 8) any = _mm256_or_si256(any, _mm256_maskload_epi32(at + 8, second));
    }
    return _mm256_testz_si256(any, any) != 0;
}
#endif

SmoothRun smoother_of(SIMULATOR::SmoothingKernel kernel) {
    switch (kernel) {
        case SIMULATOR::SmoothingKernel::scalar:
            return nullptr;
        case SIMULATOR::SmoothingKernel::sse2:
#if defined(BRINELARK_HAVE_SSE2_SMOOTHING)
            return smooth_run_sse2;
#else
            return nullptr;
#endif
        case SIMULATOR::SmoothingKernel::avx2:
#if defined(BRINELARK_HAVE_AVX2_SMOOTHING)
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") ? smooth_run_avx2 : nullptr;
#else
            return nullptr;
#endif
        case SIMULATOR::SmoothingKernel::avx512:
#if defined(BRINELARK_HAVE_AVX2_SMOOTHING)
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f")
                       ? smooth_run_avx512
                       : nullptr;
#else
            return nullptr;
#endif
    }
    return nullptr;
}

// Chosen on first use; tests change it between fields. -1: not chosen yet.
std::atomic<int> chosen_smoothing{-1};

SIMULATOR::SmoothingKernel current_smoothing() {
    int kernel = chosen_smoothing.load(std::memory_order_relaxed);
    if (kernel < 0) {
        kernel = static_cast<int>(SIMULATOR::SmoothingKernel::scalar);
        for (const auto best :
             {SIMULATOR::SmoothingKernel::avx512, SIMULATOR::SmoothingKernel::avx2,
              SIMULATOR::SmoothingKernel::sse2}) {
            if (smoother_of(best) != nullptr) {
                kernel = static_cast<int>(best);
                break;
            }
        }
        chosen_smoothing.store(kernel, std::memory_order_relaxed);
    }
    return static_cast<SIMULATOR::SmoothingKernel>(kernel);
}

}  // namespace

bool SIMULATOR::smoothing_available(SmoothingKernel kernel) {
    return kernel == SmoothingKernel::scalar || smoother_of(kernel) != nullptr;
}

bool SIMULATOR::use_smoothing(SmoothingKernel kernel) {
    if (!smoothing_available(kernel)) return false;
    chosen_smoothing.store(static_cast<int>(kernel), std::memory_order_relaxed);
    return true;
}

SIMULATOR::SmoothingKernel SIMULATOR::smoothing_in_use() { return current_smoothing(); }

// Column-major size_y x size_x: each visitable cell's counts smoothed with
// the kernel over its neighbours that count, 0 elsewhere.
void SIMULATOR::smoothed_density(double* const out) const {
    const int size_y = map->size_y;
    const int size_x = map->size_x;
    const double capacity = static_cast<double>(max_contamination_value);
    const int* const counts = density.data();
    const Eigen::Index cells = static_cast<Eigen::Index>(size_y) * size_x;

    // With a positive capacity an empty cell contributes (0 * w) / capacity,
    // which is +0.0 and leaves every sum as it is: skipping empty cells gives
    // the same bits. Counts are never negative.
    const bool skip_empty = max_contamination_value > 0;

    std::fill_n(out, cells, 0.0);
    // (count * w) / capacity for the small counts, which are nearly all of
    // them, computed once with the very same operations.
    double contribution[25][kTabulated];
    for (int k = 0; k < 25; ++k) {
        for (int count = 0; count < kTabulated; ++count) {
            contribution[k][count] = (static_cast<double>(count) * kernel[k / 5][k % 5]) / capacity;
        }
    }
    // Offsets of the 25 neighbours in density, in the order the sums are
    // formed: row offset outer, column offset inner.
    Eigen::Index count_offset[25];
    double weight[25];
    for (int k = 0; k < 25; ++k) {
        const int a = k / 5 - 2;
        const int b = k % 5 - 2;
        count_offset[k] = a + b * static_cast<Eigen::Index>(size_y);
        weight[k] = kernel[k / 5][k % 5];
    }
    // A cell whose neighbours that count all hold no particle gets
    // 0.0 / divisor: +0.0, the value already there, as long as the divisor
    // is positive. In open water it is kernel_sum; near land the plan says.
    const bool skip_quiet = skip_empty && kernel_sum > 0.0;

    constexpr std::uint32_t kAllNeighbours = (std::uint32_t{1} << 25) - 1;
    struct Cell {
        Eigen::Index here;
        std::uint32_t neighbours;  // bit k: neighbour k counts
    };
    const Eigen::Index column = size_y;
    const auto lookup = [&](int k, int count) {
        return static_cast<unsigned>(count) < kTabulated
                   ? contribution[k][count]
                   : (static_cast<double>(count) * weight[k]) / capacity;
    };
    const auto term = [&](const Cell& cell, int k, double& sum, double& divisor) {
        if (!((cell.neighbours >> k) & 1)) {
            divisor = divisor - weight[k];
            return;
        }
        sum = lookup(k, counts[cell.here + count_offset[k]]) + sum;
    };
    // Each cell's 25 additions must follow one another in order; smoothing
    // two cells side by side lets the processor overlap the two chains.
    const auto smooth_pair = [&](const Cell& p, const Cell& q) {
        double sum_p = 0.0;
        double sum_q = 0.0;
        double divisor_p = kernel_sum;
        double divisor_q = kernel_sum;
        if ((p.neighbours & q.neighbours) == kAllNeighbours) {
            // Open water: every neighbour counts and the divisor is the sum.
            const int* const at_p = counts + p.here;
            const int* const at_q = counts + q.here;
#pragma GCC unroll 25
            for (int k = 0; k < 25; ++k) {
                const Eigen::Index offset = (k / 5 - 2) + (k % 5 - 2) * column;
                sum_p = lookup(k, at_p[offset]) + sum_p;
                sum_q = lookup(k, at_q[offset]) + sum_q;
            }
        } else {
            for (int k = 0; k < 25; ++k) {
                term(p, k, sum_p, divisor_p);
                term(q, k, sum_q, divisor_q);
            }
        }
        out[p.here] = sum_p / divisor_p;
        out[q.here] = sum_q / divisor_q;
    };

    const SmoothRun smooth_run = smoother_of(current_smoothing());
    bool waiting = false;
    Cell pending{0, 0};
    const auto smooth = [&](const Cell& cell) {
        if (waiting) {
            smooth_pair(pending, cell);
        } else {
            pending = cell;
        }
        waiting = !waiting;
    };
    // Whether the cells of rows r .. r + height - 1 of column c have no
    // particle within two rows and two columns of any of them, on the map.
#if defined(BRINELARK_HAVE_AVX2_QUIET_WINDOW)
    const bool masked_loads = smooth_run != nullptr && current_smoothing() != SmoothingKernel::sse2;
#endif
    const auto quiet = [&](int r, int c, int height) {
        const int first_row = std::max(r - 2, 0);
        const int last_row = std::min(r + height + 1, size_y - 1);
        const int first_column = std::max(c - 2, 0);
        const int last_column = std::min(c + 2, size_x - 1);
#if defined(BRINELARK_HAVE_AVX2_QUIET_WINDOW)
        if (masked_loads && last_row - first_row < 16) {
            return quiet_window_avx2(counts + cell_index(first_row, first_column), column,
                                     last_column - first_column + 1, last_row - first_row + 1);
        }
#endif
        int any = 0;
        for (int b = first_column; b <= last_column; ++b) {
            const int* const cells_of_column = counts + cell_index(first_row, b);
            for (int a = 0; a <= last_row - first_row; ++a) any |= cells_of_column[a];
        }
        return any == 0;
    };
    OpenRun run{counts, out, column, &contribution[0][0], weight, capacity, kernel_sum, skip_quiet};
    // Open-water runs go to the lanes, which look for quiet blocks
    // themselves; what a run leaves over, and every cell near land, goes by
    // pairs, quiet ones passed over.
    const std::uint32_t* edge = edge_neighbours_.data();
    for (const SmoothingRun& cells_run : smoothing_runs_) {
        const Eigen::Index first = cells_run.first;
        const int length = cells_run.length;
        const int first_row = static_cast<int>(first % size_y);
        const int c = static_cast<int>(first / size_y);
        if (cells_run.open) {
            int done = 0;
            if (smooth_run != nullptr) {
                run.counts = counts + first;
                run.out = out + first;
                done = static_cast<int>(smooth_run(run, length));
            }
            for (; done < length; ++done) {
                if (!skip_quiet || !quiet(first_row + done, c, 1))
                    smooth(Cell{first + done, kAllNeighbours});
            }
            continue;
        }
        // Near land, eight cells at a time: one look at their neighbourhood
        // passes over all of them where the cloud is not.
        constexpr int kBlock = 8;
        for (int block = 0; block < length; block += kBlock) {
            const int height = std::min(kBlock, length - block);
            const bool all_quiet = skip_empty && quiet(first_row + block, c, height);
            for (int j = block; j < block + height; ++j) {
                const std::uint32_t neighbours = edge[j];
                if (all_quiet && (neighbours & kDivisorPositive) != 0) continue;
                smooth(Cell{first + j, neighbours & kAllNeighbours});
            }
        }
        edge += length;
    }
    if (waiting) smooth_pair(pending, pending);
}

void SIMULATOR::removeColumn(Eigen::MatrixXd& matrix, unsigned int column) {
    const unsigned int rows = static_cast<unsigned int>(matrix.rows());
    const unsigned int kept_columns = static_cast<unsigned int>(matrix.cols()) - 1;
    if (column < kept_columns) {
        matrix.block(0, column, rows, kept_columns - column) =
            matrix.block(0, column + 1, rows, kept_columns - column).eval();
    }
    matrix.conservativeResize(rows, kept_columns);
}
