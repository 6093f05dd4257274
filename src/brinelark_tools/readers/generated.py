"""Forcing the engine makes itself: its cellular or triangular currents,
and the wind it draws at reset."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from .base import CurrentSettings, Kind, Source, WindSettings, register

if TYPE_CHECKING:
    from ..forcing import MapData
    from ..scenario import RunSettings, Scenario


class EngineMade(Source):
    """A forcing the engine makes itself at reset: the source has no field
    to give."""

    engine_made = True


class _Generated(Kind):
    role = "currents"
    keys = ("kind",)
    engine_made = True

    @classmethod
    def read(cls, reader: Any, table: Mapping[str, Any], run: RunSettings) -> CurrentSettings:
        return CurrentSettings(kind=cls.name)

    @classmethod
    def table(cls, settings: CurrentSettings) -> dict[str, Any]:
        return {"kind": settings.kind}

    @classmethod
    def open(cls, settings: CurrentSettings, scenario: Scenario, grid: MapData) -> Source:
        source = EngineMade(scenario, grid)
        source.role, source.kind = "currents", cls.name
        return source


@register
class Cellular(_Generated):
    """``currents.kind = "cellular"``: the engine's cellular currents."""

    name = "cellular"
    engine_currents = "cellular"
    summary = "the engine's cellular currents, drawn from the seed at reset"


@register
class Triangular(_Generated):
    """``currents.kind = "triangular"``: the engine's triangular currents."""

    name = "triangular"
    engine_currents = "triangular"
    summary = "the engine's currents pointing away from the first source"


@register
class DrawnWind(Kind):
    """A ``[wind]`` table without keys, or none: the engine draws the wind."""

    role = "wind"
    name = "drawn"
    keys = ()
    summary = "no keys: the engine draws one wind from the seed at reset"
    engine_made = True

    @classmethod
    def read(cls, reader: Any, table: Mapping[str, Any], run: RunSettings) -> WindSettings:
        for name in ("u", "v"):
            if name in table:
                raise reader.fail(f"wind.{name}", "wind.u and wind.v name variables of wind.file")
        return WindSettings()

    @classmethod
    def table(cls, settings: WindSettings) -> dict[str, Any]:
        return {}

    @classmethod
    def open(cls, settings: WindSettings, scenario: Scenario, grid: MapData) -> Source:
        source = EngineMade(scenario, grid)
        source.role, source.kind = "wind", cls.name
        return source
