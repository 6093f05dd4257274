"""Currents from a file: eastward and northward fields on the map's cells,
constant (an ``.npz``, or a file without a time dimension) or a series
along time read one record at a time."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

import brinelark

from ..errors import ScenarioError
from ..files import npz_array
from ..forcing import Field, Frame, masked, numbers
from .base import CurrentSettings, Kind, RecordCache, Source, files_of, register
from .gridded import GriddedPair
from .series import RecordSeries, open_pair, read_keys, table_of

if TYPE_CHECKING:
    from ..forcing import MapData
    from ..scenario import RunSettings, Scenario


class CurrentsFromNpz(Source):
    """Currents of an ``.npz``: one eastward and one northward field on the
    map's cells, for the whole run, in engine units."""

    role = "currents"
    kind = "file"
    covers = "the currents cover"
    time_key = "currents.file"

    def __init__(self, settings: CurrentSettings, scenario: Scenario, grid: MapData) -> None:
        super().__init__(scenario, grid)
        assert settings.file is not None
        source = scenario.origin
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
        bad = ~(np.isfinite(east) & np.isfinite(north))
        wet_bad = bad & self.grid.water
        if np.any(wet_bad):
            row, col = (int(i) for i in np.argwhere(wet_bad)[0])
            raise ScenarioError(
                f"the current is {east[row, col]}, {north[row, col]} (not a number) "
                f"on water cell (row {row}, col {col})",
                key="currents.file",
                file=source,
            )
        if bad.any():
            east = np.where(bad, 0.0, east)
            north = np.where(bad, 0.0, north)
        row_field, col_field = Frame.of(scenario, grid).engine(east, north)
        self.constant = masked(self.grid, row_field, col_field)

    def record(self, index: int) -> tuple[Field, Field]:
        return self.constant


class CurrentsFromFile(RecordSeries):
    """Currents read from a file or a series of files, regridded onto the
    map where the file has a grid of its own: each record made once into
    the engine's `brinelark.CurrentRecord`, which every simulation of the
    process that blends the series holds as it is."""

    role = "currents"
    kind = "file"
    covers = "the currents cover"
    time_key = "currents.file"
    what = "current"

    def __init__(self, pair: GriddedPair, scenario: Scenario, grid: MapData) -> None:
        super().__init__(pair, scenario, grid)
        self.pairs = RecordCache(self._make_pair, keep=3)
        if self.constant is not None:
            pair.close()

    def make(self, index: int | None) -> Any:
        return self.engine_record(index)

    def refusal(
        self, east: Field, north: Field, row: int, col: int, index: int | None
    ) -> ScenarioError:
        when = "" if index is None else self.pair.describe(index)
        if self.pair.regrid is not None:
            return ScenarioError(
                f"no current reaches water cell (row {row}, col {col}){when}: the four "
                "forcing points around it are land or fill values",
                key="currents.file",
                file=self.scenario.origin,
            )
        return ScenarioError(
            f"the current is {east[row, col]}, {north[row, col]} (not a number) "
            f"on water cell (row {row}, col {col}){when}",
            key="currents.file",
            file=self.scenario.origin,
        )

    def record(self, index: int) -> tuple[Field, Field]:
        made = self.made(index)
        return made.v, made.u

    def engine_records(self, index: int) -> Any:
        """Records ``index`` and the next (``index`` again for the last) as
        the pair the engine holds (`brinelark.CurrentRecord.pair`)."""
        return self.pairs.get(index)

    def _make_pair(self, index: int) -> Any:
        assert self.times is not None
        following = min(index + 1, self.times.size - 1)
        return brinelark.CurrentRecord.pair(self.made(index), self.made(following))

    def prefetch_records(self, index: int) -> None:
        """Starts making the pair `engine_records` gives for ``index`` on the
        forcing's threads."""
        if self.times is not None and 0 <= index < self.times.size:
            self.pairs.prefetch(index)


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
    serves_map = True

    @classmethod
    def read(cls, reader: Any, table: Mapping[str, Any], run: RunSettings) -> CurrentSettings:
        if "file" not in table:
            raise reader.fail("currents.file", "missing: currents.kind = 'file' needs a file")
        found = read_keys(reader, "currents", table)
        keep = reader.boolean("currents.keep", table.get("keep", False))
        files, depth = found["files"], found["depth"]
        if files[0].suffix.lower() == ".npz" and (len(files) > 1 or depth is not None):
            key = "currents.depth" if depth is not None else "currents.file"
            raise reader.fail(key, "an .npz holds one field of each component: one file, no depth")
        return CurrentSettings(keep=keep, **found)

    @classmethod
    def table(cls, settings: CurrentSettings) -> dict[str, Any]:
        out = table_of(settings)
        depth = out.pop("depth", None)
        out = {"kind": "file", **out, "keep": settings.keep}
        if depth is not None:
            out["depth"] = depth
        return out

    @classmethod
    def files(cls, settings: CurrentSettings) -> tuple[Any, ...]:
        return files_of(settings)

    @classmethod
    def open(cls, settings: CurrentSettings, scenario: Scenario, grid: MapData) -> Source:
        assert settings.file is not None
        if settings.file.suffix.lower() == ".npz":
            return CurrentsFromNpz(settings, scenario, grid)
        pair = open_pair(settings, scenario, grid, "currents")
        try:
            return CurrentsFromFile(pair, scenario, grid)
        except BaseException:
            pair.close()
            raise
