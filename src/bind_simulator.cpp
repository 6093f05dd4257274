// The class brinelark: its constructors, its methods and its properties
// over the simulator's members.
#include "batch.h"
#include "bind_support.h"
#include "module_docs.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using namespace pybind11::literals;

namespace pybind11 {
namespace detail {

// The constructor arguments: the map's name, then the ten that follow it in
// both constructors, with their defaults.
struct ConstructorArguments {
    // The one name in which the two constructors differ: "_filepath" for the path, "base_matrix"
    // for the matrix. The pointer is kept as given, so it must outlive registration; both callers
    // pass string literals.
    const char* map;
};

// Makes ConstructorArguments usable as a single extra of cls.def: pybind11 looks up
// process_attribute for each extra it is given, and this one expands into eleven argument records.
// Both constructors get the same names and defaults from this one place.
template <>
struct process_attribute<ConstructorArguments> : process_attribute_default<ConstructorArguments> {
    // pybind11 calls this once per constructor while it fills that constructor's record. Records
    // are matched to C++ parameters by position, so they must be added in the order in which
    // construct takes its parameters after the holder.
    static void init(const ConstructorArguments& arguments, function_record* record) {
        using namespace pybind11::literals;
        // Added first and without a default, so the map is the only argument a caller must give.
        process_attribute<arg>::init(arg(arguments.map), record);
        // Each default becomes a Python object as its arg_v is built, so FloatArgument and
        // IntArgument must be convertible to Python by then. Swapping two entries of the same type
        // would still compile, but would bind the names to the wrong parameters of construct.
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

// With this policy and the instance as parent, numpy gets the engine's own memory instead of a
// copy, and the array holds a reference to the instance.
const py::return_value_policy byref = py::return_value_policy::reference_internal;

// Keeps a storage block of the engine alive for as long as the numpy view
// over it lives. The view's base is the instance itself; a weak reference to
// the view, whose callback drops the block, ties the block to the view. The
// engine moves to a fresh block whenever it needs another size while a view
// holds the old one, so a view never reaches released memory.
void tie_block_to_view(const py::handle& view, std::shared_ptr<const void> block) {
    // Forms a deliberate cycle: the keeper owns the weak reference, which owns its callback, which
    // owns the keeper. Nothing outside needs to hold it, and it lasts until the callback empties
    // both fields.
    struct Keeper {
        std::shared_ptr<const void> block;
        py::object weakref;
    };
    // Shared, because the callback has to see the weak reference that is stored only after the
    // callback itself exists.
    auto keeper = std::make_shared<Keeper>();
    keeper->block = std::move(block);
    // Runs when the view dies. Dropping the block gives up this view's share of the memory, and
    // dropping the weak reference breaks the cycle, so that the keeper and this function can be
    // freed too.
    py::cpp_function release([keeper](py::handle) {
        keeper->block.reset();
        keeper->weakref = py::object();
    });
    // The weak reference takes its own reference to the callback, which therefore outlives the
    // local `release`.
    PyObject* weakref = PyWeakref_NewRef(view.ptr(), release.ptr());
    // On failure the cycle was never closed, so unwinding `release` and `keeper` also gives the
    // block back.
    if (weakref == nullptr) throw py::error_already_set();
    // Without this the weak reference would be destroyed on return, its callback would never run,
    // and the block would lose its owner while the view still points into it.
    keeper->weakref = py::reinterpret_steal<py::object>(weakref);
}

// A read-only view of one of the simulator's exposed members: two-
// dimensional, or one-dimensional for the wind.
template <typename Storage>
py::object member_view(py::object self, Storage SIMULATOR::* member, bool one_dimensional = false,
                       bool currents = false) {
    SIMULATOR& simulator = engine_of(self);
    // Held until the view is made and tied, so the pointer, the extents and the block below all
    // belong to the same moment.
    auto lock = lock_with_gil_held(simulator);
    // u and v catch up with the records held before a view is made of them.
    if (currents) simulator.settle_currents();
    // Bound by reference: a copy of the storage could leave the view pointing at memory other than
    // the engine's.
    const Storage& storage = simulator.*member;
    using Scalar = std::remove_const_t<std::remove_pointer_t<decltype(storage.data())>>;
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    // The maps are of const matrices, which is what makes the arrays read-only. Storage is
    // column-major: with 2 rows and 3 columns, element (1, 2) is data()[1 + 2 * 2], the sixth
    // value. The vector form gives shape (n,) where the matrix form would give two dimensions.
    py::object view =
        one_dimensional
            ? py::cast(Eigen::Map<const Vector>(storage.data(), storage.size()), byref, self)
            : py::cast(Eigen::Map<const Matrix>(storage.data(), storage.rows(), storage.cols()),
                       byref, self);
    // Must happen under the same lock as the cast above, so that block() still names the block the
    // view was made over.
    tie_block_to_view(view, storage.block());
    return view;
}

// One of the simulator's scalar members, read under its call lock.
template <typename Value>
Value member_value(py::object self, Value SIMULATOR::* member) {
    SIMULATOR& simulator = engine_of(self);
    auto lock = lock_with_gil_held(simulator);
    // The value is copied into the result before the lock is released, as locals are destroyed
    // only after the return value is made.
    return simulator.*member;
}

// The class's properties over its members, each read under the call lock:
// the specified arrays as read-only views (with no docstrings of their
// own), the arrival times likewise, and the scalars as values, `console`
// settable too.
using AddProperty = void (*)(SimulatorClass& cls, const char* name, const char* doc);

// The member is a template argument, not a captured value, so each instantiation is a plain
// function whose address fits the AddProperty column of kProperties.
template <auto kMember, bool kOneDimensional = false, bool kCurrents = false>
void add_view(SimulatorClass& cls, const char* name, const char* doc) {
    cls.def_property_readonly(
        name,
        [](py::object self) {
            return member_view(std::move(self), kMember, kOneDimensional, kCurrents);
        },
        doc);
}

template <auto kMember>
void add_value(SimulatorClass& cls, const char* name, const char* doc) {
    cls.def_property_readonly(
        name, [](py::object self) { return member_value(std::move(self), kMember); }, doc);
}

// The setter takes the member's own type, deduced from what the getter returns, so pybind11
// rejects an assigned value it can't convert before the lock is taken.
template <auto kMember>
void add_setting(SimulatorClass& cls, const char* name, const char* doc) {
    using Value = decltype(member_value(std::declval<py::object>(), kMember));
    cls.def_property(
        name, [](py::object self) { return member_value(std::move(self), kMember); },
        [](py::object self, Value value) {
            SIMULATOR& simulator = engine_of(self);
            auto lock = lock_with_gil_held(simulator);
            // Written under the same lock as the getter reads, so a change waits for a running
            // call to finish instead of landing in the middle of it.
            simulator.*kMember = value;
        },
        doc);
}

struct Property {
    // The Python name, which need not be the member's: "fuel_left" reads source_fuel.
    const char* name;
    // The add_view, add_value or add_setting instantiation that carries the member, so the table
    // needs no member pointer of its own.
    AddProperty add;
    // Null for a property without a docstring.
    const char* doc;
};

// Walked once by register_simulator. The flags after a view's member are one-dimensional, then
// currents: u and v pass false, true so that they are settled first, and wind_speed passes true
// for a flat array. A new member that depends on pending current records needs the second flag as
// well.
const Property kProperties[] = {
    {"source_points", &add_view<&SIMULATOR::source_points>, nullptr},
    {"contamination_position", &add_view<&SIMULATOR::contamination_position>, nullptr},
    {"density", &add_view<&SIMULATOR::density>, nullptr},
    {"x", &add_view<&SIMULATOR::x>, nullptr},
    {"y", &add_view<&SIMULATOR::y>, nullptr},
    {"u", &add_view<&SIMULATOR::u, false, true>, nullptr},
    {"v", &add_view<&SIMULATOR::v, false, true>, nullptr},
    {"wind_speed", &add_view<&SIMULATOR::wind_speed, true>, nullptr},
    {"first_arrival", &add_view<&SIMULATOR::first_arrival>, module_docs::first_arrival},
    {"step_count", &add_value<&SIMULATOR::step_count>, module_docs::step_count},
    {"fuel_left", &add_value<&SIMULATOR::source_fuel>, module_docs::fuel_left},
    {"initiated", &add_value<&SIMULATOR::initiated>, module_docs::initiated},
    {"dt", &add_value<&SIMULATOR::dt>, module_docs::dt},
    {"kw", &add_value<&SIMULATOR::kw>, module_docs::kw},
    {"kc", &add_value<&SIMULATOR::kc>, module_docs::kc},
    {"gamma", &add_value<&SIMULATOR::gamma>, module_docs::gamma},
    {"flow", &add_value<&SIMULATOR::flow>, module_docs::flow},
    {"number_of_sources", &add_value<&SIMULATOR::number_of_sources>,
     module_docs::number_of_sources},
    {"max_contamination_value", &add_value<&SIMULATOR::max_contamination_value>,
     module_docs::max_contamination_value},
    {"random_seed", &add_value<&SIMULATOR::random_seed>, module_docs::random_seed},
    {"triangular", &add_value<&SIMULATOR::triangular>, module_docs::triangular},
    {"console", &add_setting<&SIMULATOR::console>, module_docs::console},
    {"diagnostics", &add_value<&SIMULATOR::diagnostics>, module_docs::diagnostics},
};

// Fills the caller's array directly, so repeated calls need no new result array.
void get_normalized_density_into(py::object self, const py::object& out, bool gaussian) {
    SIMULATOR& simulator = engine_of(self);
    py::array array = array_argument<double>(
        out, "out", {simulator.map->size_y, simulator.map->size_x}, "the map's rows and columns");
    // mutable_data raises if the array is not writeable. The pointer and strides are read here
    // because the array object must not be touched once the interpreter lock is released.
    char* const base = static_cast<char*>(array.mutable_data());
    // Passing strides lets the output have any layout. A C-ordered 2 x 3 array of doubles has
    // row_bytes 24 and column_bytes 8, which puts element (1, 2) at byte 40.
    const py::ssize_t row_bytes = array.strides(0);
    const py::ssize_t column_bytes = array.strides(1);
    // Released before waiting for the call lock: a thread that waited while holding the
    // interpreter could block the very thread it waits for. Destruction runs in reverse, so the
    // call lock is free before the interpreter is taken back.
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> lock(simulator.call_mutex);
    write_density(simulator, base, row_bytes, column_bytes, gaussian);
}

// Computes the field for counts supplied by the caller instead of the simulator's own. The input
// is only read, and `out` is written only after the counts have been checked.
void normalized_density_of(py::object self, const py::object& counts, const py::object& out,
                           bool gaussian) {
    SIMULATOR& simulator = engine_of(self);
    const std::vector<py::ssize_t> shape{simulator.map->size_y, simulator.map->size_x};
    const char* const extents = "the map's rows and columns";
    py::array given =
        array_argument<std::int32_t>(counts, "counts", shape, extents, ArrayCheck::readable);
    py::array field = array_argument<double>(out, "out", shape, extents);
    // The engine's own column-major order, aligned; other layouts go
    // through a copy.
    const auto columns_as_they_are = [](const py::array& array) {
        // One test serves both arrays and asks for the alignment of double even for the 32-bit
        // counts. Counts that start 4 bytes past a multiple of 8 are therefore copied, although
        // their layout would do.
        return (array.flags() & py::array::f_style) != 0 &&
               reinterpret_cast<std::uintptr_t>(array.data()) % alignof(double) == 0;
    };
    // Shares the caller's array; it is replaced by a copy only when the layout does not fit.
    py::array cells = given;
    if (!columns_as_they_are(given)) {
        cells = py::array_t<std::int32_t, py::array::f_style>(shape);
        // numpy does the assignment element by element in index order, so the layout changes while
        // every (row, column) keeps its value.
        cells[py::ellipsis()] = given;
    }
    const bool in_place = columns_as_they_are(field);
    // Either the caller's array itself or a scratch array of the engine's layout, copied back at
    // the end.
    py::array target = in_place ? field : py::array_t<double, py::array::f_style>(shape);
    // Both pointers are taken while the interpreter is held; `cells` and `target` stay in scope
    // and keep the memory alive through the released block.
    const auto* const data = static_cast<const std::int32_t*>(cells.data());
    auto* const written = static_cast<double*>(target.mutable_data());
    const std::size_t size = static_cast<std::size_t>(shape[0] * shape[1]);
    bool negative = false;
    {
        // No call lock: the field reads only what construction made.
        py::gil_scoped_release released;
        // The whole input is checked before anything is written: counts of 0, 2, -1 set the flag
        // at the third value, and `out` keeps its old contents.
        negative = std::any_of(data, data + size, [](std::int32_t n) { return n < 0; });
        if (!negative) simulator.normalized_density_of(data, written, gaussian);
    }
    if (negative) throw py::value_error("counts holds a negative count");
    // Reached only on success, so with a scratch array a failed call leaves `out` unchanged.
    if (!in_place) field[py::ellipsis()] = target;
}

// __init__ of both constructors; Map is the path or the matrix.
Eigen::MatrixXi map_of(IntMatrixArgument base_matrix) {
    // Consumes the argument, and names it so that an error can say which one was wrong. The matrix
    // comes back by value, unlike the path below.
    return std::move(base_matrix).checked("base_matrix");
}
// Returns its own argument by reference, so the caller's string must outlive the use of the
// result; in construct it is the `map` parameter.
const std::string& map_of(const std::string& path) { return path; }

// Shared body of both constructors; only map_of differs between them. The engine is built
// completely before the holder is touched, so a constructor that throws leaves the instance
// unbuilt.
template <typename Map>
void construct(py::detail::value_and_holder& holder, Map map, FloatArgument _dt, FloatArgument _kw,
               FloatArgument _kc, FloatArgument _gamma, FloatArgument _flow,
               IntArgument _number_of_sources, IntArgument _max_contamination_value,
               IntArgument _source_fuel, IntArgument _random_seed, bool _triangular) {
    refuse_if_built(holder);
    // auto&& suits both overloads: it extends the life of the matrix returned by value, and binds
    // to the path without copying it.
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
    // Checked again because another thread may have built the same instance while the interpreter
    // was released above.
    refuse_if_built(holder);
    // Hands ownership to the Python instance. The last argument says that no alias class for
    // Python overrides is needed.
    py::detail::initimpl::construct<SimulatorClass>(holder, std::move(simulator), false);
}

// pybind11 ignores __init__ on an instance it has built: it returns None
// before any overload runs, and the caller believes it has a new simulator.
// The class's __init__ is pybind11's behind this check; `overloads` is
// pybind11's __init__ and args start with the instance.
PyObject* init_once(PyObject* overloads, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) > 0) {
        // A borrowed reference; `args` keeps the instance alive during the call.
        const py::handle self = PyTuple_GET_ITEM(args, 0);
        const py::detail::type_info* type = py::detail::get_type_info(typeid(SIMULATOR));
        // Only a real instance of the class is looked into. Any other first argument, or none,
        // goes on to pybind11, which reports it in its own way.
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
    // The instance is still the first item of args, as pybind11's own function expects.
    return PyObject_Call(overloads, args, kwargs);
}

// `name` is "__init__" or "__setstate__", both of which build the engine
// into an instance and are ignored by pybind11 on one it has built.
template <int kWhich>
void build_only_once(py::handle cls, const char* name) {
    // Static because Python keeps the pointer to the definition, not a copy, for as long as the
    // function object exists.
    static PyMethodDef definition{
        name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init_once)),
        METH_VARARGS | METH_KEYWORDS, nullptr};
    // Static for the same reason: ml_doc points into this string's buffer.
    static std::string doc;
    // Taken from the class's own dict, so an inherited method is never wrapped by mistake. A name
    // not defined yet raises KeyError here.
    const py::object overloads = py::dict(cls.attr("__dict__"))[name];
    doc = py::str(overloads.attr("__doc__")).cast<std::string>();
    definition.ml_doc = doc.c_str();
    // pybind11's function becomes the new function's bound object, which is how init_once receives
    // it as its first parameter. The new function holds a reference, so the original survives
    // being replaced in the class.
    const auto function =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&definition, overloads.ptr(), nullptr));
    if (!function) throw py::error_already_set();
    // A built-in function does not bind to an instance when looked up on it; this wrapper makes it
    // do so, which puts the instance first in args.
    const auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!method) throw py::error_already_set();
    py::setattr(cls, name, method);
}

// Must run after every overload of both names is defined, since the wrapper takes whatever
// function the class holds at that moment.
void init_only_once(py::handle cls) {
    build_only_once<0>(cls, "__init__");
    build_only_once<1>(cls, "__setstate__");
}

// pybind11 leaves its properties nameless, so that assigning one says
// "property '' of 'brinelark' object has no setter": each takes the name it
// is registered under.
void name_properties(py::handle cls) {
    // py::dict makes a copy of the class's read-only mapping, and the loop runs over that copy.
    for (auto [name, attribute] : py::dict(cls.attr("__dict__"))) {
        if (PyObject_TypeCheck(attribute.ptr(), &PyProperty_Type)) {
            py::setattr(attribute, "__name__", name);
        }
    }
}

}  // namespace

void register_simulator(py::module_& m) {
    // The calls below depend on order: overloads and properties first, then register_state, then
    // the two passes that rework what the class already holds.
    SimulatorClass cls(m, "brinelark");
    // The path overload is registered before the matrix one. A matrix does not convert to
    // std::string, so it falls through to the second.
    cls.def("__init__", &construct<std::string>, py::detail::is_new_style_constructor(),
            py::detail::ConstructorArguments{"_filepath"})
        .def("__init__", &construct<IntMatrixArgument>, py::detail::is_new_style_constructor(),
             py::detail::ConstructorArguments{"base_matrix"})
        .def(
            "step",
            [](SIMULATOR& simulator) {
                // The call guard has already released the interpreter when the body starts, so
                // waiting here does not stop other Python threads. Arguments are converted before
                // the guard and results after it, both with the interpreter held. The methods
                // below with the same guard follow this pattern.
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.step();
            },
            py::call_guard<py::gil_scoped_release>())
        .def(
            "reset",
            [](SIMULATOR& simulator, IntArgument _seed, IntMatrixArgument _source_points_pos,
               Eigen::MatrixXd _v, Eigen::MatrixXd _u, Eigen::VectorXd _wind_speed,
               Eigen::MatrixXd _contamination_position) {
                // Checked before the lock is taken, so a bad matrix is refused without waiting and
                // before the simulator is changed.
                Eigen::MatrixXi sources =
                    std::move(_source_points_pos).checked("_source_points_pos");
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                // Here _v comes before _u, the reverse of set_currents. Both have the same type,
                // so a swap would compile and exchange the two components unnoticed.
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
                // The lambda returns by value, so the result is complete before the lock goes and
                // no reference into the engine escapes.
                return simulator.get_normalized_density(gaussian);
            },
            "gaussian"_a = true, py::call_guard<py::gil_scoped_release>());
    // Has to come before name_properties, which names only the properties it finds in the class.
    for (const Property& property : kProperties) property.add(cls, property.name, property.doc);
    cls.def(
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
                // The records go in as pairs, u then v of the first, then u then v of the second;
                // four matrices of one type give the compiler no way to catch a mix-up.
                simulator.set_current_records(std::move(first_u), std::move(first_v),
                                              std::move(second_u), std::move(second_v));
            },
            "first_u"_a, "first_v"_a, "second_u"_a, "second_v"_a,
            py::call_guard<py::gil_scoped_release>(), module_docs::set_current_records)
        .def(
            "push_current_record",
            [](SIMULATOR& simulator, Eigen::MatrixXd u, Eigen::MatrixXd v) {
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.push_current_record(std::move(u), std::move(v));
            },
            "u"_a, "v"_a, py::call_guard<py::gil_scoped_release>(),
            module_docs::push_current_record)
        .def(
            "set_shared_records",
            [](SIMULATOR& simulator, std::shared_ptr<CurrentRecord> records) {
                // pybind11 converts None to an empty shared_ptr, so it has to be refused here,
                // before the engine is reached.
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
            module_docs::set_current_blend)
        .def(
            "set_current_times",
            [](SIMULATOR& simulator, double first_time, double second_time, double seconds_per_step,
               double scale) {
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.set_current_times(first_time, second_time, seconds_per_step, scale);
            },
            "first_time"_a, "second_time"_a, "seconds_per_step"_a, "scale"_a = 1.0,
            py::call_guard<py::gil_scoped_release>(), module_docs::set_current_times)
        .def_property_readonly(
            "current_blend",
            [](py::object self) {
                SIMULATOR& simulator = engine_of(self);
                auto lock = lock_with_gil_held(simulator);
                // All three values are read under one lock, so they describe the same state:
                // whether records are held, their weight and their scale.
                return py::make_tuple(simulator.holds_current_records(), simulator.current_weight(),
                                      simulator.current_record_scale());
            },
            module_docs::current_blend)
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
            "scale_currents",
            [](SIMULATOR& simulator, FloatArgument factor) {
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.scale_currents(factor.value);
            },
            "factor"_a, py::call_guard<py::gil_scoped_release>(), module_docs::scale_currents)
        .def(
            "reset_with_record",
            // Left out (None), an argument is empty, as reset's defaults are.
            [](SIMULATOR& simulator, std::shared_ptr<CurrentRecord> record, FloatArgument scale,
               IntArgument _seed, std::optional<IntMatrixArgument> _source_points_pos,
               std::optional<Eigen::VectorXd> _wind_speed,
               std::optional<Eigen::MatrixXd> _contamination_position) {
                if (!record) throw py::type_error("record must be a CurrentRecord, not None");
                // None and an absent argument both become an empty matrix; a given one goes
                // through the same check as in reset.
                Eigen::MatrixXi sources =
                    _source_points_pos
                        ? std::move(*_source_points_pos).checked("_source_points_pos")
                        : Eigen::MatrixXi();
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                // The engine takes the seed and sources before the record and scale, while Python
                // callers give the record and scale first.
                simulator.reset_with_record(
                    _seed.value, std::move(sources), std::move(record), scale.value,
                    _wind_speed ? std::move(*_wind_speed) : Eigen::VectorXd(),
                    _contamination_position ? std::move(*_contamination_position)
                                            : Eigen::MatrixXd());
            },
            "record"_a, "scale"_a = FloatArgument{1.0}, "_seed"_a = IntArgument{-1},
            "_source_points_pos"_a = py::none(), "_wind_speed"_a = py::none(),
            "_contamination_position"_a = py::none(), py::call_guard<py::gil_scoped_release>(),
            module_docs::reset_with_record)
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
                // Stays empty when no tags are given, so the engine gets an empty list rather than
                // made-up labels.
                std::vector<std::int32_t> labels;
                if (tags) {
                    Eigen::MatrixXi values = std::move(*tags).checked("tags");
                    // Flattens in column-major order: rows 1 2 and 3 4 become 1, 3, 2, 4. A single
                    // row or a single column keeps its order.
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
                // One entry per column of contamination_position, which holds a particle in each
                // column. The result is a new array, so later steps do not change it.
                py::array_t<std::int32_t> out(
                    static_cast<py::ssize_t>(simulator.contamination_position.cols()));
                std::int32_t* data = out.mutable_data();
                if (simulator.tagging) {
                    // Relies on particle_tags having exactly one entry per particle while tagging
                    // is on: the array was sized from the positions, not from the tags.
                    std::copy(simulator.particle_tags.begin(), simulator.particle_tags.end(), data);
                } else {
                    // With tagging off the stored tags are not consulted, and every particle reads
                    // as 0.
                    std::fill_n(data, out.size(), 0);
                }
                return out;
            },
            module_docs::particle_tags)
        .def("get_normalized_density_into", &get_normalized_density_into, "out"_a,
             "gaussian"_a = true, module_docs::get_normalized_density_into)
        .def("normalized_density_of", &normalized_density_of, "counts"_a, "out"_a,
             "gaussian"_a = true, module_docs::normalized_density_of);
    // Adds __setstate__ among others, so it must come before init_only_once, which looks that name
    // up in order to wrap it.
    register_state(cls);

    init_only_once(m.attr("brinelark"));
    name_properties(m.attr("brinelark"));
}
