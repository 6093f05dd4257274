"""Wind from a file: a series of one wind for the whole map along time."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

from ..errors import ScenarioError
from ..files import open_dataset
from ..forcing import numbers, seconds_from_start
from .base import Kind, Source, WindSettings, register
from .wind_given import WindVectors

if TYPE_CHECKING:
    from ..forcing import MapData
    from ..scenario import RunSettings, Scenario


def _series_from_file(settings: WindSettings, source: str) -> tuple[np.ndarray, ...]:
    assert settings.file is not None
    with open_dataset(settings.file) as dataset:
        arrays = []
        for key, name in (("wind.u", settings.u), ("wind.v", settings.v)):
            array = dataset[name]
            numbers(array, name, key, source)
            if array.ndim != 1 or array.dims[0] != settings.time:
                raise ScenarioError(
                    f"{name!r} must be a series along {settings.time!r}, has "
                    f"dimensions {array.dims}",
                    key=key,
                    file=source,
                )
            arrays.append(np.asarray(array.values, dtype=np.float64))
        if settings.time not in dataset.variables:
            raise ScenarioError(
                f"no time coordinate {settings.time!r} in {settings.file.name}",
                key="wind.time",
                file=source,
            )
        return arrays[0], arrays[1], np.asarray(dataset[settings.time].values)


@register
class WindFile(Kind):
    role = "wind"
    name = "file"
    keys = ("file", "u", "v", "time")
    summary = "wind from a file: u and v variables along the time coordinate"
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
        file = reader.path("wind.file", table["file"])
        u = reader.string("wind.u", table.get("u", "u"))
        v = reader.string("wind.v", table.get("v", "v"))
        time = reader.string("wind.time", table.get("time", "time"))
        reader.variables("wind", file, [u, v])
        return WindSettings(kind="file", components="geographic", file=file, u=u, v=v, time=time)

    @classmethod
    def table(cls, settings: WindSettings) -> dict[str, Any]:
        return {"file": str(settings.file), "u": settings.u, "v": settings.v, "time": settings.time}

    @classmethod
    def files(cls, settings: WindSettings) -> tuple[Any, ...]:
        return (settings.file,)

    @classmethod
    def open(cls, settings: WindSettings, scenario: Scenario, grid: MapData) -> Source:
        source = scenario.origin
        east, north, raw = _series_from_file(settings, source)
        times = seconds_from_start(raw, scenario.start_time64, "wind.time", source)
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
        return WindVectors(scenario, grid, cls.name, east, north, "geographic", times, "wind.file")
