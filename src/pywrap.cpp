// The Python face of the engine: the module brinelark and its class brinelark,
// which wraps SIMULATOR. Arguments are converted here, the engine runs without
// the interpreter lock, and engine members are handed out as read-only numpy
// views.
#include "basic_simulator.h"
#include "batch.h"
#include "module_docs.h"
#include "survey.h"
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
py::object member_view(py::object self, Storage SIMULATOR::* member, bool one_dimensional = false) {
    SIMULATOR& simulator = engine_of(self);
    auto lock = lock_with_gil_held(simulator);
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

// An array as the engine takes it: its data and byte strides. The engine
// writes only into the arrays checked writable.
Strided strided(const py::array& array) {
    Strided view;
    view.base = const_cast<char*>(static_cast<const char*>(array.data()));
    for (py::ssize_t k = 0; k < array.ndim() && k < 4; ++k) {
        view.strides[static_cast<std::size_t>(k)] = array.strides(k);
    }
    return view;
}

void get_normalized_density_into(py::object self, const py::object& out, bool gaussian) {
    SIMULATOR& simulator = engine_of(self);
    py::array array = writable_float64(out, {simulator.map->size_y, simulator.map->size_x},
                                       "the map's rows and columns");
    char* const base = static_cast<char*>(array.mutable_data());
    const py::ssize_t row_bytes = array.strides(0);
    const py::ssize_t column_bytes = array.strides(1);
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> lock(simulator.call_mutex);
    write_density(simulator, base, row_bytes, column_bytes, gaussian);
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

// run_batch without the interpreter lock; the first error of any simulator
// is raised once all have finished.
void run_on_pool(const std::vector<SIMULATOR*>& engines, int threads,
                 const std::function<void(std::size_t)>& each) {
    py::gil_scoped_release released;
    run_batch(engines, threads, each);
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
    // Where simulator i's field goes: out[i], none without out.
    Strided targets;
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
        targets = strided(array);
    }

    run_on_pool(engines, threads.value, [&](std::size_t i) {
        engines[i]->advance(steps.value);
        if (!out.is_none()) {
            write_density(*engines[i], targets.base + targets.offset(static_cast<py::ssize_t>(i)),
                          targets.strides[1], targets.strides[2], gaussian);
        }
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

// The drones' look of `count` surveys of a rows x columns map: its arguments
// checked (naming the one that is wrong) and handed to the engine's
// Footprints, which reads and writes them in place.
class SurveyLook {
public:
    SurveyLook(py::ssize_t count, py::ssize_t rows, py::ssize_t columns, const py::object& drones,
               const py::object& footprint, const py::object& surveyed, const py::object& water,
               const py::object& new_cells, const py::object& rewards,
               const TeamMemoryArguments* memory = nullptr) {
        SurveyArrays arrays;
        arrays.count = count;
        arrays.rows = rows;
        arrays.columns = columns;
        arrays.surveyed = strided(batch_array<bool>(surveyed, {count, rows, columns}, "surveyed",
                                                    "bool", "surveys, the map's rows and columns"));
        const py::array positions = batch_array<std::int64_t>(
            drones, {count, -1, 2}, "drones", "int64", "surveys, drones, (row, column)", true);
        const py::array offsets = batch_array<std::int64_t>(footprint, {-1, 2}, "footprint",
                                                            "int64", "(row, column) offsets", true);
        arrays.drones = strided(positions);
        arrays.drone_count = positions.shape(1);
        arrays.footprint = strided(offsets);
        arrays.footprint_cells = offsets.shape(0);
        arrays.water = strided(batch_array<bool>(water, {rows, columns}, "water", "bool",
                                                 "the map's rows and columns", true));
        arrays.new_cells = strided(
            batch_array<std::int64_t>(new_cells, {count}, "new_cells", "int64", "one per survey"));
        // Whether there are rewards is the argument's: an array of no
        // surveys has no data either.
        arrays.rewarded = !rewards.is_none();
        if (arrays.rewarded) {
            arrays.rewards = strided(
                batch_array<double>(rewards, {count}, "rewards", "float64", "one per survey"));
        }
        if (memory == nullptr) {
            footprints_.emplace(arrays);
        } else {
            const TeamMemory team = team_memory(count, rows, columns, arrays.drone_count, *memory);
            footprints_.emplace(arrays, &team);
        }
    }

    const Footprints& footprints() const { return *footprints_; }

private:
    // The team's memory arguments checked against the surveys and their
    // drones; the engine checks the footprint against the sensor's side.
    static TeamMemory team_memory(py::ssize_t count, py::ssize_t rows, py::ssize_t columns,
                                  py::ssize_t drones, const TeamMemoryArguments& memory) {
        if (memory.never < 0) {
            throw py::value_error("never must not be negative, got " +
                                  std::to_string(memory.never));
        }
        if (memory.forget_after < 0) {
            throw py::value_error("forget_after must not be negative, got " +
                                  std::to_string(memory.forget_after));
        }
        TeamMemory team;
        team.never = memory.never;
        team.forget_after = memory.forget_after;
        team.seen_at =
            strided(batch_array<std::int64_t>(memory.seen_at, {count, rows, columns}, "seen_at",
                                              "int64", "surveys, the map's rows and columns"));
        team.remembered =
            strided(batch_array<float>(memory.remembered, {count, rows, columns}, "remembered",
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
        team.blocks_down = down;
        team.blocks_across = across;
        team.memory = strided(batch_array<float>(memory.memory, {count, down, across}, "memory",
                                                 "float32", "surveys, blocks down, blocks across"));
        team.block_seen_at = strided(
            batch_array<std::int64_t>(memory.block_seen_at, {count, down, across}, "block_seen_at",
                                      "int64", "surveys, then memory's blocks"));
        team.age = strided(batch_array<float>(memory.age, {count, down, across}, "age", "float32",
                                              "surveys, then memory's blocks"));
        team.now = strided(
            batch_array<std::int64_t>(memory.now, {count}, "now", "int64", "one per survey", true));
        team.drone_terms =
            strided(batch_array<double>(memory.drone_terms, {count, drones, 3}, "drone_terms",
                                        "float64", "surveys, drones, three terms"));
        const py::array view = batch_array<float>(memory.sensor, {count, drones, -1, -1}, "sensor",
                                                  "float32", "surveys, drones, side, side");
        team.side = view.shape(2);
        if (team.side != view.shape(3) || team.side % 2 == 0) {
            throw py::value_error("sensor's last two extents must be one odd side, got " +
                                  shape_text(view));
        }
        team.sensor = strided(view);
        return team;
    }

    std::optional<Footprints> footprints_;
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
    const SurveyLook look(count, given.shape(1), given.shape(2), drones, footprint, surveyed, water,
                          new_cells, rewards, memory.given() != 0 ? &memory : nullptr);
    Strided values;
    if (!fields.is_none()) {
        values =
            strided(batch_array<double>(fields, {count, given.shape(1), given.shape(2)}, "fields",
                                        "float64", "surveys, the map's rows and columns", true));
    }
    py::gil_scoped_release released;
    look.footprints().look_all(values);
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
    Observation observed;
    observed.gaussian = gaussian;
    if (observing) {
        const py::array given =
            three_dimensional(observation, "observation", "float32", "simulators, rows, columns");
        if (count == 0) {
            rows = given.shape(1);
            columns = given.shape(2);
        }
        const py::ssize_t out_rows = given.shape(1);
        const py::ssize_t out_columns = given.shape(2);
        if (out_rows < 1 || out_columns < 1 || rows % out_rows != 0 || columns % out_columns != 0) {
            throw py::value_error("observation's rows and columns " + shape_text(given) +
                                  " must divide the map's " + std::to_string(rows) + "x" +
                                  std::to_string(columns) + " into equal blocks");
        }
        observed.observation = strided(
            writable_batch<float>(observation, {count, out_rows, out_columns}, "observation",
                                  "float32", "the number of simulators, then blocks"));
        observed.out_rows = out_rows;
        observed.out_columns = out_columns;
    }
    observed.rows = rows;
    observed.columns = columns;
    if (!density.is_none()) {
        observed.density =
            strided(writable_batch<double>(density, {count, rows, columns}, "density", "float64",
                                           "the number of simulators, the map's rows and columns"));
    }
    if (!particles.is_none()) {
        observed.particles = strided(writable_batch<std::int64_t>(particles, {count}, "particles",
                                                                  "int64", "one per simulator"));
    }
    if (!fuel_left.is_none()) {
        observed.fuel_left = strided(writable_batch<std::int64_t>(fuel_left, {count}, "fuel_left",
                                                                  "int64", "one per simulator"));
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
    std::optional<SurveyLook> look;
    if (look_given != 0) {
        look.emplace(count, rows, columns, drones, footprint, surveyed, water, new_cells, rewards,
                     memory.given() != 0 ? &memory : nullptr);
        observed.footprints = &look->footprints();
    }
    if (count == 0) return;
    run_on_pool(engines, threads.value, [&](std::size_t i) {
        advance_and_observe_one(*engines[i], i, steps.value, observed);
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
        .def_property_readonly(
            "u", [](py::object self) { return member_view(std::move(self), &SIMULATOR::u); })
        .def_property_readonly(
            "v", [](py::object self) { return member_view(std::move(self), &SIMULATOR::v); })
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
            "refuel",
            [](SIMULATOR& simulator, IntArgument fuel) {
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.refuel(fuel.value);
            },
            "fuel"_a, py::call_guard<py::gil_scoped_release>(), module_docs::refuel)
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
