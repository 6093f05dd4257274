// The simulator's state as a dict of Python numbers and numpy arrays, and
// back: state, from_state and pickling.
#include "bind_support.h"
#include "module_docs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

using namespace pybind11::literals;

namespace {

// The simulator's state as a dict of Python numbers and numpy arrays, and
// back (the layout is SimulatorState's; docs/usage.md lists the keys).
//
// The matrices are column-major and the arrays row-major: copied a square
// block at a time, both sides of a block stay in the cache, where copying
// element by element in either order went through memory a stride at a
// time on one side (a 2000 x 2000 map's state took a third of a second).
// The copy needs no interpreter, so other threads run meanwhile.
template <typename Scalar>
py::array array_of_matrix(const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& m) {
    py::array_t<Scalar, py::array::c_style> out({m.rows(), m.cols()});
    Scalar* const target = out.mutable_data();
    const Scalar* const source = m.data();
    const Eigen::Index rows = m.rows();
    const Eigen::Index columns = m.cols();
    constexpr Eigen::Index kBlock = 64;
    {
        py::gil_scoped_release released;
        for (Eigen::Index c0 = 0; c0 < columns; c0 += kBlock) {
            const Eigen::Index c1 = std::min(columns, c0 + kBlock);
            for (Eigen::Index r0 = 0; r0 < rows; r0 += kBlock) {
                const Eigen::Index r1 = std::min(rows, r0 + kBlock);
                for (Eigen::Index r = r0; r < r1; ++r) {
                    for (Eigen::Index c = c0; c < c1; ++c)
                        target[r * columns + c] = source[r + c * rows];
                }
            }
        }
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

}  // namespace

void register_state(SimulatorClass& cls) {
    cls.def("state", &state_of, module_docs::state)
        .def_static("from_state", &simulator_of_state, "state"_a, module_docs::from_state)
        .def("__getstate__", &state_of)
        .def("__setstate__", &set_state, py::detail::is_new_style_constructor(), "state"_a);
}
