"""Currents from a file: eastward and northward fields on the map's cells,
constant (an ``.npz``, or a file without a time dimension) or a series
along time read one record at a time."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

from ..errors import ScenarioError
from ..files import npz_array
from ..forcing import Field, Frame, describe_time, masked, numbers
from .base import CurrentSettings, Kind, RecordCache, Source, files_of, register
from .gridded import (
    CHEAP_CHECK,
    GriddedPair,
    file_value,
    frame_for,
    needed_records,
    read_files,
    read_names,
)

if TYPE_CHECKING:
    from ..forcing import MapData
    from ..scenario import RunSettings, Scenario


class CurrentsFromFile(Source):
    """Currents read from a file or a series of files, regridded onto the
    map where the file has a grid of its own, in engine units."""

    role = "currents"
    kind = "file"
    covers = "the currents cover"
    time_key = "currents.file"

    def __init__(self, settings: CurrentSettings, scenario: Scenario, grid: MapData) -> None:
        super().__init__(scenario, grid)
        self.settings = settings
        self.pair: GriddedPair | None = None
        self.records = RecordCache(self._make)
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
        pair = GriddedPair(
            files_of(settings),
            (settings.u, settings.v),
            settings.time,
            settings.depth,
            "currents",
            "currents",
            self.scenario,
            self.grid,
        )
        self.pair = pair
        try:
            self.frame = frame_for(pair, self.scenario, self.grid, "currents")
        except ScenarioError:
            pair.close()
            raise
        if pair.times is not None:
            if self.scenario.run.seconds_per_step is None:
                pair.close()
                raise ScenarioError(
                    "currents that change in time need run.seconds_per_step",
                    key="currents.file",
                    file=source,
                )
            self.times = pair.times
        else:
            east, north = pair.record(None)
            pair.close()
            self.constant = self._checked(east, north, None)

    def close(self) -> None:
        if self.pair is not None:
            self.pair.close()

    def _checked(self, east: Field, north: Field, seconds: float | None) -> tuple[Field, Field]:
        """Engine fields of one time: NaN on land becomes 0, NaN (or an
        infinity) on water is refused."""
        bad = ~(np.isfinite(east) & np.isfinite(north))
        land = ~self.grid.water
        wet_bad = bad & ~land
        if np.any(wet_bad):
            row, col = (int(i) for i in np.argwhere(wet_bad)[0])
            when = "" if seconds is None else f" at {describe_time(self.scenario, seconds)}"
            if self.pair is not None and self.pair.regrid is not None:
                raise ScenarioError(
                    f"no current reaches water cell (row {row}, col {col}){when}: the four "
                    "forcing points around it are land or fill values",
                    key="currents.file",
                    file=self.scenario.origin,
                )
            raise ScenarioError(
                f"the current is {east[row, col]}, {north[row, col]} (not a number) "
                f"on water cell (row {row}, col {col}){when}",
                key="currents.file",
                file=self.scenario.origin,
            )
        if bad.any():
            east = np.where(bad, 0.0, east)
            north = np.where(bad, 0.0, north)
        row_field, col_field = self.frame.engine(east, north)
        return masked(self.grid, row_field, col_field)

    def record(self, index: int) -> tuple[Field, Field]:
        if self.constant is not None:
            return self.constant
        found: tuple[Field, Field] = self.records.get(index)
        return found

    def _make(self, index: int) -> tuple[Field, Field]:
        assert self.times is not None and self.pair is not None
        east, north = self.pair.record(index)
        row, col = self._checked(east, north, float(self.times[index]))
        # Column-major, as the engine stores a field: handed over as it is.
        return np.asfortranarray(row), np.asfortranarray(col)

    def prefetch(self, index: int) -> None:
        """Starts making record ``index`` on the forcing's thread."""
        if self.constant is None:
            self.records.prefetch(index)

    def check_records(self, first: float, last: float) -> None:
        if self.times is None or self.pair is None:
            return
        needed = needed_records(self.times, first, last)
        cells = self.pair.u.shape[-1] * self.pair.u.shape[-2]
        if len(needed) * cells > CHEAP_CHECK:
            return
        for index in needed:
            self.record(index)


@register
class CurrentsFile(Kind):
    """``currents.kind = "file"``: eastward and northward currents from
    files (see `summary`)."""

    role = "currents"
    name = "file"
    keys = ("kind", "file", "u", "v", "time", "depth", "keep")
    summary = (
        "eastward u and northward v (found by CF standard name or short name when "
        "not given) from a NetCDF file, a pattern or list of files, anything xarray "
        "opens, or an .npz; depth the level to read; keep records the fields the engine read"
    )
    may_vary = True

    @classmethod
    def read(cls, reader: Any, table: Mapping[str, Any], run: RunSettings) -> CurrentSettings:
        if "file" not in table:
            raise reader.fail("currents.file", "missing: currents.kind = 'file' needs a file")
        files = read_files(reader, "currents.file", table["file"])
        u, v = read_names(reader, "currents", "currents", files, table)
        time = reader.string("currents.time", table.get("time", "time"))
        keep = reader.boolean("currents.keep", table.get("keep", False))
        depth = table.get("depth")
        if depth is not None:
            depth = reader.number("currents.depth", depth)
        if files[0].suffix.lower() == ".npz" and (len(files) > 1 or depth is not None):
            key = "currents.depth" if depth is not None else "currents.file"
            raise reader.fail(key, "an .npz holds one field of each component: one file, no depth")
        return CurrentSettings(
            kind="file",
            components="geographic",
            file=files[0],
            u=u,
            v=v,
            time=time,
            keep=keep,
            files=files,
            depth=depth,
        )

    @classmethod
    def table(cls, settings: CurrentSettings) -> dict[str, Any]:
        out: dict[str, Any] = {
            "kind": "file",
            "file": file_value(files_of(settings)),
            "u": settings.u,
            "v": settings.v,
            "time": settings.time,
            "keep": settings.keep,
        }
        if settings.depth is not None:
            out["depth"] = settings.depth
        return out

    @classmethod
    def files(cls, settings: CurrentSettings) -> tuple[Any, ...]:
        return files_of(settings)

    @classmethod
    def open(cls, settings: CurrentSettings, scenario: Scenario, grid: MapData) -> Source:
        return CurrentsFromFile(settings, scenario, grid)
