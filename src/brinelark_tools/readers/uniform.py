"""One current on every water cell."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

from ..forcing import Frame, masked
from .base import CurrentSettings, Field, Kind, Source, register

if TYPE_CHECKING:
    from ..forcing import MapData
    from ..scenario import RunSettings, Scenario


class UniformSource(Source):
    """One current on every water cell (0 on land), in engine units."""

    role = "currents"
    kind = "uniform"

    def __init__(self, settings: CurrentSettings, scenario: Scenario, grid: MapData) -> None:
        super().__init__(scenario, grid)
        frame = Frame.of(scenario, grid)
        first, second = settings.value
        if settings.components == "engine":
            row, col = frame.engine_components(first, second)
        else:
            row, col = frame.engine(first, second)
        shape = grid.shape
        self.field = masked(grid, np.full(shape, row), np.full(shape, col))

    def record(self, index: int) -> Field:
        return self.field


@register
class Uniform(Kind):
    """``currents.kind = "uniform"``: one current on every water cell."""

    role = "currents"
    name = "uniform"
    keys = ("kind", "row", "col", "east", "north")
    summary = "one current on every water cell: east and north, or row and col"

    @classmethod
    def read(cls, reader: Any, table: Mapping[str, Any], run: RunSettings) -> CurrentSettings:
        components, values = reader.components("currents", table)
        if not components:
            raise reader.fail(
                "currents.kind",
                "uniform currents need east and north, or row and col",
            )
        names = ("row", "col") if components == "engine" else ("east", "north")
        value = (
            reader.number(f"currents.{names[0]}", values[0]),
            reader.number(f"currents.{names[1]}", values[1]),
        )
        return CurrentSettings(kind="uniform", components=components, value=value)

    @classmethod
    def table(cls, settings: CurrentSettings) -> dict[str, Any]:
        names = ("row", "col") if settings.components == "engine" else ("east", "north")
        return {"kind": "uniform", names[0]: settings.value[0], names[1]: settings.value[1]}

    @classmethod
    def needs_north(cls, settings: CurrentSettings) -> bool:
        return settings.components == "geographic"

    @classmethod
    def open(cls, settings: CurrentSettings, scenario: Scenario, grid: MapData) -> Source:
        return UniformSource(settings, scenario, grid)
