// The Python face of the engine: the module brinelark and its class brinelark,
// which wraps SIMULATOR. Arguments are converted here, the engine runs without
// the interpreter lock, and engine members are handed out as read-only numpy
// views.
#include "basic_simulator.h"
#include "module_docs.h"
#include "worker_pool.h"

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

// The version comes from the build (pyproject.toml, through CMake).
#define STRINGIFY(x) #x
#define MACRO_STRINGIFY(x) STRINGIFY(x)

// The number arguments of the constructors and of reset. pybind11's own
// casters let a numpy floating scalar through int() and take a Python int
// for a double before trying implicit conversions; these keep every float
// out of an int argument and leave an int for a double to the second pass.
template <typename Number>
struct NumberArgument {
    Number value;
};
using IntArgument = NumberArgument<int>;
using FloatArgument = NumberArgument<double>;

// An integer matrix argument. numpy's cast to int32 wraps values beyond 32
// bits without a word; the caster notes the first value that does not fit,
// and the binding, which knows the argument's name, refuses it with
// `checked`.
struct IntMatrixArgument {
    Eigen::MatrixXi values;
    std::string beyond_int;  // empty, or what does not fit
    bool not_a_number = false;

    Eigen::MatrixXi checked(const char* name) && {
        if (not_a_number)
            throw std::invalid_argument(std::string(name) + " holds NaN, which is no integer");
        if (!beyond_int.empty()) throw std::overflow_error(name + beyond_int);
        return std::move(values);
    }
};

namespace pybind11 {
namespace detail {

template <typename Number>
struct type_caster<NumberArgument<Number>> {
    static constexpr bool integral = std::is_integral<Number>::value;
    PYBIND11_TYPE_CASTER(NumberArgument<Number>,
                         const_name<integral>("typing.SupportsInt", "typing.SupportsFloat"));

    bool load(handle src, bool convert) {
        if (!src || !admits(src, convert)) return false;
        make_caster<Number> inner;
        if (!inner.load(src, convert)) return false;
        value.value = cast_op<Number>(inner);
        return true;
    }

    static handle cast(NumberArgument<Number> src, return_value_policy policy, handle parent) {
        return make_caster<Number>::cast(src.value, policy, parent);
    }

private:
    static bool admits(handle src, bool convert) {
        if constexpr (integral) {
            if (PyFloat_Check(src.ptr())) return false;
            if (PyLong_Check(src.ptr())) return true;
            const int floating =
                PyObject_IsInstance(src.ptr(), module_::import("numpy").attr("floating").ptr());
            if (floating != 0) PyErr_Clear();
            return floating == 0;
        } else {
            return convert || PyFloat_Check(src.ptr());
        }
    }
};

template <>
struct type_caster<IntMatrixArgument> {
    using Inner = make_caster<Eigen::MatrixXi>;
    PYBIND11_TYPE_CASTER(IntMatrixArgument, Inner::name);

    bool load(handle src, bool convert) {
        // Without conversions only an int32 array matches, and all its values fit.
        if (convert) {
            const object array = array_of(src);
            if (!array) return false;
            if (refuse(array)) return true;
        }
        Inner inner;
        if (!inner.load(src, convert)) return false;
        value.values = std::move(cast_op<Eigen::MatrixXi&&>(std::move(inner)));
        return true;
    }

    static handle cast(const IntMatrixArgument& src, return_value_policy policy, handle parent) {
        return Inner::cast(src.values, policy, parent);
    }

private:
    // The array numpy makes of src; none (and no Python error) when it makes
    // none, or one that the matrix caster refuses anyway (0 or 3+ dimensions).
    static object array_of(handle src) {
        array made = array::ensure(src);
        if (!made || made.ndim() < 1 || made.ndim() > 2) return object();
        return made;
    }

    // True, with the reason noted in value, when a value of the array is no
    // int once truncated toward zero as numpy's cast truncates it.
    bool refuse(const object& array) {
        const char kind = array.attr("dtype").attr("kind").cast<std::string>()[0];
        const auto itemsize = array.attr("dtype").attr("itemsize").cast<int>();
        const bool always_fits =
            kind == 'b' || (kind == 'i' && itemsize <= 4) || (kind == 'u' && itemsize <= 2);
        if (always_fits || (kind != 'i' && kind != 'u' && kind != 'f' && kind != 'O') ||
            array.attr("size").cast<ssize_t>() == 0) {
            return false;
        }
        object lowest, highest;
        try {
            lowest = array.attr("min")();
            highest = array.attr("max")();
        } catch (error_already_set&) {
            return false;  // values without an order: the matrix caster decides
        }
        // min and max carry a NaN through.
        if (kind == 'f' &&
            (std::isnan(lowest.cast<double>()) || std::isnan(highest.cast<double>()))) {
            value.not_a_number = true;
            return true;
        }
        object culprit;
        if (highest >= int_(std::int64_t{2147483648})) {
            culprit = highest;
        } else if (lowest <= int_(std::int64_t{-2147483649})) {
            culprit = lowest;
        } else {
            return false;
        }
        value.beyond_int = " holds " + str(culprit).cast<std::string>() +
                           ", outside the 32-bit integer range -2147483648 to 2147483647";
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11

// Every binding reaches the engine of an instance through engine_of, the
// `SIMULATOR&` argument of a method through the caster below included. An
// object made by brinelark.__new__ alone has no engine (pybind11 would hand
// out uninitialised memory of its size), and a property's getter can be
// called with any object at all.
namespace {

using SimulatorClass = py::class_<SIMULATOR, std::unique_ptr<SIMULATOR>>;

std::string type_name(py::handle self) {
    return py::type::handle_of(self).attr("__name__").cast<std::string>();
}

py::detail::value_and_holder holder_of(py::handle self) {
    const py::detail::type_info* type = py::detail::get_type_info(typeid(SIMULATOR));
    // The type itself, not isinstance(), which a __class__ attribute fools.
    if (!PyObject_TypeCheck(self.ptr(), type->type)) {
        throw py::type_error("expected a brinelark object, got " + type_name(self));
    }
    return reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder(type);
}

SIMULATOR& engine_of(py::handle self) {
    py::detail::value_and_holder holder = holder_of(self);
    if (!holder.holder_constructed()) {
        throw py::type_error(type_name(self) +
                             " object is not initialised: its __init__ never ran");
    }
    return *holder.value_ptr<SIMULATOR>();
}

void refuse_if_built(const py::detail::value_and_holder& holder) {
    if (holder.holder_constructed()) {
        throw py::type_error(type_name(reinterpret_cast<PyObject*>(holder.inst)) +
                             " object is already initialised: __init__ runs once");
    }
}

}  // namespace

namespace pybind11 {
namespace detail {

// The `SIMULATOR&` (or const) first argument of every method: pybind11's own
// caster would allocate an engine's worth of uninitialised memory for an
// instance without one and hand that out.
template <>
class type_caster<SIMULATOR> : public type_caster_base<SIMULATOR> {
public:
    bool load(handle src, bool) {
        if (!PyObject_TypeCheck(src.ptr(), get_type_info(typeid(SIMULATOR))->type)) return false;
        value = &engine_of(src);
        return true;
    }
};

// The constructor arguments: the map's name, then the ten that follow it in
// both constructors, with their defaults.
struct ConstructorArguments {
    const char* map;
};

template <>
struct process_attribute<ConstructorArguments> : process_attribute_default<ConstructorArguments> {
    static void init(const ConstructorArguments& arguments, function_record* record) {
        using namespace pybind11::literals;
        process_attribute<arg>::init(arg(arguments.map), record);
        for (const arg_v& argument :
             {"_dt"_a = FloatArgument{10.0}, "_kw"_a = FloatArgument{0.5},
             "_kc"_a = FloatArgument{1.0}, "_gamma"_a = FloatArgument{1.0},
             "_flow"_a = FloatArgument{50.0}, "_number_of_sources"_a = IntArgument{3},
             "_max_contamination_value"_a = IntArgument{5}, "_source_fuel"_a = IntArgument{1000},
             "_random_seed"_a = IntArgument{-1}, "_triangular"_a = false}) {
            process_attribute<arg_v>::init(argument, record);
        }
    }
};

}  // namespace detail
}  // namespace pybind11

namespace {

const py::return_value_policy byref = py::return_value_policy::reference_internal;

// Takes the simulator's call lock without holding the interpreter lock while
// waiting for it, so that a thread inside reset or step (which has released
// the interpreter lock) can finish and let go.
std::unique_lock<std::mutex> lock_with_gil_held(SIMULATOR& simulator) {
    std::unique_lock<std::mutex> lock(simulator.call_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        py::gil_scoped_release released;
        lock.lock();
    }
    return lock;
}

// Keeps a storage block of the engine alive for as long as the numpy view
// over it lives. The view's base is the instance itself; a weak reference to
// the view, whose callback drops the block, ties the block to the view. The
// engine moves to a fresh block whenever it needs another size while a view
// holds the old one, so a view never reaches released memory.
void tie_block_to_view(const py::handle& view, std::shared_ptr<const void> block) {
    struct Keeper {
        std::shared_ptr<const void> block;
        py::object weakref;
    };
    auto keeper = std::make_shared<Keeper>();
    keeper->block = std::move(block);
    py::cpp_function release([keeper](py::handle) {
        keeper->block.reset();
        keeper->weakref = py::object();
    });
    PyObject* weakref = PyWeakref_NewRef(view.ptr(), release.ptr());
    if (weakref == nullptr) throw py::error_already_set();
    keeper->weakref = py::reinterpret_steal<py::object>(weakref);
}

// A read-only view of one of the simulator's exposed members: two-
// dimensional, or one-dimensional for the wind.
template <typename Storage>
py::object member_view(py::object self, Storage SIMULATOR::* member, bool one_dimensional = false,
                       bool currents = false) {
    SIMULATOR& simulator = engine_of(self);
    auto lock = lock_with_gil_held(simulator);
    // u and v catch up with the records held before a view is made of them.
    if (currents) simulator.settle_currents();
    const Storage& storage = simulator.*member;
    using Scalar = std::remove_const_t<std::remove_pointer_t<decltype(storage.data())>>;
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    py::object view =
        one_dimensional
            ? py::cast(Eigen::Map<const Vector>(storage.data(), storage.size()), byref, self)
            : py::cast(Eigen::Map<const Matrix>(storage.data(), storage.rows(), storage.cols()),
                       byref, self);
    tie_block_to_view(view, storage.block());
    return view;
}

// One of the simulator's scalar members, read under its call lock.
template <typename Value>
Value member_value(py::object self, Value SIMULATOR::* member) {
    SIMULATOR& simulator = engine_of(self);
    auto lock = lock_with_gil_held(simulator);
    return simulator.*member;
}

// A record of currents from two float64 fields of one shape, read in their
// own memory order with the interpreter lock released.
std::shared_ptr<CurrentRecord> current_record_of(
    const py::array_t<double, py::array::forcecast>& u,
    const py::array_t<double, py::array::forcecast>& v) {
    for (const auto& [name, field] : {std::pair{"u", &u}, std::pair{"v", &v}}) {
        if (field->ndim() != 2) {
            throw py::value_error(std::string(name) + " must be a 2-D array (rows, columns), got " +
                                  std::to_string(field->ndim()) + " dimensions");
        }
    }
    if (u.shape(0) != v.shape(0) || u.shape(1) != v.shape(1)) {
        throw py::value_error("u and v must have one shape");
    }
    if (u.shape(0) > INT32_MAX || u.shape(1) > INT32_MAX) {
        throw py::value_error("a record of currents has at most 2**31 - 1 rows and columns");
    }
    const auto rows = static_cast<int>(u.shape(0));
    const auto cols = static_cast<int>(u.shape(1));
    const auto stride = [](const py::array& a, int k) {
        return static_cast<Eigen::Index>(a.strides(k) / static_cast<py::ssize_t>(sizeof(double)));
    };
    const double* const u_data = u.data();
    const double* const v_data = v.data();
    py::gil_scoped_release released;
    return std::make_shared<CurrentRecord>(u_data, stride(u, 0), stride(u, 1), v_data, stride(v, 0),
                                           stride(v, 1), rows, cols);
}

// A record of currents from eastward and northward velocities on the map's
// cells (CurrentRecord::Components), arguments checked here, the work done
// without the interpreter lock.
std::shared_ptr<CurrentRecord> current_record_of_velocities(
    const py::array_t<double, py::array::forcecast>& east,
    const py::array_t<double, py::array::forcecast>& north,
    const py::array_t<bool, py::array::forcecast | py::array::c_style>& water,
    const py::array_t<double, py::array::forcecast | py::array::c_style>& row_scale,
    const py::array_t<double, py::array::forcecast | py::array::c_style>& col_scale,
    double east_factor, double north_factor) {
    if (east.ndim() != 2 || north.ndim() != 2 || water.ndim() != 2) {
        throw py::value_error("east, north and water must be 2-D arrays (rows, columns)");
    }
    for (const auto* other : {&north}) {
        if (other->shape(0) != east.shape(0) || other->shape(1) != east.shape(1)) {
            throw py::value_error("east and north must have one shape");
        }
    }
    if (water.shape(0) != east.shape(0) || water.shape(1) != east.shape(1)) {
        throw py::value_error("water must have the shape of east and north");
    }
    if (row_scale.ndim() != 1 || col_scale.ndim() != 1 || row_scale.shape(0) != east.shape(0) ||
        col_scale.shape(0) != east.shape(0)) {
        throw py::value_error("row_scale and col_scale must hold one value per row");
    }
    if (east.shape(0) > INT32_MAX || east.shape(1) > INT32_MAX) {
        throw py::value_error("a record of currents has at most 2**31 - 1 rows and columns");
    }
    const auto stride = [](const py::array& a, int k) {
        return static_cast<Eigen::Index>(a.strides(k) / static_cast<py::ssize_t>(sizeof(double)));
    };
    static_assert(sizeof(bool) == 1, "water is read a byte a cell");
    const CurrentRecord::Components from{east.data(),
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
    py::gil_scoped_release released;
    return std::make_shared<CurrentRecord>(from);
}

// The bilinear regridding of one field (see regrid_bilinear in the engine),
// its arguments checked here, the work done without the interpreter lock.
py::array_t<double> regrid_of(const py::array_t<double, py::array::forcecast>& values,
                              const py::array_t<std::int64_t, py::array::forcecast>& row_lower,
                              const py::array_t<double, py::array::forcecast>& row_weight,
                              const py::array_t<std::int64_t, py::array::forcecast>& col_lower,
                              const py::array_t<double, py::array::forcecast>& col_weight) {
    if (values.ndim() != 2) throw py::value_error("values must be a 2-D array");
    for (const auto* axis : {&row_lower, &col_lower}) {
        if (axis->ndim() != 1) throw py::value_error("row_lower and col_lower must be 1-D");
    }
    for (const auto* axis : {&row_weight, &col_weight}) {
        if (axis->ndim() != 1) throw py::value_error("row_weight and col_weight must be 1-D");
    }
    if (row_lower.shape(0) != row_weight.shape(0) || col_lower.shape(0) != col_weight.shape(0)) {
        throw py::value_error("each axis needs one weight per lower point");
    }
    const py::ssize_t in_rows = values.shape(0);
    const py::ssize_t in_cols = values.shape(1);
    // The next point of a row must exist; that of a column may go round to
    // the first.
    const auto within = [](const py::array_t<std::int64_t, py::array::forcecast>& lower,
                           py::ssize_t limit) {
        auto at = lower.unchecked<1>();
        for (py::ssize_t k = 0; k < lower.shape(0); ++k) {
            if (at(k) < 0 || at(k) >= limit) return false;
        }
        return true;
    };
    if (!within(row_lower, in_rows - 1)) {
        throw py::value_error("row_lower must lie in 0 .. rows - 2 of values");
    }
    if (!within(col_lower, in_cols)) {
        throw py::value_error("col_lower must lie in 0 .. columns - 1 of values");
    }
    const auto out_rows = static_cast<int>(row_lower.shape(0));
    const auto out_cols = static_cast<int>(col_lower.shape(0));
    py::array_t<double> out(
        {static_cast<py::ssize_t>(out_rows), static_cast<py::ssize_t>(out_cols)});
    // Contiguous copies of the axes: forcecast gives arrays of the type,
    // not of the layout.
    const auto rows_wanted = static_cast<std::size_t>(out_rows);
    const auto cols_wanted = static_cast<std::size_t>(out_cols);
    std::vector<std::int64_t> rl(rows_wanted);
    std::vector<double> rw(rows_wanted);
    std::vector<std::int64_t> cl(cols_wanted);
    std::vector<double> cw(cols_wanted);
    {
        auto a = row_lower.unchecked<1>();
        auto b = row_weight.unchecked<1>();
        for (std::size_t k = 0; k < rows_wanted; ++k) {
            rl[k] = a(static_cast<py::ssize_t>(k));
            rw[k] = b(static_cast<py::ssize_t>(k));
        }
        auto c = col_lower.unchecked<1>();
        auto d = col_weight.unchecked<1>();
        for (std::size_t k = 0; k < cols_wanted; ++k) {
            cl[k] = c(static_cast<py::ssize_t>(k));
            cw[k] = d(static_cast<py::ssize_t>(k));
        }
    }
    const auto row_stride =
        static_cast<Eigen::Index>(values.strides(0) / static_cast<py::ssize_t>(sizeof(double)));
    const auto col_stride =
        static_cast<Eigen::Index>(values.strides(1) / static_cast<py::ssize_t>(sizeof(double)));
    const double* const data = values.data();
    double* const target = out.mutable_data();
    {
        py::gil_scoped_release released;
        regrid_bilinear(data, row_stride, col_stride, static_cast<int>(in_rows),
                        static_cast<int>(in_cols), rl.data(), rw.data(), out_rows, cl.data(),
                        cw.data(), out_cols, target);
    }
    return out;
}

std::string shape_text(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t k = 0; k < array.ndim(); ++k) {
        if (k != 0) text += ", ";
        text += std::to_string(array.shape(k));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// A writable float64 numpy array of the given shape, else TypeError or
// ValueError saying what is wrong with it.
py::array writable_float64(const py::object& candidate, const std::vector<py::ssize_t>& shape,
                           const std::string& what) {
    if (!py::isinstance<py::array>(candidate)) {
        throw py::type_error("out must be a numpy array of float64, got " +
                             std::string(py::str(py::type::of(candidate).attr("__name__"))));
    }
    auto array = py::reinterpret_borrow<py::array>(candidate);
    if (!array.dtype().equal(py::dtype::of<double>())) {
        throw py::type_error("out must be a numpy array of float64, got dtype " +
                             std::string(py::str(array.dtype())));
    }
    std::string expected = "(";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        expected += (k != 0 ? ", " : "") + std::to_string(shape[k]);
    }
    expected += ")";
    bool same = static_cast<std::size_t>(array.ndim()) == shape.size();
    for (std::size_t k = 0; same && k < shape.size(); ++k) {
        same = array.shape(static_cast<py::ssize_t>(k)) == shape[k];
    }
    if (!same) {
        throw py::value_error("out must have shape " + expected + " (" + what + "), got " +
                              shape_text(array));
    }
    if (!array.writeable()) throw py::value_error("out is read-only");
    return array;
}

// Where one density field goes: element (r, c) at base + r * row_bytes +
// c * column_bytes.
struct DensityTarget {
    char* base;
    py::ssize_t row_bytes;
    py::ssize_t column_bytes;
};

// get_normalized_density written to `target`; the caller holds the
// simulator's call lock.
void write_density(SIMULATOR& simulator, const DensityTarget& target, bool gaussian) {
    constexpr py::ssize_t kSize = sizeof(double);
    const bool aligned = reinterpret_cast<std::uintptr_t>(target.base) % alignof(double) == 0 &&
                         target.row_bytes % kSize == 0 && target.column_bytes % kSize == 0;
    if (aligned) {
        simulator.get_normalized_density_into(reinterpret_cast<double*>(target.base),
                                              target.row_bytes / kSize, target.column_bytes / kSize,
                                              gaussian);
        return;
    }
    // A byte-strided view (a field of a structured array, say): element by
    // element.
    const Eigen::MatrixXd field = simulator.get_normalized_density(gaussian);
    for (Eigen::Index c = 0; c < field.cols(); ++c) {
        for (Eigen::Index r = 0; r < field.rows(); ++r) {
            const double value = field(r, c);
            std::memcpy(target.base + r * target.row_bytes + c * target.column_bytes, &value,
                        sizeof value);
        }
    }
}

void get_normalized_density_into(py::object self, const py::object& out, bool gaussian) {
    SIMULATOR& simulator = engine_of(self);
    py::array array = writable_float64(out, {simulator.map->size_y, simulator.map->size_x},
                                       "the map's rows and columns");
    const DensityTarget target{static_cast<char*>(array.mutable_data()), array.strides(0),
                               array.strides(1)};
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> lock(simulator.call_mutex);
    write_density(simulator, target, gaussian);
}

// The simulators of a call that runs them side by side, checked: brinelark
// objects, each once. `held` keeps them alive while the lock is released.
std::vector<SIMULATOR*> simulators_of(const py::sequence& simulators, const char* function,
                                      std::vector<py::object>& held) {
    const std::size_t count = static_cast<std::size_t>(py::len(simulators));
    std::vector<SIMULATOR*> engines;
    engines.reserve(count);
    held.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        py::object item = simulators[i];
        if (!py::isinstance<SIMULATOR>(item)) {
            throw py::type_error(std::string(function) + " takes brinelark simulators; item " +
                                 std::to_string(i) + " is " +
                                 std::string(py::str(py::type::of(item).attr("__name__"))));
        }
        SIMULATOR* engine = &engine_of(item);
        const auto seen = std::find(engines.begin(), engines.end(), engine);
        if (seen != engines.end()) {
            throw py::value_error("the same simulator is at index " +
                                  std::to_string(seen - engines.begin()) + " and at index " +
                                  std::to_string(i) + "; each may be advanced once");
        }
        engines.push_back(engine);
        held.push_back(std::move(item));
    }
    return engines;
}

// The map shape every simulator shares, for the arrays of a batch; ValueError
// when they differ. (0, 0) for no simulator.
std::pair<py::ssize_t, py::ssize_t> shared_map_shape(const std::vector<SIMULATOR*>& engines,
                                                     const char* needs) {
    py::ssize_t rows = 0;
    py::ssize_t columns = 0;
    for (std::size_t i = 0; i < engines.size(); ++i) {
        const MAP& map = *engines[i]->map;
        if (i != 0 && (map.size_y != rows || map.size_x != columns)) {
            throw py::value_error(std::string(needs) +
                                  " needs every simulator to have the same map shape; item 0 has " +
                                  std::to_string(rows) + "x" + std::to_string(columns) + ", item " +
                                  std::to_string(i) + " has " + std::to_string(map.size_y) + "x" +
                                  std::to_string(map.size_x));
        }
        rows = map.size_y;
        columns = map.size_x;
    }
    return {rows, columns};
}

// Runs `each(i)` for every simulator i on `threads` threads (0: all hardware
// threads), each simulator on one thread from start to end and under its own
// call lock, without the interpreter lock; then raises the first error of
// any of them, by index.
template <typename Each>
void run_on_pool(const std::vector<SIMULATOR*>& engines, int threads, const Each& each) {
    const std::size_t count = engines.size();
    std::vector<std::exception_ptr> errors(count);
    {
        py::gil_scoped_release released;
        // In address order, so that two overlapping calls cannot each hold
        // what the other waits for.
        std::vector<SIMULATOR*> by_address = engines;
        std::sort(by_address.begin(), by_address.end());
        std::vector<std::unique_lock<std::mutex>> locks;
        locks.reserve(count);
        for (SIMULATOR* engine : by_address) locks.emplace_back(engine->call_mutex);

        // The largest clouds first, where a step costs the most: the threads
        // then finish on small ones, close together, instead of one thread
        // left with a large one while the others wait.
        std::vector<std::size_t> order(count);
        for (std::size_t i = 0; i < count; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return engines[a]->contamination_position.cols() >
                   engines[b]->contamination_position.cols();
        });
        std::atomic<std::size_t> next{0};
        const std::function<void()> work = [&] {
            for (std::size_t k = next++; k < count; k = next++) {
                const std::size_t i = order[k];
                try {
                    each(i);
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            }
        };
        std::size_t pool =
            threads == 0 ? std::thread::hardware_concurrency() : static_cast<std::size_t>(threads);
        pool = std::max<std::size_t>(1, std::min(pool, count));
        // The module's threads, unless another call has them (advance_all
        // from two Python threads at once): then threads of its own.
        if (pool == 1) {
            work();
        } else if (!module_pool().try_run(pool, work)) {
            std::vector<std::thread> workers;
            try {
                for (std::size_t k = 1; k < pool; ++k) workers.emplace_back(work);
            } catch (const std::system_error&) {
                // Fewer threads than asked for: those running share the work.
            }
            work();
            for (std::thread& worker : workers) worker.join();
        }
    }
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

// The step and thread counts of the batched calls.
void refuse_negative(IntArgument steps, IntArgument threads) {
    if (steps.value < 0) {
        throw py::value_error("steps must not be negative, got " + std::to_string(steps.value));
    }
    if (threads.value < 0) {
        throw py::value_error("threads must not be negative (0: all hardware threads), got " +
                              std::to_string(threads.value));
    }
}

// Advances every simulator on a pool of threads, each simulator on one thread
// from start to end, so that each runs exactly the calls it would run alone.
void advance_all(const py::sequence& simulators, IntArgument steps, IntArgument threads,
                 const py::object& out, bool gaussian) {
    refuse_negative(steps, threads);
    // Held until the end, so that no simulator goes while the lock is released.
    std::vector<py::object> held;
    const std::vector<SIMULATOR*> engines = simulators_of(simulators, "advance_all", held);
    const std::size_t count = engines.size();
    std::vector<DensityTarget> targets;
    if (!out.is_none()) {
        auto [rows, columns] = shared_map_shape(engines, "out");
        if (count == 0 && py::isinstance<py::array>(out)) {
            // No simulator to take the map's shape from: any will do.
            const auto given = py::reinterpret_borrow<py::array>(out);
            if (given.ndim() == 3) {
                rows = given.shape(1);
                columns = given.shape(2);
            }
        }
        py::array array = writable_float64(out, {static_cast<py::ssize_t>(count), rows, columns},
                                           "the number of simulators, the map's rows and columns");
        char* const base = count == 0 ? nullptr : static_cast<char*>(array.mutable_data());
        for (std::size_t i = 0; i < count; ++i) {
            targets.push_back(DensityTarget{base + static_cast<py::ssize_t>(i) * array.strides(0),
                                            array.strides(1), array.strides(2)});
        }
    }

    run_on_pool(engines, threads.value, [&](std::size_t i) {
        engines[i]->advance(steps.value);
        if (!targets.empty()) write_density(*engines[i], targets[i], gaussian);
    });
}

// A numpy array of Scalar and the given shape for the argument `name`
// (a negative extent takes any), writable unless `read_only_too`, else
// TypeError or ValueError saying what is wrong with it.
template <typename Scalar>
py::array batch_array(const py::object& candidate, const std::vector<py::ssize_t>& shape,
                      const char* name, const char* dtype, const std::string& what,
                      bool read_only_too = false) {
    if (!py::isinstance<py::array>(candidate)) {
        throw py::type_error(std::string(name) + " must be a numpy array of " + dtype + ", got " +
                             std::string(py::str(py::type::of(candidate).attr("__name__"))));
    }
    auto array = py::reinterpret_borrow<py::array>(candidate);
    if (!array.dtype().equal(py::dtype::of<Scalar>())) {
        throw py::type_error(std::string(name) + " must be a numpy array of " + dtype +
                             ", got dtype " + std::string(py::str(array.dtype())));
    }
    std::string expected = "(";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        expected += (k != 0 ? ", " : "") + (shape[k] < 0 ? "any" : std::to_string(shape[k]));
    }
    expected += shape.size() == 1 ? ",)" : ")";
    bool same = static_cast<std::size_t>(array.ndim()) == shape.size();
    for (std::size_t k = 0; same && k < shape.size(); ++k) {
        same = shape[k] < 0 || array.shape(static_cast<py::ssize_t>(k)) == shape[k];
    }
    if (!same) {
        throw py::value_error(std::string(name) + " must have shape " + expected + " (" + what +
                              "), got " + shape_text(array));
    }
    if (!read_only_too && !array.writeable()) {
        throw py::value_error(std::string(name) + " is read-only");
    }
    return array;
}

// A numpy array of three dimensions for the argument `name`, whose extents
// the caller reads before batch_array checks the whole of it; else
// TypeError or ValueError saying what is wrong with it.
py::array three_dimensional(const py::object& candidate, const char* name, const char* dtype,
                            const char* dimensions) {
    if (!py::isinstance<py::array>(candidate)) {
        throw py::type_error(std::string(name) + " must be a numpy array of " + dtype + ", got " +
                             std::string(py::str(py::type::of(candidate).attr("__name__"))));
    }
    auto array = py::reinterpret_borrow<py::array>(candidate);
    if (array.ndim() != 3) {
        throw py::value_error(std::string(name) + " must have 3 dimensions (" + dimensions +
                              "), got shape " + shape_text(array));
    }
    return array;
}

// A writable numpy array of Scalar and the given shape for the argument
// `name`, else TypeError or ValueError saying what is wrong with it.
template <typename Scalar>
py::array writable_batch(const py::object& candidate, const std::vector<py::ssize_t>& shape,
                         const char* name, const char* dtype, const std::string& what) {
    return batch_array<Scalar>(candidate, shape, name, dtype, what);
}

// Where item i of a batch array goes: element (r, c) of the item at
// base + i * item_bytes + r * row_bytes + c * column_bytes.
struct BatchTarget {
    char* base = nullptr;
    py::ssize_t item_bytes = 0;
    py::ssize_t row_bytes = 0;
    py::ssize_t column_bytes = 0;

    BatchTarget() = default;
    explicit BatchTarget(py::array& array)
        : base(array.size() == 0 ? nullptr : static_cast<char*>(array.mutable_data())),
          item_bytes(array.strides(0)), row_bytes(array.ndim() > 1 ? array.strides(1) : 0),
          column_bytes(array.ndim() > 2 ? array.strides(2) : 0) {}

    template <typename Scalar>
    void put(std::size_t item, Eigen::Index row, Eigen::Index column, Scalar value) const {
        std::memcpy(base + static_cast<py::ssize_t>(item) * item_bytes + row * row_bytes +
                        column * column_bytes,
                    &value, sizeof value);
    }
};

// The mean of each block of a column-major rows x columns field into item
// `item` of `out`, in float32: blocks of (rows / out_rows) x (columns /
// out_columns) cells, summed down each column of the block from its first
// row to its last, then across those column sums from the first to the
// last, divided by the block's cell count in float64 and rounded once.
void average_blocks(const double* field, Eigen::Index rows, Eigen::Index columns,
                    Eigen::Index out_rows, Eigen::Index out_columns, const BatchTarget& out,
                    std::size_t item, std::vector<double>& down) {
    const Eigen::Index high = rows / out_rows;
    const Eigen::Index wide = columns / out_columns;
    const double area = static_cast<double>(high) * static_cast<double>(wide);
    down.resize(static_cast<std::size_t>(out_rows * columns));
    for (Eigen::Index c = 0; c < columns; ++c) {
        const double* column = field + c * rows;
        for (Eigen::Index block = 0; block < out_rows; ++block) {
            const double* cells = column + block * high;
            double sum = cells[0];
            for (Eigen::Index k = 1; k < high; ++k) sum = sum + cells[k];
            down[static_cast<std::size_t>(block + c * out_rows)] = sum;
        }
    }
    for (Eigen::Index block = 0; block < out_rows; ++block) {
        for (Eigen::Index across = 0; across < out_columns; ++across) {
            const double* sums = down.data() + block + across * wide * out_rows;
            double sum = sums[0];
            for (Eigen::Index k = 1; k < wide; ++k) sum = sum + sums[k * out_rows];
            out.put(item, block, across, static_cast<float>(sum / area));
        }
    }
}

// The sum numpy.add.reduce makes of n doubles in a row: 0.0 plus the row
// added pairwise, in eight running sums for up to 128 values and halves
// (multiples of 8) beyond, each sum of fewer than 8 one after another.
double pairwise_sum(const double* values, std::size_t n) {
    if (n < 8) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum = sum + values[i];
        return sum;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = values[j];
        std::size_t i = 8;
        for (; i < n - n % 8; i += 8) {
            for (std::size_t j = 0; j < 8; ++j) r[j] = r[j] + values[i + j];
        }
        double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) sum = sum + values[i];
        return sum;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return pairwise_sum(values, half) + pairwise_sum(values + half, n - half);
}

double numpy_sum(const double* values, std::size_t n) { return 0.0 + pairwise_sum(values, n); }

// Byte strides of an array, 0 past its dimensions: [0] an item, [1] a row,
// [2] a column (or [0] a row and [1] a column of a map).
std::array<py::ssize_t, 3> strides_of(const py::array& array) {
    std::array<py::ssize_t, 3> strides{0, 0, 0};
    for (py::ssize_t k = 0; k < array.ndim() && k < 3; ++k) {
        strides[static_cast<std::size_t>(k)] = array.strides(k);
    }
    return strides;
}

// The arguments of the team's memory that Footprints keeps besides its
// marks, checked when it is built (see Footprints::take_memory).
struct TeamMemoryArguments {
    py::object seen_at;  // int64 (surveys, rows, columns): step each cell was last seen, -1 never
    py::object remembered;     // float32 (surveys, rows, columns): what it showed then
    py::object memory;         // float32 (surveys, blocks down, blocks across): block means of it
    py::object block_seen_at;  // int64, as memory: step any cell of the block was last seen
    py::object age;            // float32, as memory: steps since then, `never` for never
    py::object now;            // int64 (surveys,): the step of this look
    py::object sensor;         // float32 (surveys, drones, side, side): each drone's view now
    py::object drone_terms;    // float64 (surveys, drones, 3): each drone's terms of this look
    std::int64_t never = 0;
    std::int64_t forget_after = 0;

    // All of them or none: how many are given.
    int given() const {
        int count = 0;
        for (const py::object* argument :
             {&seen_at, &remembered, &memory, &block_seen_at, &age, &now, &sensor, &drone_terms}) {
            count += !argument->is_none();
        }
        return count;
    }

    void refuse_partial() const {
        const std::pair<const py::object*, const char*> arguments[] = {
            {&seen_at, "seen_at"}, {&remembered, "remembered"},
            {&memory, "memory"},   {&block_seen_at, "block_seen_at"},
            {&age, "age"},         {&now, "now"},
            {&sensor, "sensor"},   {&drone_terms, "drone_terms"}};
        const int count = given();
        if (count == 0 || count == 8) return;
        for (const auto& [argument, name] : arguments) {
            if (argument->is_none()) {
                throw py::value_error(
                    std::string("the team's memory needs seen_at, remembered, memory, "
                                "block_seen_at, age, now, sensor and drone_terms; ") +
                    name + " is missing");
            }
        }
    }
};

// Element access by byte strides, read and written whole (no alignment assumed).
template <typename Scalar>
Scalar load_at(const char* base, py::ssize_t offset) {
    Scalar value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}
template <typename Scalar>
void store_at(char* base, py::ssize_t offset, Scalar value) {
    std::memcpy(base + offset, &value, sizeof value);
}

// What the drones of each of `count` surveys of a rows x columns map see,
// the arguments checked once: for survey i, the cells within the footprint
// of any of its drones (`footprint`, (row, column) offsets added to each
// drone's cell) and on the map. Each such water cell not yet marked in
// `surveyed[i]` is counted into `new_cells[i]`, and every seen cell is
// marked. With `rewards`, `rewards[i]` is the sum of survey i's field over
// the seen cells: the cells of all its drones in ascending order of
// row * columns + column, a cell seen again and a cell off the map standing
// for 0.0 in its place (those off the map last), summed as numpy sums a row.
// With the team's memory (TeamMemoryArguments) and a field, the look also
// keeps what was seen: see `remember`.
class Footprints {
public:
    // Buffers of one thread's looks, kept between them.
    struct Workspace {
        struct Seen {
            std::uint64_t flat;  // row * columns + column
            py::ssize_t row;
            py::ssize_t column;
            std::uint32_t drone;   // whose footprint
            std::uint32_t offset;  // which cell of the footprint
            bool operator<(const Seen& other) const { return flat < other.flat; }
        };
        std::vector<Seen> seen;
        std::vector<double> terms;
        std::vector<std::uint64_t> touched;  // blocks of the memory seen in this look
    };

    Footprints(py::ssize_t count, py::ssize_t rows, py::ssize_t columns, const py::object& drones,
               const py::object& footprint, const py::object& surveyed, const py::object& water,
               const py::object& new_cells, const py::object& rewards,
               const TeamMemoryArguments* memory = nullptr)
        : rows_(static_cast<std::uint64_t>(rows)), columns_(static_cast<std::uint64_t>(columns)) {
        marks_ = batch_array<bool>(surveyed, {count, rows, columns}, "surveyed", "bool",
                                   "surveys, the map's rows and columns");
        const py::array positions = batch_array<std::int64_t>(
            drones, {count, -1, 2}, "drones", "int64", "surveys, drones, (row, column)", true);
        const py::array offsets = batch_array<std::int64_t>(footprint, {-1, 2}, "footprint",
                                                            "int64", "(row, column) offsets", true);
        water_ = batch_array<bool>(water, {rows, columns}, "water", "bool",
                                   "the map's rows and columns", true);
        counts_ =
            batch_array<std::int64_t>(new_cells, {count}, "new_cells", "int64", "one per survey");
        if (!rewards.is_none()) {
            sums_ = batch_array<double>(rewards, {count}, "rewards", "float64", "one per survey");
        }
        drone_count_ = positions.shape(1);
        const py::ssize_t cells = offsets.shape(0);
        per_survey_ = static_cast<std::size_t>(drone_count_) * static_cast<std::size_t>(cells);
        // Seen as unsigned, a cell before row or column 0 is past the last
        // one too, and a sum that wraps wraps as numpy's int64 does.
        offsets_.resize(static_cast<std::size_t>(2 * cells));
        for (py::ssize_t k = 0; k < cells; ++k) {
            offsets_[static_cast<std::size_t>(2 * k)] = int64_at(offsets, k, 0);
            offsets_[static_cast<std::size_t>(2 * k + 1)] = int64_at(offsets, k, 1);
        }
        // Offsets in ascending order of (row, column) give each drone's
        // cells in ascending order already.
        for (std::size_t k = 2; k < offsets_.size() && in_row_order_; k += 2) {
            const auto row = static_cast<std::int64_t>(offsets_[k]);
            const auto before = static_cast<std::int64_t>(offsets_[k - 2]);
            in_row_order_ =
                before < row || (before == row && static_cast<std::int64_t>(offsets_[k - 1]) <
                                                      static_cast<std::int64_t>(offsets_[k + 1]));
        }
        drone_cells_.resize(static_cast<std::size_t>(count * drone_count_ * 2));
        for (py::ssize_t i = 0; i < count; ++i) {
            for (py::ssize_t d = 0; d < drone_count_; ++d) {
                const std::size_t slot = static_cast<std::size_t>((i * drone_count_ + d) * 2);
                drone_cells_[slot] = int64_at(positions, i, d, 0);
                drone_cells_[slot + 1] = int64_at(positions, i, d, 1);
            }
        }
        marks_strides_ = strides_of(marks_);
        water_strides_ = strides_of(water_);
        marks_base_ = static_cast<unsigned char*>(marks_.mutable_data());
        water_base_ = static_cast<const unsigned char*>(water_.data());
        counts_base_ = static_cast<char*>(counts_.mutable_data());
        counts_stride_ = counts_.strides(0);
        // A py::array made by default is an empty array, not none: whether
        // there are rewards is the argument's.
        if (!rewards.is_none()) {
            sums_base_ = static_cast<char*>(sums_.mutable_data());
            sums_stride_ = sums_.strides(0);
        }
        if (memory != nullptr) take_memory(count, rows, columns, cells, *memory);
    }

    bool remembers() const { return remembering_; }

    // Survey i's look, with its field's cell (r, c) at field + r * row_bytes
    // + c * column_bytes (no field: no reward). Needs no interpreter lock.
    void look(py::ssize_t i, const char* field, py::ssize_t row_bytes, py::ssize_t column_bytes,
              Workspace& work) const {
        std::vector<Workspace::Seen>& seen = work.seen;
        seen.clear();
        seen.reserve(per_survey_);
        for (py::ssize_t d = 0; d < drone_count_; ++d) {
            const std::size_t slot = static_cast<std::size_t>((i * drone_count_ + d) * 2);
            const std::uint64_t drone_row = drone_cells_[slot];
            const std::uint64_t drone_column = drone_cells_[slot + 1];
            const std::size_t first = seen.size();
            for (std::size_t k = 0; k < offsets_.size(); k += 2) {
                const std::uint64_t row = drone_row + offsets_[k];
                const std::uint64_t column = drone_column + offsets_[k + 1];
                if (row < rows_ && column < columns_) {
                    seen.push_back(Workspace::Seen{
                        row * columns_ + column, static_cast<py::ssize_t>(row),
                        static_cast<py::ssize_t>(column), static_cast<std::uint32_t>(d),
                        static_cast<std::uint32_t>(k / 2)});
                }
            }
            const auto own = seen.begin() + static_cast<std::ptrdiff_t>(first);
            if (!in_row_order_) std::sort(own, seen.end());
            if (first != 0) std::inplace_merge(seen.begin(), own, seen.end());
        }
        // Before the marks change: the memory's terms read which cells are new.
        if (remembers() && field != nullptr) remember(i, field, row_bytes, column_bytes, work);
        const bool summed = sums_base_ != nullptr && field != nullptr;
        if (summed) work.terms.assign(per_survey_, 0.0);
        std::int64_t fresh = 0;
        for (std::size_t p = 0; p < seen.size(); ++p) {
            if (p != 0 && seen[p].flat == seen[p - 1].flat) continue;
            const py::ssize_t r = seen[p].row;
            const py::ssize_t c = seen[p].column;
            unsigned char* const mark =
                marks_base_ + i * marks_strides_[0] + r * marks_strides_[1] + c * marks_strides_[2];
            const bool water = water_base_[r * water_strides_[0] + c * water_strides_[1]] != 0;
            fresh += water && *mark == 0;
            *mark = 1;
            if (summed) {
                std::memcpy(&work.terms[p], field + r * row_bytes + c * column_bytes,
                            sizeof(double));
            }
        }
        std::memcpy(counts_base_ + i * counts_stride_, &fresh, sizeof fresh);
        if (summed) {
            const double reward = numpy_sum(work.terms.data(), work.terms.size());
            std::memcpy(sums_base_ + i * sums_stride_, &reward, sizeof reward);
        }
    }

private:
    // The team's memory arguments checked against the surveys, their drones
    // and the footprint (`cells` offsets).
    void take_memory(py::ssize_t count, py::ssize_t rows, py::ssize_t columns, py::ssize_t cells,
                     const TeamMemoryArguments& memory) {
        if (memory.never < 0) {
            throw py::value_error("never must not be negative, got " +
                                  std::to_string(memory.never));
        }
        if (memory.forget_after < 0) {
            throw py::value_error("forget_after must not be negative, got " +
                                  std::to_string(memory.forget_after));
        }
        never_ = memory.never;
        forget_after_ = memory.forget_after;
        seen_at_ =
            Strided(batch_array<std::int64_t>(memory.seen_at, {count, rows, columns}, "seen_at",
                                              "int64", "surveys, the map's rows and columns"));
        remembered_ =
            Strided(batch_array<float>(memory.remembered, {count, rows, columns}, "remembered",
                                       "float32", "surveys, the map's rows and columns"));
        const py::array blocks = three_dimensional(memory.memory, "memory", "float32",
                                                   "surveys, blocks down, blocks across");
        const py::ssize_t down = blocks.shape(1);
        const py::ssize_t across = blocks.shape(2);
        if (down < 1 || across < 1 || down > rows || across > columns) {
            throw py::value_error("memory's blocks " + shape_text(blocks) +
                                  " must be at least one and at most the map's " +
                                  std::to_string(rows) + "x" + std::to_string(columns));
        }
        memory_ = Strided(batch_array<float>(memory.memory, {count, down, across}, "memory",
                                             "float32", "surveys, blocks down, blocks across"));
        block_seen_at_ = Strided(
            batch_array<std::int64_t>(memory.block_seen_at, {count, down, across}, "block_seen_at",
                                      "int64", "surveys, then memory's blocks"));
        age_ = Strided(batch_array<float>(memory.age, {count, down, across}, "age", "float32",
                                          "surveys, then memory's blocks"));
        now_ = Strided(
            batch_array<std::int64_t>(memory.now, {count}, "now", "int64", "one per survey", true));
        drone_terms_ =
            Strided(batch_array<double>(memory.drone_terms, {count, drone_count_, 3}, "drone_terms",
                                        "float64", "surveys, drones, three terms"));
        const py::array view =
            batch_array<float>(memory.sensor, {count, drone_count_, -1, -1}, "sensor", "float32",
                               "surveys, drones, side, side");
        side_ = view.shape(2);
        if (side_ != view.shape(3) || side_ % 2 == 0) {
            throw py::value_error("sensor's last two extents must be one odd side, got " +
                                  shape_text(view));
        }
        sensor_ = Strided(view);
        const auto reach = static_cast<std::int64_t>(side_ / 2);
        sensor_cells_.resize(static_cast<std::size_t>(cells));
        for (py::ssize_t k = 0; k < cells; ++k) {
            const auto row = static_cast<std::int64_t>(offsets_[static_cast<std::size_t>(2 * k)]);
            const auto column =
                static_cast<std::int64_t>(offsets_[static_cast<std::size_t>(2 * k + 1)]);
            if (row < -reach || row > reach || column < -reach || column > reach) {
                throw py::value_error("footprint offset (" + std::to_string(row) + ", " +
                                      std::to_string(column) + ") is outside sensor's side of " +
                                      std::to_string(side_));
            }
            sensor_cells_[static_cast<std::size_t>(k)] = {static_cast<py::ssize_t>(row + reach),
                                                          static_cast<py::ssize_t>(column + reach)};
        }
        // Blocks as the observation's averages have them: block b starts at
        // b * length / blocks.
        const auto edges = [](py::ssize_t length, py::ssize_t parts) {
            std::vector<py::ssize_t> first(static_cast<std::size_t>(parts + 1));
            for (py::ssize_t b = 0; b <= parts; ++b) {
                first[static_cast<std::size_t>(b)] =
                    static_cast<py::ssize_t>(static_cast<std::int64_t>(b) * length / parts);
            }
            return first;
        };
        row_edges_ = edges(rows, down);
        column_edges_ = edges(columns, across);
        block_of_row_.resize(static_cast<std::size_t>(rows));
        block_of_column_.resize(static_cast<std::size_t>(columns));
        for (py::ssize_t b = 0; b < down; ++b) {
            for (py::ssize_t r = cell_of(row_edges_, b); r < cell_of(row_edges_, b + 1); ++r)
                cell_of(block_of_row_, r) = b;
        }
        for (py::ssize_t b = 0; b < across; ++b) {
            for (py::ssize_t c = cell_of(column_edges_, b); c < cell_of(column_edges_, b + 1);
                 ++c) {
                cell_of(block_of_column_, c) = b;
            }
        }
        blocks_down_ = down;
        blocks_across_ = across;
        remembering_ = true;
    }

    // What survey i's look keeps and earns, at `now[i]`, read from the sorted
    // cells of the look and the marks as they were before it. Each seen cell
    // shows its field's value held at 1 (a cell at or past its capacity
    // reads 1). Per drone, in ascending order of cell, a cell seen by k
    // drones adds a k-th to each: term 0, the value (oil in view); term 1,
    // the value where no drone had seen the cell in the `forget_after` steps
    // before (newly detected); term 2, one where it is water never marked
    // (coverage). Each drone's `sensor` is its footprint's values on a
    // square centred on its cell, 0 elsewhere. The cells seen get `now` in
    // `seen_at` and their value in `remembered`; each block of `memory` a
    // cell of which was seen gets the mean of `remembered` over its cells
    // (row by row, added in double, rounded once) and `now` in
    // `block_seen_at`; every block's `age` is now - block_seen_at, `never`
    // for a block never seen.
    void remember(py::ssize_t i, const char* field, py::ssize_t row_bytes, py::ssize_t column_bytes,
                  Workspace& work) const {
        const std::vector<Workspace::Seen>& seen = work.seen;
        const auto now = load_at<std::int64_t>(now_.base, i * now_.strides[0]);
        const auto drones = static_cast<std::size_t>(drone_count_);
        work.terms.assign(3 * drones, 0.0);
        double* const terms = work.terms.data();
        for (py::ssize_t d = 0; d < drone_count_; ++d) {
            for (py::ssize_t a = 0; a < side_; ++a) {
                for (py::ssize_t b = 0; b < side_; ++b) {
                    store_at<float>(sensor_.base, sensor_.offset(i, d, a, b), 0.0f);
                }
            }
        }
        work.touched.clear();
        for (std::size_t p = 0; p < seen.size();) {
            std::size_t q = p + 1;
            while (q < seen.size() && seen[q].flat == seen[p].flat) ++q;
            const auto sharing = static_cast<double>(q - p);
            const py::ssize_t r = seen[p].row;
            const py::ssize_t c = seen[p].column;
            const double value = load_at<double>(field, r * row_bytes + c * column_bytes);
            const double shown = value < 1.0 ? value : 1.0;
            const py::ssize_t at = seen_at_.offset(i, r, c);
            const auto last = load_at<std::int64_t>(seen_at_.base, at);
            const bool detected = last < 0 || now - last > forget_after_;
            const bool water = water_base_[r * water_strides_[0] + c * water_strides_[1]] != 0;
            const bool fresh = water && marks_base_[i * marks_strides_[0] + r * marks_strides_[1] +
                                                    c * marks_strides_[2]] == 0;
            for (std::size_t j = p; j < q; ++j) {
                const std::size_t d = seen[j].drone;
                terms[3 * d] = terms[3 * d] + shown / sharing;
                if (detected) terms[3 * d + 1] = terms[3 * d + 1] + shown / sharing;
                if (fresh) terms[3 * d + 2] = terms[3 * d + 2] + 1.0 / sharing;
                const auto& [a, b] = sensor_cells_[seen[j].offset];
                store_at<float>(sensor_.base, sensor_.offset(i, static_cast<py::ssize_t>(d), a, b),
                                static_cast<float>(shown));
            }
            store_at<std::int64_t>(seen_at_.base, at, now);
            store_at<float>(remembered_.base, remembered_.offset(i, r, c),
                            static_cast<float>(shown));
            work.touched.push_back(static_cast<std::uint64_t>(
                cell_of(block_of_row_, r) * blocks_across_ + cell_of(block_of_column_, c)));
            p = q;
        }
        std::sort(work.touched.begin(), work.touched.end());
        work.touched.erase(std::unique(work.touched.begin(), work.touched.end()),
                           work.touched.end());
        for (const std::uint64_t block : work.touched) {
            const auto down = static_cast<py::ssize_t>(block) / blocks_across_;
            const auto across = static_cast<py::ssize_t>(block) % blocks_across_;
            double sum = 0.0;
            for (py::ssize_t r = cell_of(row_edges_, down); r < cell_of(row_edges_, down + 1);
                 ++r) {
                for (py::ssize_t c = cell_of(column_edges_, across);
                     c < cell_of(column_edges_, across + 1); ++c) {
                    sum = sum + static_cast<double>(
                                    load_at<float>(remembered_.base, remembered_.offset(i, r, c)));
                }
            }
            const double area =
                static_cast<double>(cell_of(row_edges_, down + 1) - cell_of(row_edges_, down)) *
                static_cast<double>(cell_of(column_edges_, across + 1) -
                                    cell_of(column_edges_, across));
            store_at<float>(memory_.base, memory_.offset(i, down, across),
                            static_cast<float>(sum / area));
            store_at<std::int64_t>(block_seen_at_.base, block_seen_at_.offset(i, down, across),
                                   now);
        }
        for (py::ssize_t down = 0; down < blocks_down_; ++down) {
            for (py::ssize_t across = 0; across < blocks_across_; ++across) {
                const auto last = load_at<std::int64_t>(block_seen_at_.base,
                                                        block_seen_at_.offset(i, down, across));
                const std::int64_t age = last < 0 ? never_ : std::min(now - last, never_);
                store_at<float>(age_.base, age_.offset(i, down, across), static_cast<float>(age));
            }
        }
        for (std::size_t d = 0; d < drones; ++d) {
            for (std::size_t t = 0; t < 3; ++t) {
                store_at<double>(drone_terms_.base,
                                 drone_terms_.offset(i, static_cast<py::ssize_t>(d),
                                                     static_cast<py::ssize_t>(t)),
                                 terms[3 * d + t]);
            }
        }
    }

    // Entry i of a table indexed by row, column or block.
    static py::ssize_t& cell_of(std::vector<py::ssize_t>& table, py::ssize_t i) {
        return table[static_cast<std::size_t>(i)];
    }
    static py::ssize_t cell_of(const std::vector<py::ssize_t>& table, py::ssize_t i) {
        return table[static_cast<std::size_t>(i)];
    }

    // An array's data and byte strides, up to four dimensions.
    struct Strided {
        char* base = nullptr;
        std::array<py::ssize_t, 4> strides{};
        py::array held;

        Strided() = default;
        explicit Strided(py::array array) : held(std::move(array)) {
            base = held.size() == 0 ? nullptr : static_cast<char*>(held.mutable_data());
            for (py::ssize_t k = 0; k < held.ndim() && k < 4; ++k) {
                strides[static_cast<std::size_t>(k)] = held.strides(k);
            }
        }
        py::ssize_t offset(py::ssize_t a, py::ssize_t b = 0, py::ssize_t c = 0,
                           py::ssize_t d = 0) const {
            return a * strides[0] + b * strides[1] + c * strides[2] + d * strides[3];
        }
    };

    // Element (a, b) of an int64 array of two dimensions, (a, b, c) of
    // three, as unsigned.
    static std::uint64_t int64_at(const py::array& array, py::ssize_t a, py::ssize_t b,
                                  py::ssize_t c = 0) {
        std::uint64_t value;
        std::memcpy(&value,
                    static_cast<const char*>(array.data()) + a * array.strides(0) +
                        b * array.strides(1) + (array.ndim() > 2 ? c * array.strides(2) : 0),
                    sizeof value);
        return value;
    }

    std::uint64_t rows_;
    std::uint64_t columns_;
    py::array marks_;
    py::array water_;
    py::array counts_;
    py::array sums_;
    py::ssize_t drone_count_ = 0;
    std::size_t per_survey_ = 0;
    std::vector<std::uint64_t> offsets_;  // (row, column) of each footprint cell
    bool in_row_order_ = true;
    std::vector<std::uint64_t> drone_cells_;  // (row, column) of each drone of each survey
    std::array<py::ssize_t, 3> marks_strides_{};
    std::array<py::ssize_t, 3> water_strides_{};
    unsigned char* marks_base_ = nullptr;
    const unsigned char* water_base_ = nullptr;
    char* counts_base_ = nullptr;
    py::ssize_t counts_stride_ = 0;
    char* sums_base_ = nullptr;
    py::ssize_t sums_stride_ = 0;
    // The team's memory, when it is kept.
    bool remembering_ = false;
    Strided seen_at_;
    Strided remembered_;
    Strided memory_;
    Strided block_seen_at_;
    Strided age_;
    Strided now_;
    Strided sensor_;
    Strided drone_terms_;
    std::int64_t never_ = 0;
    std::int64_t forget_after_ = 0;
    py::ssize_t side_ = 0;
    std::vector<std::pair<py::ssize_t, py::ssize_t>> sensor_cells_;  // per footprint cell
    std::vector<py::ssize_t> row_edges_;
    std::vector<py::ssize_t> column_edges_;
    std::vector<py::ssize_t> block_of_row_;
    std::vector<py::ssize_t> block_of_column_;
    py::ssize_t blocks_down_ = 0;
    py::ssize_t blocks_across_ = 0;
};

// The looks of surveys whose fields are already made: the arguments as
// Footprints takes them, the map's shape from `surveyed`, and `fields`
// (float64, surveys, rows, columns) with `rewards`.
void survey_footprints(const py::object& drones, const py::object& footprint,
                       const py::object& surveyed, const py::object& water,
                       const py::object& new_cells, const py::object& fields,
                       const py::object& rewards, const TeamMemoryArguments& memory) {
    const py::array given =
        three_dimensional(surveyed, "surveyed", "bool", "surveys, rows, columns");
    if (fields.is_none() != rewards.is_none()) {
        throw py::value_error("fields and rewards go together: give both or neither");
    }
    memory.refuse_partial();
    if (memory.given() != 0 && fields.is_none()) {
        throw py::value_error("the team's memory keeps what the fields show: give fields");
    }
    const py::ssize_t count = given.shape(0);
    const Footprints footprints(count, given.shape(1), given.shape(2), drones, footprint, surveyed,
                                water, new_cells, rewards, memory.given() != 0 ? &memory : nullptr);
    py::array values;
    if (!fields.is_none()) {
        values = batch_array<double>(fields, {count, given.shape(1), given.shape(2)}, "fields",
                                     "float64", "surveys, the map's rows and columns", true);
    }
    const char* const base = fields.is_none() ? nullptr : static_cast<const char*>(values.data());
    const std::array<py::ssize_t, 3> strides =
        fields.is_none() ? strides_of(given) : strides_of(values);
    py::gil_scoped_release released;
    Footprints::Workspace work;
    for (py::ssize_t i = 0; i < count; ++i) {
        footprints.look(i, base == nullptr ? nullptr : base + i * strides[0], strides[1],
                        strides[2], work);
    }
}

// advance_all, and the observation of each simulator's new normalised
// density written as it finishes, on the same thread: `observation[i]` its
// block means in float32 (the field itself, rounded, when the observation has
// the map's shape), `density[i]` the field itself, `particles[i]` and
// `fuel_left[i]` what it holds and has left to release; with `drones`,
// `footprint`, `surveyed`, `water` and `new_cells` (and `rewards`) the
// look of Footprints at the new field.
void advance_and_observe(const py::sequence& simulators, const py::object& observation,
                         IntArgument steps, IntArgument threads, const py::object& density,
                         bool gaussian, const py::object& particles, const py::object& fuel_left,
                         const py::object& drones, const py::object& footprint,
                         const py::object& surveyed, const py::object& water,
                         const py::object& new_cells, const py::object& rewards,
                         const TeamMemoryArguments& memory) {
    refuse_negative(steps, threads);
    std::vector<py::object> held;
    const std::vector<SIMULATOR*> engines = simulators_of(simulators, "advance_and_observe", held);
    const auto count = static_cast<py::ssize_t>(engines.size());
    auto [rows, columns] = shared_map_shape(engines, "advance_and_observe");
    // No observation: the fields go only to `density` and the drones' look.
    const bool observing = !observation.is_none();
    if (!observing && count == 0) return;
    py::ssize_t out_rows = 0;
    py::ssize_t out_columns = 0;
    py::array observed;
    BatchTarget observation_target;
    if (observing) {
        const py::array given =
            three_dimensional(observation, "observation", "float32", "simulators, rows, columns");
        if (count == 0) {
            rows = given.shape(1);
            columns = given.shape(2);
        }
        out_rows = given.shape(1);
        out_columns = given.shape(2);
        if (out_rows < 1 || out_columns < 1 || rows % out_rows != 0 || columns % out_columns != 0) {
            throw py::value_error("observation's rows and columns " + shape_text(given) +
                                  " must divide the map's " + std::to_string(rows) + "x" +
                                  std::to_string(columns) + " into equal blocks");
        }
        observed = writable_batch<float>(observation, {count, out_rows, out_columns}, "observation",
                                         "float32", "the number of simulators, then blocks");
        observation_target = BatchTarget(observed);
    }
    BatchTarget density_target;
    py::array densities;
    if (!density.is_none()) {
        densities = writable_batch<double>(density, {count, rows, columns}, "density", "float64",
                                           "the number of simulators, the map's rows and columns");
        density_target = BatchTarget(densities);
    }
    BatchTarget particles_target;
    BatchTarget fuel_target;
    py::array particle_counts;
    py::array fuel_counts;
    if (!particles.is_none()) {
        particle_counts = writable_batch<std::int64_t>(particles, {count}, "particles", "int64",
                                                       "one per simulator");
        particles_target = BatchTarget(particle_counts);
    }
    if (!fuel_left.is_none()) {
        fuel_counts = writable_batch<std::int64_t>(fuel_left, {count}, "fuel_left", "int64",
                                                   "one per simulator");
        fuel_target = BatchTarget(fuel_counts);
    }
    // The drones' look at the new fields: all of its arguments or none.
    const py::object* const look_arguments[] = {&drones, &footprint, &surveyed, &water, &new_cells};
    const char* const look_names[] = {"drones", "footprint", "surveyed", "water", "new_cells"};
    int look_given = 0;
    for (const py::object* argument : look_arguments) look_given += !argument->is_none();
    if (look_given != 0 && look_given != 5) {
        for (int k = 0; k < 5; ++k) {
            if (look_arguments[k]->is_none()) {
                throw py::value_error(std::string("the drones' look needs drones, footprint, "
                                                  "surveyed, water and new_cells; ") +
                                      look_names[k] + " is missing");
            }
        }
    }
    if (look_given == 0 && !rewards.is_none()) {
        throw py::value_error(
            "rewards need the drones' look: drones, footprint, surveyed, water "
            "and new_cells");
    }
    memory.refuse_partial();
    if (look_given == 0 && memory.given() != 0) {
        throw py::value_error(
            "the team's memory needs the drones' look: drones, footprint, surveyed, water "
            "and new_cells");
    }
    std::unique_ptr<const Footprints> footprints;
    if (look_given != 0) {
        footprints = std::make_unique<const Footprints>(count, rows, columns, drones, footprint,
                                                        surveyed, water, new_cells, rewards,
                                                        memory.given() != 0 ? &memory : nullptr);
    }
    if (count == 0) return;
    const bool density_in_column_order =
        density_target.base != nullptr &&
        reinterpret_cast<std::uintptr_t>(density_target.base) % alignof(double) == 0 &&
        density_target.item_bytes % static_cast<py::ssize_t>(sizeof(double)) == 0 &&
        (rows <= 1 || density_target.row_bytes == static_cast<py::ssize_t>(sizeof(double))) &&
        (columns <= 1 ||
         density_target.column_bytes == rows * static_cast<py::ssize_t>(sizeof(double)));

    run_on_pool(engines, threads.value, [&](std::size_t i) {
        SIMULATOR& engine = *engines[i];
        engine.advance(steps.value);
        // Column-major, the engine's own order, is written without a
        // transpose: straight into `density` when its items are laid out so.
        thread_local std::vector<double> scratch;
        thread_local std::vector<double> down;
        double* field = nullptr;
        if (density_in_column_order) {
            field = reinterpret_cast<double*>(density_target.base + static_cast<py::ssize_t>(i) *
                                                                        density_target.item_bytes);
        } else {
            scratch.resize(static_cast<std::size_t>(rows * columns));
            field = scratch.data();
        }
        engine.get_normalized_density_into(field, 1, rows, gaussian);
        if (observing) {
            average_blocks(field, rows, columns, out_rows, out_columns, observation_target, i,
                           down);
        }
        if (density_target.base != nullptr && !density_in_column_order) {
            for (Eigen::Index r = 0; r < rows; ++r) {
                for (Eigen::Index c = 0; c < columns; ++c) {
                    density_target.put(i, r, c, field[static_cast<std::size_t>(r + c * rows)]);
                }
            }
        }
        if (particles_target.base != nullptr) {
            particles_target.put(i, 0, 0,
                                 static_cast<std::int64_t>(engine.contamination_position.cols()));
        }
        if (fuel_target.base != nullptr) {
            fuel_target.put(i, 0, 0, static_cast<std::int64_t>(engine.source_fuel));
        }
        if (footprints) {
            // The field is still in this thread's caches.
            thread_local Footprints::Workspace work;
            footprints->look(static_cast<py::ssize_t>(i), reinterpret_cast<const char*>(field),
                             sizeof(double), rows * static_cast<py::ssize_t>(sizeof(double)), work);
        }
    });
}

// __init__ of both constructors; Map is the path or the matrix.
Eigen::MatrixXi map_of(IntMatrixArgument base_matrix) {
    return std::move(base_matrix).checked("base_matrix");
}
const std::string& map_of(const std::string& path) { return path; }

template <typename Map>
void construct(py::detail::value_and_holder& holder, Map map, FloatArgument _dt, FloatArgument _kw,
               FloatArgument _kc, FloatArgument _gamma, FloatArgument _flow,
               IntArgument _number_of_sources, IntArgument _max_contamination_value,
               IntArgument _source_fuel, IntArgument _random_seed, bool _triangular) {
    refuse_if_built(holder);
    auto&& engine_map = map_of(std::move(map));
    std::unique_ptr<SIMULATOR> simulator;
    {
        // Opening a map file may wait (a FIFO waits for its writer) and
        // reading a large one takes a while; the object is nobody's yet.
        py::gil_scoped_release released;
        simulator = std::make_unique<SIMULATOR>(
            std::move(engine_map), _dt.value, _kw.value, _kc.value, _gamma.value, _flow.value,
            _number_of_sources.value, _max_contamination_value.value, _source_fuel.value,
            _random_seed.value, _triangular);
    }
    refuse_if_built(holder);
    py::detail::initimpl::construct<SimulatorClass>(holder, std::move(simulator), false);
}

// The simulator's state as a dict of Python numbers and numpy arrays, and
// back (the layout is SimulatorState's; docs/usage.md lists the keys).
template <typename Scalar>
py::array array_of_matrix(const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& m) {
    py::array_t<Scalar, py::array::c_style> out({m.rows(), m.cols()});
    auto view = out.template mutable_unchecked<2>();
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
        for (Eigen::Index c = 0; c < m.cols(); ++c) view(r, c) = m(r, c);
    }
    return out;
}

py::dict dict_of_state(const SimulatorState& s) {
    py::dict d;
    d["format"] = s.format;
    d["dt"] = s.dt;
    d["kw"] = s.kw;
    d["kc"] = s.kc;
    d["gamma"] = s.gamma;
    d["flow"] = s.flow;
    d["number_of_sources"] = s.number_of_sources;
    d["max_contamination_value"] = s.max_contamination_value;
    d["source_fuel"] = s.source_fuel;
    d["random_seed"] = s.random_seed;
    d["release_accumulator"] = static_cast<double>(s.release_accumulator);
    d["initiated"] = s.initiated;
    d["step_count"] = s.step_count;
    d["triangular"] = s.triangular;
    d["triangular_amplitude"] = s.triangular_amplitude;
    d["triangular_exponent"] = s.triangular_exponent;
    d["map"] = array_of_matrix(s.map);
    py::array_t<std::uint32_t> words(static_cast<py::ssize_t>(s.random_stream.size()));
    std::copy(s.random_stream.begin(), s.random_stream.end(), words.mutable_data());
    d["random_stream"] = words;
    d["source_points"] = array_of_matrix(s.source_points);
    d["contamination_position"] = array_of_matrix(s.contamination_position);
    d["density"] = array_of_matrix(s.density);
    d["currents_transposed"] = s.currents_transposed;
    d["u"] = array_of_matrix(s.u);
    d["v"] = array_of_matrix(s.v);
    py::array_t<double> wind(s.wind_speed.size());
    std::copy_n(s.wind_speed.data(), s.wind_speed.size(), wind.mutable_data());
    d["wind_speed"] = wind;
    d["tracking_arrival"] = s.tracking_arrival;
    d["first_arrival"] = array_of_matrix(s.first_arrival);
    d["tagging"] = s.tagging;
    py::array_t<std::int32_t> tags(static_cast<py::ssize_t>(s.particle_tags.size()));
    std::copy(s.particle_tags.begin(), s.particle_tags.end(), tags.mutable_data());
    d["particle_tags"] = tags;
    d["console"] = s.console;
    py::dict diagnostics;
    for (const auto& [line, count] : s.diagnostics) diagnostics[py::str(line)] = count;
    d["diagnostics"] = diagnostics;
    d["current_records"] = s.current_records;
    d["second_u"] = array_of_matrix(s.second_u);
    d["second_v"] = array_of_matrix(s.second_v);
    d["current_weight"] = s.current_weight;
    d["current_scale"] = s.current_scale;
    d["current_timed"] = s.current_timed;
    d["current_first_time"] = s.current_first_time;
    d["current_second_time"] = s.current_second_time;
    d["current_seconds_per_step"] = s.current_seconds_per_step;
    return d;
}

// Reads the dict back, refusing what is not of the layout with the key
// named; the engine's from_state checks how the values fit together.
class StateReader {
public:
    explicit StateReader(const py::handle& given) {
        if (!py::isinstance<py::dict>(given)) {
            throw py::type_error("simulator state must be a dict, got " +
                                 py::type::of(given).attr("__name__").cast<std::string>());
        }
        d_ = py::reinterpret_borrow<py::dict>(given);
    }

    SimulatorState read() {
        SimulatorState s;
        // The version first: a state of another layout is named as such, not
        // by the first key that differs.
        s.format = integer<int>("format");
        if (s.format != SimulatorState::kFormat) {
            throw py::value_error("simulator state: format version " + std::to_string(s.format) +
                                  ", where this brinelark reads " +
                                  std::to_string(SimulatorState::kFormat));
        }
        for (auto item : d_) {
            const std::string key = py::str(item.first).cast<std::string>();
            if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
                throw py::value_error("simulator state: unknown key '" + key + "'");
            }
        }
        s.dt = real("dt");
        s.kw = real("kw");
        s.kc = real("kc");
        s.gamma = real("gamma");
        s.flow = real("flow");
        s.number_of_sources = integer<int>("number_of_sources");
        s.max_contamination_value = integer<int>("max_contamination_value");
        s.source_fuel = integer<int>("source_fuel");
        s.random_seed = integer<int>("random_seed");
        const double accumulator = real("release_accumulator");
        s.release_accumulator = static_cast<float>(accumulator);
        if (std::isfinite(accumulator) &&
            static_cast<double>(s.release_accumulator) != accumulator) {
            throw py::value_error(
                "simulator state: release_accumulator is no single-precision value");
        }
        s.initiated = flag("initiated");
        s.step_count = integer<int>("step_count");
        s.triangular = flag("triangular");
        s.triangular_amplitude = real("triangular_amplitude");
        s.triangular_exponent = real("triangular_exponent");
        s.map = matrix<int>("map");
        const py::array words = array_of<std::uint32_t>("random_stream", 1);
        if (words.shape(0) != static_cast<py::ssize_t>(s.random_stream.size())) {
            throw py::value_error("simulator state: random_stream holds " +
                                  std::to_string(words.shape(0)) + " words where it should hold " +
                                  std::to_string(s.random_stream.size()));
        }
        const auto w = words.unchecked<std::uint32_t, 1>();
        for (std::size_t k = 0; k < s.random_stream.size(); ++k) {
            s.random_stream[k] = w(static_cast<py::ssize_t>(k));
        }
        s.source_points = matrix<int>("source_points");
        s.contamination_position = matrix<double>("contamination_position");
        s.density = matrix<int>("density");
        s.currents_transposed = flag("currents_transposed");
        s.u = matrix<double>("u");
        s.v = matrix<double>("v");
        const py::array wind = array_of<double>("wind_speed", 1);
        s.wind_speed.resize(wind.shape(0));
        const auto wv = wind.unchecked<double, 1>();
        for (py::ssize_t k = 0; k < wind.shape(0); ++k) s.wind_speed(k) = wv(k);
        s.tracking_arrival = flag("tracking_arrival");
        s.first_arrival = matrix<int>("first_arrival");
        // States made before particles had tags hold none.
        if (d_.contains("tagging")) {
            s.tagging = flag("tagging");
            const py::array tags = array_of<std::int32_t>("particle_tags", 1);
            const auto tv = tags.unchecked<std::int32_t, 1>();
            s.particle_tags.resize(static_cast<std::size_t>(tags.shape(0)));
            for (py::ssize_t k = 0; k < tags.shape(0); ++k) {
                s.particle_tags[static_cast<std::size_t>(k)] = tv(k);
            }
        }
        s.console = flag("console");
        const py::handle diagnostics = get("diagnostics");
        if (!py::isinstance<py::dict>(diagnostics)) {
            throw py::value_error("simulator state: diagnostics must be a dict of counts");
        }
        for (auto item : py::reinterpret_borrow<py::dict>(diagnostics)) {
            if (!py::isinstance<py::str>(item.first) || !PyLong_Check(item.second.ptr())) {
                throw py::value_error("simulator state: diagnostics must be a dict of counts");
            }
            s.diagnostics[item.first.cast<std::string>()] = item.second.cast<long long>();
        }
        // The records of currents came after the first states were written:
        // a state without them holds none.
        if (d_.contains("current_records")) {
            s.current_records = flag("current_records");
            s.second_u = matrix<double>("second_u");
            s.second_v = matrix<double>("second_v");
            s.current_weight = real("current_weight");
            s.current_scale = real("current_scale");
        }
        if (d_.contains("current_timed")) {
            s.current_timed = flag("current_timed");
            s.current_first_time = real("current_first_time");
            s.current_second_time = real("current_second_time");
            s.current_seconds_per_step = real("current_seconds_per_step");
        }
        return s;
    }

private:
    static constexpr const char* kKeys[] = {"format",
                                            "dt",
                                            "kw",
                                            "kc",
                                            "gamma",
                                            "flow",
                                            "number_of_sources",
                                            "max_contamination_value",
                                            "source_fuel",
                                            "random_seed",
                                            "release_accumulator",
                                            "initiated",
                                            "step_count",
                                            "triangular",
                                            "triangular_amplitude",
                                            "triangular_exponent",
                                            "map",
                                            "random_stream",
                                            "source_points",
                                            "contamination_position",
                                            "density",
                                            "currents_transposed",
                                            "u",
                                            "v",
                                            "wind_speed",
                                            "tracking_arrival",
                                            "first_arrival",
                                            "tagging",
                                            "particle_tags",
                                            "console",
                                            "diagnostics",
                                            "current_records",
                                            "second_u",
                                            "second_v",
                                            "current_weight",
                                            "current_scale",
                                            "current_timed",
                                            "current_first_time",
                                            "current_second_time",
                                            "current_seconds_per_step"};

    py::handle get(const char* key) {
        if (!d_.contains(key)) {
            throw py::value_error(std::string("simulator state has no '") + key + "'");
        }
        return d_[key];
    }

    template <typename Int>
    Int integer(const char* key) {
        const py::handle value = get(key);
        if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr())) {
            throw py::value_error(std::string("simulator state: ") + key + " must be an int, got " +
                                  py::type::of(value).attr("__name__").cast<std::string>());
        }
        const long long wide = value.cast<long long>();
        if (wide < std::numeric_limits<Int>::min() || wide > std::numeric_limits<Int>::max()) {
            throw py::value_error(std::string("simulator state: ") + key + " is " +
                                  std::to_string(wide) + ", beyond 32 bits");
        }
        return static_cast<Int>(wide);
    }

    double real(const char* key) {
        const py::handle value = get(key);
        if (!PyFloat_Check(value.ptr())) {
            throw py::value_error(std::string("simulator state: ") + key +
                                  " must be a float, got " +
                                  py::type::of(value).attr("__name__").cast<std::string>());
        }
        return value.cast<double>();
    }

    bool flag(const char* key) {
        const py::handle value = get(key);
        if (!PyBool_Check(value.ptr())) {
            throw py::value_error(std::string("simulator state: ") + key + " must be a bool, got " +
                                  py::type::of(value).attr("__name__").cast<std::string>());
        }
        return value.cast<bool>();
    }

    template <typename Scalar>
    py::array array_of(const char* key, int dimensions) {
        const py::handle value = get(key);
        const py::dtype wanted = py::dtype::of<Scalar>();
        if (!py::isinstance<py::array>(value) ||
            !py::reinterpret_borrow<py::array>(value).dtype().equal(wanted) ||
            py::reinterpret_borrow<py::array>(value).ndim() != dimensions) {
            std::string got = py::type::of(value).attr("__name__").cast<std::string>();
            if (py::isinstance<py::array>(value)) {
                const auto a = py::reinterpret_borrow<py::array>(value);
                got = py::str(a.dtype()).cast<std::string>() + " of shape " + shape_text(a);
            }
            throw py::value_error(std::string("simulator state: ") + key + " must be a " +
                                  py::str(wanted).cast<std::string>() + " array of " +
                                  std::to_string(dimensions) + " dimension" +
                                  (dimensions == 1 ? "" : "s") + ", got " + got);
        }
        return py::reinterpret_borrow<py::array>(value);
    }

    template <typename Scalar>
    Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> matrix(const char* key) {
        const py::array a = array_of<Scalar>(key, 2);
        const auto view = a.unchecked<Scalar, 2>();
        Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> m(a.shape(0), a.shape(1));
        for (py::ssize_t r = 0; r < a.shape(0); ++r) {
            for (py::ssize_t c = 0; c < a.shape(1); ++c) m(r, c) = view(r, c);
        }
        return m;
    }

    py::dict d_;
};

std::unique_ptr<SIMULATOR> simulator_of_state(const py::object& given) {
    SimulatorState state = StateReader(given).read();
    py::gil_scoped_release released;
    try {
        return SIMULATOR::from_state(state);
    } catch (const std::invalid_argument& error) {
        // Raised as ValueError: a state that does not fit is a bad value.
        throw py::value_error(error.what());
    }
}

py::dict state_of(py::object self) {
    SIMULATOR& simulator = engine_of(self);
    auto lock = lock_with_gil_held(simulator);
    return dict_of_state(simulator.state());
}

void set_state(py::detail::value_and_holder& holder, const py::object& state) {
    refuse_if_built(holder);
    std::unique_ptr<SIMULATOR> simulator = simulator_of_state(state);
    refuse_if_built(holder);
    py::detail::initimpl::construct<SimulatorClass>(holder, std::move(simulator), false);
}

// pybind11 ignores __init__ on an instance it has built: it returns None
// before any overload runs, and the caller believes it has a new simulator.
// The class's __init__ is pybind11's behind this check; `overloads` is
// pybind11's __init__ and args start with the instance.
PyObject* init_once(PyObject* overloads, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) > 0) {
        const py::handle self = PyTuple_GET_ITEM(args, 0);
        const py::detail::type_info* type = py::detail::get_type_info(typeid(SIMULATOR));
        if (PyObject_TypeCheck(self.ptr(), type->type)) {
            try {
                refuse_if_built(holder_of(self));
            } catch (py::builtin_exception& error) {
                error.set_error();
                return nullptr;
            } catch (py::error_already_set& error) {
                error.restore();
                return nullptr;
            }
        }
    }
    return PyObject_Call(overloads, args, kwargs);
}

// `name` is "__init__" or "__setstate__", both of which build the engine
// into an instance and are ignored by pybind11 on one it has built.
template <int kWhich>
void build_only_once(py::handle cls, const char* name) {
    static PyMethodDef definition{
        name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init_once)),
        METH_VARARGS | METH_KEYWORDS, nullptr};
    static std::string doc;
    const py::object overloads = py::dict(cls.attr("__dict__"))[name];
    doc = py::str(overloads.attr("__doc__")).cast<std::string>();
    definition.ml_doc = doc.c_str();
    const auto function =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&definition, overloads.ptr(), nullptr));
    if (!function) throw py::error_already_set();
    const auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!method) throw py::error_already_set();
    py::setattr(cls, name, method);
}

void init_only_once(py::handle cls) {
    build_only_once<0>(cls, "__init__");
    build_only_once<1>(cls, "__setstate__");
}

// pybind11 leaves its properties nameless, so that assigning one says
// "property '' of 'brinelark' object has no setter": each takes the name it
// is registered under.
void name_properties(py::handle cls) {
    for (auto [name, attribute] : py::dict(cls.attr("__dict__"))) {
        if (PyObject_TypeCheck(attribute.ptr(), &PyProperty_Type)) {
            py::setattr(attribute, "__name__", name);
        }
    }
}

}  // namespace

PYBIND11_MODULE(brinelark, m) {
    m.doc() = "optional module docstring";
    // An engine refusal is the RuntimeError it always was, with its kind
    // beside the message, so that the package names the input to blame
    // without reading the words.
    py::register_local_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const EngineRefusal& refusal) {
            py::object error =
                py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(py::str(refusal.what()));
            error.attr("refusal") = py::str(refusal_name(refusal.kind));
            PyErr_SetObject(PyExc_RuntimeError, error.ptr());
        }
    });

    SimulatorClass(m, "brinelark")
        .def("__init__", &construct<std::string>, py::detail::is_new_style_constructor(),
             py::detail::ConstructorArguments{"_filepath"})
        .def("__init__", &construct<IntMatrixArgument>, py::detail::is_new_style_constructor(),
             py::detail::ConstructorArguments{"base_matrix"})
        .def(
            "step",
            [](SIMULATOR& simulator) {
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.step();
            },
            py::call_guard<py::gil_scoped_release>())
        .def(
            "reset",
            [](SIMULATOR& simulator, IntArgument _seed, IntMatrixArgument _source_points_pos,
               Eigen::MatrixXd _v, Eigen::MatrixXd _u, Eigen::VectorXd _wind_speed,
               Eigen::MatrixXd _contamination_position) {
                Eigen::MatrixXi sources =
                    std::move(_source_points_pos).checked("_source_points_pos");
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.reset(_seed.value, std::move(sources), std::move(_v), std::move(_u),
                                std::move(_wind_speed), std::move(_contamination_position));
            },
            "_seed"_a = IntArgument{-1}, "_source_points_pos"_a = IntMatrixArgument{},
            "_v"_a = Eigen::MatrixXd(), "_u"_a = Eigen::MatrixXd(),
            "_wind_speed"_a = Eigen::VectorXd(), "_contamination_position"_a = Eigen::MatrixXd(),
            py::call_guard<py::gil_scoped_release>())
        .def(
            "get_normalized_density",
            [](SIMULATOR& simulator, bool gaussian) {
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                return simulator.get_normalized_density(gaussian);
            },
            "gaussian"_a = true, py::call_guard<py::gil_scoped_release>())
        .def_property_readonly(
            "source_points",
            [](py::object self) { return member_view(std::move(self), &SIMULATOR::source_points); })
        .def_property_readonly("contamination_position",
                               [](py::object self) {
                                   return member_view(std::move(self),
                                                      &SIMULATOR::contamination_position);
                               })
        .def_property_readonly(
            "density",
            [](py::object self) { return member_view(std::move(self), &SIMULATOR::density); })
        .def_property_readonly(
            "x", [](py::object self) { return member_view(std::move(self), &SIMULATOR::x); })
        .def_property_readonly(
            "y", [](py::object self) { return member_view(std::move(self), &SIMULATOR::y); })
        .def_property_readonly("u",
                               [](py::object self) {
                                   return member_view(std::move(self), &SIMULATOR::u, false, true);
                               })
        .def_property_readonly("v",
                               [](py::object self) {
                                   return member_view(std::move(self), &SIMULATOR::v, false, true);
                               })
        .def_property_readonly("wind_speed",
                               [](py::object self) {
                                   return member_view(std::move(self), &SIMULATOR::wind_speed,
                                                      true);
                               })
        .def(
            "advance",
            [](SIMULATOR& simulator, IntArgument steps) {
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.advance(steps.value);
            },
            "steps"_a, py::call_guard<py::gil_scoped_release>(), module_docs::advance)
        .def(
            "set_currents",
            [](SIMULATOR& simulator, Eigen::MatrixXd u, Eigen::MatrixXd v) {
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.set_currents(std::move(u), std::move(v));
            },
            "u"_a, "v"_a, py::call_guard<py::gil_scoped_release>(), module_docs::set_currents)
        .def(
            "set_current_records",
            [](SIMULATOR& simulator, Eigen::MatrixXd first_u, Eigen::MatrixXd first_v,
               Eigen::MatrixXd second_u, Eigen::MatrixXd second_v) {
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.set_current_records(std::move(first_u), std::move(first_v),
                                              std::move(second_u), std::move(second_v));
            },
            "first_u"_a, "first_v"_a, "second_u"_a, "second_v"_a,
            py::call_guard<py::gil_scoped_release>(),
            "Hold two records of currents that the step blends.\n"
            "\n"
            "Until `set_current_blend` says otherwise a particle reads the first record,\n"
            "exactly as after ``set_currents(first_u, first_v)``. `set_currents` and\n"
            "`reset` let go of both records; both are part of `state`.\n"
            "\n"
            "Parameters\n"
            "----------\n"
            "first_u, first_v : array_like of float64, shape (rows, columns)\n"
            "    The first record: the column and the row component in cells per unit\n"
            "    of `dt`, as `set_currents` takes ``u`` and ``v``.\n"
            "second_u, second_v : array_like of float64, shape (rows, columns)\n"
            "    The second record, likewise.\n"
            "\n"
            "Raises\n"
            "------\n"
            "RuntimeError\n"
            "    A shape or a value `set_currents` would refuse, with its message,\n"
            "    before either record is taken; \"Environment not initiated!\" before a\n"
            "    successful `reset`.")
        .def(
            "push_current_record",
            [](SIMULATOR& simulator, Eigen::MatrixXd u, Eigen::MatrixXd v) {
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.push_current_record(std::move(u), std::move(v));
            },
            "u"_a, "v"_a, py::call_guard<py::gil_scoped_release>(),
            "Make the second record of currents the first and hold a new second.\n"
            "\n"
            "The blend's weight goes back to 0, its scale stays.\n"
            "\n"
            "Parameters\n"
            "----------\n"
            "u, v : array_like of float64, shape (rows, columns)\n"
            "    The new second record: column and row component in cells per unit of\n"
            "    `dt`.\n"
            "\n"
            "Raises\n"
            "------\n"
            "RuntimeError\n"
            "    No records held (`set_current_records` first), or a field\n"
            "    `set_currents` would refuse.")
        .def(
            "set_shared_records",
            [](SIMULATOR& simulator, std::shared_ptr<CurrentRecord> records) {
                if (!records) throw py::type_error("records must be a CurrentRecord, not None");
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.set_shared_records(std::move(records));
            },
            "records"_a, py::call_guard<py::gil_scoped_release>(), module_docs::set_shared_records)
        .def(
            "set_current_blend",
            [](SIMULATOR& simulator, double weight, double scale) {
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.set_current_blend(weight, scale);
            },
            "weight"_a, "scale"_a = 1.0, py::call_guard<py::gil_scoped_release>(),
            "Set the blend of the two records the next steps read.\n"
            "\n"
            "At each particle's cell the step reads ``((1 - weight) * first + weight *\n"
            "second) * scale``, computed in that order, so a step gives the same bits as\n"
            "one after `set_currents` with that field; ``weight`` 0 reads the first\n"
            "record alone (times ``scale``).\n"
            "\n"
            "Parameters\n"
            "----------\n"
            "weight : float\n"
            "    The second record's weight, in 0..1.\n"
            "scale : float, default 1.0\n"
            "    A factor on the blend, finite.\n"
            "\n"
            "Raises\n"
            "------\n"
            "ValueError\n"
            "    A weight outside 0..1 or a scale that is not finite.\n"
            "RuntimeError\n"
            "    No records held.")
        .def(
            "set_current_times",
            [](SIMULATOR& simulator, double first_time, double second_time, double seconds_per_step,
               double scale) {
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.set_current_times(first_time, second_time, seconds_per_step, scale);
            },
            "first_time"_a, "second_time"_a, "seconds_per_step"_a, "scale"_a = 1.0,
            py::call_guard<py::gil_scoped_release>(),
            "Let each step work out the blend's weight from its own time.\n"
            "\n"
            "A step at ``t = step_count * seconds_per_step`` reads the weight ``(t -\n"
            "first_time) / (second_time - first_time)`` (0 where the times are equal),\n"
            "the arithmetic the package does per step, so `advance` over many steps\n"
            "gives the bits of a weight set before each; a step whose time lies outside\n"
            "the two records is refused (RuntimeError) before it moves anything.\n"
            "`set_current_blend`, `push_current_record`, `set_current_records`,\n"
            "`set_currents` and `reset` end it.\n"
            "\n"
            "Parameters\n"
            "----------\n"
            "first_time, second_time : float\n"
            "    The records' times in seconds, in order.\n"
            "seconds_per_step : float\n"
            "    The length of a step in seconds, positive.\n"
            "scale : float, default 1.0\n"
            "    A factor on the blend, finite.\n"
            "\n"
            "Raises\n"
            "------\n"
            "ValueError\n"
            "    Times out of order or not finite, a step length that is not positive.\n"
            "RuntimeError\n"
            "    No records held.")
        .def_property_readonly(
            "current_blend",
            [](py::object self) {
                SIMULATOR& simulator = engine_of(self);
                auto lock = lock_with_gil_held(simulator);
                return py::make_tuple(simulator.holds_current_records(), simulator.current_weight(),
                                      simulator.current_record_scale());
            },
            "What the step reads of records of currents: (held, weight, scale).\n"
            "\n"
            "``(False, 0.0, 1.0)`` while no records are held (see\n"
            "`set_current_records`, `set_current_blend`).")
        .def(
            "set_wind",
            [](SIMULATOR& simulator, Eigen::VectorXd wind) {
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.set_wind(std::move(wind));
            },
            "wind"_a, py::call_guard<py::gil_scoped_release>(), module_docs::set_wind)
        .def(
            "currents",
            [](py::object self) {
                SIMULATOR& simulator = engine_of(self);
                auto lock = lock_with_gil_held(simulator);
                return simulator.currents();
            },
            module_docs::currents)
        .def(
            "track_arrival",
            [](py::object self, bool on) {
                SIMULATOR& simulator = engine_of(self);
                auto lock = lock_with_gil_held(simulator);
                simulator.track_arrival(on);
            },
            "on"_a = true, module_docs::track_arrival)
        .def(
            "add_particles",
            [](SIMULATOR& simulator, Eigen::MatrixXd positions,
               std::optional<IntMatrixArgument> tags) {
                std::vector<std::int32_t> labels;
                if (tags) {
                    Eigen::MatrixXi values = std::move(*tags).checked("tags");
                    labels.assign(values.data(), values.data() + values.size());
                }
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.add_particles(positions, labels);
            },
            "positions"_a, "tags"_a = py::none(), py::call_guard<py::gil_scoped_release>(),
            module_docs::add_particles)
        .def_property_readonly(
            "particle_tags",
            [](py::object self) {
                SIMULATOR& simulator = engine_of(self);
                auto lock = lock_with_gil_held(simulator);
                py::array_t<std::int32_t> out(
                    static_cast<py::ssize_t>(simulator.contamination_position.cols()));
                std::int32_t* data = out.mutable_data();
                if (simulator.tagging) {
                    std::copy(simulator.particle_tags.begin(), simulator.particle_tags.end(), data);
                } else {
                    std::fill_n(data, out.size(), 0);
                }
                return out;
            },
            module_docs::particle_tags)
        .def("get_normalized_density_into", &get_normalized_density_into, "out"_a,
             "gaussian"_a = true, module_docs::get_normalized_density_into)
        .def_property_readonly(
            "first_arrival",
            [](py::object self) { return member_view(std::move(self), &SIMULATOR::first_arrival); },
            module_docs::first_arrival)
        .def_property_readonly(
            "step_count",
            [](py::object self) { return member_value(std::move(self), &SIMULATOR::step_count); },
            module_docs::step_count)
        .def_property_readonly(
            "fuel_left",
            [](py::object self) { return member_value(std::move(self), &SIMULATOR::source_fuel); },
            module_docs::fuel_left)
        .def_property_readonly(
            "initiated",
            [](py::object self) { return member_value(std::move(self), &SIMULATOR::initiated); },
            module_docs::initiated)
        .def_property_readonly(
            "dt", [](py::object self) { return member_value(std::move(self), &SIMULATOR::dt); },
            module_docs::dt)
        .def_property_readonly(
            "kw", [](py::object self) { return member_value(std::move(self), &SIMULATOR::kw); },
            module_docs::kw)
        .def_property_readonly(
            "kc", [](py::object self) { return member_value(std::move(self), &SIMULATOR::kc); },
            module_docs::kc)
        .def_property_readonly(
            "gamma",
            [](py::object self) { return member_value(std::move(self), &SIMULATOR::gamma); },
            module_docs::gamma)
        .def_property_readonly(
            "flow", [](py::object self) { return member_value(std::move(self), &SIMULATOR::flow); },
            module_docs::flow)
        .def_property_readonly(
            "number_of_sources",
            [](py::object self) {
                return member_value(std::move(self), &SIMULATOR::number_of_sources);
            },
            module_docs::number_of_sources)
        .def_property_readonly(
            "max_contamination_value",
            [](py::object self) {
                return member_value(std::move(self), &SIMULATOR::max_contamination_value);
            },
            module_docs::max_contamination_value)
        .def_property_readonly(
            "random_seed",
            [](py::object self) { return member_value(std::move(self), &SIMULATOR::random_seed); },
            module_docs::random_seed)
        .def_property_readonly(
            "triangular",
            [](py::object self) { return member_value(std::move(self), &SIMULATOR::triangular); },
            module_docs::triangular)
        .def_property(
            "console",
            [](py::object self) { return member_value(std::move(self), &SIMULATOR::console); },
            [](py::object self, bool on) {
                SIMULATOR& simulator = engine_of(self);
                auto lock = lock_with_gil_held(simulator);
                simulator.console = on;
            },
            module_docs::console)
        .def_property_readonly(
            "diagnostics",
            [](py::object self) { return member_value(std::move(self), &SIMULATOR::diagnostics); },
            module_docs::diagnostics)
        .def("state", &state_of, module_docs::state)
        .def_static("from_state", &simulator_of_state, "state"_a, module_docs::from_state)
        .def("__getstate__", &state_of)
        .def("__setstate__", &set_state, py::detail::is_new_style_constructor(), "state"_a);

    init_only_once(m.attr("brinelark"));
    name_properties(m.attr("brinelark"));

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
        .def_static(
            "pair",
            [](const CurrentRecord& first, const CurrentRecord& second) {
                if (first.fields() != 1 || second.fields() != 1) {
                    throw py::value_error("a pair is made of two single records");
                }
                if (first.rows() != second.rows() || first.cols() != second.cols()) {
                    throw py::value_error("the two records of a pair must have one shape");
                }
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
                if (record.unreached_row() < 0) return py::none();
                return py::make_tuple(record.unreached_row(), record.unreached_col());
            },
            module_docs::CurrentRecord_unreached)
        .def_property_readonly(
            "nbytes", [](const CurrentRecord& record) { return record.bytes(); },
            module_docs::CurrentRecord_nbytes);
    m.def("regrid_bilinear", &regrid_of, "values"_a, "row_lower"_a, "row_weight"_a, "col_lower"_a,
          "col_weight"_a, module_docs::regrid_bilinear);

    m.def("advance_all", &advance_all, "simulators"_a, "steps"_a = IntArgument{1},
          "threads"_a = IntArgument{0}, "out"_a = py::none(), "gaussian"_a = true,
          module_docs::advance_all);
    m.def(
        "advance_and_observe",
        [](const py::sequence& simulators, const py::object& observation, IntArgument steps,
           IntArgument threads, const py::object& density, bool gaussian,
           const py::object& particles, const py::object& fuel_left, const py::object& drones,
           const py::object& footprint, const py::object& surveyed, const py::object& water,
           const py::object& new_cells, const py::object& rewards, py::object seen_at,
           py::object remembered, py::object memory, py::object block_seen_at, py::object age,
           py::object now, py::object sensor, py::object drone_terms, std::int64_t never,
           std::int64_t forget_after) {
            const TeamMemoryArguments team{std::move(seen_at),
                                           std::move(remembered),
                                           std::move(memory),
                                           std::move(block_seen_at),
                                           std::move(age),
                                           std::move(now),
                                           std::move(sensor),
                                           std::move(drone_terms),
                                           never,
                                           forget_after};
            advance_and_observe(simulators, observation, steps, threads, density, gaussian,
                                particles, fuel_left, drones, footprint, surveyed, water, new_cells,
                                rewards, team);
        },
        "simulators"_a, "observation"_a, "steps"_a = IntArgument{1}, "threads"_a = IntArgument{0},
        py::kw_only(), "density"_a = py::none(), "gaussian"_a = true, "particles"_a = py::none(),
        "fuel_left"_a = py::none(), "drones"_a = py::none(), "footprint"_a = py::none(),
        "surveyed"_a = py::none(), "water"_a = py::none(), "new_cells"_a = py::none(),
        "rewards"_a = py::none(), "seen_at"_a = py::none(), "remembered"_a = py::none(),
        "memory"_a = py::none(), "block_seen_at"_a = py::none(), "age"_a = py::none(),
        "now"_a = py::none(), "sensor"_a = py::none(), "drone_terms"_a = py::none(), "never"_a = 0,
        "forget_after"_a = 0, module_docs::advance_and_observe);
    m.def(
        "survey_footprints",
        [](const py::object& drones, const py::object& footprint, const py::object& surveyed,
           const py::object& water, const py::object& new_cells, const py::object& fields,
           const py::object& rewards, py::object seen_at, py::object remembered, py::object memory,
           py::object block_seen_at, py::object age, py::object now, py::object sensor,
           py::object drone_terms, std::int64_t never, std::int64_t forget_after) {
            const TeamMemoryArguments team{std::move(seen_at),
                                           std::move(remembered),
                                           std::move(memory),
                                           std::move(block_seen_at),
                                           std::move(age),
                                           std::move(now),
                                           std::move(sensor),
                                           std::move(drone_terms),
                                           never,
                                           forget_after};
            survey_footprints(drones, footprint, surveyed, water, new_cells, fields, rewards, team);
        },
        "drones"_a, "footprint"_a, "surveyed"_a, "water"_a, "new_cells"_a, py::kw_only(),
        "fields"_a = py::none(), "rewards"_a = py::none(), "seen_at"_a = py::none(),
        "remembered"_a = py::none(), "memory"_a = py::none(), "block_seen_at"_a = py::none(),
        "age"_a = py::none(), "now"_a = py::none(), "sensor"_a = py::none(),
        "drone_terms"_a = py::none(), "never"_a = 0, "forget_after"_a = 0,
        module_docs::survey_footprints);

    // The threads advance_all keeps between calls go before the interpreter
    // does, so that none is left waiting on a lock of a process in its exit.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        py::gil_scoped_release released;
        stop_module_pool();
    }));

    // A signal that stops a map file's open() or read() (Ctrl-C while a FIFO
    // waits for its writer) runs its Python handler here; if that raises, the
    // constructor gives up with the handler's exception.
    MAP::on_interrupted_read = [] {
        py::gil_scoped_acquire held;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    };

    m.attr("__version__") = MACRO_STRINGIFY(VERSION_INFO);
}
