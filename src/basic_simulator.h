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
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <utility>
#include <vector>

// The nearest-cell search counts the bits of several words per ring. Where a
// function's version can be chosen when the module loads (x86-64 Linux), it
// is compiled twice and the processor's own population count used where it
// has one; the module still runs on processors without it.
#if defined(__x86_64__) && defined(__linux__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define BRINELARK_WITH_POPCOUNT __attribute__((target_clones("popcnt", "default")))
#endif
#endif
#ifndef BRINELARK_WITH_POPCOUNT
#define BRINELARK_WITH_POPCOUNT
#endif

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

// The particle count of every cell (size_y by size_x, column-major, like the
// map's cell matrix), and beside it a summary of where a particle still
// fits: the water cells whose count is below the capacity, one bit per cell
// in row-major order, and how many of them each row and the whole map hold.
// The nearest-cell search reads the summary to pass over the full stretches
// of a ring without looking at their cells, and to give up at once when no
// cell anywhere has room.
//
// The counts can be read from anywhere, but written from outside the engine
// only one entry at a time, through Count, which keeps the summary in step.
// There is no pointer or view to write through, so nothing can change a
// count behind the summary's back. Reset makes the summary once it has
// counted the particles; a search makes it again if the capacity it was
// made for is not the simulator's any more.
class CellCounts {
public:
    using Index = Eigen::Index;
    using Matrix = SharedMatrix<int>::Matrix;
    using ConstView = SharedMatrix<int>::ConstView;

    // One count, written from outside the engine.
    class Count {
    public:
        Count(const Count&) = default;
        operator int() const { return owner_->counts_(index_); }
        Count& operator=(int value) {
            owner_->write(index_, value);
            return *this;
        }
        Count& operator=(const Count& other) { return *this = static_cast<int>(other); }
        Count& operator+=(int change) { return *this = static_cast<int>(*this) + change; }
        Count& operator-=(int change) { return *this = static_cast<int>(*this) - change; }
        Count& operator++() { return *this += 1; }
        Count& operator--() { return *this -= 1; }
        int operator++(int) {
            const int before = *this;
            *this += 1;
            return before;
        }
        int operator--(int) {
            const int before = *this;
            *this -= 1;
            return before;
        }

    private:
        friend class CellCounts;
        Count(CellCounts* owner, Index index) : owner_(owner), index_(index) {}
        CellCounts* owner_;
        Index index_;
    };

    CellCounts() = default;
    CellCounts(const CellCounts&) = delete;
    CellCounts& operator=(const CellCounts&) = delete;

    Index rows() const { return counts_.rows(); }
    Index cols() const { return counts_.cols(); }
    Index size() const { return counts_.size(); }
    const int* data() const { return counts_.data(); }
    ConstView view() const { return counts_.view(); }
    Matrix matrix() const { return counts_.matrix(); }
    // The storage block, for readers that must keep it alive.
    std::shared_ptr<const void> block() const { return counts_.block(); }

    int operator()(Index r, Index c) const { return counts_(r, c); }
    int operator()(Index i) const { return counts_(i); }
    Count operator()(Index r, Index c) { return Count(this, r + c * counts_.rows()); }
    Count operator()(Index i) { return Count(this, i); }

private:
    friend class SIMULATOR;

    // rows x cols of zeros; the summary is made again when next needed.
    void set_zero(Index rows, Index cols) {
        counts_.set_zero(rows, cols);
        summary_ready_ = false;
    }
    // The counts themselves, for the engine's loops, which report each
    // change that may have given or taken a cell's room to refresh_room.
    int* counts() { return counts_.data(); }

    // Makes the summary unless it is ready for `capacity`, with `water` the
    // per-cell water flags in the counts' order. False when the counts do
    // not cover a map of size_y by size_x (before the first reset), which
    // leaves no room anywhere.
    bool prepare_summary(const unsigned char* water, int size_y, int size_x, int capacity) {
        if (summary_ready_ && capacity_ == capacity && water_ == water &&
            counts_.rows() == size_y && counts_.cols() == size_x) {
            return true;
        }
        return make_summary(water, size_y, size_x, capacity);
    }
    bool make_summary(const unsigned char* water, int size_y, int size_x, int capacity);
    // Water cells with room, in all and in map row r.
    std::int64_t room_total() const { return room_total_; }
    bool row_has_room(Index r) const { return room_in_row_[static_cast<std::size_t>(r)] != 0; }
    // 64 bits of the summary from bit k on (k = row * cols + column); bits
    // past the last cell read as 0.
    std::uint64_t room_bits_from(std::int64_t k) const {
        const std::uint64_t* const words = room_bits_.data() + (k >> 6);
        const unsigned shift = static_cast<unsigned>(k & 63);
        return (words[0] >> shift) | ((words[1] << 1) << (63 - shift));
    }
    // Cells with room among columns first .. last of row r, and the column
    // of the n-th of them (counting from 0; n below that number).
    int room_between(Index r, Index first, Index last) const;
    Index nth_room_between(Index r, Index first, Index last, int n) const;

    // Brings the summary of cell (r, c), at index `at`, in line with its
    // count. Call it whenever a count may have crossed the capacity.
    void refresh_room(Index r, Index c, Index at) {
        if (summary_ready_) refresh_room_of(r, c, at);
    }
    void refresh_room_of(Index r, Index c, Index at);
    void write(Index at, int value) {
        const int before = counts_(at);
        counts_(at) = value;
        if ((before < capacity_) != (value < capacity_)) {
            refresh_room(at % counts_.rows(), at / counts_.rows(), at);
        }
    }

    SharedMatrix<int> counts_;
    bool summary_ready_ = false;
    int capacity_ = 0;
    const unsigned char* water_ = nullptr;
    // Bit row * cols + column, with one spare word at the end so that 64
    // bits can be read from any cell on.
    std::vector<std::uint64_t> room_bits_;
    std::vector<int> room_in_row_;
    std::int64_t room_total_ = 0;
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
    CellCounts density;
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
    Eigen::VectorXd get_closest_neighbourgh(Eigen::VectorXd position);
    Eigen::MatrixXd get_normalized_density(bool gaussian);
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

    // Both public constructors end here; `make_map` builds the map once
    // the arguments are stored (a bad number of sources is refused before
    // any file is read).
    using MapMaker = std::function<std::unique_ptr<MAP>()>;
    SIMULATOR(const MapMaker& make_map, double _dt, double _kw, double _kc, double _gamma,
              double _flow, int _number_of_sources, int _max_contamination_value, int _source_fuel,
              int _random_seed, bool _triangular);
    // The stages of construction after the map, in their order.
    void build_coordinate_grids();
    void seed_engine();
    void compute_kernel();
    void build_neighbour_masks();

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
    BRINELARK_WITH_POPCOUNT bool find_closest(Position& position);
    // One ring of it. Each returns the number of candidates the ring holds,
    // and when there are any, draws one and moves `position` there.
    struct WindowRows;
    int search_ring_by_window(int r, WindowRows& rows, Position& position);
    int search_ring_by_runs(int r, int r0, int c0, Position& position);
    int search_ring_by_cells(int r, Position& position);
    // The source release stage of the step.
    void release_from_sources();

    // Per cell, column-major like density: the map value is exactly 1.
    std::vector<unsigned char> water_;
    // Per cell, with a margin of two cells on every side so that all 25
    // neighbours of any cell can be looked up without bounds tests. Bit 0:
    // the cell counts as a neighbour in the smoothed density; bit 1: all 25
    // of its own neighbours do.
    std::vector<unsigned char> smoothing_neighbours_;
    // (v, u) of every cell, in density's order; filled by reset.
    std::vector<double> currents_;
    // Candidates of the current ring of the nearest-cell search.
    std::vector<Position> candidates_;
    // Rings up to this are searched with one word of the summary per row.
    static constexpr int kWindowRings = 31;
    // The summary's rows around the cell (r0, c0) of a search, each read once
    // and shared by all the rings of the search up to kWindowRings: entry a +
    // kWindowRings holds map row r0 + a from column c0 - shift on (bit j for
    // column c0 - shift + j), cut at the map's last column. Ring r reads rows
    // r0 - r and r0 + r; the rings before it read the others.
    struct WindowRows {
        int r0;
        int c0;
        int shift;
        std::uint64_t in_map;
        std::uint64_t word[2 * kWindowRings + 1];
    };
};
