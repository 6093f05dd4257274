// The class StudyArea: what simulators derive from a map, made once with
// the interpreter lock released and shared by the simulators made on it.
#include "bind_support.h"
#include "module_docs.h"

#include <memory>
#include <utility>

using namespace pybind11::literals;

namespace {

using AreaClass = py::class_<StudyArea, std::shared_ptr<StudyArea>>;

// Builds a whole simulator just to get the area it derives from the map. The simulator is gone
// when the function returns, while the area lives on through the shared pointer handed to Python.
std::shared_ptr<StudyArea> area_of(IntMatrixArgument base_matrix) {
    // The argument is checked and moved into an Eigen matrix while the lock is still held; once it
    // is released, no Python object may be touched.
    Eigen::MatrixXi map = std::move(base_matrix).checked("base_matrix");
    py::gil_scoped_release released;
    // A simulator without sources builds the area as every simulator of the
    // map would, and draws nothing (seed 0).
    const SIMULATOR maker(std::move(map), 10.0, 0.5, 1.0, 1.0, 50.0, 0, 5, 1000, 0, false);
    // The area comes as a pointer to const, but the class is registered with a holder of plain
    // StudyArea. The cast changes the type alone: both pointers share one count.
    return std::const_pointer_cast<StudyArea>(maker.area());
}

std::unique_ptr<SIMULATOR> simulator_on(const std::shared_ptr<StudyArea>& area, FloatArgument _dt,
                                        FloatArgument _kw, FloatArgument _kc, FloatArgument _gamma,
                                        FloatArgument _flow, IntArgument _number_of_sources,
                                        IntArgument _max_contamination_value,
                                        IntArgument _source_fuel, IntArgument _random_seed,
                                        bool _triangular) {
    py::gil_scoped_release released;
    return std::make_unique<SIMULATOR>(std::const_pointer_cast<const StudyArea>(area), _dt.value,
                                       _kw.value, _kc.value, _gamma.value, _flow.value,
                                       _number_of_sources.value, _max_contamination_value.value,
                                       _source_fuel.value, _random_seed.value, _triangular);
}

}  // namespace

void register_area(py::module_& m) {
    AreaClass(m, "StudyArea", module_docs::StudyArea)
        .def(py::init(&area_of), "base_matrix"_a, module_docs::StudyArea_init)
        .def_property_readonly(
            "shape",
            [](const StudyArea& area) {
                // Rows come before columns, as in numpy: a map with size_y 3 and size_x 4 gives
                // (3, 4).
                return py::make_tuple(area.map->size_y, area.map->size_x);
            },
            module_docs::StudyArea_shape)
        .def_property_readonly("nbytes", &StudyArea::bytes, module_docs::StudyArea_nbytes)
        .def_property_readonly(
            "water",
            [](py::object self) {
                // Taken as a Python object, not as a StudyArea&, because the array made below
                // needs its owner as parent.
                const StudyArea& area = self.cast<const StudyArea&>();
                using Mask = Eigen::Matrix<bool, Eigen::Dynamic, Eigen::Dynamic>;
                // One byte of 0 or 1 per cell, which is numpy's bool.
                static_assert(sizeof(bool) == sizeof(unsigned char), "bool is a byte");
                // A view without a copy; self as parent keeps the area alive as long as the array.
                // The map is over const data, so numpy sees it read-only. Mask is column-major: in
                // a 3x4 map, cell (1, 2) is byte 1 + 2 * 3 = 7.
                return py::cast(
                    Eigen::Map<const Mask>(reinterpret_cast<const bool*>(area.water.data()),
                                           area.map->size_y, area.map->size_x),
                    py::return_value_policy::reference_internal, self);
            },
            module_docs::StudyArea_water)
        .def("simulator", &simulator_on, "_dt"_a = FloatArgument{10.0},
             "_kw"_a = FloatArgument{0.5}, "_kc"_a = FloatArgument{1.0},
             "_gamma"_a = FloatArgument{1.0}, "_flow"_a = FloatArgument{50.0},
             "_number_of_sources"_a = IntArgument{3}, "_max_contamination_value"_a = IntArgument{5},
             "_source_fuel"_a = IntArgument{1000}, "_random_seed"_a = IntArgument{-1},
             "_triangular"_a = false, module_docs::StudyArea_simulator);
}
