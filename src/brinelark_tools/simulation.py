"""One run of a scenario on the engine, with its forcing applied step by step."""

from __future__ import annotations

import math
import numbers
import os
import pathlib
import threading
import weakref
from typing import Any

import numpy as np
import numpy.typing as npt

import brinelark

from . import forcing, readers
from . import spills as spill_tools
from .errors import ScenarioError
from .metadata import SEED_LIMIT, seed_in_range
from .readers.base import RecordCache
from .readers.folded import Folds, folds_for
from .scenario import Scenario

__all__ = ["Simulation"]


def as_scenario(subject: Scenario | str | os.PathLike[str]) -> Scenario:
    """A scenario, or the one a scenario file holds."""
    if isinstance(subject, Scenario):
        return subject
    if isinstance(subject, (str, os.PathLike)):
        return Scenario.load(pathlib.Path(subject))
    raise TypeError(f"expected a Scenario or the path of a scenario file, got {subject!r}")


def whole_number(name: str, value: Any) -> int:
    """``value`` as an int; a float or a bool is a mistake, not a count."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    return int(value)


#: Records of currents made ahead of the one the engine takes next.
READ_AHEAD = 2

# The scenario key to blame for each kind of input the engine refuses at
# reset (the kind the module gives its RuntimeError as ``refusal``).
_BLAMED = {
    "source": "sources.cells",
    "map": "map.file",
    "wind": "wind",
    "currents": "currents",
}


# The constant currents of a shared source as one record of the engine's,
# made once for every simulation on that source: (row field, col field,
# record), the fields being those the source answered.
_field_records: weakref.WeakKeyDictionary[Any, tuple[Any, Any, Any]] = weakref.WeakKeyDictionary()
_field_records_lock = threading.Lock()


class Simulation:
    """The engine set up for ``scenario`` (or the scenario file at that path)
    and ready for its first step.

    ``seed`` overrides the scenario's (a scenario without one gets a seed
    drawn here, kept as ``.seed``). ``current_scale`` and ``wind_scale``
    multiply the currents and the wind the engine reads; ``wind_rotation``
    turns the wind by that many degrees counter-clockwise on the map drawn
    with north up. ``sources`` (2 x n ints, (row, col) per column) replaces
    the scenario's source cells. ``track_arrival`` switches on the engine's
    record of when each cell first held a particle. ``grid`` is the
    scenario's map already read (`forcing.load_map`), for callers that make
    many simulations of one scenario; ``shared_forcing`` takes the
    scenario's forcing from those this process has open already (each file
    opened and regridded once for all the simulations of an ensemble, and
    currents that do not change held by all their engines as one record).
    ``spill_places`` (one (row, col) engine position per spill) replaces
    where the scenario's spills start. ``engine`` is the `.engine` of an
    earlier simulation of the same scenario and map, to run on again instead
    of making a new one (refuelled and reset, it gives the same bits as a
    new engine, without building the map's arrays again); ValueError when it
    was made for other settings. Without one, ``area`` (a
    `brinelark.StudyArea` of the map) is what the new engine is made on,
    sharing it with the other engines made on it; ValueError when it is of
    another map.

    Spills release on their schedules (`spills`): the particles due by the
    time the engine has reached are added, tagged with the spill's number
    (from 1), before every step and after the last one; `released` counts
    them per spill.

    `advance` steps on, applying time-varying forcing before each step it
    changes for; `prepare_step` applies the next step's forcing alone, for
    callers that step the engine themselves (``brinelark.advance_all``).
    """

    def __init__(
        self,
        scenario: Scenario | str | os.PathLike[str],
        *,
        seed: int | None = None,
        console: bool = True,
        current_scale: float = 1.0,
        wind_scale: float = 1.0,
        wind_rotation: float = 0.0,
        sources: npt.NDArray[np.integer[Any]] | None = None,
        track_arrival: bool = False,
        grid: forcing.MapData | None = None,
        shared_forcing: bool = False,
        spill_places: npt.ArrayLike | None = None,
        engine: brinelark.brinelark | None = None,
        area: brinelark.StudyArea | None = None,
    ) -> None:
        scenario = as_scenario(scenario)
        self.scenario = scenario
        self._claim = threading.RLock()
        for name, value in (
            ("current_scale", current_scale),
            ("wind_scale", wind_scale),
            ("wind_rotation", wind_rotation),
        ):
            if not math.isfinite(value):
                raise ValueError(f"{name} must be finite, got {value}")
        if seed is None:
            seed = scenario.run.seed
        if seed is None:
            import secrets

            seed = secrets.randbelow(SEED_LIMIT + 1)
        seed = whole_number("seed", seed)
        if not seed_in_range(seed):
            raise ValueError(f"seed must lie in 0..{SEED_LIMIT}, got {seed}")
        self.seed = int(seed)
        self.current_scale = float(current_scale)
        self.wind_scale = float(wind_scale)
        self.wind_rotation = float(wind_rotation)

        self.grid = (
            grid
            if grid is not None
            else forcing.load_map(scenario.map, scenario.origin, scenario.currents)
        )
        self.water: npt.NDArray[np.bool_] = self.grid.water
        opened = readers.open_shared if shared_forcing else readers.open_source
        self.shared_forcing = shared_forcing
        self.currents_forcing = opened(scenario, "currents", self.grid)
        self.wind_forcing = opened(scenario, "wind", self.grid)
        self.check_covers(scenario.run.steps)
        # A wind that differs from cell to cell reaches the engine inside the
        # current field: the engine reads kc * field + kw * wind, so the field
        # is current + (kw / kc) * wind and the engine's wind is 0.
        self.folded = self.wind_forcing.gridded
        if self.folded and scenario.engine.kc == 0.0:
            raise ScenarioError(
                "a wind that differs from cell to cell reaches the engine with the "
                "currents, as kw / kc times the wind: engine.kc must not be 0",
                key="engine.kc",
                file=scenario.origin,
            )
        self._record_times = self._times_of_records()
        self._own_records = RecordCache(self._make_record, keep=READ_AHEAD + 2)
        self._own_pairs = RecordCache(self._make_pair, keep=READ_AHEAD + 1)
        self._shares_records = not self.folded and hasattr(self.currents_forcing, "engine_records")
        self._held: int | None = None
        self._held_until = 0  # the first step that needs records beyond those held
        for source in (self.currents_forcing, self.wind_forcing):
            source.check(0.0, self.seconds_at(scenario.run.steps))

        source_cells = self._source_cells(sources)
        number = source_cells.shape[1] if source_cells is not None else scenario.sources.number
        settings = scenario.engine
        self.geometry = spill_tools.geometry_of(self.grid, scenario.map.cell_size)
        self.oil = spill_tools.oil_of(scenario.spills)
        self._place_spills(spill_places)
        self.gamma, self.gamma_reason = self._gamma()
        self.capacity, self.capacity_reason = self._capacity()
        made_for: dict[str, Any] = {
            "dt": settings.dt,
            "kw": settings.kw,
            "kc": settings.kc,
            "gamma": self.gamma,
            "flow": settings.flow,
            "number_of_sources": number,
            "max_contamination_value": self.capacity,
            "triangular": (
                readers.kind_of("currents", scenario.currents.kind).engine_currents == "triangular"
            ),
        }
        if engine is not None:
            self.engine = self._reusable(engine, made_for)
            self.engine.refuel(settings.fuel)
        elif area is not None:
            self.engine = self._on_area(area).simulator(
                **{f"_{name}": value for name, value in made_for.items()},
                _source_fuel=settings.fuel,
                _random_seed=self.seed,
            )
        else:
            self.engine = brinelark.brinelark(
                self.water.astype(np.int32),
                **{f"_{name}": value for name, value in made_for.items()},
                _source_fuel=settings.fuel,
                _random_seed=self.seed,
            )
        self.engine.console = console
        reset: dict[str, Any] = {"_seed": self.seed}
        if source_cells is not None:
            reset["_source_points_pos"] = source_cells
        wind = None if self.folded else self.wind_at(0)
        if self.folded:
            reset["_wind_speed"] = np.zeros(2)
        elif wind is not None:
            reset["_wind_speed"] = wind
        # Constant currents of a shared source reach every engine as one
        # record they hold together, each at its own scale.
        field = self._shared_field() if shared_forcing else None
        currents = None if field is not None else self.currents_at(0)
        if currents is not None:
            reset["_v"], reset["_u"] = currents
        try:
            if field is not None:
                self.engine.reset_with_record(field, self.current_scale, **reset)
            else:
                self.engine.reset(**reset)
        except RuntimeError as error:
            key = _BLAMED.get(str(getattr(error, "refusal", "")), "map.file")
            raise ScenarioError(
                f"the engine refused the scenario: {error}",
                key=key,
                file=scenario.origin,
            ) from None
        # Fields the engine drew or generated take the scales afterwards.
        if currents is None and field is None and self.current_scale != 1.0:
            self.engine.scale_currents(self.current_scale)
        if (
            wind is None
            and not self.folded
            and (self.wind_scale != 1.0 or self.wind_rotation != 0.0)
        ):
            self.engine.set_wind(self._turned(np.array(self.engine.wind_speed, dtype=np.float64)))
        self._base: tuple[Any, Any] | None = None
        if self.folded and self.currents_forcing.engine_made:
            u, v = self.currents()
            self._base = (np.array(v, dtype=np.float64), np.array(u, dtype=np.float64))
        self._folds: Folds | None = None
        if self.folded and self._record_times is not None:
            self._folds = self._folds_of()
        if self._record_times is not None:
            self._hand_records(0)
        elif self.folded:
            row, col = self._record_at(0.0)
            self.engine.set_currents(col, row)
        if track_arrival or engine is not None:
            self.engine.track_arrival(track_arrival)
        self._release_due()
        self._prepared = 0
        self._initial_particles = int(self.engine.contamination_position.shape[1])
        self._fuel_at_start = int(self.engine.fuel_left)
        self._state: tuple[Any, Any] = (
            self.currents_forcing.state(0.0),
            self.wind_forcing.state(0.0),
        )

    def _shared_field(self) -> Any:
        """The currents the engine reads at every step, when they do not
        change, as one `brinelark.CurrentRecord` shared by every simulation
        of the source (``reset_with_record`` then scales it in the engine,
        to the bits of the scaled fields ``reset`` would take); None for
        currents that change, that the engine makes, folded with a wind, or
        not of float64 (whose product with the scale numpy forms in their
        own type)."""
        source = self.currents_forcing
        if self.folded or self._record_times is not None or source.engine_made:
            return None
        fields = source.at(self.seconds_at(0))
        if fields is None:
            return None
        row, col = fields
        if not all(
            isinstance(f, np.ndarray) and f.dtype == np.float64 and f.shape == self.grid.shape
            for f in (row, col)
        ):
            return None
        with _field_records_lock:
            kept = _field_records.get(source)
            if kept is not None and kept[0] is row and kept[1] is col:
                return kept[2]
            record = brinelark.CurrentRecord(col, row)
            _field_records[source] = (row, col, record)
            return record

    def _on_area(self, area: Any) -> Any:
        """``area``, once it is seen to be of this map."""
        if not isinstance(area, brinelark.StudyArea):
            raise TypeError(f"area must be a brinelark.StudyArea, got {type(area).__name__}")
        if tuple(area.shape) != self.grid.shape or not np.array_equal(area.water, self.water):
            raise ValueError("area was made for another map")
        return area

    def _reusable(
        self, reused: brinelark.brinelark, made_for: dict[str, Any]
    ) -> brinelark.brinelark:
        """``reused``, once it is seen to have been made for this map and
        these settings."""
        if not isinstance(reused, brinelark.brinelark):
            raise TypeError(f"engine must be a brinelark simulator, got {type(reused).__name__}")
        differs = [name for name, value in made_for.items() if getattr(reused, name) != value]
        if tuple(np.asarray(reused.x).shape)[::-1] != self.grid.shape:
            differs.insert(0, "map")
        if differs:
            raise ValueError(
                f"engine was made for another scenario: its {', '.join(differs)} differ"
            )
        return reused

    # --- what the scenario fixes ------------------------------------------

    @property
    def total_steps(self) -> int:
        """The steps of the whole run, ``run.steps`` of the scenario."""
        return self.scenario.run.steps

    @property
    def seconds_per_step(self) -> float | None:
        """The duration of a step in seconds, or None when the scenario has none."""
        return self.scenario.run.seconds_per_step

    @property
    def start_time(self) -> np.datetime64 | None:
        """The date of step 0 (``numpy.datetime64``, UTC), or None."""
        return self.scenario.start_time64

    @property
    def steps_done(self) -> int:
        """Steps taken since reset, by `advance` or by anyone stepping the engine."""
        return int(self.engine.step_count)

    @property
    def north(self) -> str:
        """Where north is on the map: ``"up"`` (towards row 0), ``"down"``
        or ``"unknown"``, from the map's latitude or ``map.north``."""
        return self.grid.north

    def seconds_at(self, step: int) -> float:
        """Time of the start of ``step`` (0 for the first) from the run's start;
        without seconds_per_step, one second per step."""
        return float(step) * (self.seconds_per_step or 1.0)

    # --- spills ----------------------------------------------------------------

    def _place_spills(self, places: npt.ArrayLike | None) -> None:
        scenario = self.scenario
        given = None
        if places is not None:
            given = np.asarray(places, dtype=np.float64).reshape(-1, 2)
            if given.shape[0] != len(scenario.spills):
                raise ValueError(
                    f"spill_places must hold {len(scenario.spills)} (row, col) pairs, "
                    f"got {given.shape[0]}"
                )
        self.placements: list[spill_tools.Placement] = []
        self.releases: list[spill_tools.Release] = []
        self._spill_positions: list[npt.NDArray[np.float64]] = []
        for k, spill in enumerate(scenario.spills):
            placement = spill_tools.place(spill, k, self.geometry, self.water, scenario.origin)
            if given is not None:
                r, c = float(given[k, 0]), float(given[k, 1])
                a, b = self.geometry.world(r, c)
                placement = spill_tools.Placement(k, placement.label, r, c, (float(a), float(b)))
            self.placements.append(placement)
            self.releases.append(spill_tools.release_of(spill, scenario))
            self._spill_positions.append(
                spill_tools.start_positions(
                    spill, placement, self.geometry, self.water, self.seed, scenario.origin
                )
            )
        self.released: list[int] = [0] * len(scenario.spills)

    def _reference_side(self, key: str, what: str) -> float:
        """The side (m) of the square of the water cells' mean area."""
        area = self.geometry.area
        if area is None:
            raise ScenarioError(
                f"{what} needs the cells' size: a map with latitude and longitude or "
                "x and y, or map.cell_size",
                key=key,
                file=self.scenario.origin,
            )
        water_area = area[self.water] if self.water.any() else area.ravel()
        return math.sqrt(float(np.mean(water_area)))

    def _gamma(self) -> tuple[float, str]:
        engine = self.scenario.engine
        if engine.diffusivity is None:
            return engine.gamma, "engine.gamma as given"
        side = self._reference_side("engine.diffusivity", "engine.diffusivity")
        step = self.scenario.run.seconds_per_step
        assert step is not None
        # A jump of gamma * U(-2, 2) cells has variance 4 gamma^2 / 3 cells^2
        # per coordinate, which matches the 2 K dt of a random walk.
        gamma = math.sqrt(1.5 * engine.diffusivity * step) / side
        return gamma, (
            f"from engine.diffusivity {engine.diffusivity:g} m2 s-1, steps of {step:g} s "
            f"and cells of {side:.6g} m (the side of the water cells' mean area): "
            f"gamma = sqrt(3 K dt / 2) / side"
        )

    def _capacity(self) -> tuple[int, str]:
        engine = self.scenario.engine
        limit, per_particle, unit, name = None, 0.0, "", ""
        spills = self.scenario.spills
        total_particles = sum(spill.particles for spill in spills)
        if engine.max_thickness is not None:
            volumes = [v * p.particles for v, p in zip(self.oil.volume, spills, strict=True) if v]
            limit, per_particle = engine.max_thickness, sum(volumes) / total_particles
            unit, name = "m", "engine.max_thickness"
        elif engine.max_mass_per_area is not None:
            masses = [m * p.particles for m, p in zip(self.oil.mass, spills, strict=True) if m]
            limit, per_particle = engine.max_mass_per_area, sum(masses) / total_particles
            unit, name = "kg m-2", "engine.max_mass_per_area"
        if limit is None:
            return engine.capacity, "engine.capacity as given"
        side = self._reference_side(name, name)
        capacity = max(1, min(2**31 - 1, math.floor(limit * side * side / per_particle)))
        what = "m3" if unit == "m" else "kg"
        return capacity, (
            f"from {name} {limit:g} {unit}, cells of {side * side:.6g} m2 (the water cells' "
            f"mean area) and {per_particle:.6g} {what} of oil per particle (all spills' "
            f"together over their particles): capacity = floor(limit * area / per particle)"
        )

    @property
    def spilled(self) -> bool:
        """Whether the particles come from spills rather than sources."""
        return bool(self.scenario.spills)

    def released_by(self, step: int) -> list[int]:
        """Particles each spill has released by the end of ``step``."""
        seconds = self.seconds_at(step)
        return [release.by(seconds) for release in self.releases]

    def _release_due(self) -> None:
        step = self.steps_done
        due = self.released_by(step)
        chunks, tags = [], []
        for k, (count, done) in enumerate(zip(due, self.released, strict=True)):
            if count > done:
                chunks.append(self._spill_positions[k][:, done:count])
                tags.append(np.full(count - done, k + 1, dtype=np.int32))
        if chunks:
            self.engine.add_particles(np.concatenate(chunks, axis=1), np.concatenate(tags))
        self.released = due

    def _next_release(self, step: int, last: int) -> int:
        """The first step after ``step``, up to ``last``, at whose end a spill
        releases something."""
        now = self.released_by(step)
        for k, release in enumerate(self.releases):
            if now[k] >= release.particles:
                continue
            # The schedule rounds: look step by step from where it next moves.
            span = self.seconds_per_step or 1.0
            first = max(step + 1, math.floor(release.start / span))
            for candidate in range(first, last + 1):
                if release.by(self.seconds_at(candidate)) > now[k]:
                    last = candidate
                    break
        return last

    def particles_released(self) -> int:
        """Particles released so far, by the spills or by the sources."""
        if self.spilled:
            return sum(self.released)
        return int(self._initial_particles + self._fuel_at_start - int(self.engine.fuel_left))

    # --- forcing ---------------------------------------------------------------

    def _source_cells(
        self, sources: npt.NDArray[np.integer[Any]] | None
    ) -> npt.NDArray[np.int32] | None:
        if sources is not None:
            cells = np.asarray(sources)
            if cells.ndim != 2 or cells.shape[0] != 2 or cells.dtype.kind not in "iu":
                raise ValueError(
                    f"sources must be a 2 x n integer array, got {cells.dtype} "
                    f"of shape {cells.shape}"
                )
            # Compared in the array's own type: converted first, a value
            # beyond 32 bits would wrap onto the map.
            rows, cols = self.grid.shape
            outside = (cells[0] >= rows) | (cells[1] >= cols)
            if cells.dtype.kind == "i":
                outside |= (cells[0] < 0) | (cells[1] < 0)
            if outside.any():
                k = int(np.flatnonzero(outside)[0])
                raise ValueError(
                    f"sources: cell ({int(cells[0, k])}, {int(cells[1, k])}) lies outside "
                    f"the {rows} x {cols} map"
                )
            return np.ascontiguousarray(cells, dtype=np.int32)
        if self.scenario.sources.cells is None:
            return None
        cells = np.array(self.scenario.sources.cells, dtype=np.int64).reshape(-1, 2).T
        rows, cols = self.grid.shape
        for row, col in cells.T:
            if row >= rows or col >= cols:
                raise ScenarioError(
                    f"source cell ({row}, {col}) lies outside the {rows} x {cols} map",
                    key="sources.cells",
                    file=self.scenario.origin,
                )
            if not self.water[row, col]:
                raise ScenarioError(
                    f"source cell ({row}, {col}) is land",
                    key="sources.cells",
                    file=self.scenario.origin,
                )
        return np.ascontiguousarray(cells, dtype=np.int32)

    def check_covers(self, steps: int) -> None:
        """Refuses (ScenarioError) a run of ``steps`` steps that would need
        forcing outside the times the scenario's forcing covers."""
        # A run of n steps spans the times of steps 0 to n: its forcing must
        # cover the end too, where the last record is.
        for step in (0, steps):
            self.currents_forcing.state(self.seconds_at(step))
            self.wind_forcing.state(self.seconds_at(step))

    def _turned(self, wind: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        wind = wind * self.wind_scale
        if self.wind_rotation == 0.0:
            return wind
        angle = math.radians(self.wind_rotation)
        c, s = math.cos(angle), math.sin(angle)
        row, col = float(wind[0]), float(wind[1])
        # Drawn with north up, a row points down the picture when north is
        # up and up the picture when north is down.
        if self.grid.north == "down":
            return np.array([row * c + col * s, col * c - row * s])
        return np.array([row * c - col * s, col * c + row * s])

    def wind_at(self, step: int) -> npt.NDArray[np.float64] | None:
        """The wind (row, col) the engine reads at ``step``, scaled and turned;
        None when the engine draws it."""
        wind = self.wind_forcing.at(self.seconds_at(step))
        return None if wind is None else self._turned(wind)

    def wind_in_use(self) -> npt.NDArray[np.float64]:
        """The wind (row, col) in cells per unit of dt that the next step
        reads: the engine's own; or, for a wind that differs from cell to
        cell (which reaches the engine inside the current field, the
        engine's own wind being 0), its mean over the water cells, scaled
        and turned as the run uses it."""
        if not self.folded:
            return np.array(self.engine.wind_speed, dtype=np.float64)
        found = self.wind_forcing.at(self.seconds_at(self.steps_done))
        assert found is not None
        row, col = self._turned_field(found)
        if not self.water.any():
            return np.zeros(2)
        return np.array([float(np.mean(row[self.water])), float(np.mean(col[self.water]))])

    def currents_at(
        self, step: int
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]] | None:
        """The (row, col) current fields the engine reads at ``step``, scaled;
        None when the engine generates them."""
        fields = self.currents_forcing.at(self.seconds_at(step))
        if fields is None:
            return None
        if self.current_scale == 1.0:
            return fields[0], fields[1]
        return fields[0] * self.current_scale, fields[1] * self.current_scale

    @property
    def varies(self) -> bool:
        """Whether the forcing changes during the run."""
        return self.currents_forcing.varies or self.wind_forcing.varies

    def _times_of_records(self) -> npt.NDArray[np.float64] | None:
        """The times of the records of currents the engine holds two of and
        blends: the currents' own, or, with a wind folded into them, every
        time either changes at."""
        if not self.folded:
            return self.currents_forcing.times if self.currents_forcing.varies else None
        varying = [
            s.times
            for s in (self.currents_forcing, self.wind_forcing)
            if s.varies and s.times is not None
        ]
        if not varying:
            return None
        times = varying[0]
        for other in varying[1:]:
            times = np.union1d(times, other)
        return np.asarray(times, dtype=np.float64)

    def _turned_field(self, wind: tuple[Any, Any]) -> tuple[Any, Any]:
        # A factor of 1 changes no bit: the fields are read as they are.
        row, col = wind
        if self.wind_scale != 1.0:
            row, col = row * self.wind_scale, col * self.wind_scale
        if self.wind_rotation == 0.0:
            return row, col
        angle = math.radians(self.wind_rotation)
        c, s = math.cos(angle), math.sin(angle)
        if self.grid.north == "down":
            return row * c + col * s, col * c - row * s
        return row * c - col * s, col * c + row * s

    def _record_at(self, seconds: float) -> tuple[Any, Any]:
        """The field the engine reads at ``seconds`` with a folded wind:
        current (scaled) + (kw / kc) * wind (scaled and turned)."""
        if self._base is not None:
            current: tuple[Any, Any] = self._base
        else:
            fields = self.currents_forcing.at(seconds)
            if fields is None:
                current = (np.zeros(self.grid.shape), np.zeros(self.grid.shape))
            elif self.current_scale == 1.0:
                current = (fields[0], fields[1])
            else:
                current = (fields[0] * self.current_scale, fields[1] * self.current_scale)
        ratio = self.scenario.engine.kw / self.scenario.engine.kc
        found = self.wind_forcing.at(seconds)
        assert found is not None
        wind = self._turned_field(found)
        land = ~self.water
        folded = []
        for here, blown in zip(current, wind, strict=True):
            # current + ratio * wind, 0 on land, in two passes over the map
            field = np.multiply(ratio, blown, dtype=np.float64)
            field = (
                np.add(here, field, out=field) if field.shape == self.grid.shape else here + field
            )
            np.copyto(field, 0.0, where=land)
            folded.append(field)
        return folded[0], folded[1]

    def _turn(self) -> tuple[float, float] | None:
        """(cos, sin) of the wind's turn in the engine's (row, col) frame, as
        `_turned_field` turns it; None for no turn."""
        if self.wind_rotation == 0.0:
            return None
        angle = math.radians(self.wind_rotation)
        c, s = math.cos(angle), math.sin(angle)
        # With north down the turn runs the other way on the rows: negating
        # the sine is exact, and so gives the bits of the formula with +.
        return (c, -s) if self.grid.north == "down" else (c, s)

    def _folds_of(self) -> Folds:
        """The pairs of records with the wind folded in that this simulation
        hands the engine: shared with the simulations of the process that
        read the same sources with the same factors, unless the engine made
        the currents (its own fields then)."""
        assert self._record_times is not None
        ratio = self.scenario.engine.kw / self.scenario.engine.kc
        keep = READ_AHEAD + 1
        of = (
            self.currents_forcing,
            self.wind_forcing,
            self._record_times,
            self.water,
            ratio,
            self.current_scale,
            self.wind_scale,
            self._turn(),
        )
        if self._base is not None or not self.shared_forcing:
            return Folds(*of, base=self._base, keep=keep)
        return folds_for(*of, keep)

    def _record(self, index: int) -> tuple[Any, Any]:
        fields: tuple[Any, Any] = self.currents_forcing.record(index)
        return fields

    def _engine_records(self, index: int) -> Any:
        """Records ``index`` and the next as the pair the engine holds (a
        `brinelark.CurrentRecord.pair`): the currents source's own, shared
        by every simulation of the process that reads the file, or, with a
        wind folded in, those of its `Folds`; made on the forcing's threads
        ahead of the step that needs them."""
        if self._shares_records:
            shared: Any = self.currents_forcing  # a currents file (engine_records)
            return shared.engine_records(index)
        if self._folds is not None:
            return self._folds.pairs.get(index)
        return self._own_pairs.get(index)

    def _make_record(self, index: int) -> Any:
        row, col = self._record(index)
        return brinelark.CurrentRecord(col, row)

    def _make_pair(self, index: int) -> Any:
        assert self._record_times is not None
        following = min(index + 1, self._record_times.size - 1)
        return brinelark.CurrentRecord.pair(
            self._own_records.get(index), self._own_records.get(following)
        )

    def _hand_records(self, step: int) -> None:
        """Gives the engine the two records around ``step`` (a new second one
        when the step has moved on by one record) and the weight of the
        second; the engine blends them at each particle's cell."""
        assert self._record_times is not None
        times = self._record_times
        seconds = self.seconds_at(step)
        found = forcing.bracket(times, seconds)
        if found is None:
            # The sources name what they cover.
            self.currents_forcing.state(seconds)
            self.wind_forcing.state(seconds)
            raise AssertionError("a time outside the records inside every source's")
        index = found.index
        following = min(index + 1, times.size - 1)
        if index != self._held:
            # Read ahead first: the records after these are made while the
            # engine steps on these.
            for ahead in range(index + 1, index + 1 + READ_AHEAD):
                self._prefetch(ahead)
            self.engine.set_shared_records(self._engine_records(index))
            self._held = index
        scale = 1.0 if self.folded else self.current_scale
        if self.seconds_per_step is not None:
            # The engine works the weight out at each step, as bracket does.
            self.engine.set_current_times(
                float(times[index]), float(times[following]), self.seconds_per_step, scale
            )
        else:
            self.engine.set_current_blend(found.weight, scale)
        self._held_until = self._first_step_at_or_after(float(times[following]))

    def _first_step_at_or_after(self, seconds: float) -> int:
        """The first step whose time is ``seconds`` or later."""
        length = self.seconds_per_step or 1.0
        step = max(int(math.ceil(seconds / length)), 0)
        while float(step) * length < seconds:
            step += 1
        while step > 0 and float(step - 1) * length >= seconds:
            step -= 1
        return step

    def _prefetch(self, index: int) -> None:
        """Makes the pair of records ``index`` and the next on the forcing's
        threads while the engine steps, so that the step that needs it finds
        it made."""
        assert self._record_times is not None
        if not 0 <= index < self._record_times.size:
            return
        if self._shares_records:
            shared: Any = self.currents_forcing
            shared.prefetch_records(index)
        elif self._folds is not None:
            self._folds.pairs.prefetch(index)
        else:
            self._own_pairs.prefetch(index)

    def _steps_on_these_records(self, remaining: int) -> int:
        """How many of the next steps the engine makes alone: those that
        read the two records it holds, weighing them itself, when nothing
        else changes from step to step."""
        if (
            self._record_times is None
            or self.seconds_per_step is None
            or (not self.folded and self.wind_forcing.varies)
        ):
            return 1
        step = self.steps_done
        if self._held_until <= step:
            # The last record: every step left reads it alone.
            return remaining if self._held == self._record_times.size - 1 else 1
        return max(1, min(remaining, self._held_until - step))

    def prepare_step(self) -> None:
        """Hands the engine the forcing of the next step, when it differs
        from what the engine holds."""
        if self.spilled:
            self._release_due()
        step = self.steps_done
        if step == self._prepared:
            return
        seconds = self.seconds_at(step)
        currents_state = self.currents_forcing.state(seconds)
        wind_state = self.wind_forcing.state(seconds)
        if self._record_times is not None:
            self._hand_records(step)
        if not self.folded and self.wind_forcing.varies and wind_state != self._state[1]:
            wind = self.wind_at(step)
            assert wind is not None
            self.engine.set_wind(wind)
        self._state = (currents_state, wind_state)
        self._prepared = step

    def advance(self, steps: int = 1) -> None:
        """``steps`` steps; constant forcing goes to the engine in one call.
        Refused (RuntimeError) while another thread runs this simulation."""
        remaining = whole_number("steps", steps)
        if remaining < 0:
            raise ValueError(f"steps must not be negative, got {steps}")
        self.claim()
        try:
            while remaining > 0:
                self.prepare_step()
                stretch = remaining if not self.varies else self._steps_on_these_records(remaining)
                if self.spilled:
                    done = self.steps_done
                    stretch = min(stretch, self._next_release(done, done + stretch) - done)
                self.engine.advance(stretch)
                remaining -= stretch
            if self.spilled:
                self._release_due()
        finally:
            self.release()

    def claim(self) -> None:
        """Takes this simulation for the calling thread until `release`, as
        a whole run (`run`, `record`) does: steps interleaved
        from two threads would make two runs of one engine, each labelled
        with steps the other took. A second thread is refused with
        RuntimeError at once rather than kept waiting; the thread holding
        it may claim it again (each claim needs its release)."""
        if not self._claim.acquire(blocking=False):
            raise RuntimeError(
                "this Simulation is being run by another thread; make a Simulation "
                "for each thread that runs one"
            )

    def release(self) -> None:
        """Lets go of one `claim` of the calling thread."""
        self._claim.release()

    def currents(self) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """(u, v) as the engine reads them, in map orientation (rows x cols)."""
        u, v = self.engine.currents()
        return u, v

    def restore(self, state: dict[str, Any]) -> None:
        """Puts the engine in ``state``, a `brinelark.brinelark.state` of a
        simulation of this scenario (a run file's checkpoint): stepping on
        gives what the simulation it came from would have given. ValueError
        when the state does not fit the scenario's map or is refused by the
        engine. The engine the simulation had is let go before the new one
        is made (two engines of a large map would double the memory), so a
        simulation whose state the engine refused has no engine left and is
        of no further use."""
        held = state.get("map") if isinstance(state, dict) else None
        if isinstance(held, np.ndarray) and (
            held.shape != self.grid.shape or not np.array_equal(held == 1, self.water)
        ):
            raise ValueError("the saved state is of another map than the scenario's")
        self.engine = None  # type: ignore[assignment]
        engine = brinelark.brinelark.from_state(state)
        if np.asarray(engine.density).shape != self.grid.shape:
            raise ValueError("the saved state is of another map than the scenario's")
        self.engine = engine
        step = self.steps_done
        seconds = self.seconds_at(step)
        # The engine holds the forcing of this step already, and the
        # particles the spills had released by then.
        if self.spilled:
            self.released = self.released_by(step)
        if self._record_times is not None:
            # The two records it blends are those around this step's time.
            found = forcing.bracket(self._record_times, seconds)
            self._held = None if found is None else found.index
        self._prepared = step
        self._state = (self.currents_forcing.state(seconds), self.wind_forcing.state(seconds))

    def close(self) -> None:
        """Lets go of the forcing files (those shared with other simulations
        stay open for them)."""
        if not self.shared_forcing:
            self.currents_forcing.close()
            self.wind_forcing.close()
