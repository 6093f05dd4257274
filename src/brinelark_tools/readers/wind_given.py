"""A wind given in the scenario itself: one vector, or a series of vectors
at given times. The engine reads one wind for the whole map."""

from __future__ import annotations

import datetime
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

from ..errors import ScenarioError
from ..forcing import Frame, describe_time, seconds_from_start
from .base import Field, Kind, Source, WindSettings, register

if TYPE_CHECKING:
    from ..forcing import MapData
    from ..scenario import RunSettings, Scenario


class WindVectors(Source):
    """A wind the same on every cell: one (row, col) vector per record."""

    role = "wind"
    covers = "the wind series covers"

    def __init__(
        self,
        scenario: Scenario,
        grid: MapData,
        kind: str,
        east: np.ndarray,
        north: np.ndarray,
        components: str,
        times: np.ndarray | None,
        time_key: str,
        speeds: bool = False,
    ) -> None:
        super().__init__(scenario, grid)
        self.kind = kind
        self.time_key = time_key
        self.times = times
        frame = Frame.of(scenario, grid, speeds=speeds)
        east = np.asarray(east, dtype=np.float64)
        north = np.asarray(north, dtype=np.float64)
        if not (np.all(np.isfinite(east)) and np.all(np.isfinite(north))):
            bad = int(np.argmax(~(np.isfinite(east) & np.isfinite(north))))
            when = describe_time(scenario, float(times[bad])) if times is not None else "the start"
            raise ScenarioError(
                f"the wind is not a finite number at {when}", key="wind", file=scenario.origin
            )
        # Where the cell size changes with latitude, one wind in metres per
        # second is a different number of cells per step on each row: a field.
        self.gridded = not frame.uniform
        self.frame, self.components = frame, components
        if self.gridded:
            self.east, self.north = east, north
            self.values = np.zeros((east.size, 2))
            return
        if components == "engine":
            # The pairs were given as (row, col), not (east, north).
            rows, cols = frame.engine_components(east, north)
        else:
            rows, cols = frame.engine(east, north)
        self.values = np.stack(
            [np.asarray(rows, dtype=np.float64), np.asarray(cols, dtype=np.float64)],
            axis=1,
        )

    def record(self, index: int) -> Field:
        if not self.gridded:
            return self.values[index]
        shape = self.grid.shape
        first, second = float(self.east[index]), float(self.north[index])
        if self.components == "engine":
            row, col = self.frame.engine_components(first, second)
        else:
            row, col = self.frame.engine(first, second)
        return np.broadcast_to(row, shape).copy(), np.broadcast_to(col, shape).copy()

    def at(self, seconds: float) -> Field | None:
        field = super().at(seconds)
        if field is None or self.gridded:
            return field
        return np.asarray(field, dtype=np.float64)


def _no_file_keys(reader: Any, table: Mapping[str, Any]) -> None:
    for name in ("u", "v", "depth"):
        if name in table:
            raise reader.fail(f"wind.{name}", "wind.u and wind.v name variables of wind.file")


@register
class ConstantWind(Kind):
    """A ``[wind]`` table of one vector: one wind for the whole run."""

    role = "wind"
    name = "constant"
    keys = ("row", "col", "east", "north")
    summary = "one wind for the whole run: east and north, or row and col"

    @classmethod
    def claims(cls, table: Mapping[str, Any]) -> bool:
        return "time" not in table and "file" not in table and any(n in table for n in cls.keys)

    @classmethod
    def read(cls, reader: Any, table: Mapping[str, Any], run: RunSettings) -> WindSettings:
        _no_file_keys(reader, table)
        components, values = reader.components("wind", table)
        names = ("row", "col") if components == "engine" else ("east", "north")
        first = reader.number(f"wind.{names[0]}", values[0])
        second = reader.number(f"wind.{names[1]}", values[1])
        return WindSettings(kind="constant", components=components, values=((first, second),))

    @classmethod
    def table(cls, settings: WindSettings) -> dict[str, Any]:
        names = ("row", "col") if settings.components == "engine" else ("east", "north")
        return {names[0]: settings.values[0][0], names[1]: settings.values[0][1]}

    @classmethod
    def needs_north(cls, settings: WindSettings) -> bool:
        return settings.components == "geographic"

    @classmethod
    def open(cls, settings: WindSettings, scenario: Scenario, grid: MapData) -> Source:
        pairs = np.array(settings.values, dtype=np.float64).reshape(-1, 2)
        return WindVectors(
            scenario,
            grid,
            cls.name,
            pairs[:, 0],
            pairs[:, 1],
            settings.components,
            None,
            "wind.time",
        )


@register
class WindSeries(Kind):
    """A ``[wind]`` table with ``time``: a wind series written inline,
    interpolated linearly in time."""

    role = "wind"
    name = "series"
    keys = ("time", "row", "col", "east", "north")
    summary = (
        "a wind series written inline: time (seconds from the start, or dates) with "
        "one value per time for each component"
    )
    may_vary = True

    @classmethod
    def claims(cls, table: Mapping[str, Any]) -> bool:
        return "time" in table and "file" not in table

    @classmethod
    def read(cls, reader: Any, table: Mapping[str, Any], run: RunSettings) -> WindSettings:
        _no_file_keys(reader, table)
        components, values = reader.components("wind", table)
        names = ("row", "col") if components == "engine" else ("east", "north")
        times = table["time"]
        if not isinstance(times, list) or len(times) < 1:
            raise reader.fail(
                "wind.time",
                "must be a list of times (seconds from the start, or dates)",
            )
        if not components:
            raise reader.fail(
                "wind.time",
                "a wind series needs its components (east and north, or row and col)",
            )
        parsed_times = reader.times("wind.time", times)
        series = []
        for name, column in zip(names, values, strict=True):
            if not isinstance(column, list):
                raise reader.fail(
                    f"wind.{name}",
                    f"must be a list beside wind.time, got {reader.kind_of(column)}",
                )
            if len(column) != len(times):
                raise reader.fail(
                    f"wind.{name}",
                    f"holds {len(column)} values but wind.time holds {len(times)}",
                )
            series.append([reader.number(f"wind.{name}", x) for x in column])
        pairs = tuple(zip(series[0], series[1], strict=True))
        return WindSettings(kind="series", components=components, values=pairs, times=parsed_times)

    @classmethod
    def table(cls, settings: WindSettings) -> dict[str, Any]:
        names = ("row", "col") if settings.components == "engine" else ("east", "north")
        return {
            "time": list(settings.times),
            names[0]: [v[0] for v in settings.values],
            names[1]: [v[1] for v in settings.values],
        }

    @classmethod
    def cross_check(cls, reader: Any, scenario: Scenario, settings: WindSettings) -> None:
        if scenario.run.seconds_per_step is None:
            raise reader.fail("wind.time", "a wind series needs run.seconds_per_step")
        if isinstance(settings.times[0], datetime.datetime) and scenario.run.start_time is None:
            raise reader.fail("wind.time", "dated wind times need run.start_time")

    @classmethod
    def needs_north(cls, settings: WindSettings) -> bool:
        return settings.components == "geographic"

    @classmethod
    def open(cls, settings: WindSettings, scenario: Scenario, grid: MapData) -> Source:
        pairs = np.array(settings.values, dtype=np.float64).reshape(-1, 2)
        raw = np.array(
            [
                np.datetime64(t, "ns") if isinstance(t, datetime.datetime) else t
                for t in settings.times
            ]
        )
        times = seconds_from_start(raw, scenario.start_time64, "wind.time", scenario.origin)
        return WindVectors(
            scenario,
            grid,
            cls.name,
            pairs[:, 0],
            pairs[:, 1],
            settings.components,
            times,
            "wind.time",
        )
