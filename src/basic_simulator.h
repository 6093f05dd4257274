// The simulation engine: every piece of state one study area needs (the map,
// the coefficients, the random engine, the scenario matrices) and the
// operations that set up a scenario, advance it and summarise it.
#pragma once

#include "map.h"

#include <Eigen/Core>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

// Asks the kernel to back a large block with huge pages. The per-cell arrays
// of a large map are read at scattered places, once per particle: with 4 KiB
// pages nearly every read also misses the TLB. A hint only; elsewhere, and
// for small blocks, it does nothing.
inline void advise_large_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kPage = 4096;
    if (bytes < (std::size_t{2} << 20)) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kPage - 1) & ~std::uintptr_t{kPage - 1};
    madvise(reinterpret_cast<void*>(first), bytes - (first - begin), MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Gives `values` room for n elements, backed by huge pages where it is large;
// call before the elements are first written.
template <typename T>
void reserve_large(std::vector<T>& values, std::size_t n) {
    if (values.capacity() >= n) return;
    std::vector<T>().swap(values);
    values.reserve(n);
    advise_large_pages(values.data(), n * sizeof(T));
}

// A dense column-major matrix whose storage block is reference counted.
//
// The Python layer hands out numpy views over these members. When the engine
// needs a differently sized matrix while such a view exists, it moves to a new
// block and the view keeps the old one alive; while nobody else holds the
// block it is reused or grown in place. Columns can be appended with capacity
// kept ahead of the size, so a growing particle cloud costs amortised O(1)
// per particle.
template <typename Scalar>
class SharedMatrix {
public:
    using Index = Eigen::Index;
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    using View = Eigen::Map<Matrix>;
    using ConstView = Eigen::Map<const Matrix>;

    SharedMatrix() : block_(std::make_shared<Block>(1)), data_(block_->data) {}
    SharedMatrix(const SharedMatrix&) = delete;
    SharedMatrix& operator=(const SharedMatrix&) = delete;

    Index rows() const { return rows_; }
    Index cols() const { return cols_; }
    Index size() const { return rows_ * cols_; }
    Scalar* data() { return data_; }
    const Scalar* data() const { return data_; }

    Scalar& operator()(Index r, Index c) { return data_[r + c * rows_]; }
    Scalar operator()(Index r, Index c) const { return data_[r + c * rows_]; }
    Scalar& operator()(Index i) { return data_[i]; }
    Scalar operator()(Index i) const { return data_[i]; }

    View view() { return View(data_, rows_, cols_); }
    ConstView view() const { return ConstView(data_, rows_, cols_); }
    Matrix matrix() const { return view(); }

    // The storage block, for readers that must keep it alive.
    std::shared_ptr<const void> block() const { return block_; }

    // rows x cols of zeros.
    void set_zero(Index rows, Index cols) {
        reshape(rows, cols);
        std::fill_n(data_, size(), Scalar(0));
    }

    // rows x cols of unspecified values, for a caller that writes them all.
    void reshape(Index rows, Index cols) {
        const Index needed = checked_size(rows, cols);
        if (block_.use_count() != 1 || needed > block_->capacity) replace(needed, false);
        rows_ = rows;
        cols_ = cols;
    }

    template <typename Derived>
    void assign(const Eigen::DenseBase<Derived>& m) {
        reshape(m.rows(), m.cols());
        view() = m.template cast<Scalar>();
    }

    // Makes room for at least `cols` columns, keeping the contents.
    void reserve_cols(Index cols) {
        const Index needed = checked_size(rows_, cols);
        if (needed > block_->capacity) replace(needed, true);
    }

    // Appends one column of a two-row matrix; the capacity grows by half
    // each time it runs out.
    void push_back(Scalar first, Scalar second) {
        if (rows_ * (cols_ + 1) > block_->capacity) reserve_cols(cols_ + 1 + cols_ / 2 + 8);
        Scalar* column = data_ + rows_ * cols_;
        column[0] = first;
        column[1] = second;
        ++cols_;
    }

    // Drops the columns from `cols` on, keeping the block.
    void truncate_cols(Index cols) { cols_ = cols; }

private:
    struct Block {
        explicit Block(Index elements)
            : data(static_cast<Scalar*>(std::malloc(bytes(elements)))), capacity(elements) {
            if (data == nullptr) throw std::bad_alloc();
            advise_large_pages(data, bytes(elements));
        }
        ~Block() { std::free(data); }
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        static std::size_t bytes(Index elements) {
            return static_cast<std::size_t>(std::max<Index>(elements, 1)) * sizeof(Scalar);
        }
        Scalar* data;
        Index capacity;
    };

    static Index checked_size(Index rows, Index cols) {
        if (rows < 0 || cols < 0) throw std::bad_alloc();
        if (rows != 0 && cols > PTRDIFF_MAX / static_cast<Index>(sizeof(Scalar)) / rows) {
            throw std::bad_alloc();
        }
        return rows * cols;
    }

    // Moves to room for `elements`. A block nobody else holds is resized in
    // place (realloc can remap large blocks without copying them); one that a
    // reader still holds is left to it, and the contents are copied over when
    // `keep` asks for it.
    void replace(Index elements, bool keep) {
        if (block_.use_count() == 1) {
            void* grown = keep ? std::realloc(block_->data, Block::bytes(elements))
                               : std::malloc(Block::bytes(elements));
            // On failure the old block is still whole and still ours.
            if (grown == nullptr) throw std::bad_alloc();
            if (!keep) {
                std::free(block_->data);
                advise_large_pages(grown, Block::bytes(elements));
            }
            block_->data = static_cast<Scalar*>(grown);
            block_->capacity = elements;
        } else {
            auto fresh = std::make_shared<Block>(elements);
            if (keep) std::copy_n(data_, size(), fresh->data);
            block_ = std::move(fresh);
        }
        data_ = block_->data;
    }

    std::shared_ptr<Block> block_;
    Scalar* data_;
    Index rows_ = 0;
    Index cols_ = 0;
};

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
    std::mt19937 gen;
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
    std::map<std::string, long long> diagnostics;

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
        const double w1 = static_cast<double>(gen());
        const double w2 = static_cast<double>(gen());
        const double s = w1 + w2 * 4294967296.0;
        const double q = s * 0x1p-64;
        return q >= 1.0 ? 1.0 - 0x1p-53 : q;
    }
    double uniform_real(double a, double b) { return canonical() * (b - a) + a; }
    // The random jump of one particle: gamma * uniform_real(-2, 2) for the
    // first coordinate, then for the second. Flattened, so that the four
    // engine outputs are drawn inline in the loops that call it.
    __attribute__((flatten)) std::pair<double, double> jump(double scale) {
        const double first = scale * uniform_real(-2, 2);
        const double second = scale * uniform_real(-2, 2);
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
    static int cell_of(double coordinate) {
#if defined(__SSE2__)
        // cvttsd2si truncates and yields 0x80000000 for NaN and for anything
        // out of range: exactly the rule, in one instruction.
        return _mm_cvttsd_si32(_mm_set_sd(coordinate));
#else
        if (!(coordinate > -2147483649.0 && coordinate < 2147483648.0)) return INT32_MIN;
        return static_cast<int>(coordinate);
#endif
    }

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
    void report_erased(bool left_map, double first, double second);

    template <bool kTrackArrival>
    void move_particles();
    // Marks the occupied cells that have no arrival yet with `stamp`.
    void record_arrivals(int stamp);

    void plain_density(double* out) const;
    void smoothed_density(double* out) const;
    bool inside(int r, int c) const {
        return r >= 0 && r <= map->size_y - 1 && c >= 0 && c <= map->size_x - 1;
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
};
