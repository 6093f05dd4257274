/*
 * Leads from a Python object to the engine inside it, and from a numpy argument to a raw view of
 * its data. For an engine, holder_of checks the type and engine_of then checks that __init__ has
 * built one; for an array, check_array decides whether it is acceptable and strided takes the
 * pointer and strides. Nothing here converts or copies an array, so a view refers to the caller's
 * own memory. The functions use Python objects and must be entered with the interpreter lock held.
 */
#include "bind_support.h"

std::string type_name(py::handle self) {
    return py::type::handle_of(self).attr("__name__").cast<std::string>();
}

py::detail::value_and_holder holder_of(py::handle self) {
    // SIMULATOR must already be registered with pybind11, as the lookup gives null for an unknown
    // type. Subclasses written in Python pass the check below too.
    const py::detail::type_info* type = py::detail::get_type_info(typeid(SIMULATOR));
    // The type itself, not isinstance(), which a __class__ attribute fools.
    if (!PyObject_TypeCheck(self.ptr(), type->type)) {
        throw py::type_error("expected a brinelark object, got " + type_name(self));
    }
    // Valid only after the check above: an object of another type does not have pybind11's
    // instance layout.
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

std::unique_lock<std::mutex> lock_with_gil_held(SIMULATOR& simulator) {
    // An uncontended lock is taken at once, without giving up the interpreter lock.
    std::unique_lock<std::mutex> lock(simulator.call_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // Lives until the end of this block, so the interpreter lock is taken back while the mutex
        // is already held. That cannot deadlock with another caller of this function, which never
        // blocks on the mutex while holding the interpreter lock.
        py::gil_scoped_release released;
        lock.lock();
    }
    return lock;
}

std::string shape_text(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t k = 0; k < array.ndim(); ++k) {
        if (k != 0) text += ", ";
        text += std::to_string(array.shape(k));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

py::array check_array(const py::object& candidate, const char* name, const py::dtype& dtype,
                      const std::vector<py::ssize_t>& shape, const std::string& what,
                      ArrayCheck check) {
    // Only a refusal needs the dtype's name.
    const auto wanted = [&] {
        return std::string(name) + " must be a numpy array of " + std::string(py::str(dtype));
    };
    if (!py::isinstance<py::array>(candidate)) {
        throw py::type_error(wanted() + ", got " +
                             std::string(py::str(py::type::of(candidate).attr("__name__"))));
    }
    auto array = py::reinterpret_borrow<py::array>(candidate);
    if (check == ArrayCheck::dimensions) {
        // Neither dtype nor extents have been looked at on this path, so a caller that goes on to
        // the data has to check the array again.
        if (static_cast<std::size_t>(array.ndim()) != shape.size()) {
            throw py::value_error(std::string(name) + " must have " + std::to_string(shape.size()) +
                                  " dimensions (" + what + "), got shape " + shape_text(array));
        }
        return array;
    }
    if (!array.dtype().equal(dtype)) {
        throw py::type_error(wanted() + ", got dtype " + std::string(py::str(array.dtype())));
    }
    std::string expected = "(";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        // Shape {3, -1, 2} is written "(3, any, 2)".
        expected += (k != 0 ? ", " : "") + (shape[k] < 0 ? "any" : std::to_string(shape[k]));
    }
    expected += shape.size() == 1 ? ",)" : ")";
    bool same = static_cast<std::size_t>(array.ndim()) == shape.size();
    // A wrong number of dimensions leaves same false and skips the loop, so no extent is asked for
    // that the array lacks.
    for (std::size_t k = 0; same && k < shape.size(); ++k) {
        same = shape[k] < 0 || array.shape(static_cast<py::ssize_t>(k)) == shape[k];
    }
    if (!same) {
        throw py::value_error(std::string(name) + " must have shape " + expected + " (" + what +
                              "), got " + shape_text(array));
    }
    if (check == ArrayCheck::writable && !array.writeable()) {
        throw py::value_error(std::string(name) + " is read-only");
    }
    return array;
}

Strided strided(const py::array& array) {
    Strided view;
    // Drops const even for a read-only array; writing is permitted only if check_array was asked
    // for writable. The view owns nothing and must not outlive the array.
    view.base = const_cast<char*>(static_cast<const char*>(array.data()));
    for (py::ssize_t k = 0; k < array.ndim() && k < 4; ++k) {
        view.strides[static_cast<std::size_t>(k)] = array.strides(k);
    }
    return view;
}
