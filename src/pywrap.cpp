// The Python face of the engine: the module brinelark and its class brinelark,
// which wraps SIMULATOR. Arguments are converted and checked here, the
// engine runs without the interpreter lock, and engine members are handed
// out as read-only views. Each concept registers its own names: the class
// (bind_simulator.cpp, its state in bind_state.cpp), the batched calls
// (bind_batch.cpp), the survey (bind_survey.cpp), the records of currents
// (bind_records.cpp) and the study area (bind_area.cpp), on what they share
// (bind_support.h).
#include "bind_support.h"
#include "worker_pool.h"

#include <exception>

// The version comes from the build (pyproject.toml, through CMake).
#define STRINGIFY(x) #x
#define MACRO_STRINGIFY(x) STRINGIFY(x)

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

    register_simulator(m);
    register_batch(m);
    register_survey(m);
    register_records(m);
    register_area(m);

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
