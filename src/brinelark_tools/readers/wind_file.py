"""Wind from a file: one wind for the whole map along time (variables of
time alone), or a gridded wind as a weather model writes it, read onto the
map's cells as `gridded` reads currents."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

from ..errors import ScenarioError
from ..files import open_series
from ..forcing import Field, Frame, numbers
from .base import Kind, RecordCache, Source, WindSettings, files_of, register
from .gridded import seconds_of, speed_factor
from .series import RecordSeries, open_pair, read_keys, table_of
from .wind_given import WindVectors

if TYPE_CHECKING:
    from ..forcing import MapData
    from ..scenario import RunSettings, Scenario


def _series_from_file(settings: WindSettings, scenario: Scenario) -> tuple[Any, ...] | None:
    """(east, north, seconds) of a file of one wind along time, in its own
    units and with the factor to metres per second; None when the variables
    have map dimensions."""
    source = scenario.origin
    files = files_of(settings)
    with open_series(files, settings.time) as dataset:
        if any(dataset[name].ndim != 1 for name in (settings.u, settings.v)):
            return None
        arrays, factors = [], []
        for key, name in (("wind.u", settings.u), ("wind.v", settings.v)):
            array = dataset[name]
            numbers(array, name, key, source)
            if array.dims[0] != settings.time:
                raise ScenarioError(
                    f"{name!r} must be a series along {settings.time!r}, has "
                    f"dimensions {array.dims}",
                    key=key,
                    file=source,
                )
            factors.append(speed_factor(array.attrs.get("units"), name, key, source, files[0].name))
            arrays.append(np.asarray(array.values, dtype=np.float64))
        if settings.time not in dataset.variables:
            raise ScenarioError(
                f"no time coordinate {settings.time!r} in {files[0].name}",
                key="wind.time",
                file=source,
            )
        times = seconds_of(
            dataset[settings.time], scenario.start_time64, "wind.time", source, settings.time
        )
        return arrays[0], arrays[1], times, factors


class WindField(RecordSeries):
    """A wind that differs from cell to cell: each record made once into the
    engine's `brinelark.CurrentRecord` of its (row, col) components, which
    a simulation folds into its currents (`made`); `record` gives the two
    fields as arrays."""

    role = "wind"
    kind = "file"
    gridded = True
    covers = "the wind series covers"
    time_key = "wind.file"
    what = "wind"

    def __init__(self, pair: Any, scenario: Scenario, grid: MapData) -> None:
        super().__init__(pair, scenario, grid)
        self.fields = RecordCache(self._fields, keep=2)

    def make(self, index: int | None) -> Any:
        return self.engine_record(index)

    def _fields(self, index: int) -> tuple[Field, Field]:
        made = self.made(index)
        return made.v, made.u

    def record(self, index: int) -> tuple[Field, Field]:
        found: tuple[Field, Field] = self.fields.get(index)
        return found


@register
class WindFile(Kind):
    """A ``[wind]`` table with ``file``: the wind from files (see `summary`)."""

    role = "wind"
    name = "file"
    keys = ("file", "u", "v", "time", "depth")
    summary = (
        "wind from a file, a pattern or a list of files: u and v (found by CF standard "
        "name or short name when not given) along time, one wind for the map or a field "
        "on a grid of its own; depth the height level to read"
    )
    may_vary = True

    @classmethod
    def claims(cls, table: Mapping[str, Any]) -> bool:
        return "file" in table

    @classmethod
    def read(cls, reader: Any, table: Mapping[str, Any], run: RunSettings) -> WindSettings:
        for name in ("row", "col", "east", "north"):
            if name in table:
                raise reader.fail(
                    f"wind.{name}",
                    "a wind file names its variables with wind.u and wind.v",
                )
        return WindSettings(**read_keys(reader, "wind", table))

    @classmethod
    def table(cls, settings: WindSettings) -> dict[str, Any]:
        return table_of(settings)

    @classmethod
    def files(cls, settings: WindSettings) -> tuple[Any, ...]:
        return files_of(settings)

    @classmethod
    def open(cls, settings: WindSettings, scenario: Scenario, grid: MapData) -> Source:
        source = scenario.origin
        series = _series_from_file(settings, scenario)
        if series is None:
            pair = open_pair(settings, scenario, grid, "wind")
            try:
                return WindField(pair, scenario, grid)
            except BaseException:
                pair.close()
                raise
        east, north, times, factors = series
        if scenario.run.seconds_per_step is None:
            raise ScenarioError(
                "a wind series needs run.seconds_per_step", key="wind.file", file=source
            )
        if grid.north == "unknown":
            raise ScenarioError(
                "east and north wind on a map without latitude needs map.north = 'up' or 'down'",
                key="map.north",
                file=source,
            )
        for k, factor in enumerate(factors):
            if isinstance(factor, float) and factor != 1.0:
                if k == 0:
                    east = east * factor
                else:
                    north = north * factor
        speeds = isinstance(factors[0], float)
        if speeds and not Frame.of(scenario, grid, speeds=True).metric:
            raise ScenarioError(
                f"{settings.u!r} is in units of speed but the map has no size in metres: give "
                "map.cell_size, or a map with latitude and longitude",
                key="wind.file",
                file=source,
            )
        if "cells" in factors:
            return WindVectors(
                scenario, grid, cls.name, east, north, "geographic", times, "wind.file"
            )
        return WindVectors(
            scenario, grid, cls.name, east, north, "geographic", times, "wind.file", speeds
        )
