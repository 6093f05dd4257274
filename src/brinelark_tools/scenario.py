"""A scenario: everything one run needs, read from and written to TOML.

A scenario file has these tables (every key is optional unless said so):

- ``title``: a line that names the run.
- ``[run]``: ``steps``, ``seed``, ``seconds_per_step``, ``start_time``.
- ``[map]``: ``file`` (required), ``variable``, ``water``, ``cell_size``, ``north``,
  ``crs``, ``origin``.
- ``[engine]``: ``dt``, ``kw``, ``kc``, ``gamma``, ``flow``, ``capacity``, ``fuel``,
  ``diffusivity``, ``max_thickness``, ``max_mass_per_area``.
- ``[sources]``: ``cells`` or ``count``.
- ``[[spill]]``: any number of spills, each with a place (``lat`` and
  ``lon``, ``x`` and ``y``, or ``cell``), ``radius``, ``start``, ``duration``
  or ``end``, ``particles``, ``volume`` or ``mass``, ``density``, ``name``,
  ``snap`` and ``snap_distance`` (`SpillSettings`).
- ``[wind]``: nothing (drawn), a constant vector, a series written inline, or
  a series from a file.
- ``[currents]``: ``kind`` and what that kind needs.
- ``[output]``: ``every``, ``positions``, ``gaussian``, ``format``, ``keep_currents``,
  ``threshold``, ``checkpoint_every``.
- ``[perturb]``: any table; kept as it is for the ensemble tools, which check it.
- ``[env]``: any table; kept as it is for the environments, which check it.

Every value is checked when the scenario is made; a bad one raises
`ScenarioError` naming the key, the file and, when it can be found, the line.
Relative file names are taken from the scenario file's folder and stored
resolved, so a scenario written back (or kept in a run file) names the same
files wherever it is read.
"""

from __future__ import annotations

import dataclasses
import datetime
import math
import os
import pathlib
import re
import reprlib
import stat
import sys
import tomllib
import types
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np

from . import readers
from .errors import ForcingFileError
from .errors import ScenarioError as ScenarioError
from .files import is_device, is_stream, variable_names
from .metadata import FORMATS
from .metadata import SEED_LIMIT as SEED_LIMIT
from .readers import CurrentSettings as CurrentSettings
from .readers import WindSettings as WindSettings

__all__ = [
    "CurrentSettings",
    "EngineSettings",
    "MapSettings",
    "OutputSettings",
    "RunSettings",
    "Scenario",
    "ScenarioError",
    "SourceSettings",
    "SpillSettings",
    "WindSettings",
]

WATER_RULES = ("one", "positive", "zero", "flags")
# "finite" is the rule of a map from the currents, not one a scenario names.
WATER_MEANINGS = ("sea", "water", "ocean", "wet", "sea_water", "open_sea")
LAND_MEANINGS = ("land", "dry", "dry_land", "ground")
NORTH = ("up", "down")
COUNT_LIMIT = 2**31 - 1
# A scenario is a page of settings; even a long inline wind series is a
# fraction of this. Anything larger is a wrong file, or one that never ends.
SIZE_LIMIT = 16 * 2**20  # bytes
# Deeper than any scenario nests; tomllib itself recurses per level.
NESTING_LIMIT = 100
# Times are nanoseconds from 1970 in 64 bits (numpy's and xarray's datetime64[ns]):
# the dates they reach, and the longest run they can time.
_EPOCH = datetime.datetime(1970, 1, 1)
_NS_LIMIT = 2**63 - 1
FIRST_DATE = _EPOCH + datetime.timedelta(microseconds=-(_NS_LIMIT // 1000))
LAST_DATE = _EPOCH + datetime.timedelta(microseconds=_NS_LIMIT // 1000)


def nanoseconds_since_1970(when: datetime.datetime) -> int:
    """``when`` (naive, UTC) as whole nanoseconds from 1970-01-01, exactly."""
    return (when - _EPOCH) // datetime.timedelta(microseconds=1) * 1000


@dataclasses.dataclass(frozen=True)
class RunSettings:
    """The ``[run]`` table: how long the run is and when it starts.

    Attributes
    ----------
    steps : int
        Engine steps to run.
    seed : int or None
        The engine's seed; None: one is drawn when the run starts, and
        recorded in the run file.
    seconds_per_step : float or None
        The duration of a step in seconds; with ``map.cell_size`` it makes
        speeds m/s.
    start_time : datetime.datetime or None
        The date of step 0, naive and in UTC; with ``seconds_per_step`` it
        dates the output times.
    """

    steps: int = 100
    seed: int | None = None  # None: drawn when the run starts, and recorded
    seconds_per_step: float | None = None
    start_time: datetime.datetime | None = None  # naive, UTC


@dataclasses.dataclass(frozen=True)
class MapSettings:
    """The ``[map]`` table: the study area and how to read it.

    Attributes
    ----------
    file : pathlib.Path
        The map: a ``.csv``/``.txt`` text map, a ``.npy`` array or any file
        xarray opens; row 0 is its first row (resolved to an absolute path).
    variable : str or None
        The map's variable in a NetCDF or Zarr file.
    water : str
        Which values are water: ``"one"`` (value == 1), ``"positive"``
        (value > 0), ``"zero"`` (value == 0, for masks of 1 = land),
        ``"flags"`` (by the variable's CF flag_values and flag_meanings), or
        ``"finite"`` for a map from the currents.
    cell_size : float or None
        The side of a cell in metres.
    north : str or None
        Where north is on a map without latitude: ``"up"`` (towards row 0)
        or ``"down"``.
    crs : str or None
        A projected map's coordinate reference system, anything pyproj reads
        (``"EPSG:32632"``), for exports.
    origin : (float, float) or None
        With ``crs``: (x, y) of the outer corner of cell (0, 0), in the
        system's units.
    source : str or None
        ``"currents"`` for a map that is water where the currents are
        defined (``file`` and ``variable`` are then the currents').
    """

    file: pathlib.Path
    variable: str | None = None
    water: str = "one"
    cell_size: float | None = None
    north: str | None = None
    source: str | None = None
    crs: str | None = None  # the coordinate reference system of a projected map
    origin: tuple[float, float] | None = None  # (x, y) of the outer corner of cell (0, 0)


@dataclasses.dataclass(frozen=True)
class EngineSettings:
    """The ``[engine]`` table: the engine's coefficients (see
    `brinelark.brinelark`).

    Attributes
    ----------
    dt : float
        Time per step in the engine's units: a step moves a particle by
        ``(kc * current + kw * wind) * dt`` cells.
    kw : float
        Wind coefficient.
    kc : float
        Current coefficient.
    gamma : float
        Random jump: each step adds ``gamma * U(-2, 2)`` cells to each
        coordinate.
    flow : float
        Particles each source releases per step, about.
    capacity : int
        Particles one cell holds.
    fuel : int
        Particles all sources together may release.
    diffusivity : float or None
        A horizontal diffusivity (m2 s-1) that sets ``gamma`` from the step's
        length and the cells' size instead.
    max_thickness : float or None
        The thickest oil a cell holds (m), which sets ``capacity`` from the
        cells' area and the oil a particle carries instead.
    max_mass_per_area : float or None
        The same as a mass per area (kg m-2).
    """

    dt: float = 10.0
    kw: float = 0.5
    kc: float = 1.0
    gamma: float = 1.0
    flow: float = 50.0
    capacity: int = 5
    fuel: int = 1000
    # Physical forms of gamma and capacity (m2 s-1, m, kg m-2); when given,
    # the Simulation works out gamma or capacity from them.
    diffusivity: float | None = None
    max_thickness: float | None = None
    max_mass_per_area: float | None = None


@dataclasses.dataclass(frozen=True)
class SourceSettings:
    """The ``[sources]`` table: where the oil comes from.

    Attributes
    ----------
    cells : tuple of (int, int) or None
        (row, col) of each source, each a water cell.
    count : int or None
        Sources drawn from the water cells at reset, when ``cells`` is None.
    """

    cells: tuple[tuple[int, int], ...] | None = None  # (row, col) of each source
    count: int | None = None  # sources drawn from the water cells

    @property
    def number(self) -> int:
        """The number of sources (int)."""
        return len(self.cells) if self.cells is not None else (self.count or 0)


@dataclasses.dataclass(frozen=True)
class SpillSettings:
    """One ``[[spill]]`` table: where, when and how much.

    Attributes
    ----------
    particles : int
        How many particles it releases in all.
    lat, lon : float or None
        Its place in decimal degrees; or instead:
    x, y : float or None
        its place in the map's projected coordinates (m); or:
    cell : (int, int) or None
        (row, col): the particles start at the cell's centre.
    radius : float
        Metres, 0 for a point: the particles start uniformly over the water
        within it.
    start : float or datetime.datetime
        Seconds from the run's start, or a date.
    duration : float
        Seconds, 0 for all at once; or instead:
    end : float or datetime.datetime or None
        the end, as seconds or a date.
    volume : float or None
        The oil the particles carry together (m3); or instead:
    mass : float or None
        as tonnes.
    density : float or None
        kg m-3, linking volume and mass (None: 900).
    name : str
        What messages and the summary call it.
    snap : bool
        A place on land or off the map moves to the nearest water cell
        within ``snap_distance`` instead of being refused.
    snap_distance : float or None
        How far ``snap`` may move it (m).
    from_run : pathlib.Path or None
        A recorded run (kept with ``output.positions``) whose particles the
        spill starts from, each at its place, instead of a place and a
        number of particles.
    time : int or datetime.datetime or None
        With ``from_run``: the run's output time to start from, a step or a
        date (None: its last).
    """

    particles: int
    lat: float | None = None
    lon: float | None = None
    x: float | None = None
    y: float | None = None
    cell: tuple[int, int] | None = None
    radius: float = 0.0
    start: float | datetime.datetime = 0.0
    duration: float = 0.0
    end: float | datetime.datetime | None = None
    volume: float | None = None
    mass: float | None = None
    density: float | None = None
    name: str = ""
    snap: bool = False
    snap_distance: float | None = None
    from_run: pathlib.Path | None = None
    time: int | datetime.datetime | None = None

    def label(self, index: int) -> str:
        """How messages name spill ``index`` (from 0)."""
        return f"spill {index + 1}" + (f" ({self.name!r})" if self.name else "")

    def to_table(self) -> dict[str, Any]:
        """The spill as its ``[[spill]]`` table, the values left at their
        defaults left out."""
        out: dict[str, Any] = {}
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            if value is None or value == field.default:
                continue
            if field.name == "from_run":
                value = str(value)
            out[field.name] = list(value) if field.name == "cell" else value
        if self.from_run is not None:
            # The run brings the particles and their place.
            out.pop("cell", None)
            out.pop("particles", None)
            return out
        out["particles"] = self.particles
        return out


@dataclasses.dataclass(frozen=True)
class OutputSettings:
    """The ``[output]`` table: what a recorded run keeps.

    Attributes
    ----------
    every : int
        An output time every so many steps (step 0 and the last step too).
    positions : bool
        Keep every particle's (row, col) at each output time.
    gaussian : bool
        The concentration smoothed (True) or the plain counts per capacity.
    format : str
        ``"netcdf"`` or ``"zarr"``.
    keep_currents : bool
        Keep time-varying currents at each output time.
    threshold : float
        The oil per area (kg m-2) above which a shore cell counts as oiled.
    checkpoint_every : int
        Keep the engine's whole state in the run file for good at every so
        many output times (0, the default: only at the file's last output
        time, which `resume` goes on from).
    """

    every: int = 1
    positions: bool = False
    gaussian: bool = True
    format: str = "netcdf"
    keep_currents: bool = False
    # Oil per area (kg m-2) above which a cell counts as oiled.
    threshold: float = 0.0
    checkpoint_every: int = 0


@dataclasses.dataclass(frozen=True)
class Scenario:
    """Everything one run needs. Make one with `Scenario.load`,
    `Scenario.from_toml` or `Scenario.from_dict`; `replace` and
    `with_overrides` give checked variants.

    Attributes
    ----------
    map : MapSettings
        The ``[map]`` table.
    title : str
        A line that names the run.
    run : RunSettings
        The ``[run]`` table.
    engine : EngineSettings
        The ``[engine]`` table.
    sources : SourceSettings
        The ``[sources]`` table.
    wind : WindSettings
        The ``[wind]`` table.
    currents : CurrentSettings
        The ``[currents]`` table.
    output : OutputSettings
        The ``[output]`` table.
    spills : tuple of SpillSettings
        The ``[[spill]]`` tables, in order.
    perturb : Mapping
        The ``[perturb]`` table as written, read-only; the ensemble checks it.
    env : Mapping
        The ``[env]`` table as written, read-only; the environments check it.
    origin : str
        The scenario file it was read from, or ``"<string>"``.
    base_dir : pathlib.Path or None
        The folder relative file names in overrides are taken from.
    """

    map: MapSettings
    title: str = ""
    run: RunSettings = RunSettings()
    engine: EngineSettings = EngineSettings()
    sources: SourceSettings = SourceSettings(count=1)
    spills: tuple[SpillSettings, ...] = ()
    wind: WindSettings = WindSettings()
    currents: CurrentSettings = CurrentSettings()
    output: OutputSettings = OutputSettings()
    perturb: Mapping[str, Any] = dataclasses.field(
        default_factory=lambda: types.MappingProxyType({})
    )
    env: Mapping[str, Any] = dataclasses.field(default_factory=lambda: types.MappingProxyType({}))
    origin: str = dataclasses.field(default="<string>", compare=False)
    # Where relative file names in overrides are taken from: the scenario
    # file's folder.
    base_dir: pathlib.Path | None = dataclasses.field(default=None, compare=False)

    # A scenario goes to other processes (ensembles on Dask) by pickle; the
    # read-only view of perturb does not pickle, its contents do.
    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state["perturb"] = _plain(self.perturb)
        state["env"] = _plain(self.env)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = dict(state)
        state["perturb"] = types.MappingProxyType(state["perturb"])
        state["env"] = types.MappingProxyType(state.get("env", {}))
        self.__dict__.update(state)

    # --- reading and writing ------------------------------------------------

    @classmethod
    def load(cls, path: str | pathlib.Path) -> Scenario:
        """Read and check a scenario file; relative file names in it are
        taken from its folder. Raises `ScenarioError` naming the file, the
        line and the key of a bad value."""
        path = pathlib.Path(path)
        text, streamed = _read_scenario(path)
        # A scenario read from a pipe has no folder of its own (its name
        # leads into /proc): its relative file names are the working
        # folder's, as a shell user means them.
        base = pathlib.Path.cwd() if streamed else path.resolve().parent
        return cls.from_toml(text, source=str(path), base_dir=base)

    @classmethod
    def from_toml(
        cls,
        text: str,
        source: str = "<string>",
        base_dir: str | pathlib.Path | None = None,
    ) -> Scenario:
        """Read and check a scenario from TOML text. ``source`` names it in
        errors; relative file names are taken from ``base_dir`` (default:
        the folder of ``source``, or the current folder)."""
        data = _parse_toml(text, source)
        if base_dir is None:
            base_dir = (
                pathlib.Path(source).resolve().parent
                if source != "<string>"
                else pathlib.Path.cwd()
            )
        return cls.from_dict(data, source=source, base_dir=base_dir, text=text)

    @classmethod
    def from_dict(
        cls,
        data: Mapping[str, Any],
        source: str = "<string>",
        base_dir: str | pathlib.Path | None = None,
        text: str | None = None,
    ) -> Scenario:
        """Check a scenario given as the tables of its TOML form (``text``,
        when given, lets errors name the line)."""
        reader = _Reader(source, pathlib.Path(base_dir or pathlib.Path.cwd()), text)
        return reader.scenario(data)

    def save(self, path: str | pathlib.Path) -> None:
        """Write the scenario as a TOML file (UTF-8) at ``path``."""
        pathlib.Path(path).write_text(self.to_toml(), encoding="utf-8")

    def to_toml(self) -> str:
        """The scenario as TOML text; `from_toml` reads it back equal."""
        import tomli_w

        return tomli_w.dumps(self.to_dict())

    def to_dict(self) -> dict[str, Any]:
        """The scenario as the plain tables of its TOML form."""
        out: dict[str, Any] = {}
        if self.title:
            out["title"] = self.title
        run: dict[str, Any] = {"steps": self.run.steps}
        if self.run.seed is not None:
            run["seed"] = self.run.seed
        if self.run.seconds_per_step is not None:
            run["seconds_per_step"] = self.run.seconds_per_step
        if self.run.start_time is not None:
            run["start_time"] = self.run.start_time
        out["run"] = run
        map_: dict[str, Any] = (
            {"from": self.map.source}
            if self.map.source is not None
            else {"file": str(self.map.file), "water": self.map.water}
        )
        for name in (
            ("variable", "cell_size", "north", "crs")
            if self.map.source is None
            else ("cell_size", "north", "crs")
        ):
            if getattr(self.map, name) is not None:
                map_[name] = getattr(self.map, name)
        if self.map.origin is not None:
            map_["origin"] = list(self.map.origin)
        out["map"] = map_
        engine = {k: v for k, v in dataclasses.asdict(self.engine).items() if v is not None}
        if self.engine.diffusivity is not None:
            del engine["gamma"]
        if self.engine.max_thickness is not None or self.engine.max_mass_per_area is not None:
            del engine["capacity"]
        out["engine"] = engine
        if self.spills:
            out["spill"] = [spill.to_table() for spill in self.spills]
        if self.spills and self.sources.number == 0:
            pass
        elif self.sources.cells is not None:
            out["sources"] = {"cells": [list(cell) for cell in self.sources.cells]}
        else:
            out["sources"] = {"count": self.sources.count}
        out["wind"] = _wind_table(self.wind)
        out["currents"] = _current_table(self.currents)
        out["output"] = dataclasses.asdict(self.output)
        if self.output.threshold == 0.0:
            del out["output"]["threshold"]
        if self.perturb:
            out["perturb"] = _plain(self.perturb)
        if self.env:
            out["env"] = _plain(self.env)
        return out

    # --- variants -----------------------------------------------------------

    def replace(self, **changes: Any) -> Scenario:
        """A checked copy with some values changed. Keys are either fields
        (``engine=EngineSettings(...)``, ``title="..."``) or dotted keys of
        the TOML form passed as a mapping: ``replace(**{"run.seed": 3})``."""
        fields = {f.name for f in dataclasses.fields(self) if f.init}
        direct = {
            k: v for k, v in changes.items() if k in fields and k not in ("origin", "base_dir")
        }
        dotted = {k: v for k, v in changes.items() if k not in direct}
        changed = dataclasses.replace(self, **direct) if direct else self
        data = changed.to_dict()
        for key, value in dotted.items():
            _set_dotted(data, key, value, self.origin)
        self._find_again(data, dotted)
        return Scenario.from_dict(data, source=self.origin, base_dir=self.base_dir)

    def with_overrides(self, assignments: str | Iterable[str]) -> Scenario:
        """Applies ``key.sub=value`` assignments (the command line's
        ``--set``). The value is read as TOML (``3``, ``0.5``, ``true``,
        ``[[1, 2]]``, ``"text"``); anything that does not read as TOML is
        taken as a plain string. Relative file names are taken from the
        scenario file's folder, as in the file. A lone string is one
        assignment."""
        if isinstance(assignments, str):
            assignments = [assignments]
        data = self.to_dict()
        given: set[str] = set()
        for assignment in assignments:
            key, sep, value_text = assignment.partition("=")
            key = key.strip()
            if not sep or not key:
                raise ScenarioError(f"expected KEY=VALUE, got {assignment!r}", file="--set")
            try:
                value = _parse_toml(f"value = {value_text.strip()}", "--set")["value"]
            except ScenarioError as error:
                if error.problem.startswith("not valid TOML:"):
                    value = value_text.strip()
                else:
                    raise ScenarioError(error.problem, key=key, file="--set") from None
            _set_dotted(data, key, value, "--set")
            given.add(key)
        self._find_again(data, given)
        return Scenario.from_dict(data, source=self.origin, base_dir=self.base_dir)

    def _find_again(self, data: dict[str, Any], given: Iterable[str]) -> None:
        """Drops from ``data`` the variable names found in a forcing file
        whose file an override changes, unless the override gives them too:
        the new file's own are found as they would be from the file."""
        given = set(given)
        for role in ("currents", "wind"):
            table = data.get(role)
            if f"{role}.file" not in given or not isinstance(table, dict):
                continue
            for name in getattr(self, role).found:
                if f"{role}.{name}" not in given:
                    table.pop(name, None)

    # --- derived values -----------------------------------------------------

    @property
    def physical_units(self) -> bool:
        """Velocities are in m/s when both the cell size and the step's
        duration are known; otherwise in cells per unit of dt."""
        return self.map.cell_size is not None and self.run.seconds_per_step is not None

    @property
    def start_time64(self) -> np.datetime64 | None:
        """``run.start_time`` as a ``numpy.datetime64`` in nanoseconds, or None."""
        if self.run.start_time is None:
            return None
        return np.datetime64(self.run.start_time.replace(tzinfo=None), "ns")

    def __reduce__(self) -> tuple[Any, ...]:
        # The read-only view of `perturb` neither pickles nor deep-copies, and
        # a scenario must do both: gymnasium.make copies its arguments and
        # worker processes receive scenarios pickled.
        fields = {f.name: getattr(self, f.name) for f in dataclasses.fields(self)}
        fields["perturb"] = dict(self.perturb)
        fields["env"] = dict(self.env)
        return (_rebuilt_scenario, (fields,))


def _rebuilt_scenario(fields: dict[str, Any]) -> Scenario:
    fields["perturb"] = types.MappingProxyType(fields["perturb"])
    fields["env"] = types.MappingProxyType(fields.get("env", {}))
    return Scenario(**fields)


# --- checking ----------------------------------------------------------------

_KEYS: dict[str, set[str]] = {
    "run": {"steps", "seed", "seconds_per_step", "start_time"},
    "map": {"file", "variable", "water", "cell_size", "north", "crs", "origin", "from"},
    "engine": {
        "dt",
        "kw",
        "kc",
        "gamma",
        "flow",
        "capacity",
        "fuel",
        "diffusivity",
        "max_thickness",
        "max_mass_per_area",
    },
    "sources": {"cells", "count"},
    "output": {
        "every",
        "positions",
        "gaussian",
        "format",
        "keep_currents",
        "threshold",
        "checkpoint_every",
    },
    "spill": {
        "name",
        "lat",
        "lon",
        "x",
        "y",
        "cell",
        "radius",
        "start",
        "duration",
        "end",
        "particles",
        "volume",
        "mass",
        "density",
        "snap",
        "snap_distance",
        "from_run",
        "time",
    },
}
_TOP = {"title", "perturb", "env", *_KEYS, *readers.ROLES}


def _kind_keys(role: str, kind: str) -> set[str]:
    # Read from the registry each time: a kind registered after this module
    # was imported is known too.
    return set(readers.kind_of(role, kind).keys) | {readers.ROLES[role].chooser or "kind"}


class _Reader:
    def __init__(self, source: str, base_dir: pathlib.Path, text: str | None) -> None:
        self.source = source
        self.base_dir = base_dir
        self.lines = text.splitlines() if text is not None else None

    def fail(self, key: str, message: str) -> ScenarioError:
        return ScenarioError(message, key=key, file=self.source, line=self.line_of(key))

    def line_of(self, key: str) -> int | None:
        """The line that sets ``key``, else the line that opens its table,
        found by a plain scan of the text: tomllib reports no positions for
        valid TOML."""
        if self.lines is None:
            return None
        spill = re.match(r"spill\[(\d+)\](?:\.(\w+))?$", key)
        if spill:
            return self.spill_line(int(spill.group(1)), spill.group(2))
        section = key.rpartition(".")[0]
        table = ""
        header = re.compile(r"^\s*\[\s*([^\]]+?)\s*\]")
        opened: int | None = None
        for number, line in enumerate(self.lines, start=1):
            found = header.match(line)
            if found:
                table = found.group(1).replace('"', "").replace(" ", "")
                if table == key:
                    return number
                if table == section and opened is None:
                    opened = number
                continue
            if "=" not in line:
                continue
            name = line.split("=", 1)[0].strip().replace('"', "").replace(" ", "")
            if (f"{table}.{name}" if table else name) == key:
                return number
        return opened

    def spill_line(self, number: int, name: str | None) -> int | None:
        """The line of ``name`` in the ``number``-th ``[[spill]]`` table, else
        the table's header."""
        assert self.lines is not None
        header = re.compile(r"^\s*\[\[\s*spill\s*\]\]")
        seen = 0
        opened: int | None = None
        for line_number, line in enumerate(self.lines, start=1):
            if line.lstrip().startswith("["):
                if opened is not None:
                    break
                if header.match(line):
                    seen += 1
                    if seen == number:
                        opened = line_number
                continue
            if opened is not None and name is not None and "=" in line:
                if line.split("=", 1)[0].strip().replace('"', "") == name:
                    return line_number
        return opened

    # Typed getters: each names its key in the error.

    def table(self, data: Mapping[str, Any], key: str) -> Mapping[str, Any]:
        value = data.get(key.rpartition(".")[2], {})
        if not isinstance(value, Mapping):
            raise self.fail(key, f"must be a table, got {_kind(value)}")
        return value

    def unknown(self, table: Mapping[str, Any], section: str, allowed: set[str]) -> None:
        for name in table:
            if name not in allowed:
                key = f"{section}.{name}" if section else name
                raise self.fail(key, f"unknown key (known here: {', '.join(sorted(allowed))})")

    def integer(self, key: str, value: Any, minimum: int = 0, maximum: int = COUNT_LIMIT) -> int:
        if isinstance(value, bool) or not isinstance(value, int):
            raise self.fail(key, f"must be an integer, got {_kind(value)}")
        if value < minimum:
            what = "negative" if minimum == 0 else f"less than {minimum}"
            raise self.fail(key, f"must not be {what}, got {_brief(value)}")
        if value > maximum:
            raise self.fail(key, f"must be at most {maximum}, got {_brief(value)}")
        return value

    def number(self, key: str, value: Any, positive: bool = False) -> float:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise self.fail(key, f"must be a number, got {_kind(value)}")
        result = float(value)
        if not math.isfinite(result):
            raise self.fail(key, f"must be finite, got {result}")
        if positive and result <= 0:
            raise self.fail(key, f"must be positive, got {result}")
        return result

    def boolean(self, key: str, value: Any) -> bool:
        if not isinstance(value, bool):
            raise self.fail(key, f"must be true or false, got {_kind(value)}")
        return value

    def string(self, key: str, value: Any, choices: tuple[str, ...] | None = None) -> str:
        if not isinstance(value, str):
            raise self.fail(key, f"must be a string, got {_kind(value)}")
        if choices is not None and value not in choices:
            raise self.fail(key, f"must be one of {', '.join(map(repr, choices))}, got {value!r}")
        return value

    def path(self, key: str, value: Any) -> pathlib.Path:
        text = self.string(key, value)
        if not text:
            raise self.fail(key, "must name a file")
        given = pathlib.Path(text).expanduser()
        if not given.is_absolute():
            given = self.base_dir / given
        path = given.resolve()
        if not path.exists() and given.exists():
            # /dev/stdin fed by a pipe resolves to a name in /proc that
            # leads nowhere ("pipe:[N]"): the name given is the one to open.
            path = pathlib.Path(os.path.abspath(given))
        if not path.exists():
            raise self.fail(key, f"no such file: {path}")
        if is_device(path):
            raise self.fail(key, f"{path} is a device, not a file")
        return path

    # Sections.

    def scenario(self, data: Mapping[str, Any]) -> Scenario:
        self.unknown(data, "", _TOP)
        title = self.string("title", data.get("title", ""))
        run = self.run(self.table(data, "run"))
        map_ = self.map(self.table(data, "map"))
        engine = self.engine(self.table(data, "engine"))
        spills = self.spills(data.get("spill", []))
        if spills and "sources" not in data:
            sources = SourceSettings(count=0)
        else:
            sources = self.sources(self.table(data, "sources"))
            if spills and sources.number:
                raise self.fail(
                    "sources",
                    "give sources or [[spill]] tables, not both (sources release at the "
                    "engine's flow, spills on their own schedules)",
                )
        wind = self.wind(self.table(data, "wind"), run)
        currents = self.currents(self.table(data, "currents"), run)
        output = self.output(self.table(data, "output"))
        perturb = self.table(data, "perturb")
        env = self.table(data, "env")
        scenario = Scenario(
            map=map_,
            title=title,
            run=run,
            engine=engine,
            sources=sources,
            spills=spills,
            wind=wind,
            currents=currents,
            output=output,
            perturb=types.MappingProxyType(dict(perturb)),
            env=types.MappingProxyType(dict(env)),
            origin=self.source,
            base_dir=self.base_dir,
        )
        scenario = self.map_from_currents(scenario)
        self.cross_checks(scenario)
        return scenario

    def run(self, table: Mapping[str, Any]) -> RunSettings:
        self.unknown(table, "run", _KEYS["run"])
        steps = self.integer("run.steps", table.get("steps", RunSettings.steps))
        seed = table.get("seed")
        if seed is not None:
            seed = self.integer("run.seed", seed, 0, SEED_LIMIT)
        seconds = table.get("seconds_per_step")
        if seconds is not None:
            seconds = self.number("run.seconds_per_step", seconds, positive=True)
        start = table.get("start_time")
        if start is not None:
            start = self.date_time("run.start_time", start)
            # Without the step's length no step has a date, and the start
            # time would go unused without a word.
            if seconds is None:
                raise self.fail("run.start_time", "dates steps only with run.seconds_per_step")
        if seconds is not None:
            self.run_end(steps, seconds, start)
        return RunSettings(steps=steps, seed=seed, seconds_per_step=seconds, start_time=start)

    def run_end(self, steps: int, seconds: float, start: datetime.datetime | None) -> None:
        """Refuses a run whose times the run file could not hold: its times
        are datetime64[ns], from 1677-09-21 to 2262-04-11, and a run without
        a date still lasts at most the 292 years they span."""
        span = steps * seconds * 1e9
        if start is None:
            if not span <= _NS_LIMIT:
                raise self.fail(
                    "run.seconds_per_step",
                    f"{steps} steps of {seconds:g} s last {steps * seconds:g} s, longer "
                    f"than the {_NS_LIMIT / 1e9 / 86400 / 365.2425:.0f} years a run's "
                    "times can span",
                )
            return
        end = nanoseconds_since_1970(start) + span
        if not end <= _NS_LIMIT:
            raise self.fail(
                "run.seconds_per_step",
                f"{steps} steps of {seconds:g} s from {start.isoformat()} end after "
                f"{LAST_DATE:%Y-%m-%d}, the last date a run's times can hold",
            )

    def date_time(self, key: str, value: Any) -> datetime.datetime:
        if isinstance(value, str):
            try:
                value = datetime.datetime.fromisoformat(value)
            except ValueError:
                raise self.fail(key, f"must be a date and time, got {value!r}") from None
        if isinstance(value, datetime.datetime):
            if value.tzinfo is not None:
                try:
                    value = value.astimezone(datetime.UTC).replace(tzinfo=None)
                except OverflowError:
                    raise self.fail(key, f"{value.isoformat()} has no date in UTC") from None
        elif isinstance(value, datetime.date):
            value = datetime.datetime(value.year, value.month, value.day)
        else:
            raise self.fail(
                key, f"must be a date and time (1970-01-01T00:00:00), got {_kind(value)}"
            )
        when: datetime.datetime = value
        # Dates are kept as datetime64[ns], which would wrap past these.
        if not FIRST_DATE <= when <= LAST_DATE:
            raise self.fail(
                key,
                f"{when.isoformat()} lies outside {FIRST_DATE:%Y-%m-%d} to "
                f"{LAST_DATE:%Y-%m-%d}, the dates a run's times can hold",
            )
        return when

    def map(self, table: Mapping[str, Any]) -> MapSettings:
        self.unknown(table, "map", _KEYS["map"])
        cell_size = table.get("cell_size")
        if cell_size is not None:
            cell_size = self.number("map.cell_size", cell_size, positive=True)
        north = table.get("north")
        if north is not None:
            north = self.string("map.north", north, NORTH)
        if "from" in table:
            self.string("map.from", table["from"], ("currents",))
            for name in ("file", "variable", "water"):
                if name in table:
                    raise self.fail(
                        f"map.{name}", "a map from the currents is water where they are defined"
                    )
            # The file comes with the currents' table (see cross_checks).
            return MapSettings(
                file=pathlib.Path(), cell_size=cell_size, north=north, source="currents"
            )
        if "file" not in table:
            raise self.fail("map.file", "missing: the scenario needs a map (or map.from)")
        file = self.path("map.file", table["file"])
        variable = table.get("variable")
        if variable is not None:
            variable = self.string("map.variable", variable)
        water = self.string("map.water", table.get("water", "one"), WATER_RULES)
        if _is_array_file(file) and variable is not None:
            raise self.fail("map.variable", f"a {file.suffix} map has no variables")
        if not _is_array_file(file):
            if variable is None:
                raise self.fail("map.variable", f"missing: name the map's variable in {file.name}")
            held = self.names_in("map.file", file)
            if variable not in held:
                raise self.fail(
                    "map.variable",
                    f"no variable {variable!r} in {file.name} "
                    f"(it holds {', '.join(sorted(held)) or 'none'})",
                )
            water = self.water_by_flags(file, variable, table.get("water"), water)
        elif water == "flags":
            raise self.fail("map.water", f"a {file.suffix} map has no flags")
        crs = table.get("crs")
        if crs is not None:
            crs = self.crs("map.crs", crs)
        origin = table.get("origin")
        if origin is not None:
            if not isinstance(origin, list) or len(origin) != 2:
                raise self.fail("map.origin", f"must be [x, y], got {_kind(origin)}")
            origin = tuple(self.number("map.origin", value) for value in origin)
        return MapSettings(
            file=file,
            variable=variable,
            water=water,
            cell_size=cell_size,
            north=north,
            crs=crs,
            origin=origin,
        )

    def water_by_flags(self, file: pathlib.Path, variable: str, given: Any, rule: str) -> str:
        """The water rule of a variable with CF flag_values and
        flag_meanings: "flags" when the scenario gives none; a rule given
        that calls a value water the flags call land (or the reverse) is
        refused."""
        from .files import open_dataset

        try:
            with open_dataset(file, decode_times=False) as dataset:
                attrs = dict(dataset[variable].attrs)
        except ForcingFileError as error:
            raise self.fail("map.file", str(error)) from None
        meanings = str(attrs.get("flag_meanings", "")).split()
        values = np.atleast_1d(np.asarray(attrs.get("flag_values", []))).tolist()
        if not meanings or len(meanings) != len(values):
            if rule == "flags":
                raise self.fail(
                    "map.water", f"{variable!r} has no flag_values and flag_meanings to read"
                )
            return rule
        if given is None:
            return "flags"
        for value, meaning in zip(values, meanings, strict=True):
            wet = {"one": value == 1, "positive": value > 0, "zero": value == 0}.get(rule)
            said = (
                True
                if meaning.lower() in WATER_MEANINGS
                else False
                if meaning.lower() in LAND_MEANINGS
                else None
            )
            if wet is not None and said is not None and wet != said:
                raise self.fail(
                    "map.water",
                    f"map.water = {rule!r} makes {value} {'water' if wet else 'land'}, but "
                    f"the flags of {variable!r} say {value} is {meaning!r}",
                )
        return rule

    def crs(self, key: str, value: Any) -> str:
        text = self.string(key, value)
        try:
            import pyproj
        except ImportError:
            return text  # checked when a file is exported, which needs pyproj anyway
        try:
            pyproj.CRS.from_user_input(text)
        except pyproj.exceptions.CRSError:
            raise self.fail(
                key, f"{text!r} is no coordinate reference system (try an EPSG code: 'EPSG:32632')"
            ) from None
        return text

    def engine(self, table: Mapping[str, Any]) -> EngineSettings:
        self.unknown(table, "engine", _KEYS["engine"])
        d = EngineSettings()
        for physical, plain in (
            ("diffusivity", "gamma"),
            ("max_thickness", "capacity"),
            ("max_mass_per_area", "capacity"),
        ):
            if physical in table and plain in table:
                raise self.fail(
                    f"engine.{physical}",
                    f"give engine.{plain} or engine.{physical}, not both",
                )
        if "max_thickness" in table and "max_mass_per_area" in table:
            raise self.fail(
                "engine.max_mass_per_area",
                "give engine.max_thickness or engine.max_mass_per_area, not both",
            )
        optional = {
            name: self.number(f"engine.{name}", table[name], positive=name != "diffusivity")
            for name in ("diffusivity", "max_thickness", "max_mass_per_area")
            if name in table
        }
        if optional.get("diffusivity", 0.0) < 0:
            raise self.fail(
                "engine.diffusivity", f"must not be negative, got {optional['diffusivity']}"
            )
        return EngineSettings(
            **optional,
            dt=self.number("engine.dt", table.get("dt", d.dt), positive=True),
            kw=self.number("engine.kw", table.get("kw", d.kw)),
            kc=self.number("engine.kc", table.get("kc", d.kc)),
            gamma=self.number("engine.gamma", table.get("gamma", d.gamma)),
            flow=self.number("engine.flow", table.get("flow", d.flow)),
            capacity=self.integer("engine.capacity", table.get("capacity", d.capacity), 1),
            fuel=self.integer("engine.fuel", table.get("fuel", d.fuel)),
        )

    def sources(self, table: Mapping[str, Any]) -> SourceSettings:
        self.unknown(table, "sources", _KEYS["sources"])
        if "cells" in table and "count" in table:
            raise self.fail("sources.count", "give either sources.cells or sources.count, not both")
        if "cells" in table:
            cells = table["cells"]
            if not isinstance(cells, list):
                raise self.fail(
                    "sources.cells",
                    f"must be a list of [row, col] pairs, got {_kind(cells)}",
                )
            pairs = []
            for k, cell in enumerate(cells):
                if not (isinstance(cell, list) and len(cell) == 2):
                    raise self.fail(
                        "sources.cells",
                        f"entry {k} must be a [row, col] pair, got {cell!r}",
                    )
                row = self.integer("sources.cells", cell[0])
                col = self.integer("sources.cells", cell[1])
                pairs.append((row, col))
            return SourceSettings(cells=tuple(pairs))
        count = self.integer("sources.count", table.get("count", 1))
        return SourceSettings(count=count)

    def spills(self, tables: Any) -> tuple[SpillSettings, ...]:
        if not isinstance(tables, list) or not all(isinstance(t, Mapping) for t in tables):
            raise self.fail("spill", "must be [[spill]] tables")
        return tuple(self.spill(k, table) for k, table in enumerate(tables))

    def spill(self, index: int, table: Mapping[str, Any]) -> SpillSettings:
        def key(name: str) -> str:
            return f"spill[{index + 1}].{name}"

        for name in table:
            if name not in _KEYS["spill"]:
                raise self.fail(
                    key(name), f"unknown key (known here: {', '.join(sorted(_KEYS['spill']))})"
                )
        name = self.string(key("name"), table.get("name", ""))
        label = f"spill {index + 1}" + (f" ({name!r})" if name else "")
        values: dict[str, Any] = {}
        if "from_run" in table:
            self.from_run(index, label, table, values)
        elif "time" in table:
            raise self.fail(key("time"), f"{label}: time is the output time of from_run")
        else:
            self.place_and_particles(index, label, table, values)
        self.schedule(index, label, table, values)
        return SpillSettings(name=name, **values)

    def from_run(
        self, index: int, label: str, table: Mapping[str, Any], values: dict[str, Any]
    ) -> None:
        """A spill of the particles a recorded run kept at one output time."""
        from .run_particles import particles_at

        def key(name: str) -> str:
            return f"spill[{index + 1}].{name}"

        for given in ("lat", "lon", "x", "y", "cell", "particles", "radius", "snap"):
            if given in table:
                raise self.fail(
                    key(given), f"{label}: from_run brings the particles and where they are"
                )
        values["from_run"] = self.path(key("from_run"), table["from_run"])
        time: int | datetime.datetime | None = None
        if "time" in table:
            given = table["time"]
            if isinstance(given, int) and not isinstance(given, bool):
                time = self.integer(key("time"), given)
            else:
                time = self.date_time(key("time"), given)
        values["time"] = time
        try:
            positions, _, _ = particles_at(values["from_run"], time)
        except (ValueError, OSError) as error:
            raise self.fail(key("from_run"), str(error)) from None
        if positions.shape[1] == 0:
            raise self.fail(key("from_run"), f"{label}: the run has no particles at that time")
        values["particles"] = int(positions.shape[1])
        values["cell"] = (int(positions[0, 0]), int(positions[1, 0]))

    def place_and_particles(
        self, index: int, label: str, table: Mapping[str, Any], values: dict[str, Any]
    ) -> None:
        def key(name: str) -> str:
            return f"spill[{index + 1}].{name}"

        places = [g for g in (("lat", "lon"), ("x", "y"), ("cell",)) if any(n in table for n in g)]
        if not places:
            raise self.fail(
                f"spill[{index + 1}]", f"{label} needs a place: lat and lon, x and y, or cell"
            )
        if len(places) > 1:
            raise self.fail(
                key(places[1][0]),
                f"{label}: give one place (lat and lon, x and y, or cell), not several",
            )
        group = places[0]
        if group == ("cell",):
            cell = table["cell"]
            if not (isinstance(cell, list) and len(cell) == 2):
                raise self.fail(key("cell"), f"must be a [row, col] pair, got {_kind(cell)}")
            values["cell"] = (
                self.integer(key("cell"), cell[0]),
                self.integer(key("cell"), cell[1]),
            )
        else:
            for part in group:
                if part not in table:
                    raise self.fail(key(part), f"missing: {label} needs {part} beside {group[0]}")
                values[part] = self.number(key(part), table[part])
            if "lat" in values and not -90.0 <= values["lat"] <= 90.0:
                raise self.fail(key("lat"), f"must lie in -90..90 degrees, got {values['lat']}")
        if "particles" not in table:
            raise self.fail(key("particles"), f"missing: how many particles {label} releases")
        values["particles"] = self.integer(key("particles"), table["particles"], 1)
        if "radius" in table:
            values["radius"] = self.number(key("radius"), table["radius"])
            if values["radius"] < 0:
                raise self.fail(key("radius"), f"must not be negative, got {values['radius']}")

    def schedule(
        self, index: int, label: str, table: Mapping[str, Any], values: dict[str, Any]
    ) -> None:
        def key(name: str) -> str:
            return f"spill[{index + 1}].{name}"

        if "start" in table:
            values["start"] = self.moment(key("start"), table["start"])
        if "duration" in table and "end" in table:
            raise self.fail(key("end"), f"{label}: give duration or end, not both")
        if "duration" in table:
            values["duration"] = self.number(key("duration"), table["duration"])
            if values["duration"] < 0:
                raise self.fail(key("duration"), f"must not be negative, got {values['duration']}")
        if "end" in table:
            values["end"] = self.moment(key("end"), table["end"])
        if "volume" in table and "mass" in table:
            raise self.fail(key("mass"), f"{label}: give volume or mass, not both")
        for amount in ("volume", "mass", "density"):
            if amount in table:
                values[amount] = self.number(key(amount), table[amount], positive=True)
        values["snap"] = self.boolean(key("snap"), table.get("snap", False))
        if "snap_distance" in table:
            if not values["snap"]:
                raise self.fail(key("snap_distance"), f"{label}: snap_distance needs snap = true")
            values["snap_distance"] = self.number(
                key("snap_distance"), table["snap_distance"], positive=True
            )
        elif values["snap"]:
            raise self.fail(
                key("snap_distance"),
                f"missing: {label} snaps to water within snap_distance metres; give it",
            )

    def moment(self, key: str, value: Any) -> float | datetime.datetime:
        """Seconds from the run's start, or a date."""
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            return self.number(key, value)
        return self.date_time(key, value)

    def components(self, section: str, table: Mapping[str, Any]) -> tuple[str, list[Any]]:
        engine = [n for n in ("row", "col") if n in table]
        geographic = [n for n in ("east", "north") if n in table]
        if engine and geographic:
            raise self.fail(
                f"{section}.{geographic[0]}",
                f"give either {section}.row and {section}.col or {section}.east and "
                f"{section}.north, not both",
            )
        names = ("row", "col") if engine else ("east", "north")
        present = engine or geographic
        if not present:
            return "", []
        for name in names:
            if name not in table:
                raise self.fail(
                    f"{section}.{name}", f"missing: {present[0]} needs {name} beside it"
                )
        return ("engine" if engine else "geographic"), [
            table[names[0]],
            table[names[1]],
        ]

    def wind(self, table: Mapping[str, Any], run: RunSettings) -> WindSettings:
        self.unknown(table, "wind", readers.ROLES["wind"].keys())
        kind = readers.ROLES["wind"].kind_for(table)
        assert kind is not None
        settings: WindSettings = kind.read(self, table, run)
        return settings

    def kind_of(self, value: Any) -> str:
        return _kind(value)

    def times(self, key: str, values: list[Any]) -> tuple[float | datetime.datetime, ...]:
        if all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
            parsed: list[Any] = [self.number(key, v) for v in values]
        else:
            parsed = [self.date_time(key, v) for v in values]
        if any(b <= a for a, b in zip(parsed, parsed[1:], strict=False)):
            raise self.fail(key, "times must increase")
        return tuple(parsed)

    def currents(self, table: Mapping[str, Any], run: RunSettings) -> CurrentSettings:
        role = readers.ROLES["currents"]
        self.unknown(table, "currents", role.keys())
        kind = self.string("currents.kind", table.get("kind", role.default), tuple(role.kinds))
        allowed = _kind_keys("currents", kind)
        for name in table:
            if name not in allowed:
                raise self.fail(f"currents.{name}", f"not used with currents.kind = {kind!r}")
        settings: CurrentSettings = readers.kind_of("currents", kind).read(self, table, run)
        return settings

    def variables(self, section: str, file: pathlib.Path, names: list[str]) -> None:
        """Refuses a variable the file does not hold, naming the key that asks for it."""
        held = self.names_in(f"{section}.file", file)
        for key, name in zip(("u", "v"), names, strict=True):
            if name not in held:
                raise self.fail(
                    f"{section}.{key}",
                    f"no variable {name!r} in {file.name} "
                    f"(it holds {', '.join(sorted(held)) or 'none'})",
                )

    def names_in(self, key: str, file: pathlib.Path) -> set[str]:
        try:
            return variable_names(file)
        except ForcingFileError as error:
            raise self.fail(key, str(error)) from None

    def output(self, table: Mapping[str, Any]) -> OutputSettings:
        self.unknown(table, "output", _KEYS["output"])
        d = OutputSettings()
        return OutputSettings(
            every=self.integer("output.every", table.get("every", d.every), 1),
            positions=self.boolean("output.positions", table.get("positions", d.positions)),
            gaussian=self.boolean("output.gaussian", table.get("gaussian", d.gaussian)),
            format=self.string("output.format", table.get("format", d.format), FORMATS),
            keep_currents=self.boolean(
                "output.keep_currents", table.get("keep_currents", d.keep_currents)
            ),
            threshold=self.threshold("output.threshold", table.get("threshold", d.threshold)),
            checkpoint_every=self.integer(
                "output.checkpoint_every", table.get("checkpoint_every", d.checkpoint_every), 0
            ),
        )

    def map_from_currents(self, s: Scenario) -> Scenario:
        if s.map.source is None:
            return s
        serving = [n for n, k in readers.ROLES["currents"].kinds.items() if k.serves_map]
        if not readers.kind_of("currents", s.currents.kind).serves_map or s.currents.file is None:
            raise self.fail(
                "map.from",
                "a map from the currents needs "
                + " or ".join(f"currents.kind = {name!r}" for name in serving),
            )
        if s.currents.file.suffix.lower() == ".npz":
            raise self.fail(
                "map.from",
                "a map from the currents needs them on a grid with coordinates, not an .npz",
            )
        map_ = dataclasses.replace(
            s.map, file=s.currents.file, variable=s.currents.u, water="finite"
        )
        return dataclasses.replace(s, map=map_)

    def threshold(self, key: str, value: Any) -> float:
        try:
            return parse_threshold(value)
        except ValueError as error:
            raise self.fail(key, str(error)) from None

    def cross_checks(self, s: Scenario) -> None:
        self.spill_times(s)
        physical = (
            ("diffusivity", s.engine.diffusivity),
            ("max_thickness", s.engine.max_thickness),
            ("max_mass_per_area", s.engine.max_mass_per_area),
        )
        for name, value in physical:
            if value is not None and s.run.seconds_per_step is None and name == "diffusivity":
                raise self.fail(
                    f"engine.{name}", "sets gamma from the step's length: give run.seconds_per_step"
                )
            if value is not None and name != "diffusivity":
                if not s.spills or any(p.volume is None and p.mass is None for p in s.spills):
                    raise self.fail(
                        f"engine.{name}",
                        "sets the capacity from the oil a particle carries: every [[spill]] "
                        "needs volume or mass",
                    )
        for role in readers.ROLES:
            settings = getattr(s, role)
            readers.kind_of(role, settings.kind).cross_check(self, s, settings)
        if s.output.keep_currents and not readers.kind_of("currents", s.currents.kind).may_vary:
            raise self.fail(
                "output.keep_currents",
                "only currents from a file can change during a run",
            )
        geographic = any(
            readers.kind_of(role, getattr(s, role).kind).needs_north(getattr(s, role))
            for role in readers.ROLES
        )
        if geographic and s.map.north is None and _is_array_file(s.map.file):
            raise self.fail(
                "map.north",
                "east and north components on a map without latitude need "
                "map.north = 'up' or 'down'",
            )

    def spill_times(self, s: Scenario) -> None:
        """Refuses a spill that starts before the run or ends after it."""
        step = s.run.seconds_per_step or 1.0
        length = s.run.steps * step
        for k, spill in enumerate(s.spills):
            label = spill.label(k)
            times = {}
            for name in ("start", "end"):
                value = getattr(spill, name)
                if isinstance(value, datetime.datetime):
                    if s.run.start_time is None:
                        raise self.fail(
                            f"spill[{k + 1}].{name}",
                            f"{label}: a dated {name} needs run.start_time",
                        )
                    value = (value - s.run.start_time).total_seconds()
                times[name] = value
            start = float(times["start"])
            end = float(times["end"]) if times["end"] is not None else start + spill.duration
            if start < 0:
                raise self.fail(
                    f"spill[{k + 1}].start",
                    f"{label} starts {-start:g} s before the run does",
                )
            if spill.end is not None and end < start:
                raise self.fail(f"spill[{k + 1}].end", f"{label} ends before it starts")
            if end > length:
                name = (
                    "start" if start > length else ("end" if spill.end is not None else "duration")
                )
                raise self.fail(
                    f"spill[{k + 1}].{name}",
                    f"{label} {'starts' if name == 'start' else 'ends'} at "
                    f"{start if name == 'start' else end:g} s, after the run's end at "
                    f"{length:g} s ({s.run.steps} steps)",
                )


_THRESHOLD_UNITS = {
    "kg/m2": 1.0,
    "kg/m^2": 1.0,
    "kg m-2": 1.0,
    "g/m2": 1e-3,
    "g/m^2": 1e-3,
    "g m-2": 1e-3,
}


def parse_threshold(value: Any) -> float:
    """Oil per area in kg m-2 from a number (kg m-2) or a text with its
    unit: ``"0.1kg/m2"``, ``"5 g/m2"``. ValueError for anything else."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        number = float(value)
    elif isinstance(value, str):
        found = re.fullmatch(r"\s*([-+0-9.eE]+)\s*(.*?)\s*", value)
        unit = found.group(2) if found else ""
        if not found or unit not in _THRESHOLD_UNITS and unit != "":
            raise ValueError(
                f"must be an amount of oil per area such as 0.1kg/m2 or 5g/m2, got {value!r}"
            )
        try:
            number = float(found.group(1)) * _THRESHOLD_UNITS.get(unit, 1.0)
        except ValueError:
            raise ValueError(f"must be an amount of oil per area, got {value!r}") from None
    else:
        raise ValueError(f"must be a number (kg m-2) or a text with units, got {_kind(value)}")
    if not math.isfinite(number) or number < 0:
        raise ValueError(f"must be a finite amount, not negative, got {value!r}")
    return number


def _is_array_file(path: pathlib.Path) -> bool:
    if is_stream(path):
        return True  # read as CSV: a pipe has no name to tell its format by
    return path.suffix.lower() in (".csv", ".txt", ".npy") and not path.is_dir()


def _read_scenario(path: pathlib.Path) -> tuple[str, bool]:
    """The text of the scenario file at ``path``, and whether it came from
    a pipe. A regular file, a pipe, a socket or a terminal is read, up to
    SIZE_LIMIT bytes; anything else, or more, is refused."""
    shown = str(path)
    limit = f"{SIZE_LIMIT // 2**20} MiB"
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        raise ScenarioError("no such scenario file", file=shown) from None
    except OSError as error:
        raise ScenarioError(
            f"cannot read the scenario: {error.strerror or error}", file=shown
        ) from None
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise ScenarioError("is a folder, not a scenario file", file=shown)
        streamed = stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode) or os.isatty(fd)
        if not stat.S_ISREG(mode) and not streamed:
            raise ScenarioError("is a device, not a scenario file", file=shown)
        if stat.S_ISREG(mode) and os.fstat(fd).st_size > SIZE_LIMIT:
            raise ScenarioError(
                f"is {os.fstat(fd).st_size:,} bytes; a scenario file holds at most {limit}",
                file=shown,
            )
        with os.fdopen(os.dup(fd), "rb") as handle:
            data = handle.read(SIZE_LIMIT + 1)
        if len(data) > SIZE_LIMIT:
            raise ScenarioError(f"holds more than {limit}; a scenario file holds less", file=shown)
    except OSError as error:
        raise ScenarioError(
            f"cannot read the scenario: {error.strerror or error}", file=shown
        ) from None
    finally:
        os.close(fd)
    try:
        return data.decode("utf-8"), streamed
    except UnicodeDecodeError as error:
        line = data[: error.start].count(b"\n") + 1
        raise ScenarioError(
            "cannot read the scenario: it is not UTF-8 text", file=shown, line=line
        ) from None


def _parse_toml(text: str, source: str) -> dict[str, Any]:
    """``tomllib.loads(text)``, with what it cannot take (nesting deeper
    than Python's recursion, integers beyond Python's digit limit) refused
    as ScenarioError naming the line, like any other bad TOML."""
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        line = getattr(error, "lineno", None)
        message = getattr(error, "msg", str(error))
        raise ScenarioError(f"not valid TOML: {message}", file=source, line=line) from None
    except RecursionError:
        raise ScenarioError(
            f"arrays or tables nested more than {NESTING_LIMIT} deep",
            file=source,
            line=_deep_line(text),
        ) from None
    except ValueError as error:
        if "digits" not in str(error):
            raise
        found = re.search(r"[0-9_]{%d,}" % (sys.get_int_max_str_digits() + 1), text)
        line = text.count("\n", 0, found.start()) + 1 if found else None
        raise ScenarioError(
            f"an integer of more than {sys.get_int_max_str_digits()} digits",
            file=source,
            line=line,
        ) from None


def _deep_line(text: str) -> int | None:
    """The line where brackets outside strings first nest more than
    NESTING_LIMIT deep; a plain scan, good enough to point at the place."""
    depth = 0
    quote = ""
    line = 1
    for char in text:
        if char == "\n":
            line += 1
        if quote:
            if char == quote:
                quote = ""
            continue
        if char in "\"'":
            quote = char
        elif char in "[{":
            depth += 1
            if depth > NESTING_LIMIT:
                return line
        elif char in "]}":
            depth -= 1
    return None


# Values quoted in messages are cut short: a message is one line, whatever
# a file holds.
_BRIEF = reprlib.Repr(maxstring=60, maxlong=40, maxlist=6, maxdict=4, maxlevel=3)


def _brief(value: Any) -> str:
    return _BRIEF.repr(value)


def _kind(value: Any) -> str:
    names = {
        bool: "a boolean",
        int: "an integer",
        float: "a number",
        str: "a string",
        list: "a list",
        dict: "a table",
    }
    for kind, name in names.items():
        if type(value) is kind:
            return f"{name} ({_brief(value)})" if kind is not dict else name
    if isinstance(value, datetime.datetime):
        return f"a date ({value.isoformat()})"
    return type(value).__name__


def _wind_table(wind: WindSettings) -> dict[str, Any]:
    return readers.kind_of("wind", wind.kind).table(wind)


def _current_table(currents: CurrentSettings) -> dict[str, Any]:
    return readers.kind_of("currents", currents.kind).table(currents)


def _plain(value: Any) -> Any:
    if isinstance(value, Mapping):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


def _set_dotted(data: dict[str, Any], key: str, value: Any, source: str) -> None:
    parts = key.split(".")
    table = data
    for depth, part in enumerate(parts[:-1]):
        inner = table.setdefault(part, {})
        if not isinstance(inner, dict):
            raise ScenarioError("is not a table", key=".".join(parts[: depth + 1]), file=source)
        table = inner
    if parts[0] in ("wind", "currents", "sources") and len(parts) == 2:
        _drop_rivals(table, parts[-1])
    if parts == ["currents", "kind"] and value in readers.ROLES["currents"].kinds:
        # Keys of the kind given before do not apply to the new one.
        for name in [n for n in table if n not in _kind_keys("currents", value)]:
            del table[name]
    table[parts[-1]] = value


def _drop_rivals(table: dict[str, Any], name: str) -> None:
    """An override of one way to give a value replaces the other ways: setting
    sources.count drops sources.cells, wind.east drops wind.row, and so on."""
    rivals = {
        "count": ("cells",),
        "cells": ("count",),
        "row": ("east", "north"),
        "col": ("east", "north"),
        "east": ("row", "col"),
        "north": ("row", "col"),
    }
    for rival in rivals.get(name, ()):
        table.pop(rival, None)
