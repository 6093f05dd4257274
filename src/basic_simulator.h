// The simulation engine: every piece of state one study area needs (the map,
// the coefficients, the random engine, the scenario matrices) and the
// operations that set up a scenario, advance it and summarise it.
#pragma once

#include "map.h"
#include "random_stream.h"
#include "shared_matrix.h"

#include <Eigen/Core>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

class SIMULATOR {
public:
    double dt;
    double kw;
    double kc;
    double gamma;
    double flow;
    int number_of_sources;
    int max_contamination_value;
    int source_fuel;
    int random_seed;
    float release_accumulator;
    bool initiated;
    int step_count;
    double sigma;
    double kernel[5][5];
    double kernel_sum;
    std::unique_ptr<MAP> map;
    std::random_device rd;
    // The engine's MT19937 stream: std::mt19937's, output for output.
    Mt19937Stream gen;
    bool triangular;
    double triangular_amplitude;
    double triangular_exponent;
    SharedMatrix<int> source_points;
    SharedMatrix<double> contamination_position;
    SharedMatrix<int> density;
    SharedMatrix<int> x;
    SharedMatrix<int> y;
    SharedMatrix<double> v;
    SharedMatrix<double> u;
    // A column of two entries once a scenario is set.
    SharedMatrix<double> wind_speed;

    // True when u and v were generated (size_x by size_y, read at (column,
    // row) of a cell); false when they were supplied in the map's own
    // orientation (size_y by size_x, read at (row, column)).
    bool currents_transposed = true;

    // Serialises reset, step and get_normalized_density of callers that share
    // one simulator across threads; the engine itself never takes it.
    std::mutex call_mutex;

    // When false, the engine's console lines are counted in diagnostics
    // instead of printed: key, the line's fixed text (the format of a
    // formatted one); value, how many since construction.
    bool console = true;
    // Looked up by the line's fixed text as it stands, without making a
    // string of it for every line counted.
    std::map<std::string, long long, std::less<>> diagnostics;

    // Per cell (size_y by size_x, like density): the step_count at which the
    // cell first held a particle since the last reset, -1 for never. 0 by 0
    // while arrival tracking is off.
    SharedMatrix<int> first_arrival;
    bool tracking_arrival = false;

    SIMULATOR(std::string path, double _dt, double _kw, double _kc, double _gamma, double _flow,
              int _number_of_sources, int _max_contamination_value, int _source_fuel,
              int _random_seed, bool _triangular);
    SIMULATOR(Eigen::MatrixXi base_matrix, double _dt, double _kw, double _kc, double _gamma,
              double _flow, int _number_of_sources, int _max_contamination_value, int _source_fuel,
              int _random_seed, bool _triangular);

    // Random draws; every random number of the engine comes from these.
    int uniform_int(int a, int b);
    // Two engine outputs, the first one the low half: s = w1 + w2 * 2^32,
    // scaled by 2^-64 and held below 1.
    double canonical() {
        const std::uint32_t w1 = gen();
        const std::uint32_t w2 = gen();
        return canonical_of(w1, w2);
    }
    double uniform_real(double a, double b) { return canonical() * (b - a) + a; }
    // The random jump of one particle: gamma * uniform_real(-2, 2) for the
    // first coordinate, then for the second. Its four engine outputs are
    // taken together, inline in the loops that call it.
    __attribute__((flatten)) std::pair<double, double> jump(double scale) {
        Mt19937Stream::result_type w[4];
        gen.take(w);
        const double first = scale * (canonical_of(w[0], w[1]) * 4.0 + -2.0);
        const double second = scale * (canonical_of(w[2], w[3]) * 4.0 + -2.0);
        return {first, second};
    }

    void reset(int _seed, Eigen::MatrixXi _source_points_pos, Eigen::MatrixXd _v,
               Eigen::MatrixXd _u, Eigen::VectorXd _wind_speed,
               Eigen::MatrixXd _contamination_position);
    void step();
    // `steps` steps; the same as calling step that many times.
    void advance(long long steps);
    // Replace the forcing of an initiated scenario between steps, with the
    // checks reset applies to supplied fields; u and v in the map's
    // orientation.
    void set_currents(Eigen::MatrixXd _u, Eigen::MatrixXd _v);
    void set_wind(Eigen::VectorXd _wind_speed);
    // (u, v) as the step reads them, in the map's orientation.
    std::pair<Eigen::MatrixXd, Eigen::MatrixXd> currents() const;
    // Starts (recording the cells occupied now at the current step_count) or
    // stops keeping first_arrival.
    void track_arrival(bool on);
    Eigen::VectorXd get_closest_neighbourgh(Eigen::VectorXd position);
    Eigen::MatrixXd get_normalized_density(bool gaussian);
    // Writes what get_normalized_density returns into size_y x size_x
    // doubles, element (r, c) at out + r * row_stride + c * column_stride
    // (strides in elements).
    void get_normalized_density_into(double* out, Eigen::Index row_stride,
                                     Eigen::Index column_stride, bool gaussian);
    void removeColumn(Eigen::MatrixXd& matrix, unsigned int colToRemove);

    void generate_triangular_currents();
    void generate_cellular_currents();

    // The cell coordinate of a position coordinate: truncated toward zero,
    // and the most negative int for anything that does not fit (NaN too).
    static int cell_of(double coordinate);

private:
    struct Position {
        double first;
        double second;
    };

    void construct();

    // The stages of reset, in the order it runs them.
    void take_sources(const Eigen::MatrixXi& points);
    void take_wind(const Eigen::VectorXd& wind);
    void place_starting_particles(const Eigen::MatrixXd& positions);
    void take_currents(const Eigen::MatrixXd& u_field, const Eigen::MatrixXd& v_field);
    void count_particles();
    // The supplied-field parts of the wind and current stages, which
    // set_wind and set_currents share.
    void supply_wind(const Eigen::VectorXd& wind);
    void supply_currents(const Eigen::MatrixXd& u_field, const Eigen::MatrixXd& v_field);
    // Lays u and v out as the step reads them.
    void interleave_currents();

    // Every console line of the simulator goes through here: printed, or
    // counted under `kind` while the console is off.
    void report(const char* kind, const std::string& line);
    void report(const char* line) { report(line, line); }
    // Reports the formatted message, then throws it as std::runtime_error.
    [[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Off the step's path: kept out of line so that it costs the loop nothing.
    __attribute__((cold, noinline)) void report_erased(bool left_map, double first, double second);

    template <bool kTrackArrival>
    void move_particles();
    // Marks the occupied cells that have no arrival yet with `stamp`.
    void record_arrivals(int stamp);

    void plain_density(double* out) const;
    void smoothed_density(double* out) const;
    bool inside(int r, int c) const {
        return r >= 0 && r <= map->size_y - 1 && c >= 0 && c <= map->size_x - 1;
    }
    static double canonical_of(std::uint32_t low, std::uint32_t high) {
        const double s = static_cast<double>(low) + static_cast<double>(high) * 4294967296.0;
        const double q = s * 0x1p-64;
        return q >= 1.0 ? 1.0 - 0x1p-53 : q;
    }
    Eigen::Index cell_index(int r, int c) const {
        return static_cast<Eigen::Index>(r) +
               static_cast<Eigen::Index>(c) * static_cast<Eigen::Index>(map->size_y);
    }
    int map_value(int r, int c) const {
        return map->grid.at(static_cast<std::size_t>(c)).second[static_cast<std::size_t>(r)];
    }
    // The nearest-cell search without allocations; true when it found room.
    bool find_closest(Position& position);
    void emit();

    // Per cell, column-major like density: the map value is exactly 1.
    std::vector<unsigned char> water_;
    // Per cell, with a margin of two cells on every side so that all 25
    // neighbours of any cell can be looked up without bounds tests. Bit 0:
    // the cell counts as a neighbour in the smoothed density; bit 1: all 25
    // of its own neighbours do.
    std::vector<unsigned char> smoothed_;
    // (v, u) of every cell, in density's order; filled by reset.
    std::vector<double> currents_;
    // Candidates of the current ring of the nearest-cell search.
    std::vector<Position> candidates_;
    // The first rings of the search, made on first use and kept: for ring r,
    // entry a + r holds the range of |b| of row offset a.
    static constexpr int kKeptRings = 64;
    std::vector<std::vector<std::pair<int, int>>> rings_;
    // Column-major room for a density written to a differently laid out
    // destination.
    std::vector<double> density_scratch_;
    // Cells a step moved a particle into while they were empty, for the
    // arrival record; room for one per particle.
    std::vector<Eigen::Index> entered_cells_;
};
