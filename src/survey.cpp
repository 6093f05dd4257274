/*
 * Works out what the drones of many surveys see on a grid and writes the results through strided
 * views into the caller's arrays; it also averages fields over blocks and adds doubles in a fixed
 * pairwise order. A Footprints first unpacks footprint offsets and drone cells into flat vectors,
 * and builds sensor and block tables when given a memory. Each look then lists its survey's seen
 * cells in ascending order, lets the memory read the old marks, and only then sets the marks and
 * stores the new-cell count and the reward. The Workspace passed along carries the scratch vectors
 * from one look to the next.
 */
#include "survey.h"

#include <algorithm>
#include <stdexcept>
#include <string>

// Adds in numpy's pairwise order, so the rounding depends on n and on each value's place. Up to
// 128 values are summed directly and longer runs are split: 300 becomes 144 + 156, then 72 + 72
// and 72 + 84. An empty range gives 0.0.
double pairwise_sum(const double* values, std::size_t n) {
    if (n < 8) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum = sum + values[i];
        return sum;
    }
    if (n <= 128) {
        // Lane j adds up values j, j + 8, j + 16 and so on. With n = 20 the lanes take values 0 to
        // 15, and the last four are added one at a time to the combined sum.
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = values[j];
        std::size_t i = 8;
        for (; i < n - n % 8; i += 8) {
            for (std::size_t j = 0; j < 8; ++j) r[j] = r[j] + values[i + j];
        }
        // The brackets are part of the result: floating-point addition is not associative, so
        // another grouping could change the last bits.
        double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) sum = sum + values[i];
        return sum;
    }
    std::size_t half = n / 2;
    // The left part is a multiple of 8, so its lanes leave no tail. As n is above 128 here, half
    // is at least 64 and both parts are shorter than n, which ends the recursion.
    half -= half % 8;
    return pairwise_sum(values, half) + pairwise_sum(values + half, n - half);
}

double numpy_sum(const double* values, std::size_t n) { return 0.0 + pairwise_sum(values, n); }

// The field lies column after column, rows values to each. Block sizes are whole quotients, so a
// remainder is left out: 10 rows into 4 gives blocks of 2, and rows 8 and 9 are not read. There
// must be at least as many rows and columns as blocks, since each sum starts from its block's
// first value and is divided by the area.
void average_blocks(const double* field, std::ptrdiff_t rows, std::ptrdiff_t columns,
                    std::ptrdiff_t out_rows, std::ptrdiff_t out_columns, const Strided& out,
                    std::size_t item, std::vector<double>& down) {
    const std::ptrdiff_t high = rows / out_rows;
    const std::ptrdiff_t wide = columns / out_columns;
    const double area = static_cast<double>(high) * static_cast<double>(wide);
    // Holds one partial sum per output row and field column, column by column. The loop below
    // writes every slot before it is read, so what an earlier call left here does not matter.
    down.resize(static_cast<std::size_t>(out_rows * columns));
    for (std::ptrdiff_t c = 0; c < columns; ++c) {
        const double* column = field + c * rows;
        for (std::ptrdiff_t block = 0; block < out_rows; ++block) {
            const double* cells = column + block * high;
            double sum = cells[0];
            for (std::ptrdiff_t k = 1; k < high; ++k) sum = sum + cells[k];
            down[static_cast<std::size_t>(block + c * out_rows)] = sum;
        }
    }
    const auto at = static_cast<std::ptrdiff_t>(item);
    for (std::ptrdiff_t block = 0; block < out_rows; ++block) {
        for (std::ptrdiff_t across = 0; across < out_columns; ++across) {
            // Neighbouring columns of a block lie out_rows apart in down. With out_rows = 3 and
            // wide = 2, block 1 of across 2 reads slots 13 and 16.
            const double* sums = down.data() + block + across * wide * out_rows;
            double sum = sums[0];
            for (std::ptrdiff_t k = 1; k < wide; ++k) sum = sum + sums[k * out_rows];
            // Sums and quotient stay in double, so the value is rounded to float once.
            out.store<float>(static_cast<float>(sum / area), at, block, across);
        }
    }
}

// The offsets and drone cells are copied here, and look reads the copies: a drone moved in the
// caller's array afterwards is not noticed by this object.
Footprints::Footprints(const SurveyArrays& arrays, const TeamMemory* memory)
    : arrays_(arrays), rows_(static_cast<std::uint64_t>(arrays.rows)),
      columns_(static_cast<std::uint64_t>(arrays.columns)) {
    const std::ptrdiff_t cells = arrays.footprint_cells;
    // The most cells one look can list, reached when no footprint crosses the edge of the map. It
    // sizes the list of seen cells and the reward's terms.
    per_survey_ = static_cast<std::size_t>(arrays.drone_count) * static_cast<std::size_t>(cells);
    // Seen as unsigned, a cell before row or column 0 is past the last
    // one too, and a sum that wraps wraps as numpy's int64 does.
    offsets_.resize(static_cast<std::size_t>(2 * cells));
    for (std::ptrdiff_t k = 0; k < cells; ++k) {
        offsets_[static_cast<std::size_t>(2 * k)] = arrays.footprint.load<std::uint64_t>(k, 0);
        offsets_[static_cast<std::size_t>(2 * k + 1)] = arrays.footprint.load<std::uint64_t>(k, 1);
    }
    // Offsets in ascending order of (row, column) give each drone's
    // cells in ascending order already.
    for (std::size_t k = 2; k < offsets_.size() && in_row_order_; k += 2) {
        // Compared as signed numbers, because an offset of -1 is held as the largest unsigned
        // value and would otherwise rank after 0. The comparison is strict, so a repeated offset
        // also counts as out of order and makes look sort.
        const auto row = static_cast<std::int64_t>(offsets_[k]);
        const auto before = static_cast<std::int64_t>(offsets_[k - 2]);
        in_row_order_ =
            before < row || (before == row && static_cast<std::int64_t>(offsets_[k - 1]) <
                                                  static_cast<std::int64_t>(offsets_[k + 1]));
    }
    const std::ptrdiff_t drones = arrays.drone_count;
    drone_cells_.resize(static_cast<std::size_t>(arrays.count * drones * 2));
    for (std::ptrdiff_t i = 0; i < arrays.count; ++i) {
        for (std::ptrdiff_t d = 0; d < drones; ++d) {
            const std::size_t slot = static_cast<std::size_t>((i * drones + d) * 2);
            drone_cells_[slot] = arrays.drones.load<std::uint64_t>(i, d, 0);
            drone_cells_[slot + 1] = arrays.drones.load<std::uint64_t>(i, d, 1);
        }
    }
    // Comes after the offsets are filled, since the sensor table is worked out from them.
    if (memory != nullptr) take_memory(*memory);
}

void Footprints::take_memory(const TeamMemory& memory) {
    memory_ = memory;
    const std::ptrdiff_t side = memory.side;
    // With a side of 5 the reach is 2, and offset (-2, 1) lands on sensor cell (0, 3).
    const auto reach = static_cast<std::int64_t>(side / 2);
    const std::ptrdiff_t cells = arrays_.footprint_cells;
    sensor_cells_.resize(static_cast<std::size_t>(cells));
    for (std::ptrdiff_t k = 0; k < cells; ++k) {
        const auto row = static_cast<std::int64_t>(offsets_[static_cast<std::size_t>(2 * k)]);
        const auto column =
            static_cast<std::int64_t>(offsets_[static_cast<std::size_t>(2 * k + 1)]);
        // Checked once here, because remember writes to the sensor at these places without a check
        // of its own.
        if (row < -reach || row > reach || column < -reach || column > reach) {
            throw std::invalid_argument("footprint offset (" + std::to_string(row) + ", " +
                                        std::to_string(column) + ") is outside sensor's side of " +
                                        std::to_string(side));
        }
        sensor_cells_[static_cast<std::size_t>(k)] = {static_cast<std::ptrdiff_t>(row + reach),
                                                      static_cast<std::ptrdiff_t>(column + reach)};
    }
    // Blocks as the observation's averages have them: block b starts at
    // b * length / blocks.
    const auto edges = [](std::ptrdiff_t length, std::ptrdiff_t parts) {
        // One more edge than there are blocks, so block b spans first[b] up to, not including,
        // first[b + 1]. Length 10 in 4 parts gives 0, 2, 5, 7, 10: sizes differ by at most one and
        // the last edge is the length itself. Multiplying before dividing is what spreads the
        // remainder.
        std::vector<std::ptrdiff_t> first(static_cast<std::size_t>(parts + 1));
        for (std::ptrdiff_t b = 0; b <= parts; ++b) {
            first[static_cast<std::size_t>(b)] =
                static_cast<std::ptrdiff_t>(static_cast<std::int64_t>(b) * length / parts);
        }
        return first;
    };
    const std::ptrdiff_t down = memory.blocks_down;
    const std::ptrdiff_t across = memory.blocks_across;
    row_edges_ = edges(arrays_.rows, down);
    column_edges_ = edges(arrays_.columns, across);
    // The inverse of the edges, so that remember finds a seen cell's block by lookup. With the
    // edges 0, 2, 5, 7, 10, rows 2 to 4 belong to block 1.
    block_of_row_.resize(static_cast<std::size_t>(arrays_.rows));
    block_of_column_.resize(static_cast<std::size_t>(arrays_.columns));
    for (std::ptrdiff_t b = 0; b < down; ++b) {
        for (std::ptrdiff_t r = entry(row_edges_, b); r < entry(row_edges_, b + 1); ++r)
            entry(block_of_row_, r) = b;
    }
    for (std::ptrdiff_t b = 0; b < across; ++b) {
        for (std::ptrdiff_t c = entry(column_edges_, b); c < entry(column_edges_, b + 1); ++c) {
            entry(block_of_column_, c) = b;
        }
    }
    remembering_ = true;
}

// Handles survey i alone: its stores go to index i of the output arrays and its scratch to work.
// Without a field it still marks cells and counts new ones, but leaves the rewards and the memory
// untouched.
void Footprints::look(std::ptrdiff_t i, const char* field, std::ptrdiff_t row_bytes,
                      std::ptrdiff_t column_bytes, Workspace& work) const {
    std::vector<Workspace::Seen>& seen = work.seen;
    seen.clear();
    seen.reserve(per_survey_);
    const std::ptrdiff_t drones = arrays_.drone_count;
    for (std::ptrdiff_t d = 0; d < drones; ++d) {
        const std::size_t slot = static_cast<std::size_t>((i * drones + d) * 2);
        const std::uint64_t drone_row = drone_cells_[slot];
        const std::uint64_t drone_column = drone_cells_[slot + 1];
        const std::size_t first = seen.size();
        for (std::size_t k = 0; k < offsets_.size(); k += 2) {
            // An offset of -1 wraps: from row 3 it gives row 2, from row 0 the largest unsigned
            // value, which the test below rejects along with rows past the end.
            const std::uint64_t row = drone_row + offsets_[k];
            const std::uint64_t column = drone_column + offsets_[k + 1];
            if (row < rows_ && column < columns_) {
                seen.push_back(Workspace::Seen{
                    row * columns_ + column, static_cast<std::ptrdiff_t>(row),
                    static_cast<std::ptrdiff_t>(column), static_cast<std::uint32_t>(d),
                    static_cast<std::uint32_t>(k / 2)});
            }
        }
        const auto own = seen.begin() + static_cast<std::ptrdiff_t>(first);
        // Sorts this drone's cells alone; those of the drones before it are in order already, and
        // the merge joins the two runs. Entries for one cell must end up next to each other, as
        // both this loop's successor and remember find shared cells by comparing neighbours.
        if (!in_row_order_) std::sort(own, seen.end());
        if (first != 0) std::inplace_merge(seen.begin(), own, seen.end());
    }
    // Before the marks change: the memory's terms read which cells are new.
    if (remembers() && field != nullptr) remember(i, field, row_bytes, column_bytes, work);
    const bool summed = arrays_.rewarded && field != nullptr;
    // Filled after remember, which uses the same vector for its own terms. The length is the same
    // for every look, and cells off the map or seen twice leave zeros, so the pairwise grouping
    // does not shift with the number of cells seen.
    if (summed) work.terms.assign(per_survey_, 0.0);
    const Strided& marks = arrays_.surveyed;
    const Strided& water = arrays_.water;
    std::int64_t fresh = 0;
    for (std::size_t p = 0; p < seen.size(); ++p) {
        // A cell seen by several drones counts once, at its first entry.
        if (p != 0 && seen[p].flat == seen[p - 1].flat) continue;
        const std::ptrdiff_t r = seen[p].row;
        const std::ptrdiff_t c = seen[p].column;
        unsigned char* const mark =
            reinterpret_cast<unsigned char*>(marks.base + marks.offset(i, r, c));
        const bool is_water = water.base[water.offset(r, c)] != 0;
        // The mark is read before it is set. Land is marked too but never counted as new.
        fresh += is_water && *mark == 0;
        *mark = 1;
        if (summed) {
            // Copied as bytes, since the field is addressed by byte strides and need not be
            // aligned for a double.
            std::memcpy(&work.terms[p], field + r * row_bytes + c * column_bytes, sizeof(double));
        }
    }
    arrays_.new_cells.store<std::int64_t>(fresh, i);
    if (summed) {
        // Adds the raw values of the distinct cells seen, new or not, without the cap at 1 that
        // remember applies.
        arrays_.rewards.store<double>(numpy_sum(work.terms.data(), work.terms.size()), i);
    }
}

// The fields' first stride steps from survey to survey, the other two from row to row and column
// to column. One workspace serves all looks, so its vectors can keep their storage.
void Footprints::look_all(const Strided& fields) const {
    Workspace work;
    for (std::ptrdiff_t i = 0; i < arrays_.count; ++i) {
        look(i, fields.base == nullptr ? nullptr : fields.base + fields.offset(i),
             fields.strides[1], fields.strides[2], work);
    }
}

// What survey i's look keeps and earns, at `now[i]`, read from the sorted
// cells of the look and the marks as they were before it. Each seen cell
// shows its field's value held at 1 (a cell at or past its capacity reads
// 1). Per drone, in ascending order of cell, a cell seen by k drones adds a
// k-th to each: term 0, the value (oil in view); term 1, the value where no
// drone had seen the cell in the `forget_after` steps before (newly
// detected); term 2, one where it is water never marked (coverage). Each
// drone's `sensor` is its footprint's values on a square centred on its
// cell, 0 elsewhere. The cells seen get `now` in `seen_at` and their value
// in `remembered`; each block of `memory` a cell of which was seen gets the
// mean of `remembered` over its cells (row by row, added in double, rounded
// once) and `now` in `block_seen_at`; every block's `age` is now -
// block_seen_at, `never` for a block never seen.
void Footprints::remember(std::ptrdiff_t i, const char* field, std::ptrdiff_t row_bytes,
                          std::ptrdiff_t column_bytes, Workspace& work) const {
    const std::vector<Workspace::Seen>& seen = work.seen;
    const TeamMemory& m = memory_;
    const auto now = m.now.load<std::int64_t>(i);
    const std::ptrdiff_t drone_count = arrays_.drone_count;
    const auto drones = static_cast<std::size_t>(drone_count);
    work.terms.assign(3 * drones, 0.0);
    double* const terms = work.terms.data();
    // Cleared first, because only seen cells are written below: a footprint cell off the map would
    // otherwise keep the value of an earlier look.
    for (std::ptrdiff_t d = 0; d < drone_count; ++d) {
        for (std::ptrdiff_t a = 0; a < m.side; ++a) {
            for (std::ptrdiff_t b = 0; b < m.side; ++b) m.sensor.store<float>(0.0f, i, d, a, b);
        }
    }
    const Strided& marks = arrays_.surveyed;
    const Strided& water = arrays_.water;
    work.touched.clear();
    for (std::size_t p = 0; p < seen.size();) {
        std::size_t q = p + 1;
        while (q < seen.size() && seen[q].flat == seen[p].flat) ++q;
        // The run from p to q holds one cell's entries, one per sighting. A value of 2.5 seen by
        // three drones shows as 1 and adds a third to each one's first term.
        const auto sharing = static_cast<double>(q - p);
        const std::ptrdiff_t r = seen[p].row;
        const std::ptrdiff_t c = seen[p].column;
        double value;
        std::memcpy(&value, field + r * row_bytes + c * column_bytes, sizeof value);
        // Written this way round, a NaN also shows as 1, since its comparison is false.
        const double shown = value < 1.0 ? value : 1.0;
        const auto last = m.seen_at.load<std::int64_t>(i, r, c);
        // Must be decided before seen_at is overwritten below. With forget_after = 5 and now = 12,
        // a cell last seen at 7 is not newly detected, while one last seen at 6 is.
        const bool detected = last < 0 || now - last > m.forget_after;
        const bool is_water = water.base[water.offset(r, c)] != 0;
        const bool fresh = is_water && marks.base[marks.offset(i, r, c)] == 0;
        for (std::size_t j = p; j < q; ++j) {
            const std::size_t d = seen[j].drone;
            terms[3 * d] = terms[3 * d] + shown / sharing;
            if (detected) terms[3 * d + 1] = terms[3 * d + 1] + shown / sharing;
            if (fresh) terms[3 * d + 2] = terms[3 * d + 2] + 1.0 / sharing;
            const auto& [a, b] = sensor_cells_[seen[j].offset];
            m.sensor.store<float>(static_cast<float>(shown), i, static_cast<std::ptrdiff_t>(d), a,
                                  b);
        }
        m.seen_at.store<std::int64_t>(now, i, r, c);
        m.remembered.store<float>(static_cast<float>(shown), i, r, c);
        // Blocks are numbered row by row and split again by quotient and remainder below: with 4
        // across, block (2, 3) is 11, and 11 gives back 2 and 3.
        work.touched.push_back(static_cast<std::uint64_t>(
            entry(block_of_row_, r) * m.blocks_across + entry(block_of_column_, c)));
        p = q;
    }
    // Many seen cells share a block; dropping the repeats averages each block once, after all its
    // new values are stored.
    std::sort(work.touched.begin(), work.touched.end());
    work.touched.erase(std::unique(work.touched.begin(), work.touched.end()), work.touched.end());
    for (const std::uint64_t block : work.touched) {
        const auto down = static_cast<std::ptrdiff_t>(block) / m.blocks_across;
        const auto across = static_cast<std::ptrdiff_t>(block) % m.blocks_across;
        double sum = 0.0;
        for (std::ptrdiff_t r = entry(row_edges_, down); r < entry(row_edges_, down + 1); ++r) {
            for (std::ptrdiff_t c = entry(column_edges_, across);
                 c < entry(column_edges_, across + 1); ++c) {
                // Takes in the whole block, so cells not seen this time contribute what remembered
                // already held for them.
                sum = sum + static_cast<double>(m.remembered.load<float>(i, r, c));
            }
        }
        // Not zero here: a touched block contains at least the cell that touched it.
        const double area =
            static_cast<double>(entry(row_edges_, down + 1) - entry(row_edges_, down)) *
            static_cast<double>(entry(column_edges_, across + 1) - entry(column_edges_, across));
        m.memory.store<float>(static_cast<float>(sum / area), i, down, across);
        m.block_seen_at.store<std::int64_t>(now, i, down, across);
    }
    // Runs over all blocks, since those out of view age as now moves on. Ages are capped at never:
    // with never = 100, a block last seen at 20 reads 100 when now is 150. Blocks touched above
    // read 0.
    for (std::ptrdiff_t down = 0; down < m.blocks_down; ++down) {
        for (std::ptrdiff_t across = 0; across < m.blocks_across; ++across) {
            const auto last = m.block_seen_at.load<std::int64_t>(i, down, across);
            const std::int64_t age = last < 0 ? m.never : std::min(now - last, m.never);
            m.age.store<float>(static_cast<float>(age), i, down, across);
        }
    }
    for (std::size_t d = 0; d < drones; ++d) {
        for (std::size_t t = 0; t < 3; ++t) {
            m.drone_terms.store<double>(terms[3 * d + t], i, static_cast<std::ptrdiff_t>(d),
                                        static_cast<std::ptrdiff_t>(t));
        }
    }
}
