/*
 * Makes records of map velocities, stored column by column as (v, u) pairs, from plain fields,
 * scaled velocities, coarser forcing fields or other records. A maker first takes storage through
 * allocate, which may hand it the block of a destroyed record, and then fills it in one pass that
 * also notes whether anything came out non-finite. A second, slower search that names the first
 * offending cell runs just in that case. Large records are filled with streamed stores. The last
 * function regrids a single field with the same two-pass arithmetic as the banded fill.
 */
#include "current_record.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <type_traits>

#include "platform.h"

// Runs `write` with a compile-time flag that picks the kind of store, so the inner loops carry no
// test for it. Storage must be allocated before, because the writers store through cells_.
// Streamed stores are weakly ordered, and the fence after the last of them puts them in place
// before the record can be passed to another thread.
template <typename Write>
void CurrentRecord::written_by(Write write) {
    // This is 8 MiB, or 1,048,576 doubles: 524,288 cells at one (v, u) pair per cell.
    constexpr std::size_t kStreamedBytes = std::size_t{8} << 20;
    if (bytes() >= kStreamedBytes) {
        write(std::true_type{});
        stream_fence();
    } else {
        write(std::false_type{});
    }
}

// Strides are counted in values, not bytes, so row-major and column-major inputs both fit. The
// fill merely notes that some value is not finite; which cell comes first in row order is settled
// afterwards by a separate search over the inputs.
CurrentRecord::CurrentRecord(const double* u, Eigen::Index u_row_stride, Eigen::Index u_col_stride,
                             const double* v, Eigen::Index v_row_stride, Eigen::Index v_col_stride,
                             int rows, int cols)
    : rows_(rows), cols_(cols) {
    allocate(2 * static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    bool finite = true;
    fill_in_tiles([&](int r, int c, double* cell) {
        const double uv = u[r * u_row_stride + c * u_col_stride];
        const double vv = v[r * v_row_stride + c * v_col_stride];
        cell[0] = vv;
        cell[1] = uv;
        finite = finite && std::isfinite(uv) && std::isfinite(vv);
    });
    if (!finite) find_bad_value(u, u_row_stride, u_col_stride, v, v_row_stride, v_col_stride);
}

// Searches row by row and keeps the first cell where either component is not finite. A negative
// bad_row_ means none was found yet, so a call after an earlier find changes nothing. If both
// components of the cell are bad, the value of u is the one kept.
void CurrentRecord::find_bad_value(const double* u, Eigen::Index u_row_stride,
                                   Eigen::Index u_col_stride, const double* v,
                                   Eigen::Index v_row_stride, Eigen::Index v_col_stride) {
    const int rows = rows_;
    const int cols = cols_;
    for (int r = 0; r < rows && bad_row_ < 0; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double uv = u[r * u_row_stride + c * u_col_stride];
            const double vv = v[r * v_row_stride + c * v_col_stride];
            if (!std::isfinite(uv) || !std::isfinite(vv)) {
                bad_row_ = r;
                bad_col_ = c;
                bad_value_ = std::isfinite(uv) ? vv : uv;
                break;
            }
        }
    }
}

CurrentRecord::CurrentRecord(const VelocitiesOf<double>& from)
    : rows_(from.rows), cols_(from.cols) {
    fill_from(from);
}

CurrentRecord::CurrentRecord(const VelocitiesOf<float>& from) : rows_(from.rows), cols_(from.cols) {
    fill_from(from);
}

// Stores (north * north_factor * row_scale, east * east_factor * col_scale) for water cells and
// zero for the others. The water flags are read as a contiguous row-major map, unlike the
// velocities, which come with strides of their own.
template <typename Velocity>
void CurrentRecord::fill_from(const VelocitiesOf<Velocity>& from) {
    const int rows = rows_;
    const int cols = cols_;
    allocate(2 * static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    const Double2 factor = {from.north_factor, from.east_factor};
    Double2 checked = {0.0, 0.0};
    const auto fill = [&](auto streamed) {
        fill_in_tiles([&](int r, int c, double* cell) {
            const double east = from.east[r * from.east_row_stride + c * from.east_col_stride];
            const double north = from.north[r * from.north_row_stride + c * from.north_col_stride];
            const bool wet =
                from.water[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) +
                           static_cast<std::size_t>(c)] != 0;
            // Both scales are looked up by map row, also the one applied to the east component.
            const Double2 scale = {from.row_scale[r], from.col_scale[r]};
            const Double2 made = kept_or_zero(scale * (Double2{north, east} * factor), wet);
            store2<decltype(streamed)::value>(cell, made);
            // x - x is 0 for a finite x and NaN for an infinity or a NaN, and a NaN stays in the
            // sum. One test after the loop therefore covers the whole map without a branch per
            // cell. This relies on strict floating-point arithmetic.
            checked += made - made;
        });
    };
    written_by(fill);
    // A water cell whose velocity is not finite makes a value that is not:
    // the cells are looked at one by one only then.
    if (all_finite(checked)) return;
    // The unreached cell is the first water cell whose source velocity is itself not finite. A
    // finite velocity that overflows while being scaled, such as 1e308 times 100, does not count
    // here and is reported through the bad value alone.
    for (int r = 0; r < rows && unreached_row_ < 0; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double east = from.east[r * from.east_row_stride + c * from.east_col_stride];
            const double north = from.north[r * from.north_row_stride + c * from.north_col_stride];
            const bool wet =
                from.water[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) +
                           static_cast<std::size_t>(c)] != 0;
            if (wet && !(std::isfinite(east) && std::isfinite(north))) {
                unreached_row_ = r;
                unreached_col_ = c;
                break;
            }
        }
    }
    // Column-major, as the cells are: (v, u) of a cell side by side.
    const double* const data = cells_;
    // The search reads the finished record, with u one value after v. With 3 rows the strides are
    // 2 and 6, so cell (1, 2) has its v at 2 + 12 = 14 and its u at 15.
    find_bad_value(data + 1, 2, 2 * static_cast<Eigen::Index>(rows), data, 2,
                   2 * static_cast<Eigen::Index>(rows));
}

CurrentRecord::CurrentRecord(const RegriddedOf<double>& from) : rows_(from.rows), cols_(from.cols) {
    fill_from(from);
}

CurrentRecord::CurrentRecord(const RegriddedOf<float>& from) : rows_(from.rows), cols_(from.cols) {
    fill_from(from);
}

namespace {

// regrid_bilinear's first pass for one forcing row and one map column: the
// weighted values of the two forcing columns (NaN read as 0) and the weights
// of the valid ones.
inline void across_columns(double a, double b, double first, double w, double& field,
                           double& mass) {
    // Infinities count as missing too, not just NaN. With a = 2, b missing and w = 0.25, the field
    // is 1.5 and the mass 0.75, whose quotient gives back 2.
    const bool a_valid = std::isfinite(a);
    const bool b_valid = std::isfinite(b);
    field = (a_valid ? a : 0.0) * first + (b_valid ? b : 0.0) * w;
    mass = (a_valid ? 1.0 : 0.0) * first + (b_valid ? 1.0 : 0.0) * w;
}

// Its second pass for one map cell, from the first pass's values of the
// map column at forcing rows low and low + 1 (stride apart).
inline double across_rows(const double* field, const double* mass, std::size_t stride,
                          std::int64_t low, double first, double w) {
    const auto at = static_cast<std::size_t>(low) * stride;
    const double value = field[at] * first + field[at + stride] * w;
    const double total = mass[at] * first + mass[at + stride] * w;
    // Dividing by the weight of the valid corners keeps missing ones from pulling the value
    // towards zero. The total is 0, and the result NaN, when the four corners are missing and also
    // when the valid ones have weight 0.
    return total > 0 ? value / total : std::numeric_limits<double>::quiet_NaN();
}

// The regridded (east, north) of map cell (r, c), worked out alone, in the
// arithmetic of the band-by-band pass.
template <typename Velocity>
std::pair<double, double> regridded_at(const CurrentRecord::RegriddedOf<Velocity>& from, int r,
                                       int c) {
    const std::int64_t low = from.col_lower[c];
    // Columns wrap around: with 360 forcing columns, the neighbour of column 359 is column 0.
    const std::int64_t high = low + 1 == from.in_cols ? 0 : low + 1;
    const double w = from.col_weight[c];
    const double first = 1.0 - w;
    double fields[2][2];
    double masses[2][2];
    for (int k = 0; k < 2; ++k) {
        // Rows do not wrap, so row_lower[r] + 1 must still be a forcing row.
        const Eigen::Index i = from.row_lower[r] + k;
        const Velocity* const east = from.east + i * from.east_row_stride;
        const Velocity* const north = from.north + i * from.north_row_stride;
        across_columns(static_cast<double>(east[low * from.east_col_stride]),
                       static_cast<double>(east[high * from.east_col_stride]), first, w,
                       fields[0][k], masses[0][k]);
        across_columns(static_cast<double>(north[low * from.north_col_stride]),
                       static_cast<double>(north[high * from.north_col_stride]), first, w,
                       fields[1][k], masses[1][k]);
    }
    const double row_w = from.row_weight[r];
    const double row_first = 1.0 - row_w;
    return {across_rows(fields[0], masses[0], 1, 0, row_first, row_w),
            across_rows(fields[1], masses[1], 1, 0, row_first, row_w)};
}

}  // namespace

// Regrids both components and scales them in a single sweep over the map. In each band the first
// pass interpolates across the forcing columns for all forcing rows, and the second interpolates
// between two of those rows for each map cell. Cells that are not water are stored as zero, so a
// missing value there raises no alarm.
template <typename Velocity>
void CurrentRecord::fill_from(const RegriddedOf<Velocity>& from) {
    const int rows = rows_;
    const int cols = cols_;
    allocate(2 * static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    // A band of map columns at a time: the first pass's values of its
    // columns for every forcing row stay in the core's cache while the
    // second pass writes the band's cells, which are consecutive in the
    // record. Each (north, east) pair side by side, as the cell's (v, u).
    constexpr int kBand = 32;
    const auto in_rows = static_cast<std::size_t>(from.in_rows);
    const std::size_t band = static_cast<std::size_t>(kBand) * in_rows;
    // The first half holds the weighted values, the second half their masses, both as (north,
    // east) pairs with the forcing rows of one map column together. With 10 forcing rows, column 3
    // of the band at forcing row 4 starts at 2 * (30 + 4) = 68, and its masses at 640 + 68 = 708.
    std::vector<double> across(4 * band);
    double* const fields = across.data();
    double* const masses = fields + 2 * band;
    // What each map row reads, side by side.
    struct RowPlan {
        // Already doubled to index pairs, so low + 2 is the next forcing row. If row_lower were
        // the last forcing row, that read would land in the next map column's values.
        std::size_t low;
        double first;
        double w;
        Double2 scale;
    };
    std::vector<RowPlan> plan(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        const double w = from.row_weight[r];
        plan[static_cast<std::size_t>(r)] = {2 * static_cast<std::size_t>(from.row_lower[r]),
                                             1.0 - w, w,
                                             Double2{from.row_scale[r], from.col_scale[r]}};
    }
    const Double2 factor = {from.north_factor, from.east_factor};
    const Double2 no_value = {std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::quiet_NaN()};
    const Double2 zero = {0.0, 0.0};
    Double2 checked = zero;
    const auto fill = [&](auto streamed) {
        for (int c0 = 0; c0 < cols; c0 += kBand) {
            // The last band may be narrower: 70 columns make bands of 32, 32 and 6.
            const int width = std::min(kBand, cols - c0);
            for (std::size_t i = 0; i < in_rows; ++i) {
                const auto row = static_cast<Eigen::Index>(i);
                const Velocity* const east = from.east + row * from.east_row_stride;
                const Velocity* const north = from.north + row * from.north_row_stride;
                for (int b = 0; b < width; ++b) {
                    const int c = c0 + b;
                    const std::int64_t low = from.col_lower[c];
                    const std::int64_t high = low + 1 == from.in_cols ? 0 : low + 1;
                    const double w = from.col_weight[c];
                    const double first = 1.0 - w;
                    const std::size_t at = 2 * (static_cast<std::size_t>(b) * in_rows + i);
                    // North goes first, because the pair is later stored unchanged in order as the
                    // cell's (v, u).
                    across_columns(static_cast<double>(north[low * from.north_col_stride]),
                                   static_cast<double>(north[high * from.north_col_stride]), first,
                                   w, fields[at], masses[at]);
                    across_columns(static_cast<double>(east[low * from.east_col_stride]),
                                   static_cast<double>(east[high * from.east_col_stride]), first, w,
                                   fields[at + 1], masses[at + 1]);
                }
            }
            for (int b = 0; b < width; ++b) {
                const int c = c0 + b;
                const std::size_t at = 2 * static_cast<std::size_t>(b) * in_rows;
                const double* const field = fields + at;
                const double* const mass = masses + at;
                const unsigned char* const water = from.water + c * from.water_col_stride;
                double* const column =
                    cells_ + 2 * static_cast<std::size_t>(c) * static_cast<std::size_t>(rows);
                for (int r = 0; r < rows; ++r) {
                    const RowPlan& p = plan[static_cast<std::size_t>(r)];
                    const Double2 value =
                        load2(field + p.low) * p.first + load2(field + p.low + 2) * p.w;
                    const Double2 total =
                        load2(mass + p.low) * p.first + load2(mass + p.low + 2) * p.w;
                    // The choice is made separately for the two components, so a cell can have a
                    // north value and no east value.
                    const Double2 regridded = total > zero ? value / total : no_value;
                    const Double2 cell = kept_or_zero(p.scale * (regridded * factor),
                                                      water[r * from.water_row_stride] != 0);
                    store2<decltype(streamed)::value>(column + 2 * r, cell);
                    checked += cell - cell;
                }
            }
        }
    };
    written_by(fill);
    // The usual way out: the search below recomputes cells and is worth its cost only when
    // something is wrong.
    if (all_finite(checked)) return;
    // A water cell without a value, or a value beyond a double: found
    // again cell by cell, row by row, as the one-field conversion finds them.
    for (int r = 0; r < rows && unreached_row_ < 0; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (from.water[r * from.water_row_stride + c * from.water_col_stride] == 0) continue;
            // The record holds values after the factors and scales, so the bare regridded pair is
            // worked out again here. If it is finite, the cell was spoiled by the scaling and is
            // left to find_bad_value.
            const auto [east, north] = regridded_at(from, r, c);
            if (!(std::isfinite(east) && std::isfinite(north))) {
                unreached_row_ = r;
                unreached_col_ = c;
                break;
            }
        }
    }
    const double* const data = cells_;
    find_bad_value(data + 1, 2, 2 * static_cast<Eigen::Index>(rows), data, 2,
                   2 * static_cast<Eigen::Index>(rows));
}

namespace {

// The storage of records let go of, kept for the next record of its size: a
// series makes one record after another of one size, and memory the
// process has touched already costs no page faults. Never destroyed, so
// that a record outliving the statics at exit still finds it.
struct SpareStorage {
    // Records may be let go of and made on different threads; the lock covers both the list and
    // its running total.
    std::mutex mutex;
    std::vector<std::vector<double>> kept;
    // At most kKept of them and kKeptValues in all: two of a large map's
    // pairs, or the pairs of many simulations of a small map (an
    // ensemble's members, each folding its own wind) at once.
    static constexpr std::size_t kKept = 32;
    static constexpr std::size_t kKeptValues = std::size_t{1} << 25;  // 256 MiB
    static constexpr std::size_t kSmallest = std::size_t{1} << 17;    // values (1 MiB)
    // The summed sizes of the vectors in kept. Whatever adds or removes a vector must adjust it
    // under the same lock.
    std::size_t values = 0;
};

SpareStorage& spare_storage() {
    static SpareStorage* const spare = new SpareStorage;
    return *spare;
}

}  // namespace

// Hands large storage to the spare list; smaller storage is simply freed.
CurrentRecord::~CurrentRecord() {
    if (storage_.size() < SpareStorage::kSmallest) return;
    SpareStorage& spare = spare_storage();
    std::lock_guard<std::mutex> lock(spare.mutex);
    // The size is added before the move, which leaves storage_ empty.
    spare.values += storage_.size();
    spare.kept.push_back(std::move(storage_));
    // The oldest go first. Two are kept whatever their size: three vectors of 20 million values
    // exceed the limit of about 33.5 million and lose one, while the remaining two stay although
    // they still exceed it.
    while (spare.kept.size() > SpareStorage::kKept ||
           (spare.kept.size() > 2 && spare.values > SpareStorage::kKeptValues)) {
        spare.values -= spare.kept.front().size();
        spare.kept.erase(spare.kept.begin());
    }
}

// Sets cells_ to a 64-byte boundary with room for `values` doubles. The contents are unspecified
// to the caller: a reused block still holds the values of its former record.
void CurrentRecord::allocate(std::size_t values) {
    constexpr std::size_t kLine = 64 / sizeof(double);
    // One cache line more than needed, 8 doubles, leaves room to move the start up to a boundary.
    const std::size_t wanted = values + kLine;
    if (wanted >= SpareStorage::kSmallest) {
        SpareStorage& spare = spare_storage();
        std::lock_guard<std::mutex> lock(spare.mutex);
        for (auto it = spare.kept.begin(); it != spare.kept.end(); ++it) {
            // Sizes must match exactly. The swap puts this record's previous storage into the list
            // entry, and the erase then drops it.
            if (it->size() == wanted) {
                spare.values -= it->size();
                storage_.swap(*it);
                spare.kept.erase(it);
                break;
            }
        }
    }
    // Every value is written by the record's maker, so storage taken from a
    // record let go of needs no clearing.
    if (storage_.size() != wanted) {
        reserve_large(storage_, wanted);
        storage_.resize(wanted);
    }
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
    // An address 16 bytes past a boundary gives 48 bytes, so 6 doubles are skipped. The skip is at
    // most 7 doubles, which the extra line covers.
    const std::size_t skip = (64 - address % 64) % 64 / sizeof(double);
    cells_ = storage_.data() + skip;
    values_ = values;
}

// Eigen's default storage is column-major, hence a stride of 1 down the rows and of rows() across
// the columns. The size is taken from u, so v must have the same shape.
std::shared_ptr<const CurrentRecord> CurrentRecord::of(const Eigen::MatrixXd& u,
                                                       const Eigen::MatrixXd& v) {
    return std::make_shared<const CurrentRecord>(u.data(), 1, u.rows(), v.data(), 1, v.rows(),
                                                 static_cast<int>(u.rows()),
                                                 static_cast<int>(u.cols()));
}

// Reserves room for `fields` (v, u) pairs per cell without writing them; whoever calls it has to
// fill them all.
CurrentRecord::CurrentRecord(int rows, int cols, int fields)
    : rows_(rows), cols_(cols), fields_(fields) {
    allocate(2 * static_cast<std::size_t>(fields) * static_cast<std::size_t>(rows) *
             static_cast<std::size_t>(cols));
}

// Interleaves one field of each source, so that a cell's four values are (v, u) of the first and
// then (v, u) of the second. Both sources must cover the same map, since the size is read from the
// first and cells are matched by their place in storage.
std::shared_ptr<const CurrentRecord> CurrentRecord::pair(const CurrentRecord& first,
                                                         int first_field,
                                                         const CurrentRecord& second,
                                                         int second_field) {
    std::shared_ptr<CurrentRecord> made(new CurrentRecord(first.rows_, first.cols_, 2));
    const std::size_t cells =
        static_cast<std::size_t>(first.rows_) * static_cast<std::size_t>(first.cols_);
    // The distance between neighbouring cells of a source. In a record of two fields it is 4, and
    // field 1 starts at value 2.
    const std::size_t a_step = 2 * static_cast<std::size_t>(first.fields_);
    const std::size_t b_step = 2 * static_cast<std::size_t>(second.fields_);
    const double* a = first.cells_ + 2 * static_cast<std::size_t>(first_field);
    const double* b = second.cells_ + 2 * static_cast<std::size_t>(second_field);
    double* out = made->cells_;
    made->written_by([&](auto streamed) {
        for (std::size_t k = 0; k < cells; ++k) {
            store2<decltype(streamed)::value>(out + 4 * k, load2(a + a_step * k));
            store2<decltype(streamed)::value>(out + 4 * k + 2, load2(b + b_step * k));
        }
    });
    // The first value that is not finite, as the engine's check of the two
    // fields in turn finds it.
    for (const auto& [record, field] : {std::pair{&first, first_field}, {&second, second_field}}) {
        if (made->bad_row_ >= 0) break;
        // A source that found nothing bad when it was made needs no scan. One that did may have
        // found it in a field not used here, so the chosen field is searched anew and may turn out
        // to be finite.
        if (record->bad_row_ < 0) continue;
        const double* data = record->cells_ + 2 * static_cast<std::size_t>(field);
        const auto step = static_cast<Eigen::Index>(2 * record->fields_);
        made->find_bad_value(data + 1, step, step * record->rows_, data, step,
                             step * record->rows_);
    }
    return made;
}

// Takes the fields one after the other, so a bad value anywhere in field 0 is reported ahead of
// one in field 1, even if the latter lies in an earlier row.
void CurrentRecord::find_bad_value_of_pair() {
    for (int field = 0; field < 2 && bad_row_ < 0; ++field) {
        const double* const data = cells_ + 2 * static_cast<std::size_t>(field);
        const auto step = static_cast<Eigen::Index>(2 * fields_);
        find_bad_value(data + 1, step, step * rows_, data, step, step * rows_);
    }
}

namespace {

// The folds of one cell's two records into `out` (its four values), with the
// wind turned or not; `checked` gathers x - x of every value written.
template <bool Turn, bool Stream>
inline void fold_cell(const double* const* currents, const double* const* winds, std::size_t k,
                      bool wet, const CurrentRecord::Fold& fold, double* out, Double2& checked) {
    // Stores current * current_scale + ratio * wind, with the wind scaled and, if asked, turned
    // beforehand. The scales are the same for both components, so scaling before the turn does not
    // change the direction.
    const Double2 current_scale = {fold.current_scale, fold.current_scale};
    const Double2 wind_scale = {fold.wind_scale, fold.wind_scale};
    const Double2 ratio = {fold.ratio, fold.ratio};
    for (std::size_t f = 0; f < 2; ++f) {
        Double2 wind = load2(winds[f] + 2 * k) * wind_scale;
        if constexpr (Turn) {
            // (row cos - col sin, col cos + row sin): the sine's term negated
            // (exact) and added is the difference, to the bit.
            const Double2 cosine = {fold.cos, fold.cos};
            const Double2 sine = {fold.sin, fold.sin};
            const Double2 sign = {-1.0, 1.0};
            // The turn needs the other component in each place. For a quarter turn, cos 0 and sin
            // 1, the wind (1, 0) is swapped to (0, 1) and stays (0, 1) after the signs.
            const Double2 swapped = {wind[1], wind[0]};
            wind = wind * cosine + (swapped * sine) * sign;
        }
        const Double2 cell =
            kept_or_zero(load2(currents[f] + 2 * k) * current_scale + ratio * wind, wet);
        store2<Stream>(out + 2 * f, cell);
        checked += cell - cell;
    }
}

}  // namespace

// Folds two currents with their winds into one record of two fields. The sources are read at two
// values per cell, so they must be records of a single field, and the four must share the size of
// the first current. Folding straight into the pair saves making two records and interleaving them
// afterwards.
std::shared_ptr<const CurrentRecord> CurrentRecord::folded_pair(const CurrentRecord& first_current,
                                                                const CurrentRecord& first_wind,
                                                                const CurrentRecord& second_current,
                                                                const CurrentRecord& second_wind,
                                                                const Fold& fold) {
    const int rows = first_current.rows_;
    const int cols = first_current.cols_;
    std::shared_ptr<CurrentRecord> made(new CurrentRecord(rows, cols, 2));
    const double* const currents[2] = {first_current.cells_, second_current.cells_};
    const double* const winds[2] = {first_wind.cells_, second_wind.cells_};
    double* const out = made->cells_;
    Double2 checked = {0.0, 0.0};
    made->written_by([&](auto streamed) {
        constexpr bool kStream = decltype(streamed)::value;
        // Counts cells in storage order; it stays in step with (r, c) because the rows are the
        // inner loop.
        std::size_t k = 0;
        for (int c = 0; c < cols; ++c) {
            const unsigned char* const water = fold.water + c * fold.water_col_stride;
            for (int r = 0; r < rows; ++r, ++k) {
                const bool wet = water[r * fold.water_row_stride] != 0;
                if (fold.turn) {
                    fold_cell<true, kStream>(currents, winds, k, wet, fold, out + 4 * k, checked);
                } else {
                    fold_cell<false, kStream>(currents, winds, k, wet, fold, out + 4 * k, checked);
                }
            }
        }
    });
    // Values on land were already set to zero, so a search starts only when a water cell went
    // wrong.
    if (!all_finite(checked)) made->find_bad_value_of_pair();
    return made;
}

// Copies one component out; `which` is 0 for v and 1 for u. Matrix and record are both
// column-major, so a single running index serves the two. With two fields, field 1 and which 1
// read values 3, 7, 11 and so on.
Eigen::MatrixXd CurrentRecord::component(int field, int which) const {
    Eigen::MatrixXd values(rows_, cols_);
    double* const out = values.data();
    const std::size_t cells = static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_);
    const std::size_t step = 2 * static_cast<std::size_t>(fields_);
    const double* const in =
        cells_ + 2 * static_cast<std::size_t>(field) + static_cast<std::size_t>(which);
    for (std::size_t k = 0; k < cells; ++k) out[k] = in[step * k];
    return values;
}

// Regrids one field into `out`, which is filled row by row, out_cols values to a row. The weights
// belong to the higher neighbour, the lower one getting the rest. Columns wrap around at in_cols;
// rows do not, so row_lower[r] + 1 must stay below in_rows. No water mask or scale is applied, and
// a point without valid neighbours becomes NaN.
void regrid_bilinear(const double* values, Eigen::Index row_stride, Eigen::Index col_stride,
                     int in_rows, int in_cols, const std::int64_t* row_lower,
                     const double* row_weight, int out_rows, const std::int64_t* col_lower,
                     const double* col_weight, int out_cols, double* out) {
    // Across the columns, for every forcing row: the weighted values (NaN
    // read as 0) and the weights of the valid ones.
    const std::size_t across_size =
        static_cast<std::size_t>(in_rows) * static_cast<std::size_t>(out_cols);
    std::vector<double> across(across_size);
    std::vector<double> mass(across_size);
    for (int i = 0; i < in_rows; ++i) {
        const double* const row = values + i * row_stride;
        const std::size_t at = static_cast<std::size_t>(i) * static_cast<std::size_t>(out_cols);
        double* const field = across.data() + at;
        double* const weights = mass.data() + at;
        for (int c = 0; c < out_cols; ++c) {
            const std::int64_t low = col_lower[c];
            const std::int64_t high = low + 1 == in_cols ? 0 : low + 1;
            const double a = row[low * col_stride];
            const double b = row[high * col_stride];
            const bool a_valid = std::isfinite(a);
            const bool b_valid = std::isfinite(b);
            const double w = col_weight[c];
            const double first = 1.0 - w;
            field[c] = (a_valid ? a : 0.0) * first + (b_valid ? b : 0.0) * w;
            weights[c] = (a_valid ? 1.0 : 0.0) * first + (b_valid ? 1.0 : 0.0) * w;
        }
    }
    for (int r = 0; r < out_rows; ++r) {
        const std::size_t width = static_cast<std::size_t>(out_cols);
        // The first pass left its results row by row, so the two forcing rows a map row needs lie
        // one width apart.
        const std::size_t low = static_cast<std::size_t>(row_lower[r]) * width;
        const double w = row_weight[r];
        const double first = 1.0 - w;
        const double* const field_low = across.data() + low;
        const double* const field_high = field_low + width;
        const double* const mass_low = mass.data() + low;
        const double* const mass_high = mass_low + width;
        double* const target = out + static_cast<std::size_t>(r) * width;
        for (int c = 0; c < out_cols; ++c) {
            const double field = field_low[c] * first + field_high[c] * w;
            const double total = mass_low[c] * first + mass_high[c] * w;
            // With weights of one half and corners 10, missing, 20 and 20, the passes give field
            // 12.5 and total 0.75, so the result is about 16.67, the mean of the three valid
            // corners.
            target[c] = total > 0 ? field / total : std::numeric_limits<double>::quiet_NaN();
        }
    }
}
