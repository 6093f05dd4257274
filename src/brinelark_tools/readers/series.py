"""What the file kinds of both roles share: the keys of a table that names
files (`read_keys`, `table_of`), and a `Source` whose records are read from
a `gridded.GriddedPair` one at a time, each checked as it is read, made once
for every run sharing the source and read ahead on the forcing's threads
while the engine steps."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

import brinelark

from ..errors import ScenarioError
from .base import RecordCache, Source, files_of
from .gridded import GriddedPair, file_value, frame_for, read_files, read_names

if TYPE_CHECKING:
    from ..forcing import Field, MapData
    from ..scenario import Scenario

#: The keys every file kind's table has, in the order written back.
FILE_KEYS = ("file", "u", "v", "time", "depth")


def read_keys(reader: Any, role: str, table: Mapping[str, Any]) -> dict[str, Any]:
    """The settings a file kind's ``table`` for ``role`` gives, as keyword
    arguments of its settings class: the files a name, pattern or list
    names (``file`` the first, ``files`` all), the variables ``u`` and ``v``
    given or found in the first file, the ``time`` coordinate and the
    ``depth`` to read, with ``kind`` "file" and geographic components;
    ``found`` names the variables the table left out."""
    files = read_files(reader, f"{role}.file", table["file"])
    u, v = read_names(reader, role, role, files, table)
    time = reader.string(f"{role}.time", table.get("time", "time"))
    depth = table.get("depth")
    if depth is not None:
        depth = reader.number(f"{role}.depth", depth)
    return {
        "kind": "file",
        "components": "geographic",
        "file": files[0],
        "files": files,
        "u": u,
        "v": v,
        "time": time,
        "depth": depth,
        "found": tuple(name for name in ("u", "v") if name not in table),
    }


def table_of(settings: Any) -> dict[str, Any]:
    """The keys of `FILE_KEYS` of a file kind's settings as written back
    (``depth`` only when given)."""
    out: dict[str, Any] = {
        "file": file_value(files_of(settings)),
        "u": settings.u,
        "v": settings.v,
        "time": settings.time,
    }
    if settings.depth is not None:
        out["depth"] = settings.depth
    return out


def open_pair(settings: Any, scenario: Scenario, grid: MapData, role: str) -> GriddedPair:
    """The pair of variables a file kind's settings name, opened onto
    ``grid``; a series of records needs ``run.seconds_per_step``."""
    pair = GriddedPair(
        files_of(settings),
        (settings.u, settings.v),
        settings.time,
        settings.depth,
        role,
        role,
        scenario,
        grid,
    )
    if pair.times is not None and scenario.run.seconds_per_step is None:
        pair.close()
        what = "currents that change in time need" if role == "currents" else "a wind series needs"
        raise ScenarioError(
            f"{what} run.seconds_per_step", key=f"{role}.file", file=scenario.origin
        )
    return pair


class RecordSeries(Source):
    """A forcing read from ``pair`` onto the map: ``record(i)`` is record
    ``i`` (the one field when the file has no time), made by `make` once
    for every run sharing the source and checked as it is made, so that a
    value the engine cannot read is refused before the step that would
    read it, naming the time and the cell."""

    #: What reaches a water cell, for the refusal of a cell nothing reaches.
    what = ""

    def __init__(self, pair: GriddedPair, scenario: Scenario, grid: MapData) -> None:
        super().__init__(scenario, grid)
        self.pair = pair
        self.frame = frame_for(pair, scenario, grid, self.role)
        self.times = pair.times
        self._scales: tuple[Field, Field] | None = None
        self.records = RecordCache(self.make, keep=4)
        self.constant: Any = None if pair.times is not None else self.make(None)

    def make(self, index: int | None) -> Any:
        """Record ``index`` as this source keeps it."""
        raise NotImplementedError

    def engine_record(self, index: int | None) -> Any:
        """Record ``index`` as the engine's `brinelark.CurrentRecord`: the
        (row, col) components in engine units, 0 on land, made in one pass
        over the map's cells without the interpreter lock (regridded on the
        way where the file has a grid of its own). A water cell without a
        value is refused (`refusal`)."""
        # The frame's arithmetic, north_to_row * (row_scale * north), is
        # (north_to_row * row_scale) * north to the bit, the sign being exact.
        if self._scales is None:
            rows = self.grid.shape[0]
            frame = self.frame
            row_scale = np.broadcast_to(np.asarray(frame.row_scale, dtype=np.float64), (rows, 1))
            col_scale = np.broadcast_to(np.asarray(frame.col_scale, dtype=np.float64), (rows, 1))
            self._scales = (
                np.ascontiguousarray(frame.north_to_row * row_scale[:, 0]),
                np.ascontiguousarray(frame.east_to_col * col_scale[:, 0]),
            )
            # The record's own order, column by column: the regridding
            # writes it so and reads the mask along.
            self._water_by_column = np.asfortranarray(self.grid.water)
        east_factor, north_factor = self.pair.speeds
        # The decoded values go to the engine in the type they are read in
        # (float32 mostly): it widens them exactly as it reads them, sparing
        # a float64 copy of each field.
        if self.pair.regrid is None:
            east, north = self.pair.decoded(index)
            made = brinelark.CurrentRecord.from_velocities(
                east, north, self.grid.water, *self._scales, east_factor, north_factor
            )
        else:
            east, north = self.pair.ordered(index)
            made = self.pair.regrid.record(
                east, north, self._water_by_column, *self._scales, east_factor, north_factor
            )
        if made.unreached is not None:
            row, col = made.unreached
            if self.pair.regrid is None:
                east = np.asarray(east, dtype=np.float64) * east_factor
                north = np.asarray(north, dtype=np.float64) * north_factor
            raise self.refusal(east, north, row, col, index)
        return made

    def refusal(
        self, east: Field, north: Field, row: int, col: int, index: int | None
    ) -> ScenarioError:
        """The refusal of water cell (row, col), which has no value at record ``index``."""
        return ScenarioError(
            f"no {self.what} reaches water cell (row {row}, col {col}){self.pair.describe(index)}: "
            "the forcing points around it are land or fill values",
            key=f"{self.role}.file",
            file=self.scenario.origin,
        )

    def made(self, index: int) -> Any:
        """Record ``index`` as `make` made it (the one field without times)."""
        if self.constant is not None:
            return self.constant
        return self.records.get(index)

    def prefetch(self, index: int) -> None:
        """Starts making record ``index`` on the forcing's thread."""
        if self.constant is None and self.times is not None and 0 <= index < self.times.size:
            self.records.prefetch(index)

    def close(self) -> None:
        self.pair.close()
