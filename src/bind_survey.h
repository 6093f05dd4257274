// The survey's arguments as the binding checks them before the engine's
// Footprints reads and writes them, shared by survey_footprints and
// advance_and_observe.
#pragma once

#include "bind_support.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// The arguments of the team's memory that the drones' look keeps besides
// its marks, checked when the look is made (see SurveyLook).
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
               const TeamMemoryArguments* memory = nullptr);

    const Footprints& footprints() const { return *footprints_; }

private:
    std::optional<Footprints> footprints_;
};

// `function` of the `Leading` arguments and the team's memory, as the
// module binds it: the leading arguments, then the memory's eight arrays,
// `never` and `forget_after`.
template <typename... Leading, typename Function>
auto with_team_memory(Function function) {
    return [function](Leading... leading, py::object seen_at, py::object remembered,
                      py::object memory, py::object block_seen_at, py::object age, py::object now,
                      py::object sensor, py::object drone_terms, std::int64_t never,
                      std::int64_t forget_after) {
        function(leading..., TeamMemoryArguments{std::move(seen_at), std::move(remembered),
                                                 std::move(memory), std::move(block_seen_at),
                                                 std::move(age), std::move(now), std::move(sensor),
                                                 std::move(drone_terms), never, forget_after});
    };
}
