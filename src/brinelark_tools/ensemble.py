"""Ensembles: many runs of one scenario, each with its own seed and
perturbed forcing, reduced to the odds of oil reaching each cell and when.

Member ``i`` of an ensemble with base seed ``s`` is fixed by ``(s, i)``
alone: its engine seed is the first 31 bits of
``SeedSequence(s, spawn_key=(i, 0)).generate_state(1)``, and its
perturbations are drawn, in the order listed below, from
``Generator(PCG64(SeedSequence(s, spawn_key=(i, 1))))``. Every member's
outcome is reduced to integer sums and counts, so the Dataset is the same
to the bit whichever executor runs the members, on how many workers, in
whatever order they finish.

Perturbations come from the scenario's ``[perturb]`` table, with the keys of
the ``perturb`` argument replacing those of the same name:

- ``wind_speed``: factor on the wind;
- ``wind_direction``: degrees the wind turns, counter-clockwise on the map
  drawn with north up;
- ``current_scale``: factor on the currents;
- ``source_jitter``: cells each source moves along rows, then along columns
  (each offset drawn and rounded to the nearest cell; an offset landing on
  land or off the map is drawn again, up to 64 times, before the source
  stays where it was). It needs the sources given as cells, or spills:
  each spill's place moves the same way, by the offsets as drawn (a spill's
  position is fractional), after the sources' draws.

Each is a distribution: a number (that value in every member, no draw),
``[low, high]`` or ``{uniform = [low, high]}``, or ``{normal = [mean, std]}``.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import dataclasses
import datetime
import importlib
import itertools
import math
import os
import secrets
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

import brinelark

from . import forcing
from ._progress import progress_bar
from .errors import ScenarioError, missing_extra
from .scenario import SEED_LIMIT, Scenario, parse_threshold
from .simulation import Simulation

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["ensemble"]

PERCENTILES = (10, 50, 90)
# Each member's concentration is summed as a whole multiple of this: integer
# sums do not depend on the order they are formed in.
CONCENTRATION_UNIT = 2.0**-32
JITTER_TRIES = 64
NORMAL_REACH = 64.0
PERTURBATIONS = ("wind_speed", "wind_direction", "current_scale", "source_jitter")
MEMBER_LIMIT = 2**31 - 1
WORKER_WAIT = 60.0  # seconds a cluster without workers is waited for
CONNECT_TIMEOUT = 5.0  # seconds a scheduler address is given to answer as one
# A member steps in slices of about this many seconds and looks for a stop
# between them, so an interrupted ensemble ends within about one slice.
SLICE_SECONDS = 0.1
STOP_POLL_SECONDS = 0.5  # how often a cluster member asks whether to stop


class SchedulerError(OSError):
    """The Dask scheduler named by an address cannot be used: nothing
    answers there, what answers is not a Dask scheduler, or it went away
    during the ensemble. The message is one line naming the address."""


class Stopped(Exception):
    """A member was asked to stop before it finished (the ensemble was
    interrupted); it gives no result."""


# --- Perturbations --------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Distribution:
    """``kind`` "fixed" (``first`` every time), "uniform" on
    [``first``, ``second``) or "normal" with mean ``first`` and standard
    deviation ``second``."""

    kind: str
    first: float
    second: float = 0.0

    def draw(self, generator: np.random.Generator) -> float:
        if self.kind == "uniform":
            return float(generator.uniform(self.first, self.second))
        if self.kind == "normal":
            return float(generator.normal(self.first, self.second))
        return self.first

    def to_plain(self) -> Any:
        if self.kind == "fixed":
            return self.first
        return {self.kind: [self.first, self.second]}


@dataclasses.dataclass(frozen=True)
class Perturbations:
    wind_speed: Distribution | None = None
    wind_direction: Distribution | None = None
    current_scale: Distribution | None = None
    source_jitter: Distribution | None = None

    @classmethod
    def of(cls, scenario: Scenario, perturb: Mapping[str, Any] | None) -> Perturbations:
        """The scenario's ``[perturb]`` table with ``perturb``'s keys over it."""
        table = dict(scenario.perturb)
        origin = scenario.origin
        if perturb is not None:
            if not isinstance(perturb, Mapping):
                raise ScenarioError(
                    f"must be a mapping, got {type(perturb).__name__}",
                    key="perturb",
                    file="perturb=",
                )
            table.update(perturb)
            if perturb:
                origin = f"{origin} with perturb="
        found: dict[str, Distribution] = {}
        for name, value in table.items():
            if name not in PERTURBATIONS:
                raise ScenarioError(
                    f"unknown perturbation (known: {', '.join(PERTURBATIONS)})",
                    key=f"perturb.{name}",
                    file=origin,
                )
            found[name] = _distribution(f"perturb.{name}", value, origin)
        if "source_jitter" in found and scenario.sources.cells is None and not scenario.spills:
            raise ScenarioError(
                "moving the sources needs them given as sources.cells",
                key="perturb.source_jitter",
                file=origin,
            )
        return cls(**found)

    def to_plain(self) -> dict[str, Any]:
        return {
            name: d.to_plain() for name in PERTURBATIONS if (d := getattr(self, name)) is not None
        }

    def to_text(self) -> str:
        """One TOML line per perturbation, as a ``[perturb]`` table would say it."""
        lines = []
        for name, value in self.to_plain().items():
            if isinstance(value, dict):
                ((kind, (first, second)),) = value.items()
                value = f"{{{kind} = [{first!r}, {second!r}]}}"
            lines.append(f"{name} = {value!r}" if isinstance(value, float) else f"{name} = {value}")
        return "\n".join(lines)


def _distribution(key: str, value: Any, origin: str) -> Distribution:
    def fail(message: str) -> ScenarioError:
        return ScenarioError(message, key=key, file=origin)

    def number(x: Any) -> float:
        if isinstance(x, bool) or not isinstance(x, (int, float)):
            raise fail(f"needs numbers, got {x!r}")
        if not math.isfinite(x):
            raise fail(f"needs finite numbers, got {x}")
        return float(x)

    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return Distribution("fixed", number(value))
    kind = "uniform"
    pair = value
    if isinstance(value, Mapping):
        if len(value) != 1 or next(iter(value)) not in ("uniform", "normal"):
            raise fail(f"a distribution table holds one of uniform or normal, got {dict(value)!r}")
        kind, pair = next(iter(value.items()))
    if not isinstance(pair, (list, tuple)) or len(pair) != 2:
        raise fail(
            "must be a number, [low, high], {uniform = [low, high]} or "
            f"{{normal = [mean, std]}}, got {value!r}"
        )
    first, second = number(pair[0]), number(pair[1])
    if kind == "uniform" and second < first:
        raise fail(f"uniform needs low <= high, got [{first}, {second}]")
    if kind == "normal" and second < 0:
        raise fail(f"normal needs a standard deviation >= 0, got {second}")
    # Every draw must be a finite number: a uniform draw is low plus a
    # fraction of the width, and numpy's normal draws lie well within
    # NORMAL_REACH standard deviations of the mean.
    if kind == "uniform" and not math.isfinite(second - first):
        raise fail(f"uniform [{first}, {second}] is too wide: its draws would overflow")
    if kind == "normal" and not math.isfinite(abs(first) + NORMAL_REACH * second):
        raise fail(
            f"normal [{first}, {second}] reaches too far: its draws would overflow "
            f"(the mean plus {NORMAL_REACH:g} standard deviations must be finite)"
        )
    return Distribution(kind, first, second)


# --- Members --------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Member:
    """What makes member ``index`` differ from the others; plain data, sent
    to whoever runs it."""

    index: int
    engine_seed: int
    wind_scale: float = 1.0
    wind_rotation: float = 0.0
    current_scale: float = 1.0
    sources: tuple[tuple[int, int], ...] | None = None
    spill_places: tuple[tuple[float, float], ...] | None = None


def engine_seed(base_seed: int, index: int) -> int:
    words = np.random.SeedSequence(base_seed, spawn_key=(index, 0)).generate_state(1, np.uint32)
    return int(words[0]) & SEED_LIMIT


def perturbation_generator(base_seed: int, index: int) -> np.random.Generator:
    return np.random.Generator(
        np.random.PCG64(np.random.SeedSequence(base_seed, spawn_key=(index, 1)))
    )


def draw_member(
    base_seed: int,
    index: int,
    perturbations: Perturbations,
    sources: Sequence[tuple[int, int]] | None,
    water: npt.NDArray[np.bool_],
    spill_places: Sequence[tuple[float, float]] | None = None,
) -> Member:
    generator = perturbation_generator(base_seed, index)
    values: dict[str, Any] = {}
    if perturbations.wind_speed is not None:
        values["wind_scale"] = perturbations.wind_speed.draw(generator)
    if perturbations.wind_direction is not None:
        values["wind_rotation"] = perturbations.wind_direction.draw(generator)
    if perturbations.current_scale is not None:
        values["current_scale"] = perturbations.current_scale.draw(generator)
    if perturbations.source_jitter is not None and sources is not None:
        values["sources"] = tuple(
            _jittered(cell, perturbations.source_jitter, generator, water) for cell in sources
        )
    if perturbations.source_jitter is not None and spill_places:
        values["spill_places"] = tuple(
            _jittered_place(place, perturbations.source_jitter, generator, water)
            for place in spill_places
        )
    return Member(index=index, engine_seed=engine_seed(base_seed, index), **values)


def _jittered(
    cell: tuple[int, int],
    jitter: Distribution,
    generator: np.random.Generator,
    water: npt.NDArray[np.bool_],
) -> tuple[int, int]:
    rows, cols = water.shape
    for _ in range(JITTER_TRIES):
        row = cell[0] + int(np.rint(jitter.draw(generator)))
        col = cell[1] + int(np.rint(jitter.draw(generator)))
        if 0 <= row < rows and 0 <= col < cols and water[row, col]:
            return row, col
    return int(cell[0]), int(cell[1])


def _jittered_place(
    place: tuple[float, float],
    jitter: Distribution,
    generator: np.random.Generator,
    water: npt.NDArray[np.bool_],
) -> tuple[float, float]:
    rows, cols = water.shape
    for _ in range(JITTER_TRIES):
        row = place[0] + jitter.draw(generator)
        col = place[1] + jitter.draw(generator)
        if 0 <= row < rows and 0 <= col < cols and water[int(row), int(col)]:
            return float(row), float(col)
    return float(place[0]), float(place[1])


# --- Running members and adding up their outcomes -----------------------------------


@dataclasses.dataclass(frozen=True)
class Plan:
    """Everything a worker needs besides the members: sent once."""

    scenario: Scenario
    grid: forcing.MapData
    output_steps: tuple[int, ...] | None  # None: no output times kept
    # Oil per area (kg m-2) a cell must exceed to count as exceeded; None
    # without spills that carry amounts.
    threshold: float | None = None


# first_landfall: the step at which oil first reached the shore, -1 never.
STATS = ("released", "alive", "left_map", "cells_oiled", "first_landfall")


class Tally:
    """Integer sums over members, the same whatever order members are added
    or tallies merged in.

    First arrivals are kept as a histogram over (cell, step) pairs, keyed
    ``cell * (steps + 1) + step``, stored in whichever of two forms is the
    smaller: sparse, as sorted keys with their member counts (new members'
    keys wait in a buffer that is folded in once it outgrows the histogram),
    or dense, a count for every pair. The dense form does not grow with the
    members, so neither does a tally."""

    def __init__(self, shape: tuple[int, int], steps: int, times: int, members: int) -> None:
        self.shape = shape
        self.span = steps + 1
        self.cells = shape[0] * shape[1]
        self.keys = np.zeros(0, dtype=np.int64)
        self.counts = np.zeros(0, dtype=np.int64)
        # The dense form's counts never exceed the members it may hold.
        self.dense_type = np.uint16 if members <= np.iinfo(np.uint16).max else np.int32
        self.dense: npt.NDArray[np.integer[Any]] | None = None
        self._pending_keys: list[npt.NDArray[np.int64]] = []
        self._pending_counts: list[npt.NDArray[np.int64]] = []
        self._pending = 0
        self.concentration = np.zeros((times, *shape), dtype=np.int64) if times else None
        self.members: dict[int, tuple[int, ...]] = {}
        self.sources: dict[int, npt.NDArray[np.int32]] = {}
        # Members in which the cell's oil exceeded the threshold at some step.
        self.exceeded = np.zeros(shape, dtype=np.int64)
        self.places: dict[int, npt.NDArray[np.float64]] = {}
        self._lock = threading.Lock()

    def add_member(
        self,
        index: int,
        first_arrival: npt.NDArray[np.int32],
        stats: tuple[int, ...],
        sources: npt.NDArray[np.int32],
        exceeded: npt.NDArray[np.bool_] | None = None,
        places: npt.NDArray[np.float64] | None = None,
    ) -> None:
        if exceeded is not None:
            self.exceeded += exceeded
        if places is not None:
            self.places[index] = places
        flat = first_arrival.ravel()
        reached = np.flatnonzero(flat >= 0)
        self._add_keys(reached * self.span + flat[reached], np.ones(reached.size, dtype=np.int64))
        self.members[index] = stats
        self.sources[index] = sources

    def add_concentration(self, time: int, field: npt.NDArray[np.int64]) -> None:
        assert self.concentration is not None
        with self._lock:
            self.concentration[time] += field

    def merge(self, other: Tally) -> None:
        other.fold()
        if other.dense is not None:
            self.fold()
            if self.dense is None:
                self._densify()
            assert self.dense is not None
            self.dense += other.dense
        else:
            self._add_keys(other.keys, other.counts)
        if other.concentration is not None:
            assert self.concentration is not None
            self.concentration += other.concentration
        self.exceeded += other.exceeded
        self.places.update(other.places)
        self.members.update(other.members)
        self.sources.update(other.sources)

    def _add_keys(self, keys: npt.NDArray[np.int64], counts: npt.NDArray[np.int64]) -> None:
        if self.dense is not None:
            # Keys of one member or of a folded tally are unique.
            self.dense[keys] += counts.astype(self.dense_type)
            return
        self._pending_keys.append(keys.astype(np.int64, copy=False))
        self._pending_counts.append(counts)
        self._pending += keys.size
        # Folding needs about three times the sparse form: past half the
        # dense form's size, the dense form is the smaller.
        sparse_bytes = 16 * (self.keys.size + self._pending)
        if 2 * sparse_bytes > self.cells * self.span * np.dtype(self.dense_type).itemsize:
            self._densify()
        elif self._pending > max(self.keys.size, 1 << 18):
            self.fold()

    def _densify(self) -> None:
        self.dense = np.zeros(self.cells * self.span, dtype=self.dense_type)
        for keys, counts in (
            (self.keys, self.counts),
            *zip(self._pending_keys, self._pending_counts, strict=True),
        ):
            self.dense[keys] += counts.astype(self.dense_type)
        self.keys, self.counts = self.keys[:0], self.counts[:0]
        self._pending_keys, self._pending_counts, self._pending = [], [], 0

    def fold(self) -> None:
        if not self._pending_keys:
            return
        keys = np.concatenate([self.keys, *self._pending_keys])
        counts = np.concatenate([self.counts, *self._pending_counts])
        self._pending_keys, self._pending_counts, self._pending = [], [], 0
        order = np.argsort(keys, kind="stable")
        keys, counts = keys[order], counts[order]
        starts = np.flatnonzero(np.r_[True, keys[1:] != keys[:-1]]) if keys.size else keys
        self.keys = keys[starts]
        self.counts = np.add.reduceat(counts, starts) if keys.size else counts

    def __getstate__(self) -> dict[str, Any]:
        self.fold()
        state = self.__dict__.copy()
        del state["_lock"]
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._lock = threading.Lock()

    # What the Dataset is made of.

    def _cumulative(self) -> Iterator[tuple[slice, npt.NDArray[np.integer[Any]]]]:
        """Members reached by each step, a block of cells at a time, so the
        dense form is never copied whole."""
        assert self.dense is not None
        table = self.dense.reshape(self.cells, self.span)
        block = max(1, (1 << 20) // self.span)
        for start in range(0, self.cells, block):
            cells = slice(start, min(start + block, self.cells))
            yield cells, np.cumsum(table[cells], axis=1, dtype=self.dense_type)

    def reached(self) -> npt.NDArray[np.int64]:
        """Members that ever reached each cell (flat)."""
        self.fold()
        if self.dense is not None:
            total: npt.NDArray[np.int64] = self.dense.reshape(self.cells, self.span).sum(
                axis=1, dtype=np.int64
            )
            return total
        out = np.zeros(self.cells, dtype=np.int64)
        np.add.at(out, self.keys // self.span, self.counts)
        return out

    def kth_arrival(self, ranks: Sequence[int]) -> npt.NDArray[np.float64]:
        """Per rank k, the step by which k members had reached each cell
        (flat); NaN where fewer did."""
        self.fold()
        out = np.full((len(ranks), self.cells), np.nan)
        if self.dense is not None:
            for cells, running in self._cumulative():
                for q, k in enumerate(ranks):
                    known = np.flatnonzero(running[:, -1] >= k)
                    out[q, cells][known] = np.argmax(running[known] >= k, axis=1)
            return out
        if self.keys.size:
            cell, step = np.divmod(self.keys, self.span)
            running = np.cumsum(self.counts)
            first = np.flatnonzero(np.r_[True, cell[1:] != cell[:-1]])
            before = np.repeat(
                running[first] - self.counts[first],
                np.diff(np.r_[first, self.keys.size]),
            )
            within = running - before
            for q, k in enumerate(ranks):
                hit = np.flatnonzero(within >= k)
                hit_cells, at = np.unique(cell[hit], return_index=True)
                out[q, hit_cells] = step[hit[at]]
        return out

    def oiled_by(self, steps: Sequence[int]) -> npt.NDArray[np.int64]:
        """Members that had reached each cell by each of ``steps`` (flat)."""
        self.fold()
        if self.dense is not None:
            by_time = np.empty((len(steps), self.cells), dtype=np.int64)
            for cells, running in self._cumulative():
                by_time[:, cells] = running[:, list(steps)].T
            return by_time
        counts = np.zeros((len(steps), self.cells), dtype=np.int64)
        if self.keys.size:
            cell, step = np.divmod(self.keys, self.span)
            time = np.searchsorted(np.asarray(steps), step, side="left")
            inside = time < len(steps)
            np.add.at(counts, (time[inside], cell[inside]), self.counts[inside])
        return np.cumsum(counts, axis=0)


def advance_until_stopped(
    sim: Simulation, steps: int, stopped: Callable[[], bool] | None, pace: list[int]
) -> None:
    """``sim.advance(steps)`` in slices of about SLICE_SECONDS, raising
    `Stopped` when ``stopped()`` says so between two of them. ``pace``
    holds the slice's length in steps, carried from one call to the next.
    The engine steps the same whether told n steps at once or in parts,
    so slicing changes no result."""
    if stopped is None:
        sim.advance(steps)
        return
    while steps > 0:
        if stopped():
            raise Stopped
        stretch = min(steps, pace[0])
        started = time.perf_counter()
        sim.advance(stretch)
        took = time.perf_counter() - started
        steps -= stretch
        if took < SLICE_SECONDS / 2 and stretch == pace[0]:
            pace[0] *= 2
        elif took > 2 * SLICE_SECONDS:
            pace[0] = max(1, pace[0] // 2)


def run_member(
    plan: Plan,
    member: Member,
    gaussian: bool,
    add_concentration: Callable[[int, npt.NDArray[np.int64]], None],
    stopped: Callable[[], bool] | None = None,
) -> tuple[Any, ...]:
    """Runs one member: (first_arrival, stats, sources). Its concentration
    at each output time goes to ``add_concentration(k, field)`` as it is
    made, in whole multiples of CONCENTRATION_UNIT, so a member never holds
    more than one field of it. ``stopped``, when given, is asked between
    slices of steps; when it says yes the member ends with `Stopped`."""
    sources = None if member.sources is None else np.array(member.sources, dtype=np.int32).T
    sim = Simulation(
        plan.scenario,
        seed=member.engine_seed,
        console=False,
        current_scale=member.current_scale,
        wind_scale=member.wind_scale,
        wind_rotation=member.wind_rotation,
        sources=sources,
        track_arrival=True,
        grid=plan.grid,
        shared_forcing=True,
        spill_places=member.spill_places,
    )
    try:
        engine = sim.engine
        steps = plan.scenario.run.steps
        pace = [1]
        exceeded = None
        oil = None
        if plan.threshold is not None:
            from .spills import RunOil

            oil = RunOil(sim, plan.scenario)
            exceeded = np.zeros(plan.grid.shape, dtype=bool)

        def check() -> None:
            # Oil per area after every step, where a threshold is asked for.
            if oil is not None and exceeded is not None:
                assert oil.area is not None and plan.threshold is not None
                mass, _ = oil.per_cell(engine)
                exceeded[...] |= mass / oil.area > plan.threshold

        def advance_to(step: int) -> None:
            if oil is None:
                advance_until_stopped(sim, step - sim.steps_done, stopped, pace)
                return
            while sim.steps_done < step:
                advance_until_stopped(sim, 1, stopped, pace)
                check()

        check()
        if plan.output_steps is not None:
            field = np.empty(plan.grid.shape, dtype=np.float64)
            whole = np.empty(plan.grid.shape, dtype=np.int64)
            for k, step in enumerate(plan.output_steps):
                advance_to(step)
                engine.get_normalized_density_into(field, gaussian)
                np.rint(field / CONCENTRATION_UNIT, out=field)
                whole[...] = field
                add_concentration(k, whole)
        advance_to(steps)
        first_arrival = np.array(engine.first_arrival, dtype=np.int32)
        alive = int(engine.contamination_position.shape[1])
        released = sim.particles_released()
        from .spills import shore_of

        shore, _ = shore_of(sim.water, sim.geometry)
        landed = first_arrival[shore & (first_arrival >= 0)]
        stats = (
            released,
            alive,
            released - alive,
            int(np.count_nonzero(first_arrival >= 0)),
            int(landed.min()) if landed.size else -1,
        )
        placed = np.array(engine.source_points, dtype=np.int32).reshape(2, -1).T.copy()
        places = np.array([[p.row, p.col] for p in sim.placements], dtype=np.float64)
    finally:
        sim.close()
    return first_arrival, stats, placed, exceeded, places.reshape(-1, 2)


def run_batch(
    plan: Plan, members: Sequence[Member], gaussian: bool, stop_event: str | None = None
) -> Tally:
    """Runs members one after the other into one tally (a cluster task).
    ``stop_event`` names the Dask `distributed.Event` whose setting stops
    the batch between slices of steps."""
    times = len(plan.output_steps) if plan.output_steps is not None else 0
    tally = Tally(plan.grid.shape, plan.scenario.run.steps, times, len(members))
    stopped = None if stop_event is None else _event_watch(stop_event)
    for member in members:
        arrival, stats, sources, exceeded, places = run_member(
            plan, member, gaussian, tally.add_concentration, stopped
        )
        tally.add_member(member.index, arrival, stats, sources, exceeded, places)
    tally.fold()
    return tally


def _event_watch(name: str) -> Callable[[], bool]:
    """Whether the Dask event ``name`` is set, asked of the scheduler at
    most every STOP_POLL_SECONDS."""
    distributed = importlib.import_module("distributed")
    event = distributed.Event(name)
    asked = [time.monotonic(), False]

    def stopped() -> bool:
        now = time.monotonic()
        if not asked[1] and now - asked[0] >= STOP_POLL_SECONDS:
            asked[0] = now
            try:
                asked[1] = bool(event.is_set())
            except Exception:
                # A scheduler that cannot be asked has gone; the batch's
                # result has nowhere to go either.
                asked[1] = True
        return bool(asked[1])

    return stopped


# --- Executors ------------------------------------------------------------------


def _on_threads(
    plan: Plan,
    members: Iterable[Member],
    gaussian: bool,
    tally: Tally,
    pool: concurrent.futures.Executor,
    window: int,
    advance: Callable[[int], None],
    stop: threading.Event,
) -> None:
    """Members on a local pool, at most ``window`` of them submitted and not
    yet added; each is added to the tally as it finishes. Whatever ends
    this early (Ctrl-C included) sets ``stop``, which the running members
    see within a slice of steps."""
    queue = iter(members)
    running: dict[concurrent.futures.Future[Any], int] = {}
    try:
        while True:
            while len(running) < window:
                member = next(queue, None)
                if member is None:
                    break
                running[
                    pool.submit(
                        run_member, plan, member, gaussian, tally.add_concentration, stop.is_set
                    )
                ] = member.index
            if not running:
                return
            done, _ = concurrent.futures.wait(
                running, return_when=concurrent.futures.FIRST_COMPLETED
            )
            for future in done:
                index = running.pop(future)
                arrival, stats, sources, exceeded, places = future.result()
                tally.add_member(index, arrival, stats, sources, exceeded, places)
                advance(1)
    except BaseException:
        stop.set()
        raise
    finally:
        for future in running:
            future.cancel()


def _on_cluster(
    plan: Plan,
    members: Iterable[Member],
    count: int,
    gaussian: bool,
    tally: Tally,
    client: Any,
    advance: Callable[[int], None],
) -> None:
    """Members in batches on a Dask cluster. The plan goes to every worker
    once; at most two batches per worker thread are out at a time, and each
    batch's tally is merged and let go as it comes back. A batch whose
    worker is lost is run again elsewhere by the scheduler. Whatever ends
    this early (Ctrl-C included) sets a Dask event that the running
    batches look for between slices of steps."""
    distributed = importlib.import_module("distributed")
    address = client.scheduler.address
    try:
        if not client.nthreads():
            try:
                client.wait_for_workers(1, timeout=WORKER_WAIT)
            except TimeoutError, distributed.TimeoutError:
                raise RuntimeError(
                    f"the Dask cluster at {address} has no workers (waited {WORKER_WAIT:g} s)"
                ) from None
        threads = max(1, sum(client.nthreads().values()))
        shared = client.scatter(plan, broadcast=True, hash=False)
    except (OSError, distributed.comm.CommClosedError) as error:
        raise _lost(client, address, error) from None
    size = max(1, min(16, math.ceil(count / (4 * threads))))
    token = secrets.token_hex(4)
    stop_name = f"brinelark-ensemble-{token}-stop"
    batches = (list(batch) for batch in itertools.batched(members, size, strict=False))
    out: set[Any] = set()

    def submit(batch: list[Member]) -> Any:
        future = client.submit(
            run_batch,
            shared,
            batch,
            gaussian,
            stop_name,
            pure=False,
            retries=2,
            key=f"brinelark-ensemble-{token}-{batch[0].index}",
        )
        out.add(future)
        return future

    finished = True
    try:
        running = distributed.as_completed(
            [submit(b) for b in itertools.islice(batches, 2 * threads)], loop=client.loop
        )
        for future in running:
            try:
                part = future.result()
            except Exception as error:
                if client.status != "running" or isinstance(
                    error, (OSError, distributed.comm.CommClosedError, _cancelled(distributed))
                ):
                    raise _lost(client, address, error, len(tally.members), count) from None
                raise
            out.discard(future)
            future.release()
            tally.merge(part)
            advance(len(part.members))
            following = next(batches, None)
            if following is not None:
                running.add(submit(following))
    except BaseException:
        finished = False
        raise
    finally:
        if not finished and client.status == "running":
            with contextlib.suppress(Exception):
                distributed.Event(stop_name, client=client).set()
        if out and client.status == "running":
            with contextlib.suppress(Exception):
                client.cancel(list(out))
        with contextlib.suppress(Exception):
            shared.release()


def _cancelled(distributed: Any) -> type[BaseException]:
    return getattr(distributed.client, "FutureCancelledError", concurrent.futures.CancelledError)


def _lost(
    client: Any, address: str, error: BaseException, done: int = 0, count: int = 0
) -> SchedulerError:
    """The one line that says the scheduler went away."""
    progress = f" after {done} of {count} members" if count else ""
    return SchedulerError(f"lost the Dask scheduler at {address}{progress}; no ensemble was made")


def connect(address: str, timeout: float = CONNECT_TIMEOUT) -> Any:
    """A `distributed.Client` of the Dask scheduler at ``address``
    (``tcp://host:port``). Raises ValueError for an address that is not one,
    and `SchedulerError` within about ``timeout`` seconds when nothing
    answers there or what answers is not a Dask scheduler."""
    try:
        distributed = importlib.import_module("distributed")
    except ImportError:
        raise missing_extra("dask", "running an ensemble on a cluster") from None
    from distributed.comm.addressing import parse_address, parse_host_port

    try:
        scheme, location = parse_address(address, strict=True)
        if scheme in ("tcp", "tls", "ucx", "ws", "wss"):
            parse_host_port(location)
    except (TypeError, ValueError) as error:
        reason = str(error).split(". ")[0].rstrip(".")
        raise ValueError(
            f"scheduler address {address!r} is not one ({reason}); give tcp://host:port"
        ) from None
    try:
        return distributed.Client(address, timeout=timeout, set_as_default=False)
    except (OSError, TimeoutError) as error:
        if "Timed out" in str(error) or isinstance(error, TimeoutError):
            raise SchedulerError(
                f"no Dask scheduler answers at {address} (waited {timeout:g} s)"
            ) from None
        raise SchedulerError(f"no Dask scheduler at {address}: {error}") from None
    except Exception:
        # What answers there speaks another protocol: its bytes read as
        # Dask's frames give anything from a decoding error to a request
        # for exabytes.
        raise SchedulerError(
            f"what answers at {address} is not a Dask scheduler (it speaks another protocol)"
        ) from None


def _client(executor: Any) -> tuple[Any, bool] | None:
    """The Dask client ``executor`` names (and whether it was made here),
    or None for a local executor."""
    if isinstance(executor, str):
        return connect(executor), True
    module = type(executor).__module__ or ""
    if module.split(".")[0] == "distributed":
        return executor, False
    return None


# --- The ensemble ---------------------------------------------------------------------


def ensemble(
    scenario: Scenario,
    members: int,
    *,
    perturb: Mapping[str, Any] | None = None,
    seed: int | None = None,
    executor: Any = None,
    output_every: int | None = None,
    progress: bool | None = None,
    threshold: float | str | None = None,
) -> xr.Dataset:
    """Runs ``members`` perturbed copies of ``scenario`` and returns their
    odds as a Dataset:

    - ``probability(row, col)``: the fraction of members in which the cell
      ever held oil; with ``output_every``, ``probability_by_time(time, row,
      col)`` the fraction oiled by each output time;
    - ``arrival(quantile, row, col)``: the 10th, 50th and 90th percentiles of
      the step at which oil first reached the cell, over all members, those
      it never reached counting as later than any; NaN where fewer members
      reached it than the percentile needs (``ceil(p * members / 100)``);
      ``arrival_time`` likewise as dates when the scenario has a start time
      and ``seconds_per_step``;
    - ``mean_concentration(time, row, col)`` with ``output_every``: the
      member mean of the engine's concentration at step 0, every
      ``output_every`` steps and the last step;
    - per member: ``released``, ``alive``, ``left_map``, ``cells_oiled``,
      ``first_landfall`` (the step oil first reached a shore cell, -1
      never; ``first_landfall_time`` as a date when dated), the engine seed
      and the perturbations drawn, ``source_position`` and, with spills,
      ``spill_position`` (member, spill, axis: where each spill started);
    - ``shore(row, col)`` and ``shore_probability(row, col)``: the fraction
      of members in which oil reached each shore cell (NaN off the shore),
      and ``landfall(quantile)``: percentiles of the first landfall's step
      over the members (NaN where too few members reached the shore);
    - with spills that carry ``volume`` or ``mass``,
      ``exceedance_probability(row, col)``: the fraction of members in
      which the cell's oil per area exceeded ``threshold`` (kg m-2, or a
      text with its unit such as ``"0.1kg/m2"``; default the scenario's
      ``output.threshold``) after some step;
    - ``land(row, col)`` and attributes naming the members, perturbations,
      base seed, scenario and brinelark's version.

    ``seed`` is the base seed (default: the scenario's ``run.seed``, else one
    drawn here and recorded). ``executor``: None for a pool of
    ``os.cpu_count()`` threads, a number of threads, a
    `concurrent.futures.ThreadPoolExecutor`, a `distributed.Client` or a
    Dask scheduler's address. ``progress``: one bar over members; None shows
    it on a terminal.
    """
    if isinstance(members, bool) or not isinstance(members, (int, np.integer)):
        raise TypeError(f"members must be an integer, got {type(members).__name__}")
    if not 1 <= members <= MEMBER_LIMIT:
        raise ValueError(f"members must lie in 1..{MEMBER_LIMIT}, got {members}")
    members = int(members)
    if output_every is not None:
        if isinstance(output_every, bool) or not isinstance(output_every, (int, np.integer)):
            raise TypeError(f"output_every must be an integer, got {type(output_every).__name__}")
        if output_every < 1:
            raise ValueError(f"output_every must be at least 1, got {output_every}")
    if seed is None:
        seed = scenario.run.seed
    if seed is None:
        seed = secrets.randbelow(SEED_LIMIT + 1)
    if (
        isinstance(seed, bool)
        or not isinstance(seed, (int, np.integer))
        or not 0 <= seed <= SEED_LIMIT
    ):
        raise ValueError(f"seed must be an integer in 0..{SEED_LIMIT}, got {seed!r}")
    seed = int(seed)
    perturbations = Perturbations.of(scenario, perturb)

    # One simulation made here checks the whole scenario before any member
    # goes out, and gives the map every member shares.
    # It opens the forcing the members share, made once for them all.
    probe = Simulation(scenario, seed=0, console=False, shared_forcing=True)
    grid = probe.grid
    start, seconds_per_step = probe.start_time, probe.seconds_per_step
    spill_places = [(p.row, p.col) for p in probe.placements] or None
    physical = bool(scenario.spills) and probe.oil.physical
    probe.close()
    if threshold is not None and not physical:
        raise ScenarioError(
            "a threshold of oil per area needs [[spill]] tables with volume or mass",
            key="output.threshold",
            file=scenario.origin,
        )
    limit = None
    if physical:
        try:
            limit = parse_threshold(
                threshold if threshold is not None else scenario.output.threshold
            )
        except ValueError as error:
            raise ScenarioError(str(error), key="output.threshold", file="--threshold") from None
    del probe
    steps = scenario.run.steps
    output_steps = None
    if output_every is not None:
        output_steps = tuple(sorted(set(range(0, steps + 1, int(output_every))) | {steps}))
    plan = Plan(scenario=scenario, grid=grid, output_steps=output_steps, threshold=limit)
    cells = scenario.sources.cells
    drawn = (
        draw_member(seed, i, perturbations, cells, grid.water, spill_places) for i in range(members)
    )
    tally = Tally(grid.shape, steps, len(output_steps) if output_steps else 0, members)

    bar = progress_bar(members, progress, "member")
    advance: Callable[[int], None] = (lambda n: None) if bar is None else bar.update
    try:
        found = _client(executor)
        if found is not None:
            client, own = found
            try:
                _on_cluster(
                    plan,
                    drawn,
                    members,
                    scenario.output.gaussian,
                    tally,
                    client,
                    advance,
                )
            finally:
                if own:
                    # A scheduler that went away would be waited for.
                    with contextlib.suppress(Exception):
                        client.close(timeout=2)
        else:
            pool, own_pool, threads = _local_pool(executor, members)
            try:
                _on_threads(
                    plan,
                    drawn,
                    scenario.output.gaussian,
                    tally,
                    pool,
                    2 * threads,
                    advance,
                    threading.Event(),
                )
            finally:
                if own_pool:
                    pool.shutdown(wait=True, cancel_futures=True)
    finally:
        if bar is not None:
            bar.close()
    tally.fold()
    if len(tally.members) != members:
        raise RuntimeError(
            f"the ensemble lost members: {members - len(tally.members)} of {members} gave no result"
        )
    all_members = [
        draw_member(seed, i, perturbations, cells, grid.water, spill_places) for i in range(members)
    ]
    return _dataset(tally, all_members, plan, perturbations, seed, start, seconds_per_step)


def _local_pool(executor: Any, members: int) -> tuple[concurrent.futures.Executor, bool, int]:
    if executor is None or (
        isinstance(executor, (int, np.integer)) and not isinstance(executor, bool)
    ):
        threads = (os.cpu_count() or 1) if executor is None else int(executor)
        if threads < 1:
            raise ValueError(f"threads must be at least 1, got {threads}")
        # A thread beyond one per member would have nothing to run.
        threads = min(threads, members)
        return (
            concurrent.futures.ThreadPoolExecutor(threads, thread_name_prefix="member"),
            True,
            threads,
        )
    if isinstance(executor, concurrent.futures.ThreadPoolExecutor):
        return executor, False, max(1, executor._max_workers)
    raise TypeError(
        "executor must be None, a number of threads, a ThreadPoolExecutor, a "
        f"distributed.Client or a scheduler address, got {type(executor).__name__}"
    )


# --- The Dataset ------------------------------------------------------------------------


def needed(percentile: int, members: int) -> int:
    """How many members must have reached a cell for its ``percentile``-th
    percentile arrival to be known: the smallest k with k / members >= p / 100."""
    return (percentile * members + 99) // 100


def _time_values(
    steps: Sequence[int], start: np.datetime64 | None, seconds_per_step: float | None
) -> Any:
    if start is None or seconds_per_step is None:
        return np.asarray(steps, dtype=np.int64)
    return np.array(
        [start + np.timedelta64(round(s * seconds_per_step * 1e9), "ns") for s in steps],
        dtype="datetime64[ns]",
    )


def _dataset(
    tally: Tally,
    members: list[Member],
    plan: Plan,
    perturbations: Perturbations,
    seed: int,
    start: np.datetime64 | None,
    seconds_per_step: float | None,
) -> xr.Dataset:
    import xarray as xr

    count = len(members)
    rows, cols = plan.grid.shape
    index = np.arange(count)
    oiled = tally.reached()
    arrival = tally.kth_arrival([needed(p, count) for p in PERCENTILES]).reshape(-1, rows, cols)
    stats = np.array([tally.members[i] for i in range(count)], dtype=np.int64).reshape(
        count, len(STATS)
    )
    most = max(tally.sources[i].shape[0] for i in range(count))
    sources = np.full((count, most, 2), -1, dtype=np.int32)
    for i in range(count):
        sources[i, : tally.sources[i].shape[0]] = tally.sources[i]
    one = {"units": "1"}
    data: dict[str, Any] = {
        "probability": (
            ("row", "col"),
            oiled.reshape(rows, cols) / count,
            {"long_name": "fraction of members in which the cell ever held oil", **one},
        ),
        "arrival": (
            ("quantile", "row", "col"),
            arrival,
            {
                "long_name": "step at which oil first reached the cell, percentile over "
                "members (NaN: too few members reached it)",
                **one,
            },
        ),
        "land": (
            ("row", "col"),
            (~plan.grid.water).astype(np.int8),
            {
                "long_name": "land mask",
                "flag_values": np.array([0, 1], dtype=np.int8),
                "flag_meanings": "water land",
            },
        ),
        "member_seed": (
            ("member",),
            np.array([m.engine_seed for m in members], dtype=np.int64),
            {"long_name": "engine seed of the member"},
        ),
        "wind_scale": (
            ("member",),
            np.array([m.wind_scale for m in members]),
            {"long_name": "factor on the wind", **one},
        ),
        "wind_rotation": (
            ("member",),
            np.array([m.wind_rotation for m in members]),
            {"long_name": "wind turned counter-clockwise", "units": "degree"},
        ),
        "current_scale": (
            ("member",),
            np.array([m.current_scale for m in members]),
            {"long_name": "factor on the currents", **one},
        ),
        "source_position": (
            ("member", "source", "axis"),
            sources,
            {
                "long_name": "source cell (row, column); -1 past the member's sources",
                "units": "cells",
            },
        ),
    }
    descriptions = {
        "released": "particles released",
        "alive": "particles on the map at the end",
        "left_map": "particles that left the map",
        "cells_oiled": "cells that ever held oil",
        "first_landfall": "step at which oil first reached a shore cell (-1: never)",
    }
    for k, name in enumerate(STATS):
        data[name] = (
            ("member",),
            stats[:, k],
            {"long_name": descriptions[name], **one},
        )
    from .spills import geometry_of, shore_of

    shore, _ = shore_of(plan.grid.water, geometry_of(plan.grid, plan.scenario.map.cell_size))
    reached = oiled.reshape(rows, cols) / count
    data["shore"] = (
        ("row", "col"),
        shore.astype(np.int8),
        {
            "long_name": "shore: water cell sharing a side with land",
            "flag_values": np.array([0, 1], dtype=np.int8),
            "flag_meanings": "not_shore shore",
        },
    )
    data["shore_probability"] = (
        ("row", "col"),
        np.where(shore, reached, np.nan),
        {"long_name": "fraction of members in which oil reached the shore cell", **one},
    )
    landfalls = np.sort(stats[:, STATS.index("first_landfall")])
    landed = landfalls[landfalls >= 0]
    quantiles = []
    for p in PERCENTILES:
        k = needed(p, count)
        quantiles.append(float(landed[k - 1]) if k <= landed.size else np.nan)
    data["landfall"] = (
        ("quantile",),
        np.array(quantiles),
        {
            "long_name": "step at which oil first reached the shore, percentile over members "
            "(NaN: too few members reached it)",
            **one,
        },
    )
    if plan.threshold is not None:
        data["exceedance_probability"] = (
            ("row", "col"),
            tally.exceeded / count,
            {
                "long_name": "fraction of members in which the cell's oil per area exceeded "
                "the threshold",
                "threshold": plan.threshold,
                "threshold_units": "kg m-2",
                **one,
            },
        )
    if tally.places and plan.scenario.spills:
        data["spill_position"] = (
            ("member", "spill", "axis"),
            np.array([tally.places[i] for i in range(count)]),
            {"long_name": "where the member's spill started (row, column)", "units": "cells"},
        )
    if start is not None and seconds_per_step is not None:
        first = stats[:, STATS.index("first_landfall")]
        landing = start + np.rint(np.maximum(first, 0) * seconds_per_step * 1e9).astype(
            "timedelta64[ns]"
        )
        landing[first < 0] = np.datetime64("NaT")
        data["first_landfall_time"] = (
            ("member",),
            landing,
            {"long_name": "time at which oil first reached a shore cell"},
        )
    if start is not None and seconds_per_step is not None:
        nanoseconds = np.where(np.isnan(arrival), 0, arrival * seconds_per_step * 1e9)
        moments = start + np.rint(nanoseconds).astype("timedelta64[ns]")
        moments[np.isnan(arrival)] = np.datetime64("NaT")
        data["arrival_time"] = (
            ("quantile", "row", "col"),
            moments,
            {"long_name": "time at which oil first reached the cell, percentile over members"},
        )
    coords: dict[str, Any] = {
        "row": np.arange(rows, dtype=np.int64),
        "col": np.arange(cols, dtype=np.int64),
        "member": index.astype(np.int64),
        "quantile": np.array(PERCENTILES) / 100.0,
        "axis": np.array(["row", "col"], dtype=object),
    }
    for axis in plan.grid.coords:
        if axis.name not in coords:
            coords[axis.name] = ((axis.dim,), np.asarray(axis.values), dict(axis.attrs))
    if plan.output_steps is not None:
        assert tally.concentration is not None
        coords["time"] = _time_values(plan.output_steps, start, seconds_per_step)
        coords["step"] = (
            ("time",),
            np.asarray(plan.output_steps, dtype=np.int64),
            {"long_name": "steps done"},
        )
        data["probability_by_time"] = (
            ("time", "row", "col"),
            tally.oiled_by(plan.output_steps).reshape(-1, rows, cols) / count,
            {
                "long_name": "fraction of members in which the cell held oil by this time",
                **one,
            },
        )
        data["mean_concentration"] = (
            ("time", "row", "col"),
            tally.concentration * CONCENTRATION_UNIT / count,
            {
                "long_name": "member mean of particles in the cell per cell capacity",
                **one,
            },
        )
    scenario = plan.scenario
    version = brinelark.__version__
    now = datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%dT%H:%M:%SZ")
    attrs = {
        "Conventions": "CF-1.8",
        "title": f"ensemble of {count} members of "
        f"{scenario.title or os.path.basename(scenario.origin)}",
        "history": f"{now} made by brinelark_tools {version} from {scenario.origin}",
        "source": f"brinelark {version} particle model of drifting oil",
        "members": count,
        "seed": seed,
        "perturbations": perturbations.to_text(),
        "quantile_method": "inverted_cdf over all members, those not reached counting as never",
        "scenario": scenario.to_toml(),
        "brinelark_version": version,
        "north": plan.grid.north,
        "steps": scenario.run.steps,
    }
    if seconds_per_step is not None:
        attrs["seconds_per_step"] = seconds_per_step
    return xr.Dataset(data, coords=coords, attrs=attrs)
