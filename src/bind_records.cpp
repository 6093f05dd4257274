// The records of currents (CurrentRecord) and the regridding that makes
// them: made from arrays with the interpreter lock released, then shared by
// the simulators given them.
#include "bind_support.h"
#include "module_docs.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using namespace pybind11::literals;

namespace {

// Whether `a` is laid out as numpy lays out arrays of its type: its start
// aligned and every stride a whole number of elements. Any other view (a
// field of a structured array, say) is read through a copy.
bool whole_elements(const py::array& a, std::size_t element) {
    // The element's size stands in for its alignment, so a double must start at a multiple of 8.
    if (reinterpret_cast<std::uintptr_t>(a.data()) % element != 0) return false;
    for (py::ssize_t k = 0; k < a.ndim(); ++k) {
        // A float64 field in packed records of 12 bytes fails here, as 12 % 8 is 4. A reversed
        // view passes: its stride of -8 leaves no remainder and later divides to exactly -1
        // element.
        if (a.strides(k) % static_cast<py::ssize_t>(element) != 0) return false;
    }
    return true;
}

// `a` as float64 the kernels can read element by element: itself where it
// is laid out so, else a copy of it (numpy's copies are aligned and C-ordered).
py::array_t<double> as_doubles(const py::array& a) {
    // Converts the type but not the layout: an array that is float64 already comes back with its
    // own strides. On failure ensure clears Python's error and gives an empty handle, hence the
    // test that follows.
    auto doubles = py::array_t<double, py::array::forcecast>::ensure(a);
    if (!doubles) throw py::type_error("east and north must be arrays of numbers");
    // Callers divide byte strides by sizeof(double). Without this test a stride of 12 would become
    // 1 element, and the kernels would read the wrong addresses.
    if (whole_elements(doubles, sizeof(double))) return doubles;
    return py::array_t<double>::ensure(doubles.attr("copy")());
}

// Calls `make` with east and north as float32 arrays where both are float32
// laid out as numpy lays them out (a file's own values, widened as they are
// read), else as float64.
template <typename Make>
auto with_velocities(const py::array& east, const py::array& north, Make&& make) {
    // One float32 array beside one of another type is not enough, since the callers' typed
    // functions take a single element type for both. A float32 of foreign byte order does not
    // compare equal either, and is converted below.
    const auto single = py::dtype::of<float>();
    if (east.dtype().equal(single) && north.dtype().equal(single)) {
        auto east32 = py::array_t<float>::ensure(east);
        auto north32 = py::array_t<float>::ensure(north);
        if (east32 && north32 && whole_elements(east32, sizeof(float)) &&
            whole_elements(north32, sizeof(float))) {
            // Both returns must have the same type, as the return type is deduced: `make` may take
            // float or double arrays but has to give one result type for both.
            return make(east32, north32);
        }
    }
    // The converted arrays are temporaries that last until `make` returns, so it may use pointers
    // into them during the call but must not keep them.
    return make(as_doubles(east), as_doubles(north));
}

// The element type of a py::array_t given as `decltype` of a reference to it.
template <typename Array>
using element_of =
    std::remove_cv_t<std::remove_reference_t<decltype(*std::declval<Array>().data())>>;

// A record of currents from two float64 fields of one shape, read in their
// own memory order with the interpreter lock released.
std::shared_ptr<CurrentRecord> current_record_of(
    const py::array_t<double, py::array::forcecast>& u,
    const py::array_t<double, py::array::forcecast>& v) {
    // Dimensions are checked before the shapes are compared, because shape(1) of a 1-D array would
    // raise an index error instead of this message. The name is paired with its field so that the
    // error says which one is wrong.
    for (const auto& [name, field] : {std::pair{"u", &u}, std::pair{"v", &v}}) {
        if (field->ndim() != 2) {
            throw py::value_error(std::string(name) + " must be a 2-D array (rows, columns), got " +
                                  std::to_string(field->ndim()) + " dimensions");
        }
    }
    if (u.shape(0) != v.shape(0) || u.shape(1) != v.shape(1)) {
        throw py::value_error("u and v must have one shape");
    }
    // The sizes are narrowed to int just below; a larger one would not fit.
    if (u.shape(0) > INT32_MAX || u.shape(1) > INT32_MAX) {
        throw py::value_error("a record of currents has at most 2**31 - 1 rows and columns");
    }
    const auto rows = static_cast<int>(u.shape(0));
    const auto cols = static_cast<int>(u.shape(1));
    // Turns numpy's byte strides into element strides. A C-ordered 3x4 field of float64 has
    // strides of 32 and 8 bytes, so 4 and 1; in Fortran order they are 8 and 24, so 1 and 3. The
    // division is exact only for arrays that have been through as_doubles.
    const auto stride = [](const py::array& a, int k) {
        return static_cast<Eigen::Index>(a.strides(k) / static_cast<py::ssize_t>(sizeof(double)));
    };
    // These locals own the memory the raw pointers below refer to, whether it is the caller's
    // array or a converted copy, so they must outlive the record's construction.
    const auto u_laid = as_doubles(u);
    const auto v_laid = as_doubles(v);
    const double* const u_data = u_laid.data();
    const double* const v_data = v_laid.data();
    // Declared after u_laid and v_laid on purpose or not, the order matters: locals go in reverse,
    // so the lock is taken back before the two arrays drop their Python references.
    py::gil_scoped_release released;
    return std::make_shared<CurrentRecord>(u_data, stride(u_laid, 0), stride(u_laid, 1), v_data,
                                           stride(v_laid, 0), stride(v_laid, 1), rows, cols);
}

// A record of currents from eastward and northward velocities on the map's
// cells (CurrentRecord::VelocitiesOf), arguments checked here, the work done
// without the interpreter lock. Velocities both of float32 are read as they
// are (a file's own values, widened in the one pass); others as float64.
template <typename Velocity>
std::shared_ptr<CurrentRecord> current_record_of_typed(
    const py::array_t<Velocity>& east, const py::array_t<Velocity>& north,
    const py::array_t<bool, py::array::forcecast | py::array::c_style>& water,
    const py::array_t<double, py::array::forcecast | py::array::c_style>& row_scale,
    const py::array_t<double, py::array::forcecast | py::array::c_style>& col_scale,
    double east_factor, double north_factor) {
    // Comes first because the checks below ask for shape(1), which a 1-D array does not have.
    if (east.ndim() != 2 || north.ndim() != 2 || water.ndim() != 2) {
        throw py::value_error("east, north and water must be 2-D arrays (rows, columns)");
    }
    if (north.shape(0) != east.shape(0) || north.shape(1) != east.shape(1)) {
        throw py::value_error("east and north must have one shape");
    }
    if (water.shape(0) != east.shape(0) || water.shape(1) != east.shape(1)) {
        throw py::value_error("water must have the shape of east and north");
    }
    // Both scales are indexed by row, col_scale too: a 3x4 map needs 3 values in each, not 3 and
    // 4.
    if (row_scale.ndim() != 1 || col_scale.ndim() != 1 || row_scale.shape(0) != east.shape(0) ||
        col_scale.shape(0) != east.shape(0)) {
        throw py::value_error("row_scale and col_scale must hold one value per row");
    }
    if (east.shape(0) > INT32_MAX || east.shape(1) > INT32_MAX) {
        throw py::value_error("a record of currents has at most 2**31 - 1 rows and columns");
    }
    // Exact without a further check, since with_velocities passes on arrays whose strides are
    // whole elements of Velocity.
    const auto stride = [](const py::array& a, int k) {
        return static_cast<Eigen::Index>(a.strides(k) / static_cast<py::ssize_t>(sizeof(Velocity)));
    };
    static_assert(sizeof(bool) == 1, "water is read a byte a cell");
    // Plain pointers and numbers, so that nothing of Python is needed once the lock is released.
    // The values go by position, and east and north have the same types: swapping them would
    // compile without a word. Only the velocities carry strides; water and the scales were asked
    // for in C order and are contiguous.
    const CurrentRecord::VelocitiesOf<Velocity> from{
        east.data(),
        stride(east, 0),
        stride(east, 1),
        north.data(),
        stride(north, 0),
        stride(north, 1),
        reinterpret_cast<const unsigned char*>(water.data()),
        row_scale.data(),
        col_scale.data(),
        east_factor,
        north_factor,
        static_cast<int>(east.shape(0)),
        static_cast<int>(east.shape(1))};
    // The arrays belong to the callers up the stack, which hold them until this returns, so the
    // pointers in `from` stay valid without the lock.
    py::gil_scoped_release released;
    return std::make_shared<CurrentRecord>(from);
}

// Leaves east and north as untyped arrays so that with_velocities can choose between the float and
// double versions. Water and the scales are converted by pybind11 before the body runs, with the
// lock held.
std::shared_ptr<CurrentRecord> current_record_of_velocities(
    const py::array& east, const py::array& north,
    const py::array_t<bool, py::array::forcecast | py::array::c_style>& water,
    const py::array_t<double, py::array::forcecast | py::array::c_style>& row_scale,
    const py::array_t<double, py::array::forcecast | py::array::c_style>& col_scale,
    double east_factor, double north_factor) {
    // The lambda is compiled once for float and once for double arrays; element_of recovers which
    // from the type of `e`. Both versions return the same kind of pointer, as with_velocities
    // requires.
    return with_velocities(east, north, [&](const auto& e, const auto& n) {
        return current_record_of_typed<element_of<decltype(e)>>(e, n, water, row_scale, col_scale,
                                                                east_factor, north_factor);
    });
}

using Lower = py::array_t<std::int64_t, py::array::forcecast>;
using Weight = py::array_t<double, py::array::forcecast>;

// The axes of a regridding, checked against a forcing field of in_rows x
// in_cols and copied contiguous (forcecast gives arrays of the type, not of
// the layout).
struct RegridAxes {
    // One entry per output row: the index of the first of the two input rows it lies between, with
    // its weight in row_weight at the same position. The column vectors follow the same scheme.
    std::vector<std::int64_t> row_lower;
    std::vector<double> row_weight;
    std::vector<std::int64_t> col_lower;
    std::vector<double> col_weight;
    // The narrowing to int loses nothing, as regrid_axes refuses axes longer than INT32_MAX before
    // it fills the struct.
    int rows() const { return static_cast<int>(row_lower.size()); }
    int cols() const { return static_cast<int>(col_lower.size()); }
};

// Shared by regrid_of and regridded_record_of. The checks run from the general to the particular,
// dimensions, lengths, then values, since the later ones rely on the earlier. An empty axis passes
// them and gives an output with no rows or no columns.
RegridAxes regrid_axes(const Lower& row_lower, const Weight& row_weight, const Lower& col_lower,
                       const Weight& col_weight, py::ssize_t in_rows, py::ssize_t in_cols) {
    for (const auto* axis : {&row_lower, &col_lower}) {
        if (axis->ndim() != 1) throw py::value_error("row_lower and col_lower must be 1-D");
    }
    for (const auto* axis : {&row_weight, &col_weight}) {
        if (axis->ndim() != 1) throw py::value_error("row_weight and col_weight must be 1-D");
    }
    // The two arrays of an axis are read in step, so a shorter weight array would be read past its
    // end.
    if (row_lower.shape(0) != row_weight.shape(0) || col_lower.shape(0) != col_weight.shape(0)) {
        throw py::value_error("each axis needs one weight per lower point");
    }
    if (row_lower.shape(0) > INT32_MAX || col_lower.shape(0) > INT32_MAX) {
        throw py::value_error("a map has at most 2**31 - 1 rows and columns");
    }
    // The next point of a row must exist; that of a column may go round to
    // the first.
    const auto within = [](const Lower& lower, py::ssize_t limit) {
        // The limit is exclusive. The accessor skips bounds checks on each read but wants a 1-D
        // array, which the checks above have settled.
        auto at = lower.unchecked<1>();
        for (py::ssize_t k = 0; k < lower.shape(0); ++k) {
            if (at(k) < 0 || at(k) >= limit) return false;
        }
        return true;
    };
    // With 5 input rows the limit is 4, so 3 is the largest row_lower: it uses rows 3 and 4. With
    // a single input row the limit is 0 and a non-empty row_lower is refused.
    if (!within(row_lower, in_rows - 1)) {
        throw py::value_error("row_lower must lie in 0 .. rows - 2 of values");
    }
    // With 8 input columns, 7 is allowed: its next point is column 0, which suits a grid that
    // closes on itself in longitude or the like.
    if (!within(col_lower, in_cols)) {
        throw py::value_error("col_lower must lie in 0 .. columns - 1 of values");
    }
    RegridAxes axes;
    // Reads through the array's own strides, so an axis given as a slice such as a[::2] comes out
    // contiguous. The engine gets bare pointers to these vectors and no stride. `template` is
    // needed because the type of `from` is not known until the lambda is used.
    const auto copy = [](const auto& from, auto& to) {
        auto at = from.template unchecked<1>();
        to.resize(static_cast<std::size_t>(from.shape(0)));
        for (std::size_t k = 0; k < to.size(); ++k) to[k] = at(static_cast<py::ssize_t>(k));
    };
    copy(row_lower, axes.row_lower);
    copy(row_weight, axes.row_weight);
    copy(col_lower, axes.col_lower);
    copy(col_weight, axes.col_weight);
    return axes;
}

// The bilinear regridding of one field (see regrid_bilinear in the engine),
// its arguments checked here, the work done without the interpreter lock.
py::array_t<double> regrid_of(const py::array_t<double, py::array::forcecast>& given,
                              const Lower& row_lower, const Weight& row_weight,
                              const Lower& col_lower, const Weight& col_weight) {
    if (given.ndim() != 2) throw py::value_error("values must be a 2-D array");
    // Keeps the field, or its converted copy, alive until the function returns; `data` below
    // points into it.
    const auto values = as_doubles(given);
    const py::ssize_t in_rows = values.shape(0);
    const py::ssize_t in_cols = values.shape(1);
    // Checked against the input's shape, as the indices refer to input points; the output's shape
    // then follows from the axes' lengths alone.
    const RegridAxes axes =
        regrid_axes(row_lower, row_weight, col_lower, col_weight, in_rows, in_cols);
    const int out_rows = axes.rows();
    const int out_cols = axes.cols();
    // Allocating a numpy array needs the lock, so it is done before the release. It is C-ordered
    // and contiguous, which is why `target` goes to the engine without strides. Its values are
    // unset until regrid_bilinear writes them.
    py::array_t<double> out(
        {static_cast<py::ssize_t>(out_rows), static_cast<py::ssize_t>(out_cols)});
    // In elements, not bytes, and exact because as_doubles made it so. A transposed or reversed
    // input is thus read in place rather than copied.
    const auto row_stride =
        static_cast<Eigen::Index>(values.strides(0) / static_cast<py::ssize_t>(sizeof(double)));
    const auto col_stride =
        static_cast<Eigen::Index>(values.strides(1) / static_cast<py::ssize_t>(sizeof(double)));
    const double* const data = values.data();
    double* const target = out.mutable_data();
    {
        // Released in a block of its own, so that the lock is held again before `out`, a Python
        // object, is returned.
        py::gil_scoped_release released;
        regrid_bilinear(data, row_stride, col_stride, static_cast<int>(in_rows),
                        static_cast<int>(in_cols), axes.row_lower.data(), axes.row_weight.data(),
                        out_rows, axes.col_lower.data(), axes.col_weight.data(), out_cols, target);
    }
    return out;
}

using Water = py::array_t<bool, py::array::forcecast>;
using Scales = py::array_t<double, py::array::forcecast | py::array::c_style>;

// A record regridded from velocities on a forcing grid of their own
// (CurrentRecord::RegriddedOf), arguments checked here, the work done
// without the interpreter lock.
template <typename Velocity>
std::shared_ptr<CurrentRecord> regridded_record_of_typed(const py::array_t<Velocity>& east,
                                                         const py::array_t<Velocity>& north,
                                                         const RegridAxes& axes, const Water& water,
                                                         const Scales& row_scale,
                                                         const Scales& col_scale,
                                                         double east_factor, double north_factor) {
    // Relies, as in current_record_of_typed, on with_velocities having passed arrays with strides
    // of whole elements.
    const auto stride = [](const py::array& a, int k) {
        return static_cast<Eigen::Index>(a.strides(k) / static_cast<py::ssize_t>(sizeof(Velocity)));
    };
    // Two shapes meet here: the first pair of sizes is the forcing grid's, the last pair the
    // map's. Water is not asked for in C order, so it brings its strides; they are in bytes, which
    // for one-byte bools are elements as well. The scales are contiguous and bring none.
    const CurrentRecord::RegriddedOf<Velocity> from{
        east.data(),
        stride(east, 0),
        stride(east, 1),
        north.data(),
        stride(north, 0),
        stride(north, 1),
        static_cast<int>(east.shape(0)),
        static_cast<int>(east.shape(1)),
        axes.row_lower.data(),
        axes.row_weight.data(),
        axes.col_lower.data(),
        axes.col_weight.data(),
        reinterpret_cast<const unsigned char*>(water.data()),
        static_cast<Eigen::Index>(water.strides(0)),
        static_cast<Eigen::Index>(water.strides(1)),
        row_scale.data(),
        col_scale.data(),
        east_factor,
        north_factor,
        axes.rows(),
        axes.cols()};
    // From here on the constructor works on raw pointers. The axes, the velocities and the masks
    // are all held by regridded_record_of or its callers until it returns.
    py::gil_scoped_release released;
    return std::make_shared<CurrentRecord>(from);
}

// East and north are checked against each other and the axes against them, but water and the
// scales against the map the axes describe. For a forcing grid of 5x8 with 100 row_lower and 120
// col_lower, water is 100x120 and each scale holds 100 values.
std::shared_ptr<CurrentRecord> regridded_record_of(const py::array& east, const py::array& north,
                                                   const Lower& row_lower, const Weight& row_weight,
                                                   const Lower& col_lower, const Weight& col_weight,
                                                   const Water& water, const Scales& row_scale,
                                                   const Scales& col_scale, double east_factor,
                                                   double north_factor) {
    if (east.ndim() != 2 || north.ndim() != 2) {
        throw py::value_error("east and north must be 2-D arrays (rows, columns)");
    }
    if (north.shape(0) != east.shape(0) || north.shape(1) != east.shape(1)) {
        throw py::value_error("east and north must have one shape");
    }
    // The typed function casts both sizes to int.
    if (east.shape(0) > INT32_MAX || east.shape(1) > INT32_MAX) {
        throw py::value_error("a forcing grid has at most 2**31 - 1 rows and columns");
    }
    // Made once, before the element type is chosen, so both versions share it. It is a local
    // captured by reference and outlives the call that uses it.
    const RegridAxes axes =
        regrid_axes(row_lower, row_weight, col_lower, col_weight, east.shape(0), east.shape(1));
    if (water.ndim() != 2 || water.shape(0) != axes.rows() || water.shape(1) != axes.cols()) {
        throw py::value_error(
            "water must be 2-D, one row per row_lower and one column per col_lower");
    }
    // As in from_velocities, both scales go by row, here the rows of the output.
    if (row_scale.ndim() != 1 || col_scale.ndim() != 1 || row_scale.shape(0) != axes.rows() ||
        col_scale.shape(0) != axes.rows()) {
        throw py::value_error("row_scale and col_scale must hold one value per row of the map");
    }
    return with_velocities(east, north, [&](const auto& e, const auto& n) {
        return regridded_record_of_typed<element_of<decltype(e)>>(
            e, n, axes, water, row_scale, col_scale, east_factor, north_factor);
    });
}

// The pair of two folds of a wind into currents (CurrentRecord::folded_pair),
// arguments checked here, the work done without the interpreter lock.
std::shared_ptr<CurrentRecord> folded_pair_of(const CurrentRecord& first_currents,
                                              const CurrentRecord& first_wind,
                                              const CurrentRecord& second_currents,
                                              const CurrentRecord& second_wind,
                                              const py::array_t<bool, py::array::forcecast>& water,
                                              double ratio, double current_scale, double wind_scale,
                                              const py::object& turn) {
    // The first record sets the shape the other three must match; its comparison with itself
    // passes trivially. A record whose fields() is not 1, such as one that already holds a pair,
    // is refused.
    for (const CurrentRecord* record :
         {&first_currents, &first_wind, &second_currents, &second_wind}) {
        if (record->fields() != 1) throw py::value_error("a fold is made of single records");
        if (record->rows() != first_currents.rows() || record->cols() != first_currents.cols()) {
            throw py::value_error("the records of a fold must have one shape");
        }
    }
    // Checked against the first record alone, which is enough once the loop has shown that all
    // four have its shape.
    if (water.ndim() != 2 || water.shape(0) != first_currents.rows() ||
        water.shape(1) != first_currents.cols()) {
        throw py::value_error("water must have the records' shape");
    }
    // Starts with no turn: cosine 1 and sine 0, which would leave a vector as it is. Water may
    // have any layout, so its byte strides go along; with one byte per cell they count elements.
    CurrentRecord::Fold fold{reinterpret_cast<const unsigned char*>(water.data()),
                             static_cast<Eigen::Index>(water.strides(0)),
                             static_cast<Eigen::Index>(water.strides(1)),
                             ratio,
                             current_scale,
                             wind_scale,
                             false,
                             1.0,
                             0.0};
    // `turn` is None or a pair that holds the cosine and the sine, in that order, not an angle: a
    // quarter turn is (0.0, 1.0). The cast raises for anything else, and must come before the lock
    // is released.
    if (!turn.is_none()) {
        const auto angle = turn.cast<std::pair<double, double>>();
        fold.turn = true;
        fold.cos = angle.first;
        fold.sin = angle.second;
    }
    // The four records and water are arguments of the call, so their Python owners keep them alive
    // while the lock is free.
    py::gil_scoped_release released;
    // The engine returns a pointer to const, while the class is registered with a holder of plain
    // CurrentRecord; the cast changes the type and keeps the shared ownership.
    return std::const_pointer_cast<CurrentRecord>(
        CurrentRecord::folded_pair(first_currents, first_wind, second_currents, second_wind, fold));
}

}  // namespace

// The shared_ptr holder lets Python and C++ own one record together without copying it. The static
// methods are further ways to make a record, and each returns that same holder type.
void register_records(py::module_& m) {
    py::class_<CurrentRecord, std::shared_ptr<CurrentRecord>>(m, "CurrentRecord",
                                                              module_docs::CurrentRecord)
        .def(py::init(&current_record_of), "u"_a, "v"_a, module_docs::CurrentRecord_init)
        .def_property_readonly(
            "shape",
            [](const CurrentRecord& record) {
                return py::make_tuple(record.rows(), record.cols());
            },
            module_docs::CurrentRecord_shape)
        .def_property_readonly(
            "u", [](const CurrentRecord& record) { return record.u_field(); },
            module_docs::CurrentRecord_u)
        .def_property_readonly(
            "v", [](const CurrentRecord& record) { return record.v_field(); },
            module_docs::CurrentRecord_v)
        .def_static("from_velocities", &current_record_of_velocities, "east"_a, "north"_a,
                    "water"_a, "row_scale"_a, "col_scale"_a, "east_factor"_a = 1.0,
                    "north_factor"_a = 1.0, module_docs::CurrentRecord_from_velocities)
        .def_static("from_regridded", &regridded_record_of, "east"_a, "north"_a, "row_lower"_a,
                    "row_weight"_a, "col_lower"_a, "col_weight"_a, "water"_a, "row_scale"_a,
                    "col_scale"_a, "east_factor"_a = 1.0, "north_factor"_a = 1.0,
                    module_docs::CurrentRecord_from_regridded)
        .def_static("folded_pair", &folded_pair_of, "first_currents"_a, "first_wind"_a,
                    "second_currents"_a, "second_wind"_a, "water"_a, "ratio"_a,
                    "current_scale"_a = 1.0, "wind_scale"_a = 1.0, "turn"_a = py::none(),
                    module_docs::CurrentRecord_folded_pair)
        .def_static(
            "pair",
            [](const CurrentRecord& first, const CurrentRecord& second) {
                // Tested with the lock held and before any work, like the checks of
                // folded_pair_of; the records' shapes are compared next.
                if (first.fields() != 1 || second.fields() != 1) {
                    throw py::value_error("a pair is made of two single records");
                }
                if (first.rows() != second.rows() || first.cols() != second.cols()) {
                    throw py::value_error("the two records of a pair must have one shape");
                }
                // Everything after this uses the two C++ records alone; the result becomes a
                // Python object only after the lambda has returned and the lock is back.
                py::gil_scoped_release released;
                return std::const_pointer_cast<CurrentRecord>(
                    CurrentRecord::pair(first, 0, second, 0));
            },
            "first"_a, "second"_a, module_docs::CurrentRecord_pair)
        .def_property_readonly(
            "fields", [](const CurrentRecord& record) { return record.fields(); },
            module_docs::CurrentRecord_fields)
        .def_property_readonly(
            "unreached",
            [](const CurrentRecord& record) -> py::object {
                // A negative row means there is no such cell, and Python gets None instead of a
                // pair of indices. The lambda names py::object as its return type because None and
                // a tuple are different C++ types, which deduction would reject.
                if (record.unreached_row() < 0) return py::none();
                return py::make_tuple(record.unreached_row(), record.unreached_col());
            },
            module_docs::CurrentRecord_unreached)
        .def_property_readonly(
            "nbytes", [](const CurrentRecord& record) { return record.bytes(); },
            module_docs::CurrentRecord_nbytes);
    // A function of the module rather than of the class, since it takes one field of numbers and
    // gives back an array, not a record.
    m.def("regrid_bilinear", &regrid_of, "values"_a, "row_lower"_a, "row_weight"_a, "col_lower"_a,
          "col_weight"_a, module_docs::regrid_bilinear);
}
