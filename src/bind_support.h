// What every part of the binding shares: the argument casters, the way to
// an instance's engine and its call lock, and the one check of array
// arguments. The parts (bind_*.cpp) each register one concept's names;
// pywrap.cpp makes the module and calls them in turn.
#pragma once

#include "basic_simulator.h"
#include "survey.h"

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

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

using SimulatorClass = py::class_<SIMULATOR, std::unique_ptr<SIMULATOR>>;

// Every binding reaches the engine of an instance through engine_of, the
// `SIMULATOR&` argument of a method through the caster below included. An
// object made by brinelark.__new__ alone has no engine (pybind11 would hand
// out uninitialised memory of its size), and a property's getter can be
// called with any object at all.
std::string type_name(py::handle self);
py::detail::value_and_holder holder_of(py::handle self);
SIMULATOR& engine_of(py::handle self);
// TypeError when the instance already has its engine: __init__ runs once.
void refuse_if_built(const py::detail::value_and_holder& holder);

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

}  // namespace detail
}  // namespace pybind11

// Takes the simulator's call lock without holding the interpreter lock while
// waiting for it, so that a thread inside reset or step (which has released
// the interpreter lock) can finish and let go.
std::unique_lock<std::mutex> lock_with_gil_held(SIMULATOR& simulator);

// An array's shape as numpy writes it: "(3, 4)", "(5,)".
std::string shape_text(const py::array& array);

// How far check_array goes with an array argument.
enum class ArrayCheck {
    dimensions,  // a numpy array of that many dimensions, whose extents the caller reads
    readable,    // of the dtype and shape
    writable,    // of the dtype and shape, and writable
};

// The argument `name` as a numpy array of `dtype`, else TypeError or
// ValueError saying what is wrong with it: not an array, not of `shape`'s
// number of dimensions (ArrayCheck::dimensions goes no further), not of the
// dtype, not of `shape` (a negative extent takes any; `what` names the
// extents), read-only (ArrayCheck::writable).
py::array check_array(const py::object& candidate, const char* name, const py::dtype& dtype,
                      const std::vector<py::ssize_t>& shape, const std::string& what,
                      ArrayCheck check);

template <typename Scalar>
py::array array_argument(const py::object& candidate, const char* name,
                         const std::vector<py::ssize_t>& shape, const std::string& what,
                         ArrayCheck check = ArrayCheck::writable) {
    return check_array(candidate, name, py::dtype::of<Scalar>(), shape, what, check);
}

// An array as the engine takes it: its data and byte strides. The engine
// writes only into the arrays checked writable.
Strided strided(const py::array& array);

// Each part of the binding registers its names.
void register_simulator(py::module_& m);
void register_state(SimulatorClass& cls);
void register_batch(py::module_& m);
void register_survey(py::module_& m);
void register_records(py::module_& m);
void register_area(py::module_& m);
