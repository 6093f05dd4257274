// The survey environments' arithmetic on the density field: the block means
// of an observation, numpy's order of summing a row, and the drones' look
// (their footprints on the map, the cells new to a survey, the field summed
// over what they see, and the team's memory of it). Arrays come as a base
// pointer and byte strides, as numpy lays them out, so the caller's arrays
// are read and written in place whatever their strides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

// An array of up to four dimensions: element (a, b, c, d) at base + a *
// strides[0] + b * strides[1] + c * strides[2] + d * strides[3] bytes, the
// strides past its dimensions 0. Elements are read and written whole, with
// no alignment assumed (a field of a structured array need not be aligned).
struct Strided {
    char* base = nullptr;
    std::array<std::ptrdiff_t, 4> strides{};

    std::ptrdiff_t offset(std::ptrdiff_t a, std::ptrdiff_t b = 0, std::ptrdiff_t c = 0,
                          std::ptrdiff_t d = 0) const {
        return a * strides[0] + b * strides[1] + c * strides[2] + d * strides[3];
    }
    template <typename Scalar>
    Scalar load(std::ptrdiff_t a, std::ptrdiff_t b = 0, std::ptrdiff_t c = 0,
                std::ptrdiff_t d = 0) const {
        Scalar value;
        std::memcpy(&value, base + offset(a, b, c, d), sizeof value);
        return value;
    }
    template <typename Scalar>
    void store(Scalar value, std::ptrdiff_t a, std::ptrdiff_t b = 0, std::ptrdiff_t c = 0,
               std::ptrdiff_t d = 0) const {
        std::memcpy(base + offset(a, b, c, d), &value, sizeof value);
    }
};

// The sum numpy.add.reduce makes of n doubles in a row: 0.0 plus the row
// added pairwise, in eight running sums for up to 128 values and halves
// (multiples of 8) beyond, each sum of fewer than 8 one after another.
// numpy_sum is the whole of it; pairwise_sum the pairwise part alone.
double pairwise_sum(const double* values, std::size_t n);
double numpy_sum(const double* values, std::size_t n);

// The mean of each block of a column-major rows x columns field into item
// `item` of `out` (float32, element (item, block down, block across)):
// blocks of (rows / out_rows) x (columns / out_columns) cells, summed down
// each column of the block from its first row to its last, then across
// those column sums from the first to the last, divided by the block's cell
// count in float64 and rounded once. That is the float32 numpy makes of
// field.reshape(out_rows, high, out_columns, wide).sum(axis=(1, 3)) / area
// on a Fortran-ordered field. out_rows and out_columns divide rows and
// columns; `down` is the caller's scratch, kept between calls.
void average_blocks(const double* field, std::ptrdiff_t rows, std::ptrdiff_t columns,
                    std::ptrdiff_t out_rows, std::ptrdiff_t out_columns, const Strided& out,
                    std::size_t item, std::vector<double>& down);

// The arrays of `count` surveys of a rows x columns map, their shapes
// checked by the caller.
struct SurveyArrays {
    std::ptrdiff_t count = 0;
    std::ptrdiff_t rows = 0;
    std::ptrdiff_t columns = 0;
    Strided surveyed;  // bool (surveys, rows, columns): cells any drone has seen
    Strided drones;    // int64 (surveys, drones, 2): each drone's (row, column)
    std::ptrdiff_t drone_count = 0;
    Strided footprint;  // int64 (cells, 2): (row, column) offsets from a drone's cell
    std::ptrdiff_t footprint_cells = 0;
    Strided water;          // bool (rows, columns): the map's water cells
    Strided new_cells;      // int64 (surveys,): written, water cells new to each survey
    Strided rewards;        // float64 (surveys,): written, the field summed over the seen cells
    bool rewarded = false;  // whether there are rewards to write
};

// The team's memory of what its drones saw, its shapes checked by the
// caller: `memory`, `block_seen_at` and `age` are (surveys, blocks_down,
// blocks_across), with 1 <= blocks_down <= rows and 1 <= blocks_across <=
// columns; `sensor` is (surveys, drones, side, side) with an odd side.
struct TeamMemory {
    Strided seen_at;     // int64 (surveys, rows, columns): step each cell was last seen, -1 never
    Strided remembered;  // float32 (surveys, rows, columns): what it showed then
    Strided memory;      // float32: the block means of `remembered`
    Strided block_seen_at;  // int64: step any cell of the block was last seen
    Strided age;            // float32: steps since then, `never` for never
    Strided now;            // int64 (surveys,): the step of this look
    Strided sensor;         // float32 (surveys, drones, side, side): each drone's view now
    Strided drone_terms;    // float64 (surveys, drones, 3): each drone's terms of this look
    std::ptrdiff_t blocks_down = 0;
    std::ptrdiff_t blocks_across = 0;
    std::ptrdiff_t side = 0;
    std::int64_t never = 0;
    std::int64_t forget_after = 0;
};

// What the drones of each survey see: for survey i, the cells within the
// footprint of any of its drones (the offsets added to each drone's cell)
// and on the map. Each such water cell not yet marked in `surveyed[i]` is
// counted into `new_cells[i]`, and every seen cell is marked. With rewards,
// `rewards[i]` is the sum of survey i's field over the seen cells: the cells
// of all its drones in ascending order of row * columns + column, a cell
// seen again and a cell off the map standing for 0.0 in its place (those off
// the map last), summed as numpy sums a row. With the team's memory and a
// field, the look also keeps what was seen: see `remember`.
//
// Reads the drones and the footprint when it is made; the other arrays are
// read and written by each look, which may run on any thread, one look of a
// survey at a time.
class Footprints {
public:
    // Buffers of one thread's looks, kept between them.
    struct Workspace {
        struct Seen {
            std::uint64_t flat;  // row * columns + column
            std::ptrdiff_t row;
            std::ptrdiff_t column;
            std::uint32_t drone;   // whose footprint
            std::uint32_t offset;  // which cell of the footprint
            bool operator<(const Seen& other) const { return flat < other.flat; }
        };
        std::vector<Seen> seen;
        std::vector<double> terms;
        std::vector<std::uint64_t> touched;  // blocks of the memory seen in this look
    };

    // std::invalid_argument when a footprint offset lies outside the
    // memory's sensor square.
    explicit Footprints(const SurveyArrays& arrays, const TeamMemory* memory = nullptr);

    bool remembers() const { return remembering_; }

    // Survey i's look, with its field's cell (r, c) at field + r * row_bytes
    // + c * column_bytes (no field: no reward and nothing remembered).
    void look(std::ptrdiff_t i, const char* field, std::ptrdiff_t row_bytes,
              std::ptrdiff_t column_bytes, Workspace& work) const;
    // Every survey's look in turn, survey i's field item i of `fields`
    // (float64, surveys, rows, columns), or none when its base is null.
    void look_all(const Strided& fields) const;

private:
    void take_memory(const TeamMemory& memory);
    void remember(std::ptrdiff_t i, const char* field, std::ptrdiff_t row_bytes,
                  std::ptrdiff_t column_bytes, Workspace& work) const;

    // Entry i of a table indexed by row, column or block.
    static std::ptrdiff_t& entry(std::vector<std::ptrdiff_t>& table, std::ptrdiff_t i) {
        return table[static_cast<std::size_t>(i)];
    }
    static std::ptrdiff_t entry(const std::vector<std::ptrdiff_t>& table, std::ptrdiff_t i) {
        return table[static_cast<std::size_t>(i)];
    }

    SurveyArrays arrays_;
    std::uint64_t rows_;
    std::uint64_t columns_;
    std::size_t per_survey_ = 0;
    std::vector<std::uint64_t> offsets_;  // (row, column) of each footprint cell
    bool in_row_order_ = true;
    std::vector<std::uint64_t> drone_cells_;  // (row, column) of each drone of each survey
    // The team's memory, when it is kept.
    bool remembering_ = false;
    TeamMemory memory_;
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> sensor_cells_;  // per footprint cell
    std::vector<std::ptrdiff_t> row_edges_;
    std::vector<std::ptrdiff_t> column_edges_;
    std::vector<std::ptrdiff_t> block_of_row_;
    std::vector<std::ptrdiff_t> block_of_column_;
};
