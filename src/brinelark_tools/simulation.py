"""One run of a scenario on the engine, with its forcing applied step by step."""

from __future__ import annotations

import math
import numbers
import os
import pathlib
import secrets
import threading
from typing import Any

import numpy as np
import numpy.typing as npt

import brinelark

from . import forcing, readers
from .errors import ScenarioError
from .scenario import SEED_LIMIT, Scenario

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
    many simulations of one scenario.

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
            seed = secrets.randbelow(SEED_LIMIT + 1)
        seed = whole_number("seed", seed)
        if not 0 <= seed <= SEED_LIMIT:
            raise ValueError(f"seed must lie in 0..{SEED_LIMIT}, got {seed}")
        self.seed = int(seed)
        self.current_scale = float(current_scale)
        self.wind_scale = float(wind_scale)
        self.wind_rotation = float(wind_rotation)

        self.grid = grid if grid is not None else forcing.load_map(scenario.map, scenario.origin)
        self.water: npt.NDArray[np.bool_] = self.grid.water
        self.currents_forcing = readers.open_source(scenario, "currents", self.grid)
        self.wind_forcing = readers.open_source(scenario, "wind", self.grid)
        self.check_covers(scenario.run.steps)

        source_cells = self._source_cells(sources)
        number = source_cells.shape[1] if source_cells is not None else scenario.sources.number
        engine = scenario.engine
        self.engine = brinelark.brinelark(
            self.water.astype(np.int32),
            _dt=engine.dt,
            _kw=engine.kw,
            _kc=engine.kc,
            _gamma=engine.gamma,
            _flow=engine.flow,
            _number_of_sources=number,
            _max_contamination_value=engine.capacity,
            _source_fuel=engine.fuel,
            _random_seed=self.seed,
            _triangular=scenario.currents.kind == "triangular",
        )
        self.engine.console = console
        reset: dict[str, Any] = {"_seed": self.seed}
        if source_cells is not None:
            reset["_source_points_pos"] = source_cells
        wind = self.wind_at(0)
        if wind is not None:
            reset["_wind_speed"] = wind
        currents = self.currents_at(0)
        if currents is not None:
            reset["_v"], reset["_u"] = currents
        try:
            self.engine.reset(**reset)
        except RuntimeError as error:
            key = "sources.cells" if "source point" in str(error) else "map.file"
            raise ScenarioError(
                f"the engine refused the scenario: {error}",
                key=key,
                file=scenario.origin,
            ) from None
        # Fields the engine drew or generated take the scales afterwards.
        if currents is None and self.current_scale != 1.0:
            u, v = self.currents()
            self.engine.set_currents(u * self.current_scale, v * self.current_scale)
        if wind is None and (self.wind_scale != 1.0 or self.wind_rotation != 0.0):
            self.engine.set_wind(self._turned(np.array(self.engine.wind_speed, dtype=np.float64)))
        if track_arrival:
            self.engine.track_arrival(True)
        self._prepared = 0
        self._state: tuple[Any, Any] = (
            self.currents_forcing.state(0.0),
            self.wind_forcing.state(0.0),
        )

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

    def prepare_step(self) -> None:
        """Hands the engine the forcing of the next step, when it differs
        from what the engine holds."""
        step = self.steps_done
        if step == self._prepared:
            return
        seconds = self.seconds_at(step)
        currents_state = self.currents_forcing.state(seconds)
        wind_state = self.wind_forcing.state(seconds)
        if self.currents_forcing.varies and currents_state != self._state[0]:
            fields = self.currents_at(step)
            assert fields is not None
            self.engine.set_currents(fields[1], fields[0])
        if self.wind_forcing.varies and wind_state != self._state[1]:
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
                stretch = 1 if self.varies else remaining
                self.engine.advance(stretch)
                remaining -= stretch
        finally:
            self.release()

    def claim(self) -> None:
        """Takes this simulation for the calling thread until `release`, as
        a whole run (`record.run`, `record.record`) does: steps interleaved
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

    def close(self) -> None:
        """Close the forcing files the simulation holds open."""
        self.currents_forcing.close()
        self.wind_forcing.close()
