#include "current_record.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

#include "platform.h"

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

template <typename Velocity>
void CurrentRecord::fill_from(const VelocitiesOf<Velocity>& from) {
    const int rows = rows_;
    const int cols = cols_;
    allocate(2 * static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    bool finite = true;
    bool reached = true;
    fill_in_tiles([&](int r, int c, double* cell) {
        const double east = from.east[r * from.east_row_stride + c * from.east_col_stride];
        const double north = from.north[r * from.north_row_stride + c * from.north_col_stride];
        const bool wet = from.water[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) +
                                    static_cast<std::size_t>(c)] != 0;
        reached &= (!wet) || (std::isfinite(east) && std::isfinite(north));
        const double uv = wet ? from.col_scale[r] * (east * from.east_factor) : 0.0;
        const double vv = wet ? from.row_scale[r] * (north * from.north_factor) : 0.0;
        cell[0] = vv;
        cell[1] = uv;
        finite = finite && std::isfinite(uv) && std::isfinite(vv);
    });
    if (!reached) {
        for (int r = 0; r < rows && unreached_row_ < 0; ++r) {
            for (int c = 0; c < cols; ++c) {
                const double east = from.east[r * from.east_row_stride + c * from.east_col_stride];
                const double north =
                    from.north[r * from.north_row_stride + c * from.north_col_stride];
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
    }
    if (!finite) {
        // Column-major, as the cells are: (v, u) of a cell side by side.
        const double* const data = cells_;
        find_bad_value(data + 1, 2, 2 * static_cast<Eigen::Index>(rows), data, 2,
                       2 * static_cast<Eigen::Index>(rows));
    }
}

namespace {

// The storage of records let go of, kept for the next record of its size: a
// series makes one record after another of one size, and memory the
// process has touched already costs no page faults. Never destroyed, so
// that a record outliving the statics at exit still finds it.
struct SpareStorage {
    std::mutex mutex;
    std::vector<std::vector<double>> kept;
    static constexpr std::size_t kKept = 2;
    static constexpr std::size_t kSmallest = std::size_t{1} << 17;  // values (1 MiB)
};

SpareStorage& spare_storage() {
    static SpareStorage* const spare = new SpareStorage;
    return *spare;
}

}  // namespace

CurrentRecord::~CurrentRecord() {
    if (storage_.size() < SpareStorage::kSmallest) return;
    SpareStorage& spare = spare_storage();
    std::lock_guard<std::mutex> lock(spare.mutex);
    if (spare.kept.size() >= SpareStorage::kKept) spare.kept.erase(spare.kept.begin());
    spare.kept.push_back(std::move(storage_));
}

void CurrentRecord::allocate(std::size_t values) {
    constexpr std::size_t kLine = 64 / sizeof(double);
    const std::size_t wanted = values + kLine;
    if (wanted >= SpareStorage::kSmallest) {
        SpareStorage& spare = spare_storage();
        std::lock_guard<std::mutex> lock(spare.mutex);
        for (auto it = spare.kept.begin(); it != spare.kept.end(); ++it) {
            if (it->size() == wanted) {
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
    const std::size_t skip = (64 - address % 64) % 64 / sizeof(double);
    cells_ = storage_.data() + skip;
    values_ = values;
}

std::shared_ptr<const CurrentRecord> CurrentRecord::of(const Eigen::MatrixXd& u,
                                                       const Eigen::MatrixXd& v) {
    return std::make_shared<const CurrentRecord>(u.data(), 1, u.rows(), v.data(), 1, v.rows(),
                                                 static_cast<int>(u.rows()),
                                                 static_cast<int>(u.cols()));
}

CurrentRecord::CurrentRecord(int rows, int cols, int fields)
    : rows_(rows), cols_(cols), fields_(fields) {
    allocate(2 * static_cast<std::size_t>(fields) * static_cast<std::size_t>(rows) *
             static_cast<std::size_t>(cols));
}

std::shared_ptr<const CurrentRecord> CurrentRecord::pair(const CurrentRecord& first,
                                                         int first_field,
                                                         const CurrentRecord& second,
                                                         int second_field) {
    std::shared_ptr<CurrentRecord> made(new CurrentRecord(first.rows_, first.cols_, 2));
    const std::size_t cells =
        static_cast<std::size_t>(first.rows_) * static_cast<std::size_t>(first.cols_);
    const std::size_t a_step = 2 * static_cast<std::size_t>(first.fields_);
    const std::size_t b_step = 2 * static_cast<std::size_t>(second.fields_);
    const double* a = first.cells_ + 2 * static_cast<std::size_t>(first_field);
    const double* b = second.cells_ + 2 * static_cast<std::size_t>(second_field);
    double* out = made->cells_;
    for (std::size_t k = 0; k < cells; ++k) {
        out[4 * k] = a[a_step * k];
        out[4 * k + 1] = a[a_step * k + 1];
        out[4 * k + 2] = b[b_step * k];
        out[4 * k + 3] = b[b_step * k + 1];
    }
    // The first value that is not finite, as the engine's check of the two
    // fields in turn finds it.
    for (const auto& [record, field] : {std::pair{&first, first_field}, {&second, second_field}}) {
        if (made->bad_row_ >= 0) break;
        if (record->bad_row_ < 0) continue;
        const double* data = record->cells_ + 2 * static_cast<std::size_t>(field);
        const auto step = static_cast<Eigen::Index>(2 * record->fields_);
        made->find_bad_value(data + 1, step, step * record->rows_, data, step,
                             step * record->rows_);
    }
    return made;
}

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
            target[c] = total > 0 ? field / total : std::numeric_limits<double>::quiet_NaN();
        }
    }
}
