"""A scenario: everything one run needs, read from and written to TOML.

A scenario file has these tables (every key is optional unless said so):

- ``title``: a line that names the run.
- ``[run]``: ``steps``, ``seed``, ``seconds_per_step``, ``start_time``.
- ``[map]``: ``file`` (required), ``variable``, ``water``, ``cell_size``, ``north``.
- ``[engine]``: ``dt``, ``kw``, ``kc``, ``gamma``, ``flow``, ``capacity``, ``fuel``.
- ``[sources]``: ``cells`` or ``count``.
- ``[wind]``: nothing (drawn), a constant vector, a series written inline, or
  a series from a file.
- ``[currents]``: ``kind`` and what that kind needs.
- ``[output]``: ``every``, ``positions``, ``gaussian``, ``format``, ``keep_currents``.
- ``[perturb]``: any table; kept as it is for the ensemble tools, which check it.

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
import pathlib
import re
import tomllib
import types
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np

from . import readers
from .errors import ForcingFileError
from .errors import ScenarioError as ScenarioError
from .files import variable_names
from .readers import CurrentSettings as CurrentSettings
from .readers import WindSettings as WindSettings

WATER_RULES = ("one", "positive", "zero", "flags")
# "finite" is the rule of a map from the currents, not one a scenario names.
WATER_MEANINGS = ("sea", "water", "ocean", "wet", "sea_water", "open_sea")
LAND_MEANINGS = ("land", "dry", "dry_land", "ground")
NORTH = ("up", "down")
FORMATS = ("netcdf", "zarr")
SEED_LIMIT = 2**31 - 1
COUNT_LIMIT = 2**31 - 1


@dataclasses.dataclass(frozen=True)
class RunSettings:
    steps: int = 100
    seed: int | None = None  # None: drawn when the run starts, and recorded
    seconds_per_step: float | None = None
    start_time: datetime.datetime | None = None  # naive, UTC


@dataclasses.dataclass(frozen=True)
class MapSettings:
    """``water``: "one" (1 is water), "positive" (above 0), "zero" (0 is
    water, 1 land), or "flags" (by the variable's CF flag_meanings).
    ``source``: "currents" for a map that is water where the currents are
    defined (``file`` and ``variable`` are then the currents')."""

    file: pathlib.Path
    variable: str | None = None
    water: str = "one"
    cell_size: float | None = None
    north: str | None = None
    source: str | None = None


@dataclasses.dataclass(frozen=True)
class EngineSettings:
    dt: float = 10.0
    kw: float = 0.5
    kc: float = 1.0
    gamma: float = 1.0
    flow: float = 50.0
    capacity: int = 5
    fuel: int = 1000


@dataclasses.dataclass(frozen=True)
class SourceSettings:
    cells: tuple[tuple[int, int], ...] | None = None  # (row, col) of each source
    count: int | None = None  # sources drawn from the water cells

    @property
    def number(self) -> int:
        return len(self.cells) if self.cells is not None else (self.count or 0)


@dataclasses.dataclass(frozen=True)
class OutputSettings:
    every: int = 1
    positions: bool = False
    gaussian: bool = True
    format: str = "netcdf"
    keep_currents: bool = False


@dataclasses.dataclass(frozen=True)
class Scenario:
    """Everything one run needs. Make one with `Scenario.load`,
    `Scenario.from_toml` or `Scenario.from_dict`; `replace` and
    `with_overrides` give checked variants."""

    map: MapSettings
    title: str = ""
    run: RunSettings = RunSettings()
    engine: EngineSettings = EngineSettings()
    sources: SourceSettings = SourceSettings(count=1)
    wind: WindSettings = WindSettings()
    currents: CurrentSettings = CurrentSettings()
    output: OutputSettings = OutputSettings()
    perturb: Mapping[str, Any] = dataclasses.field(
        default_factory=lambda: types.MappingProxyType({})
    )
    origin: str = dataclasses.field(default="<string>", compare=False)
    # Where relative file names in overrides are taken from: the scenario
    # file's folder.
    base_dir: pathlib.Path | None = dataclasses.field(default=None, compare=False)

    # A scenario goes to other processes (ensembles on Dask) by pickle; the
    # read-only view of perturb does not pickle, its contents do.
    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state["perturb"] = _plain(self.perturb)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = dict(state)
        state["perturb"] = types.MappingProxyType(state["perturb"])
        self.__dict__.update(state)

    # --- reading and writing ------------------------------------------------

    @classmethod
    def load(cls, path: str | pathlib.Path) -> Scenario:
        path = pathlib.Path(path)
        try:
            text = path.read_text(encoding="utf-8")
        except FileNotFoundError:
            raise ScenarioError("no such scenario file", file=str(path)) from None
        except (OSError, UnicodeDecodeError) as error:
            raise ScenarioError(f"cannot read the scenario: {error}", file=str(path)) from None
        return cls.from_toml(text, source=str(path), base_dir=path.resolve().parent)

    @classmethod
    def from_toml(
        cls,
        text: str,
        source: str = "<string>",
        base_dir: str | pathlib.Path | None = None,
    ) -> Scenario:
        try:
            data = tomllib.loads(text)
        except tomllib.TOMLDecodeError as error:
            line = getattr(error, "lineno", None)
            message = getattr(error, "msg", str(error))
            raise ScenarioError(f"not valid TOML: {message}", file=source, line=line) from None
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
        reader = _Reader(source, pathlib.Path(base_dir or pathlib.Path.cwd()), text)
        return reader.scenario(data)

    def save(self, path: str | pathlib.Path) -> None:
        pathlib.Path(path).write_text(self.to_toml(), encoding="utf-8")

    def to_toml(self) -> str:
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
            ("variable", "cell_size", "north")
            if self.map.source is None
            else (
                "cell_size",
                "north",
            )
        ):
            if getattr(self.map, name) is not None:
                map_[name] = getattr(self.map, name)
        out["map"] = map_
        out["engine"] = dataclasses.asdict(self.engine)
        if self.sources.cells is not None:
            out["sources"] = {"cells": [list(cell) for cell in self.sources.cells]}
        else:
            out["sources"] = {"count": self.sources.count}
        out["wind"] = _wind_table(self.wind)
        out["currents"] = _current_table(self.currents)
        out["output"] = dataclasses.asdict(self.output)
        if self.perturb:
            out["perturb"] = _plain(self.perturb)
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
        for assignment in assignments:
            key, sep, value_text = assignment.partition("=")
            key = key.strip()
            if not sep or not key:
                raise ScenarioError(f"expected KEY=VALUE, got {assignment!r}", file="--set")
            try:
                value = tomllib.loads(f"value = {value_text.strip()}")["value"]
            except tomllib.TOMLDecodeError:
                value = value_text.strip()
            _set_dotted(data, key, value, "--set")
        return Scenario.from_dict(data, source=self.origin, base_dir=self.base_dir)

    # --- derived values -----------------------------------------------------

    @property
    def physical_units(self) -> bool:
        """Velocities are in m/s when both the cell size and the step's
        duration are known; otherwise in cells per unit of dt."""
        return self.map.cell_size is not None and self.run.seconds_per_step is not None

    @property
    def start_time64(self) -> np.datetime64 | None:
        if self.run.start_time is None:
            return None
        return np.datetime64(self.run.start_time.replace(tzinfo=None), "ns")

    def __reduce__(self) -> tuple[Any, ...]:
        # The read-only view of `perturb` neither pickles nor deep-copies, and
        # a scenario must do both: gymnasium.make copies its arguments and
        # worker processes receive scenarios pickled.
        fields = {f.name: getattr(self, f.name) for f in dataclasses.fields(self)}
        fields["perturb"] = dict(self.perturb)
        return (_rebuilt_scenario, (fields,))


def _rebuilt_scenario(fields: dict[str, Any]) -> Scenario:
    fields["perturb"] = types.MappingProxyType(fields["perturb"])
    return Scenario(**fields)


# --- checking ----------------------------------------------------------------

_KEYS: dict[str, set[str]] = {
    "run": {"steps", "seed", "seconds_per_step", "start_time"},
    "map": {"file", "variable", "water", "cell_size", "north", "from"},
    "engine": {"dt", "kw", "kc", "gamma", "flow", "capacity", "fuel"},
    "sources": {"cells", "count"},
    "output": {"every", "positions", "gaussian", "format", "keep_currents"},
}
_TOP = {"title", "perturb", *_KEYS, *readers.ROLES}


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
            raise self.fail(key, f"must not be {what}, got {value}")
        if value > maximum:
            raise self.fail(key, f"must be at most {maximum}, got {value}")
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
        path = pathlib.Path(text).expanduser()
        if not path.is_absolute():
            path = self.base_dir / path
        path = path.resolve()
        if not path.exists():
            raise self.fail(key, f"no such file: {path}")
        return path

    # Sections.

    def scenario(self, data: Mapping[str, Any]) -> Scenario:
        self.unknown(data, "", _TOP)
        title = self.string("title", data.get("title", ""))
        run = self.run(self.table(data, "run"))
        map_ = self.map(self.table(data, "map"))
        engine = self.engine(self.table(data, "engine"))
        sources = self.sources(self.table(data, "sources"))
        wind = self.wind(self.table(data, "wind"), run)
        currents = self.currents(self.table(data, "currents"), run)
        output = self.output(self.table(data, "output"))
        perturb = self.table(data, "perturb")
        scenario = Scenario(
            map=map_,
            title=title,
            run=run,
            engine=engine,
            sources=sources,
            wind=wind,
            currents=currents,
            output=output,
            perturb=types.MappingProxyType(dict(perturb)),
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
        return RunSettings(steps=steps, seed=seed, seconds_per_step=seconds, start_time=start)

    def date_time(self, key: str, value: Any) -> datetime.datetime:
        if isinstance(value, str):
            try:
                value = datetime.datetime.fromisoformat(value)
            except ValueError:
                raise self.fail(key, f"must be a date and time, got {value!r}") from None
        if isinstance(value, datetime.datetime):
            if value.tzinfo is not None:
                return value.astimezone(datetime.UTC).replace(tzinfo=None)
            return value
        if isinstance(value, datetime.date):
            return datetime.datetime(value.year, value.month, value.day)
        raise self.fail(key, f"must be a date and time (1970-01-01T00:00:00), got {_kind(value)}")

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
        return MapSettings(
            file=file, variable=variable, water=water, cell_size=cell_size, north=north
        )

    def water_by_flags(self, file: pathlib.Path, variable: str, given: Any, rule: str) -> str:
        """The water rule of a variable with CF flag_values and
        flag_meanings: "flags" when the scenario gives none; a rule given
        that calls a value water the flags call land (or the reverse) is
        refused."""
        from .files import open_dataset

        try:
            with open_dataset(file) as dataset:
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

    def engine(self, table: Mapping[str, Any]) -> EngineSettings:
        self.unknown(table, "engine", _KEYS["engine"])
        d = EngineSettings()
        return EngineSettings(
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
        )

    def map_from_currents(self, s: Scenario) -> Scenario:
        if s.map.source is None:
            return s
        if s.currents.kind != "file" or s.currents.file is None:
            raise self.fail("map.from", "a map from the currents needs currents.kind = 'file'")
        if s.currents.file.suffix.lower() == ".npz":
            raise self.fail(
                "map.from",
                "a map from the currents needs them on a grid with coordinates, not an .npz",
            )
        map_ = dataclasses.replace(
            s.map, file=s.currents.file, variable=s.currents.u, water="finite"
        )
        return dataclasses.replace(s, map=map_)

    def cross_checks(self, s: Scenario) -> None:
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


def _is_array_file(path: pathlib.Path) -> bool:
    return path.suffix.lower() in (".csv", ".txt", ".npy") and not path.is_dir()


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
            return f"{name} ({value!r})" if kind is not dict else name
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
