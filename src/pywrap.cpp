// The Python face of the engine: the module brinelark and its class brinelark,
// which wraps SIMULATOR. Arguments are converted here, the engine runs without
// the interpreter lock, and engine members are handed out as read-only numpy
// views.
#include "basic_simulator.h"

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace py = pybind11;
using namespace pybind11::literals;

// The number arguments of the constructors and of reset. pybind11's own
// casters let a numpy floating scalar through int() and take a Python int
// for a double before trying implicit conversions; these keep every float
// out of an int argument and leave an int for a double to the second pass.
struct IntArgument {
    int value;
};
struct FloatArgument {
    double value;
};

namespace pybind11 {
namespace detail {

template <>
struct type_caster<IntArgument> {
    PYBIND11_TYPE_CASTER(IntArgument, const_name("typing.SupportsInt"));

    bool load(handle src, bool convert) {
        if (!src || PyFloat_Check(src.ptr())) return false;
        if (!PyLong_Check(src.ptr())) {
            const int floating =
                PyObject_IsInstance(src.ptr(), module_::import("numpy").attr("floating").ptr());
            if (floating != 0) {
                PyErr_Clear();
                return false;
            }
        }
        make_caster<int> inner;
        if (!inner.load(src, convert)) return false;
        value.value = cast_op<int>(inner);
        return true;
    }

    static handle cast(IntArgument src, return_value_policy policy, handle parent) {
        return make_caster<int>::cast(src.value, policy, parent);
    }
};

template <>
struct type_caster<FloatArgument> {
    PYBIND11_TYPE_CASTER(FloatArgument, const_name("typing.SupportsFloat"));

    bool load(handle src, bool convert) {
        if (!src || (!convert && !PyFloat_Check(src.ptr()))) return false;
        make_caster<double> inner;
        if (!inner.load(src, convert)) return false;
        value.value = cast_op<double>(inner);
        return true;
    }

    static handle cast(FloatArgument src, return_value_policy policy, handle parent) {
        return make_caster<double>::cast(src.value, policy, parent);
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
py::object member_view(py::object self, Storage SIMULATOR::*member, bool one_dimensional = false) {
    SIMULATOR& simulator = self.cast<SIMULATOR&>();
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

}  // namespace

PYBIND11_MODULE(brinelark, m) {
    m.doc() = "optional module docstring";

    py::class_<SIMULATOR, std::unique_ptr<SIMULATOR>>(m, "brinelark")
        .def(py::init([](const std::string& _filepath, FloatArgument _dt, FloatArgument _kw,
                         FloatArgument _kc, FloatArgument _gamma, FloatArgument _flow,
                         IntArgument _number_of_sources, IntArgument _max_contamination_value,
                         IntArgument _source_fuel, IntArgument _random_seed, bool _triangular) {
                 return std::make_unique<SIMULATOR>(
                     _filepath, _dt.value, _kw.value, _kc.value, _gamma.value, _flow.value,
                     _number_of_sources.value, _max_contamination_value.value, _source_fuel.value,
                     _random_seed.value, _triangular);
             }),
             "_filepath"_a, "_dt"_a = FloatArgument{10.0}, "_kw"_a = FloatArgument{0.5},
             "_kc"_a = FloatArgument{1.0}, "_gamma"_a = FloatArgument{1.0},
             "_flow"_a = FloatArgument{50.0}, "_number_of_sources"_a = IntArgument{3},
             "_max_contamination_value"_a = IntArgument{5}, "_source_fuel"_a = IntArgument{1000},
             "_random_seed"_a = IntArgument{-1}, "_triangular"_a = false)
        .def(py::init([](Eigen::MatrixXi base_matrix, FloatArgument _dt, FloatArgument _kw,
                         FloatArgument _kc, FloatArgument _gamma, FloatArgument _flow,
                         IntArgument _number_of_sources, IntArgument _max_contamination_value,
                         IntArgument _source_fuel, IntArgument _random_seed, bool _triangular) {
                 return std::make_unique<SIMULATOR>(
                     std::move(base_matrix), _dt.value, _kw.value, _kc.value, _gamma.value,
                     _flow.value, _number_of_sources.value, _max_contamination_value.value,
                     _source_fuel.value, _random_seed.value, _triangular);
             }),
             "base_matrix"_a, "_dt"_a = FloatArgument{10.0}, "_kw"_a = FloatArgument{0.5},
             "_kc"_a = FloatArgument{1.0}, "_gamma"_a = FloatArgument{1.0},
             "_flow"_a = FloatArgument{50.0}, "_number_of_sources"_a = IntArgument{3},
             "_max_contamination_value"_a = IntArgument{5}, "_source_fuel"_a = IntArgument{1000},
             "_random_seed"_a = IntArgument{-1}, "_triangular"_a = false)
        .def(
            "step",
            [](SIMULATOR& simulator) {
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.step();
            },
            py::call_guard<py::gil_scoped_release>())
        .def(
            "reset",
            [](SIMULATOR& simulator, IntArgument _seed, Eigen::MatrixXi _source_points_pos,
               Eigen::MatrixXd _v, Eigen::MatrixXd _u, Eigen::VectorXd _wind_speed,
               Eigen::MatrixXd _contamination_position) {
                std::lock_guard<std::mutex> lock(simulator.call_mutex);
                simulator.reset(_seed.value, std::move(_source_points_pos), std::move(_v),
                                std::move(_u), std::move(_wind_speed),
                                std::move(_contamination_position));
            },
            "_seed"_a = IntArgument{-1}, "_source_points_pos"_a = Eigen::MatrixXi(),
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
        .def_property_readonly("wind_speed", [](py::object self) {
            return member_view(std::move(self), &SIMULATOR::wind_speed, true);
        });

    m.attr("__version__") = "0.0.3";
}
