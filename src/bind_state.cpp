// The simulator's state as a dict of Python numbers and numpy arrays, and
// back: state, from_state and pickling.
#include "bind_support.h"
#include "module_docs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using namespace pybind11::literals;

namespace {

// A matrix as a new C-ordered numpy array. The matrices are column-major:
// copied a square block at a time, both sides of a block stay in the cache,
// where copying element by element in either order went through memory a
// stride at a time on one side (a 2000 x 2000 map's state took a third of a
// second). The copy needs no interpreter, so other threads run meanwhile.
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

// Reads the dict's values back, refusing what is not of the layout with the
// key named; the engine's from_state checks how the values fit together.
class StateReader {
public:
    explicit StateReader(const py::handle& given) {
        if (!py::isinstance<py::dict>(given)) {
            throw py::type_error("simulator state must be a dict, got " +
                                 py::type::of(given).attr("__name__").cast<std::string>());
        }
        d_ = py::reinterpret_borrow<py::dict>(given);
    }

    bool holds(const char* key) const { return d_.contains(key); }
    const py::dict& dict() const { return d_; }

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

private:
    py::dict d_;
};

// How a member of one type goes into the dict and comes back from it; a
// number or a flag as the Python int, float or bool of it.
template <typename Value>
struct StateValue {
    static_assert(std::is_arithmetic<Value>::value, "a member without its own StateValue");
    static py::object out(Value value) { return py::cast(value); }
    static Value in(StateReader& reader, const char* key) {
        if constexpr (std::is_same<Value, bool>::value) {
            return reader.flag(key);
        } else if constexpr (std::is_floating_point<Value>::value) {
            return reader.real(key);
        } else {
            return reader.integer<Value>(key);
        }
    }
};

// The release accumulator: a float, taken back only as a value of single
// precision.
template <>
struct StateValue<float> {
    static py::object out(float value) { return py::float_(static_cast<double>(value)); }
    static float in(StateReader& reader, const char* key) {
        const double wide = reader.real(key);
        const auto value = static_cast<float>(wide);
        if (std::isfinite(wide) && static_cast<double>(value) != wide) {
            throw py::value_error(std::string("simulator state: ") + key +
                                  " is no single-precision value");
        }
        return value;
    }
};

template <typename Scalar>
struct StateValue<Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>> {
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    static py::object out(const Matrix& value) { return array_of_matrix(value); }
    static Matrix in(StateReader& reader, const char* key) {
        return reader.template matrix<Scalar>(key);
    }
};

template <>
struct StateValue<Eigen::VectorXd> {
    static py::object out(const Eigen::VectorXd& value) {
        py::array_t<double> out(value.size());
        std::copy_n(value.data(), value.size(), out.mutable_data());
        return out;
    }
    static Eigen::VectorXd in(StateReader& reader, const char* key) {
        const py::array given = reader.array_of<double>(key, 1);
        Eigen::VectorXd value(given.shape(0));
        const auto view = given.unchecked<double, 1>();
        for (py::ssize_t k = 0; k < given.shape(0); ++k) value(k) = view(k);
        return value;
    }
};

template <>
struct StateValue<std::vector<std::int32_t>> {
    static py::object out(const std::vector<std::int32_t>& value) {
        py::array_t<std::int32_t> out(static_cast<py::ssize_t>(value.size()));
        std::copy(value.begin(), value.end(), out.mutable_data());
        return out;
    }
    static std::vector<std::int32_t> in(StateReader& reader, const char* key) {
        const py::array given = reader.array_of<std::int32_t>(key, 1);
        const auto view = given.unchecked<std::int32_t, 1>();
        std::vector<std::int32_t> value(static_cast<std::size_t>(given.shape(0)));
        for (py::ssize_t k = 0; k < given.shape(0); ++k) {
            value[static_cast<std::size_t>(k)] = view(k);
        }
        return value;
    }
};

// The random stream's words, all of them.
template <>
struct StateValue<Mt19937Stream::Words> {
    static py::object out(const Mt19937Stream::Words& value) {
        py::array_t<std::uint32_t> out(static_cast<py::ssize_t>(value.size()));
        std::copy(value.begin(), value.end(), out.mutable_data());
        return out;
    }
    static Mt19937Stream::Words in(StateReader& reader, const char* key) {
        Mt19937Stream::Words value{};
        const py::array given = reader.array_of<std::uint32_t>(key, 1);
        if (given.shape(0) != static_cast<py::ssize_t>(value.size())) {
            throw py::value_error(std::string("simulator state: ") + key + " holds " +
                                  std::to_string(given.shape(0)) + " words where it should hold " +
                                  std::to_string(value.size()));
        }
        const auto view = given.unchecked<std::uint32_t, 1>();
        for (std::size_t k = 0; k < value.size(); ++k) {
            value[k] = view(static_cast<py::ssize_t>(k));
        }
        return value;
    }
};

// The console lines counted while the console was off, by line.
template <>
struct StateValue<std::map<std::string, long long, std::less<>>> {
    using Counts = std::map<std::string, long long, std::less<>>;
    static py::object out(const Counts& value) {
        py::dict counts;
        for (const auto& [line, count] : value) counts[py::str(line)] = count;
        return counts;
    }
    static Counts in(StateReader& reader, const char* key) {
        const py::handle given = reader.get(key);
        if (!py::isinstance<py::dict>(given)) {
            throw py::value_error(std::string("simulator state: ") + key +
                                  " must be a dict of counts");
        }
        Counts value;
        for (auto item : py::reinterpret_borrow<py::dict>(given)) {
            if (!py::isinstance<py::str>(item.first) || !PyLong_Check(item.second.ptr())) {
                throw py::value_error(std::string("simulator state: ") + key +
                                      " must be a dict of counts");
            }
            value[item.first.cast<std::string>()] = item.second.cast<long long>();
        }
        return value;
    }
};

// One key of the state dict (the layout is SimulatorState's; docs/usage.md
// lists the keys), in the order the dict holds them and they are read, the
// format first.
struct StateKey {
    const char* key;
    // The first key of the group this one came with: a state made before
    // the group holds none of it. Null for the keys every state holds.
    const char* group;
    // Takes the member out of the state (leaving it empty) as it makes the
    // dict's value of it.
    py::object (*out)(SimulatorState& state);
    void (*in)(StateReader& reader, const char* key, SimulatorState& state);
};

template <auto kMember>
StateKey member(const char* key, const char* group = nullptr) {
    using Value = std::remove_cv_t<std::remove_reference_t<decltype(SimulatorState{}.*kMember)>>;
    return {key, group,
            [](SimulatorState& state) {
                const Value taken = std::move(state.*kMember);
                return StateValue<Value>::out(taken);
            },
            [](StateReader& reader, const char* name, SimulatorState& state) {
                state.*kMember = StateValue<Value>::in(reader, name);
            }};
}

const StateKey kStateKeys[] = {
    member<&SimulatorState::format>("format"),
    member<&SimulatorState::dt>("dt"),
    member<&SimulatorState::kw>("kw"),
    member<&SimulatorState::kc>("kc"),
    member<&SimulatorState::gamma>("gamma"),
    member<&SimulatorState::flow>("flow"),
    member<&SimulatorState::number_of_sources>("number_of_sources"),
    member<&SimulatorState::max_contamination_value>("max_contamination_value"),
    member<&SimulatorState::source_fuel>("source_fuel"),
    member<&SimulatorState::random_seed>("random_seed"),
    member<&SimulatorState::release_accumulator>("release_accumulator"),
    member<&SimulatorState::initiated>("initiated"),
    member<&SimulatorState::step_count>("step_count"),
    member<&SimulatorState::triangular>("triangular"),
    member<&SimulatorState::triangular_amplitude>("triangular_amplitude"),
    member<&SimulatorState::triangular_exponent>("triangular_exponent"),
    member<&SimulatorState::map>("map"),
    member<&SimulatorState::random_stream>("random_stream"),
    member<&SimulatorState::source_points>("source_points"),
    member<&SimulatorState::contamination_position>("contamination_position"),
    member<&SimulatorState::density>("density"),
    member<&SimulatorState::currents_transposed>("currents_transposed"),
    member<&SimulatorState::u>("u"),
    member<&SimulatorState::v>("v"),
    member<&SimulatorState::wind_speed>("wind_speed"),
    member<&SimulatorState::tracking_arrival>("tracking_arrival"),
    member<&SimulatorState::first_arrival>("first_arrival"),
    // Particles had tags after the first states were written.
    member<&SimulatorState::tagging>("tagging", "tagging"),
    member<&SimulatorState::particle_tags>("particle_tags", "tagging"),
    member<&SimulatorState::console>("console"),
    member<&SimulatorState::diagnostics>("diagnostics"),
    // So did the records of currents, and then their times.
    member<&SimulatorState::current_records>("current_records", "current_records"),
    member<&SimulatorState::second_u>("second_u", "current_records"),
    member<&SimulatorState::second_v>("second_v", "current_records"),
    member<&SimulatorState::current_weight>("current_weight", "current_records"),
    member<&SimulatorState::current_scale>("current_scale", "current_records"),
    member<&SimulatorState::current_timed>("current_timed", "current_timed"),
    member<&SimulatorState::current_first_time>("current_first_time", "current_timed"),
    member<&SimulatorState::current_second_time>("current_second_time", "current_timed"),
    member<&SimulatorState::current_seconds_per_step>("current_seconds_per_step", "current_timed"),
};

// Each member leaves the state as its value enters the dict: the two are
// never whole copies side by side (a large map's state is a good part of
// the engine's memory).
py::dict dict_of_state(SimulatorState&& state) {
    py::dict d;
    for (const StateKey& entry : kStateKeys) d[entry.key] = entry.out(state);
    return d;
}

SimulatorState state_of_dict(const py::handle& given) {
    StateReader reader(given);
    SimulatorState state;
    // The version first: a state of another layout is named as such, not by
    // the first key that differs.
    state.format = reader.integer<int>("format");
    if (state.format != SimulatorState::kFormat) {
        throw py::value_error("simulator state: format version " + std::to_string(state.format) +
                              ", where this brinelark reads " +
                              std::to_string(SimulatorState::kFormat));
    }
    for (auto item : reader.dict()) {
        const std::string key = py::str(item.first).cast<std::string>();
        const auto known = std::find_if(std::begin(kStateKeys), std::end(kStateKeys),
                                        [&](const StateKey& entry) { return key == entry.key; });
        if (known == std::end(kStateKeys)) {
            throw py::value_error("simulator state: unknown key '" + key + "'");
        }
    }
    // The format is the first key, read above.
    for (auto entry = std::begin(kStateKeys) + 1; entry != std::end(kStateKeys); ++entry) {
        if (entry->group != nullptr && !reader.holds(entry->group)) continue;
        entry->in(reader, entry->key, state);
    }
    return state;
}

std::unique_ptr<SIMULATOR> simulator_of_state(const py::object& given) {
    SimulatorState state = state_of_dict(given);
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
    SimulatorState state;
    {
        py::gil_scoped_release released;
        state = simulator.state();
    }
    return dict_of_state(std::move(state));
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
