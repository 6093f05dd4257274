// A record of currents as the step reads it, made once and then only read:
// the simulators of one process that blend the same series of records (the
// members of an ensemble) hold the same records instead of a copy each. A
// pair of records (`pair`) keeps the two fields of each cell side by side,
// so that a step blending them reads one cache line where it would read two.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class CurrentRecord {
public:
    // u and v are rows x cols fields in the map's orientation (u drives the
    // column coordinate, v the row one), element (r, c) of each at
    // data[r * row_stride + c * col_stride], strides in elements, so that a
    // numpy array of either memory order is read where it lies.
    CurrentRecord(const double* u, Eigen::Index u_row_stride, Eigen::Index u_col_stride,
                  const double* v, Eigen::Index v_row_stride, Eigen::Index v_col_stride, int rows,
                  int cols);
    static std::shared_ptr<const CurrentRecord> of(const Eigen::MatrixXd& u,
                                                   const Eigen::MatrixXd& v);
    // Field `first_field` of `first` and field `second_field` of `second`,
    // of one shape, as a pair.
    static std::shared_ptr<const CurrentRecord> pair(const CurrentRecord& first, int first_field,
                                                     const CurrentRecord& second, int second_field);
    // A record from eastward and northward velocities as a forcing file holds
    // them on the map's cells (rows x cols, strided as above): on a water cell
    // (water[r * cols + c] nonzero) u = col_scale[r] * (east * east_factor)
    // and v = row_scale[r] * (north * north_factor), in that order; 0 on land
    // whatever the velocities say there. A water cell whose east or north is
    // not finite is kept in `unreached_row` / `unreached_col` (the first, row
    // by row) for the caller to refuse. Velocities of float (as files keep
    // them) are widened to double as they are read, which is exact: the
    // record is the one of their double copies, bit for bit, without the
    // copies' memory traffic.
    template <typename Velocity>
    struct VelocitiesOf {
        const Velocity* east;
        Eigen::Index east_row_stride;
        Eigen::Index east_col_stride;
        const Velocity* north;
        Eigen::Index north_row_stride;
        Eigen::Index north_col_stride;
        const unsigned char* water;
        const double* row_scale;
        const double* col_scale;
        double east_factor;
        double north_factor;
        int rows;
        int cols;
    };
    using Components = VelocitiesOf<double>;
    explicit CurrentRecord(const VelocitiesOf<double>& from);
    explicit CurrentRecord(const VelocitiesOf<float>& from);
    // The same record from velocities on a forcing grid of their own
    // (in_rows x in_cols, strided as above), regridded onto the map's rows x
    // cols cells as regrid_bilinear regrids them (row_lower / row_weight per
    // map row, col_lower / col_weight per map column), value for value: the
    // record of VelocitiesOf given regrid_bilinear's two fields, made in one
    // pass over the map without them, written past the caches. A water cell
    // none of whose four points has a value is `unreached`.
    template <typename Velocity>
    struct RegriddedOf {
        const Velocity* east;
        Eigen::Index east_row_stride;
        Eigen::Index east_col_stride;
        const Velocity* north;
        Eigen::Index north_row_stride;
        Eigen::Index north_col_stride;
        int in_rows;
        int in_cols;
        const std::int64_t* row_lower;
        const double* row_weight;
        const std::int64_t* col_lower;
        const double* col_weight;
        // Element (r, c) at water[r * water_row_stride + c * water_col_stride]:
        // read column by column, as the record is written.
        const unsigned char* water;
        Eigen::Index water_row_stride;
        Eigen::Index water_col_stride;
        const double* row_scale;
        const double* col_scale;
        double east_factor;
        double north_factor;
        int rows;
        int cols;
    };
    explicit CurrentRecord(const RegriddedOf<double>& from);
    explicit CurrentRecord(const RegriddedOf<float>& from);
    // A wind of each cell folded into currents, as the step reads a wind
    // that differs from cell to cell: on a water cell (water[r * row_stride +
    // c * col_stride] nonzero) each component is
    //   current * current_scale + ratio * turned(wind * wind_scale)
    // in that order, where turned (when `turn`) is the (row, col) wind
    // (row cos - col sin, col cos + row sin); 0 on land.
    struct Fold {
        const unsigned char* water;
        Eigen::Index water_row_stride;
        Eigen::Index water_col_stride;
        double ratio;
        double current_scale;
        double wind_scale;
        bool turn;
        double cos;
        double sin;
    };
    // The pair of the folds of (first_current, first_wind) and of
    // (second_current, second_wind), single records of one shape, made in
    // one pass without the folded single records.
    static std::shared_ptr<const CurrentRecord> folded_pair(const CurrentRecord& first_current,
                                                            const CurrentRecord& first_wind,
                                                            const CurrentRecord& second_current,
                                                            const CurrentRecord& second_wind,
                                                            const Fold& fold);
    ~CurrentRecord();
    CurrentRecord(const CurrentRecord&) = delete;
    CurrentRecord& operator=(const CurrentRecord&) = delete;

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    // 1, or 2 for a pair.
    int fields() const { return fields_; }
    // Each cell's (v, u) of each field side by side (v, u, then the second
    // field's v, u for a pair), cells in column-major order (the density's),
    // as the step reads them.
    const double* cells() const { return cells_; }
    Eigen::MatrixXd u_field(int field = 0) const { return component(field, 1); }
    Eigen::MatrixXd v_field(int field = 0) const { return component(field, 0); }
    // Whether every value is finite; otherwise the first that is not, found
    // row by row, u before v in a cell, as the engine's check of a field
    // finds it.
    bool finite() const { return bad_row_ < 0; }
    int bad_row() const { return bad_row_; }
    int bad_col() const { return bad_col_; }
    double bad_value() const { return bad_value_; }
    std::size_t bytes() const { return values_ * sizeof(double); }
    // The first water cell without a finite velocity (Components), or -1.
    int unreached_row() const { return unreached_row_; }
    int unreached_col() const { return unreached_col_; }

private:
    CurrentRecord(int rows, int cols, int fields);
    template <typename Velocity>
    void fill_from(const VelocitiesOf<Velocity>& from);
    template <typename Velocity>
    void fill_from(const RegriddedOf<Velocity>& from);
    // The first value that is not finite of a pair's field 0, then of its
    // field 1, as the engine's check of the two fields in turn finds it.
    void find_bad_value_of_pair();
    Eigen::MatrixXd component(int field, int which) const;
    int rows_;
    int cols_;
    int fields_ = 1;
    // The values, from a 64-byte boundary of `storage_` on, so that no cell
    // of a pair straddles two cache lines.
    std::vector<double> storage_;
    double* cells_ = nullptr;
    std::size_t values_ = 0;
    void allocate(std::size_t values);
    // Calls fill(r, c, cell) for every cell of a single record, cell
    // pointing at its (v, u): in tiles, so that a field stored row by row is
    // read and the cells written column by column without a cache miss for
    // each value.
    template <typename Fill>
    void fill_in_tiles(Fill fill) {
        constexpr int kTile = 64;
        for (int c0 = 0; c0 < cols_; c0 += kTile) {
            const int c1 = c0 + kTile < cols_ ? c0 + kTile : cols_;
            for (int r0 = 0; r0 < rows_; r0 += kTile) {
                const int r1 = r0 + kTile < rows_ ? r0 + kTile : rows_;
                for (int c = c0; c < c1; ++c) {
                    double* const column =
                        cells_ + 2 * static_cast<std::size_t>(c) * static_cast<std::size_t>(rows_);
                    for (int r = r0; r < r1; ++r) fill(r, c, column + 2 * r);
                }
            }
        }
    }
    // Runs write(std::true_type) for a record too large to stay in the
    // cache, which then streams its values past it (stream2) and is fenced
    // after, else write(std::false_type), which writes them plainly.
    // Runs write(std::true_type) for a record too large to stay in the
    // cache, which then streams its values past it (stream2) and is fenced
    // after, else write(std::false_type), which writes them plainly.
    template <typename Write>
    void written_by(Write write);
    int bad_row_ = -1;
    int bad_col_ = -1;
    double bad_value_ = 0.0;
    int unreached_row_ = -1;
    int unreached_col_ = -1;
    void find_bad_value(const double* u, Eigen::Index u_row_stride, Eigen::Index u_col_stride,
                        const double* v, Eigen::Index v_row_stride, Eigen::Index v_col_stride);
};

// Bilinear interpolation of a forcing field onto a map, one axis at a time:
// `values` is in_rows x in_cols (element (i, j) at values[i * row_stride + j *
// col_stride]), NaN where the forcing has no value. Map column c reads the
// forcing columns col_lower[c] and col_lower[c] + 1 (the latter taken as
// column 0 when it is in_cols, for a longitude that goes round the Earth)
// with weights 1 - col_weight[c] and col_weight[c]; map row r likewise reads
// rows row_lower[r] and row_lower[r] + 1 of that. Each map cell gets the
// weighted sum of its valid points divided by the sum of their weights, NaN
// where none is valid; written into out (out_rows x out_cols, row-major).
// The arithmetic is numpy's on whole arrays, term by term: across the
// columns first, (value * (1 - w)) + (value * w), then across the rows, then
// the division.
void regrid_bilinear(const double* values, Eigen::Index row_stride, Eigen::Index col_stride,
                     int in_rows, int in_cols, const std::int64_t* row_lower,
                     const double* row_weight, int out_rows, const std::int64_t* col_lower,
                     const double* col_weight, int out_cols, double* out);
