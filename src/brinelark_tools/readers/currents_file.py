"""Currents from a file: eastward and northward fields on the map's cells,
constant (an ``.npz``, or a file without a time dimension) or a series
along time read one record at a time."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

from ..errors import ScenarioError
from ..files import npz_array, open_dataset
from ..forcing import (
    LATITUDE_NAMES,
    LONGITUDE_NAMES,
    Field,
    Frame,
    dataset_axis,
    describe_time,
    direction,
    masked,
    numbers,
    seconds_from_start,
)
from .base import CurrentSettings, Kind, Source, register

if TYPE_CHECKING:
    from ..forcing import MapData
    from ..scenario import RunSettings, Scenario


class CurrentsFromFile(Source):
    role = "currents"
    kind = "file"
    covers = "the currents cover"
    time_key = "currents.file"

    def __init__(self, settings: CurrentSettings, scenario: Scenario, grid: MapData) -> None:
        super().__init__(scenario, grid)
        self.settings = settings
        self.dataset: Any = None
        self.cache: dict[int, tuple[Field, Field]] = {}
        self.constant: tuple[Field, Field] | None = None
        self.frame = Frame.of(scenario, grid)
        assert settings.file is not None
        if settings.file.suffix.lower() == ".npz":
            self._open_npz(settings, scenario.origin)
        else:
            self._open_series(settings, scenario.origin)

    def _open_npz(self, settings: CurrentSettings, source: str) -> None:
        assert settings.file is not None
        shape = self.grid.shape
        with np.load(settings.file, allow_pickle=False) as arrays:
            fields = {}
            for key, name in (("currents.u", settings.u), ("currents.v", settings.v)):
                fields[key] = npz_array(arrays, name, settings.file, key, source)
                numbers(fields[key], name, key, source)
            east = np.asarray(fields["currents.u"], dtype=np.float64)
            north = np.asarray(fields["currents.v"], dtype=np.float64)
        for key, array in (("currents.u", east), ("currents.v", north)):
            if array.shape != shape:
                raise ScenarioError(
                    f"{settings.file.name} holds a {array.shape} field, the map is {shape}",
                    key=key,
                    file=source,
                )
        if self.grid.north == "unknown":
            raise ScenarioError(
                "east and north currents on a map without latitude need map.north = 'up' or 'down'",
                key="map.north",
                file=source,
            )
        self.constant = self._checked(east, north, None)

    def _open_series(self, settings: CurrentSettings, source: str) -> None:
        assert settings.file is not None
        dataset = open_dataset(settings.file)
        self.dataset = dataset
        u, v = dataset[settings.u], dataset[settings.v]
        numbers(u, settings.u, "currents.u", source)
        numbers(v, settings.v, "currents.v", source)
        if u.dims != v.dims:
            raise ScenarioError(
                f"{settings.u!r} and {settings.v!r} have different dimensions "
                f"{u.dims} and {v.dims}",
                key="currents.v",
                file=source,
            )
        spatial = [str(d) for d in u.dims if d != settings.time]
        if len(spatial) != 2 or len(u.dims) not in (2, 3):
            raise ScenarioError(
                f"{settings.u!r} has dimensions {u.dims}; currents need two map "
                f"dimensions and optionally {settings.time!r}",
                key="currents.u",
                file=source,
            )
        if self.grid.dims is not None and set(spatial) == set(self.grid.dims):
            spatial = list(self.grid.dims)
        order = ([settings.time] if settings.time in u.dims else []) + spatial
        u, v = u.transpose(*order), v.transpose(*order)
        if tuple(u.shape[-2:]) != self.grid.shape:
            raise ScenarioError(
                f"the currents are {tuple(u.shape[-2:])} cells, the map is {self.grid.shape}",
                key="currents.u",
                file=source,
            )
        # Align with the map: a coordinate stored the other way round is turned
        # over; one that does not match the map's is refused.
        north = self.grid.north
        flips = []
        for axis_index, dim_name, names, units in (
            (0, "row", LATITUDE_NAMES, "degrees_north"),
            (1, "col", LONGITUDE_NAMES, "degrees_east"),
        ):
            coord = dataset_axis(u, spatial[axis_index], dim_name, names, units)
            mine = self.grid.coordinate(dim_name, names, units)
            if coord is None:
                continue
            if mine is None:
                if dim_name == "row" and north == "unknown":
                    north = direction(coord, "down", "up", "currents.file", source)
                continue
            theirs = np.asarray(coord.values, dtype=float)
            ours = np.asarray(mine.values, dtype=float)
            if np.allclose(theirs, ours):
                continue
            if np.allclose(theirs[::-1], ours):
                flips.append(spatial[axis_index])
                continue
            raise ScenarioError(
                f"the currents' {coord.name!r} does not match the map's {mine.name!r}",
                key="currents.file",
                file=source,
            )
        if north == "unknown":
            raise ScenarioError(
                "east and north currents on a map without latitude need map.north = 'up' or 'down'",
                key="map.north",
                file=source,
            )
        for dim in flips:
            u = u.isel({dim: slice(None, None, -1)})
            v = v.isel({dim: slice(None, None, -1)})
        self.frame = Frame.of(self.scenario, self.grid, north)
        self.u, self.v = u, v
        if settings.time in u.dims:
            if settings.time not in dataset.variables:
                raise ScenarioError(
                    f"no time coordinate {settings.time!r} in {settings.file.name}",
                    key="currents.time",
                    file=source,
                )
            if self.scenario.run.seconds_per_step is None:
                raise ScenarioError(
                    "currents that change in time need run.seconds_per_step",
                    key="currents.file",
                    file=source,
                )
            self.times = seconds_from_start(
                np.asarray(dataset[settings.time].values),
                self.scenario.start_time64,
                "currents.time",
                source,
            )
        else:
            self.constant = self._checked(
                np.asarray(u.values, dtype=np.float64),
                np.asarray(v.values, dtype=np.float64),
                None,
            )
            self.close()

    def close(self) -> None:
        if self.dataset is not None:
            self.dataset.close()
            self.dataset = None

    def _checked(self, east: Field, north: Field, seconds: float | None) -> tuple[Field, Field]:
        """Engine fields of one time: NaN on land becomes 0, NaN (or an
        infinity) on water is refused."""
        bad = ~(np.isfinite(east) & np.isfinite(north))
        land = ~self.grid.water
        wet_bad = bad & ~land
        if np.any(wet_bad):
            row, col = (int(i) for i in np.argwhere(wet_bad)[0])
            when = "" if seconds is None else f" at {describe_time(self.scenario, seconds)}"
            raise ScenarioError(
                f"the current is {east[row, col]}, {north[row, col]} (not a number) "
                f"on water cell (row {row}, col {col}){when}",
                key="currents.file",
                file=self.scenario.origin,
            )
        east = np.where(bad, 0.0, east)
        north = np.where(bad, 0.0, north)
        row_field, col_field = self.frame.engine(east, north)
        return masked(self.grid, row_field, col_field)

    def record(self, index: int) -> tuple[Field, Field]:
        if self.constant is not None:
            return self.constant
        found = self.cache.get(index)
        if found is None:
            assert self.times is not None
            time = self.settings.time
            east = np.asarray(self.u.isel({time: index}).values, dtype=np.float64)
            north = np.asarray(self.v.isel({time: index}).values, dtype=np.float64)
            found = self._checked(east, north, float(self.times[index]))
            # The series is read forward; two records bracket any step.
            self.cache = {k: f for k, f in self.cache.items() if k >= index - 1}
            self.cache[index] = found
        return found


@register
class CurrentsFile(Kind):
    role = "currents"
    name = "file"
    keys = ("kind", "file", "u", "v", "time", "keep")
    summary = (
        "eastward u and northward v from a NetCDF file, anything xarray opens, or an "
        ".npz; keep records the fields the engine read"
    )
    may_vary = True

    @classmethod
    def read(cls, reader: Any, table: Mapping[str, Any], run: RunSettings) -> CurrentSettings:
        if "file" not in table:
            raise reader.fail("currents.file", "missing: currents.kind = 'file' needs a file")
        file = reader.path("currents.file", table["file"])
        u = reader.string("currents.u", table.get("u", "u"))
        v = reader.string("currents.v", table.get("v", "v"))
        time = reader.string("currents.time", table.get("time", "time"))
        keep = reader.boolean("currents.keep", table.get("keep", False))
        reader.variables("currents", file, [u, v])
        return CurrentSettings(
            kind="file", components="geographic", file=file, u=u, v=v, time=time, keep=keep
        )

    @classmethod
    def table(cls, settings: CurrentSettings) -> dict[str, Any]:
        return {
            "kind": "file",
            "file": str(settings.file),
            "u": settings.u,
            "v": settings.v,
            "time": settings.time,
            "keep": settings.keep,
        }

    @classmethod
    def files(cls, settings: CurrentSettings) -> tuple[Any, ...]:
        return (settings.file,)

    @classmethod
    def open(cls, settings: CurrentSettings, scenario: Scenario, grid: MapData) -> Source:
        return CurrentsFromFile(settings, scenario, grid)
