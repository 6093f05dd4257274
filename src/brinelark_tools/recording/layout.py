"""What a run file holds: the variables recorded at each output time, their
dimensions, types and CF attributes, those written once, the global
attributes and the time coordinate; `Layout.snapshot` reads one output time
from the engine."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .. import metadata, spills
from ..scenario import Scenario
from ..simulation import Simulation

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["Layout"]


Variable = tuple[tuple[str, ...], npt.NDArray[Any], dict[str, Any]]

TIME_VARIABLES: dict[str, tuple[tuple[str, ...], Any, dict[str, Any]]] = {
    "step": (("time",), np.int64, {"long_name": "steps done", "units": "1"}),
    "density": (
        ("time", "row", "col"),
        np.int32,
        {"long_name": "particles in the cell", "units": "1"},
    ),
    "concentration": (
        ("time", "row", "col"),
        np.float32,
        {"long_name": "particles in the cell per cell capacity", "units": "1"},
    ),
    "particles": (
        ("time",),
        np.int32,
        {"long_name": "particles on the map", "units": "1"},
    ),
    "fuel_left": (
        ("time",),
        np.int32,
        {"long_name": "particles the sources may still release", "units": "1"},
    ),
    "wind": (
        ("time", "axis"),
        np.float64,
        {
            "long_name": "wind as the engine reads it (row, column)",
            "units": "cells per unit of dt",
        },
    ),
}
#: The attributes of ``wind`` in a run whose wind differs from cell to cell:
#: the engine reads that wind inside the current field, so the variable holds
#: its mean over the water cells, not the engine's own wind (0).
FOLDED_WIND_ATTRS = {
    "long_name": "mean over the water cells of the wind the run used (row, column)",
    "units": "cells per unit of dt",
    "comment": (
        "the wind differs from cell to cell; the engine reads it inside the current "
        "field, as kw / kc times the wind of each cell added to its current, and its "
        "own wind is 0"
    ),
    "folded_into_currents": 1,
}
RAGGED = {
    "particle_count": (
        ("time",),
        np.int32,
        {
            "long_name": "particles at the output time",
            "sample_dimension": "obs",
            "units": "1",
        },
    ),
    "position": (
        ("obs", "axis"),
        np.float64,
        {"long_name": "particle position (row, column)", "units": "cells"},
    ),
}
CURRENT_SERIES = (
    ("time", "axis", "row", "col"),
    np.float32,
    {
        "long_name": "current as the engine reads it (row, column)",
        "units": "cells per unit of dt",
    },
)
FIRST_ARRIVAL_ATTRS = {
    "long_name": "step at which the cell first held a particle (-1: never)",
    "units": "1",
}


def _components(
    row: npt.NDArray[np.float64], col: npt.NDArray[np.float64]
) -> npt.NDArray[np.float32]:
    """(row, col) fields as one float32 array, without a float64 copy of both."""
    out = np.empty((2, *row.shape), dtype=np.float32)
    out[0] = row
    out[1] = col
    return out


class _Later:
    """A static variable made when it is first asked for: the writer's
    thread converts the current field to float32 while the first steps are
    made, rather than the run waiting for it before its first step."""

    def __init__(self, make: Any) -> None:
        self.make = make


class _Statics(dict[str, Any]):
    """The static variables by name, as (dimensions, values, attributes),
    some of them `_Later` until first asked for."""

    def __getitem__(self, name: str) -> Variable:
        found = super().__getitem__(name)
        if isinstance(found, _Later):
            found = found.make()
            super().__setitem__(name, found)
        return found  # type: ignore[no-any-return]

    def items(self) -> Any:
        for name in list(self.keys()):
            self[name]
        return super().items()

    def values(self) -> Any:
        return dict(self.items()).values()

    def get(self, name: str, default: Any = None) -> Any:
        return self[name] if name in self else default


class Layout:
    """Everything about a run's Dataset that does not change from record to record."""

    def __init__(self, sim: Simulation, scenario: Scenario, steps: int) -> None:
        self.sim = sim
        output = scenario.output
        self.positions = output.positions
        self.gaussian = output.gaussian
        self.keep_currents = output.keep_currents and sim.currents_forcing.varies
        self.rows, self.cols = sim.grid.shape
        self.start = sim.start_time
        self.seconds_per_step = sim.seconds_per_step
        self.dated = self.start is not None and self.seconds_per_step is not None
        every = output.every
        self.every = every
        self.steps = steps
        engine = sim.engine
        u, v = sim.currents()
        sources = np.array(engine.source_points, dtype=np.int32).T.reshape(-1, 2)
        self.static: dict[str, Variable] = _Statics(
            {
                "land": metadata.land_variable(sim.water),
                "source_position": (
                    ("source", "axis"),
                    sources,
                    {"long_name": "source cell (row, column)", "units": "cells"},
                ),
                # The engine's fields are read now (the steps may change
                # them), their float32 copy made when first written.
                "current": _Later(
                    lambda: (
                        ("axis", "row", "col"),
                        _components(v, u),
                        {
                            "long_name": "current at the first step as the engine reads it "
                            "(row, column)",
                            "units": "cells per unit of dt",
                        },
                    )
                ),
            }
        )
        self.coords: dict[str, Variable] = {
            "row": (
                ("row",),
                np.arange(self.rows, dtype=np.int64),
                {"long_name": "map row"},
            ),
            "col": (
                ("col",),
                np.arange(self.cols, dtype=np.int64),
                {"long_name": "map column"},
            ),
            "axis": (
                ("axis",),
                np.array(["row", "col"], dtype=object),
                {"long_name": "component"},
            ),
        }
        for axis in sim.grid.coords:
            if axis.name not in self.coords and axis.name not in (
                "time",
                "step",
                "obs",
            ):
                self.coords[axis.name] = (
                    (axis.dim,),
                    np.asarray(axis.values),
                    dict(axis.attrs),
                )
        self.time_attrs = metadata.time_attributes(self.dated)
        self.attrs = self._attributes(scenario)
        self.extra: dict[str, tuple[tuple[str, ...], Any, dict[str, Any]]] = {}
        self.finals: dict[str, dict[str, Any]] = {"first_arrival": FIRST_ARRIVAL_ATTRS}
        self.field: npt.NDArray[np.float64] | None = None
        self.oil = spills.RunOil(sim, scenario)
        self.oil.declare(self)

    def _attributes(self, scenario: Scenario) -> dict[str, Any]:
        attrs = metadata.global_attributes(
            scenario,
            metadata.default_title(scenario),
            self.sim.grid.north,
            {"seed": self.sim.seed},
        )
        if scenario.run.seconds_per_step is not None:
            attrs["seconds_per_step"] = scenario.run.seconds_per_step
        if scenario.map.cell_size is not None:
            attrs["cell_size"] = scenario.map.cell_size
        # Whether the one current field kept is the currents of every step.
        attrs["currents_vary"] = int(self.sim.currents_forcing.varies)
        # What the Simulation changed beyond the scenario.
        for name, neutral in (
            ("current_scale", 1.0),
            ("wind_scale", 1.0),
            ("wind_rotation", 0.0),
        ):
            if getattr(self.sim, name) != neutral:
                attrs[name] = getattr(self.sim, name)
        return attrs

    def time_value(self, step: int) -> Any:
        """The time of ``step``: a datetime64[ns] for a dated run, else the step."""
        return metadata.time_value(step, self.start, self.seconds_per_step)

    def time_encoding(self) -> dict[str, Any]:
        """How the time coordinate is stored (`metadata.time_encoding`)."""
        return metadata.time_encoding(self.start, self.seconds_per_step)

    def is_output(self, step: int) -> bool:
        """Whether ``step`` is an output time: every ``output.every`` steps and the last."""
        return step % self.every == 0 or step == self.steps

    def encoded_time(self, step: int) -> int:
        """The stored value of the time of ``step`` (`metadata.encoded_time`)."""
        return metadata.encoded_time(step, self.start, self.seconds_per_step)

    def snapshot(self, step: int) -> dict[str, npt.NDArray[Any]]:
        """The record of the engine's state now, after ``step`` steps, with
        the forcing of this time (the one the next step reads), all but its
        concentration, which `settled` makes from the record's counts: the
        smoothing takes most of a step's time, and is made on the writer's
        thread while the next steps are."""
        self.sim.prepare_step()
        engine = self.sim.engine
        positions = engine.contamination_position
        record: dict[str, npt.NDArray[Any]] = {
            "step": np.array([step], dtype=np.int64),
            # The engine's own (column) order: a plain copy, which the field
            # is made from without another.
            "density": np.array(engine.density, dtype=np.int32, order="F")[np.newaxis],
            "particles": np.array([positions.shape[1]], dtype=np.int32),
            "fuel_left": np.array([engine.fuel_left], dtype=np.int32),
            "wind": self.sim.wind_in_use().reshape(1, 2),
        }
        if self.positions:
            record["particle_count"] = np.array([positions.shape[1]], dtype=np.int32)
            record["position"] = np.array(positions.T, dtype=np.float64).reshape(-1, 2)
        if self.keep_currents:
            u, v = self.sim.currents()
            record["current_series"] = _components(v, u)[np.newaxis]
        self.oil.add_to(record, engine)
        return record

    def unsettled_bytes(self, record: dict[str, npt.NDArray[Any]]) -> int:
        """The bytes `settled` adds to ``record``."""
        return 0 if "concentration" in record else self.rows * self.cols * 4

    def settled(self, record: dict[str, npt.NDArray[Any]]) -> dict[str, npt.NDArray[Any]]:
        """``record`` as `snapshot` made it, with its concentration: the
        engine's normalised density of the record's counts, which the
        engine makes without its call lock, beside the steps that follow."""
        if "concentration" in record:
            return record
        if self.field is None:
            # Kept from one output time to the next, in the engine's own
            # order, which it writes without a copy.
            self.field = np.empty((self.rows, self.cols), dtype=np.float64, order="F")
        self.sim.engine.normalized_density_of(record["density"][0], self.field, self.gaussian)
        concentration = self.field.astype(np.float32)[np.newaxis]
        made = {}
        for name, values in record.items():
            made[name] = values
            if name == "density":
                made["concentration"] = concentration
        return made

    def final_values(self, first_arrival: npt.NDArray[np.int32]) -> dict[str, npt.NDArray[Any]]:
        """The variables written once the run is over, from its arrivals."""
        values = {"first_arrival": first_arrival}
        values.update(self.oil.finals(first_arrival))
        return values

    def variable_spec(self, name: str) -> tuple[tuple[str, ...], Any, dict[str, Any]]:
        """(dimensions, numpy type, attributes) of the record variable ``name``."""
        if name == "wind" and self.sim.folded:
            dims, dtype, _ = TIME_VARIABLES[name]
            return dims, dtype, FOLDED_WIND_ATTRS
        if name in TIME_VARIABLES:
            return TIME_VARIABLES[name]
        if name in RAGGED:
            return RAGGED[name]
        if name in self.extra:
            return self.extra[name]
        return CURRENT_SERIES

    def record_names(self) -> list[str]:
        """The variables each record holds, ``step`` first, in the order written."""
        names = list(TIME_VARIABLES)
        if self.positions:
            names += list(RAGGED)
        if self.keep_currents:
            names.append("current_series")
        return names + list(self.extra)

    def dataset(
        self,
        records: list[dict[str, npt.NDArray[Any]]],
        first_arrival: npt.NDArray[np.int32],
    ) -> xr.Dataset:
        """The run's Dataset from its ``records`` (as `snapshot` made them) and
        the first arrivals at its end: what `run` returns, and what a file
        reads back as."""
        import xarray as xr

        steps = [int(r["step"][0]) for r in records]
        coords: dict[str, Any] = {
            name: xr.Variable(*layout) for name, layout in self.coords.items()
        }
        time_values = metadata.time_values(steps, self.start, self.seconds_per_step)
        coords["time"] = xr.Variable(("time",), time_values, self.time_attrs)
        data: dict[str, Any] = {}
        for name in self.record_names():
            dims, dtype, attrs = self.variable_spec(name)
            joined = (
                np.concatenate([r[name] for r in records])
                if records
                else np.zeros((0,) + self._trailing(name), dtype=dtype)
            )
            data[name] = xr.Variable(dims, joined.astype(dtype, copy=False), attrs)
        coords["step"] = data.pop("step")
        for name, layout in self.static.items():
            data[name] = xr.Variable(*layout)
        for name, values in self.final_values(first_arrival).items():
            data[name] = xr.Variable(("row", "col"), values, self.finals[name])
        return xr.Dataset(data, coords=coords, attrs=self.attrs)

    def _trailing(self, name: str) -> tuple[int, ...]:
        dims = self.variable_spec(name)[0]
        sizes = {"row": self.rows, "col": self.cols, "axis": 2, "spill": self.oil.spills}
        return tuple(sizes[d] for d in dims[1:])
