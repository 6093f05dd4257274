// The calls that run many simulators side by side: advance_all and
// advance_and_observe.
#include "batch.h"
#include "bind_survey.h"
#include "module_docs.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace pybind11::literals;

namespace {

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
        py::array array =
            array_argument<double>(out, "out", {static_cast<py::ssize_t>(count), rows, columns},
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
            array_argument<float>(observation, "observation", {-1, -1, -1},
                                  "simulators, rows, columns", ArrayCheck::dimensions);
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
            array_argument<float>(observation, "observation", {count, out_rows, out_columns},
                                  "the number of simulators, then blocks"));
        observed.out_rows = out_rows;
        observed.out_columns = out_columns;
    }
    observed.rows = rows;
    observed.columns = columns;
    if (!density.is_none()) {
        observed.density =
            strided(array_argument<double>(density, "density", {count, rows, columns},
                                           "the number of simulators, the map's rows and columns"));
    }
    if (!particles.is_none()) {
        observed.particles = strided(
            array_argument<std::int64_t>(particles, "particles", {count}, "one per simulator"));
    }
    if (!fuel_left.is_none()) {
        observed.fuel_left = strided(
            array_argument<std::int64_t>(fuel_left, "fuel_left", {count}, "one per simulator"));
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

}  // namespace

void register_batch(py::module_& m) {
    m.def("advance_all", &advance_all, "simulators"_a, "steps"_a = IntArgument{1},
          "threads"_a = IntArgument{0}, "out"_a = py::none(), "gaussian"_a = true,
          module_docs::advance_all);
    m.def(
        "advance_and_observe",
        with_team_memory<const py::sequence&, const py::object&, IntArgument, IntArgument,
                         const py::object&, bool, const py::object&, const py::object&,
                         const py::object&, const py::object&, const py::object&, const py::object&,
                         const py::object&, const py::object&>(&advance_and_observe),
        "simulators"_a, "observation"_a, "steps"_a = IntArgument{1}, "threads"_a = IntArgument{0},
        py::kw_only(), "density"_a = py::none(), "gaussian"_a = true, "particles"_a = py::none(),
        "fuel_left"_a = py::none(), "drones"_a = py::none(), "footprint"_a = py::none(),
        "surveyed"_a = py::none(), "water"_a = py::none(), "new_cells"_a = py::none(),
        "rewards"_a = py::none(), "seen_at"_a = py::none(), "remembered"_a = py::none(),
        "memory"_a = py::none(), "block_seen_at"_a = py::none(), "age"_a = py::none(),
        "now"_a = py::none(), "sensor"_a = py::none(), "drone_terms"_a = py::none(), "never"_a = 0,
        "forget_after"_a = 0, module_docs::advance_and_observe);
}
