// The survey's arguments checked, and survey_footprints.
#include "bind_survey.h"

#include "module_docs.h"

#include <string>

using namespace pybind11::literals;

namespace {

// The team's memory arguments checked against the surveys and their
// drones; the engine checks the footprint against the sensor's side.
TeamMemory team_memory(py::ssize_t count, py::ssize_t rows, py::ssize_t columns, py::ssize_t drones,
                       const TeamMemoryArguments& memory) {
    // Both numbers are checked before any array, so a negative one is reported first.
    if (memory.never < 0) {
        throw py::value_error("never must not be negative, got " + std::to_string(memory.never));
    }
    if (memory.forget_after < 0) {
        throw py::value_error("forget_after must not be negative, got " +
                              std::to_string(memory.forget_after));
    }
    TeamMemory team;
    team.never = memory.never;
    team.forget_after = memory.forget_after;
    // The array returned here is a temporary, but it is the caller's object under another
    // reference, not a copy. The pointer in the view therefore stays good for as long as the
    // caller holds its argument.
    team.seen_at = strided(array_argument<std::int64_t>(
        memory.seen_at, "seen_at", {count, rows, columns}, "surveys, the map's rows and columns"));
    team.remembered =
        strided(array_argument<float>(memory.remembered, "remembered", {count, rows, columns},
                                      "surveys, the map's rows and columns"));
    // The block grid is not passed separately; it is read from memory's own shape. This first
    // check establishes only that there are three dimensions, enough to read extents 1 and 2.
    const py::array blocks =
        array_argument<float>(memory.memory, "memory", {-1, -1, -1},
                              "surveys, blocks down, blocks across", ArrayCheck::dimensions);
    const py::ssize_t down = blocks.shape(1);
    const py::ssize_t across = blocks.shape(2);
    // On a 40x50 map, memory of shape (2, 4, 5) gives 4 blocks down and 5 across. A grid with 0 or
    // 41 blocks down is refused, so later code can rely on at least one block and no more blocks
    // than cells each way.
    if (down < 1 || across < 1 || down > rows || across > columns) {
        throw py::value_error("memory's blocks " + shape_text(blocks) +
                              " must be at least one and at most the map's " +
                              std::to_string(rows) + "x" + std::to_string(columns));
    }
    team.blocks_down = down;
    team.blocks_across = across;
    // Checks the same array again, now for float32, the survey count and writability, which the
    // first look left open. The block arrays that follow must match the grid found here.
    team.memory = strided(array_argument<float>(memory.memory, "memory", {count, down, across},
                                                "surveys, blocks down, blocks across"));
    team.block_seen_at = strided(array_argument<std::int64_t>(memory.block_seen_at, "block_seen_at",
                                                              {count, down, across},
                                                              "surveys, then memory's blocks"));
    team.age = strided(array_argument<float>(memory.age, "age", {count, down, across},
                                             "surveys, then memory's blocks"));
    team.now = strided(array_argument<std::int64_t>(memory.now, "now", {count}, "one per survey",
                                                    ArrayCheck::readable));
    team.drone_terms = strided(array_argument<double>(
        memory.drone_terms, "drone_terms", {count, drones, 3}, "surveys, drones, three terms"));
    // The side is unknown until the array is seen, so the last two extents are left free and
    // compared below.
    const py::array view = array_argument<float>(memory.sensor, "sensor", {count, drones, -1, -1},
                                                 "surveys, drones, side, side");
    team.side = view.shape(2);
    // The view must be square with a middle cell: 5x5 passes, while 5x7, 4x4 and 0x0 are refused.
    if (team.side != view.shape(3) || team.side % 2 == 0) {
        throw py::value_error("sensor's last two extents must be one odd side, got " +
                              shape_text(view));
    }
    team.sensor = strided(view);
    return team;
}

}  // namespace

// Checks the arguments against one survey count and map shape, then builds footprints_ from the
// resulting views. No reference to the Python arrays is kept here, so the caller must hold them
// for as long as the object is used. A refused argument throws before footprints_ is filled.
SurveyLook::SurveyLook(py::ssize_t count, py::ssize_t rows, py::ssize_t columns,
                       const py::object& drones, const py::object& footprint,
                       const py::object& surveyed, const py::object& water,
                       const py::object& new_cells, const py::object& rewards,
                       const TeamMemoryArguments* memory) {
    SurveyArrays arrays;
    arrays.count = count;
    arrays.rows = rows;
    arrays.columns = columns;
    arrays.surveyed = strided(array_argument<bool>(surveyed, "surveyed", {count, rows, columns},
                                                   "surveys, the map's rows and columns"));
    // The number of drones comes from this array: shape (2, 3, 2) means two surveys of three
    // drones each. It and the offsets are kept in named variables because their free extent is
    // read after the check.
    const py::array positions = array_argument<std::int64_t>(
        drones, "drones", {count, -1, 2}, "surveys, drones, (row, column)", ArrayCheck::readable);
    const py::array offsets = array_argument<std::int64_t>(
        footprint, "footprint", {-1, 2}, "(row, column) offsets", ArrayCheck::readable);
    arrays.drones = strided(positions);
    arrays.drone_count = positions.shape(1);
    arrays.footprint = strided(offsets);
    arrays.footprint_cells = offsets.shape(0);
    arrays.water = strided(array_argument<bool>(
        water, "water", {rows, columns}, "the map's rows and columns", ArrayCheck::readable));
    arrays.new_cells =
        strided(array_argument<std::int64_t>(new_cells, "new_cells", {count}, "one per survey"));
    // Whether there are rewards is the argument's: an array of no
    // surveys has no data either.
    arrays.rewarded = !rewards.is_none();
    if (arrays.rewarded) {
        arrays.rewards =
            strided(array_argument<double>(rewards, "rewards", {count}, "one per survey"));
    }
    if (memory == nullptr) {
        footprints_.emplace(arrays);
    } else {
        // Needs drone_count from the positions above, since sensor and drone_terms must have the
        // same number of drones.
        const TeamMemory team = team_memory(count, rows, columns, arrays.drone_count, *memory);
        footprints_.emplace(arrays, &team);
    }
}

namespace {

// The looks of surveys whose fields are already made: the arguments as
// Footprints takes them, the map's shape from `surveyed`, and `fields`
// (float64, surveys, rows, columns) with `rewards`.
void survey_footprints(const py::object& drones, const py::object& footprint,
                       const py::object& surveyed, const py::object& water,
                       const py::object& new_cells, const py::object& fields,
                       const py::object& rewards, const TeamMemoryArguments& memory) {
    // Read only for its three extents. SurveyLook checks the array again with those extents, where
    // the shape matches by construction but the bool dtype and writability are tested for the
    // first time.
    const py::array given = array_argument<bool>(surveyed, "surveyed", {-1, -1, -1},
                                                 "surveys, rows, columns", ArrayCheck::dimensions);
    if (fields.is_none() != rewards.is_none()) {
        throw py::value_error("fields and rewards go together: give both or neither");
    }
    memory.refuse_partial();
    // Together with the pairing rule above, this means that a call with memory has both fields and
    // rewards.
    if (memory.given() != 0 && fields.is_none()) {
        throw py::value_error("the team's memory keeps what the fields show: give fields");
    }
    const py::ssize_t count = given.shape(0);
    const SurveyLook look(count, given.shape(1), given.shape(2), drones, footprint, surveyed, water,
                          new_cells, rewards, memory.given() != 0 ? &memory : nullptr);
    // Without fields this stays a default view. Rewards are then None as well, so the look was
    // built with rewarded false.
    Strided values;
    if (!fields.is_none()) {
        values = strided(
            array_argument<double>(fields, "fields", {count, given.shape(1), given.shape(2)},
                                   "surveys, the map's rows and columns", ArrayCheck::readable));
    }
    // Every check that touches Python objects is done by now, and look_all must touch none. Being
    // declared last, this is destroyed first, also when look_all throws, so the interpreter lock
    // is back before the array reference in given is dropped.
    py::gil_scoped_release released;
    look.footprints().look_all(values);
}

}  // namespace

// Registers the function with five arguments that may be positional and the rest by keyword only.
// pybind11 pairs names with parameters by position, not by their C++ names: the first seven follow
// survey_footprints, the others the order in which with_team_memory takes the memory arguments.
// Swapping two names of the same type would still compile and silently exchange the arrays.
void register_survey(py::module_& m) {
    m.def(
        "survey_footprints",
        with_team_memory<const py::object&, const py::object&, const py::object&, const py::object&,
                         const py::object&, const py::object&, const py::object&>(
            &survey_footprints),
        "drones"_a, "footprint"_a, "surveyed"_a, "water"_a, "new_cells"_a, py::kw_only(),
        "fields"_a = py::none(), "rewards"_a = py::none(), "seen_at"_a = py::none(),
        "remembered"_a = py::none(), "memory"_a = py::none(), "block_seen_at"_a = py::none(),
        "age"_a = py::none(), "now"_a = py::none(), "sensor"_a = py::none(),
        "drone_terms"_a = py::none(), "never"_a = 0, "forget_after"_a = 0,
        module_docs::survey_footprints);
}
