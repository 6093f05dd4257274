"""What the file kinds of both roles share: the keys of a table that names
files (`read_keys`, `table_of`), and a `Source` whose records are read from
a `gridded.GriddedPair` one at a time, each checked as it is read, made once
for every run sharing the source and read ahead on the forcing's threads
while the engine steps."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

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
        self.records = RecordCache(self.make, keep=4)
        self._land = ~grid.water
        self._any_land = bool(self._land.any())
        self.constant: Any = None if pair.times is not None else self.make(None)

    def make(self, index: int | None) -> Any:
        """Record ``index`` as this source keeps it."""
        raise NotImplementedError

    def engine_fields(self, index: int | None) -> tuple[Field, Field]:
        """Record ``index`` as (row, col) fields in engine units: checked,
        0 on land and where the file has no value on land."""
        east, north = self.pair.record(index)
        finite = np.isfinite(east)
        finite &= np.isfinite(north)
        if not finite.all():
            wet_bad = ~finite & self.grid.water
            if wet_bad.any():
                row, col = (int(i) for i in np.argwhere(wet_bad)[0])
                raise self.refusal(east, north, row, col, index)
            east = np.where(finite, east, 0.0)
            north = np.where(finite, north, 0.0)
        row_field, col_field = self.frame.engine(east, north)
        shape = self.grid.shape
        fields = []
        for field in (row_field, col_field):
            field = np.asarray(field, dtype=np.float64)
            if field.shape != shape or field.base is not None or not field.flags.writeable:
                field = np.array(np.broadcast_to(field, shape), dtype=np.float64)
            if self._any_land:
                np.copyto(field, 0.0, where=self._land)
            fields.append(field)
        return fields[0], fields[1]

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
