"""Running the members of an ensemble: one member on a `Simulation`, in
slices of steps that look for a stop between them, and a batch of members
into one tally (a cluster's task)."""

from __future__ import annotations

import dataclasses
import importlib
import threading
import time
import weakref
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import brinelark

from .. import forcing
from ..metadata import run_statistics
from ..scenario import Scenario
from ..simulation import Simulation
from .members import Member
from .tally import CONCENTRATION_UNIT, STATS, Tally

__all__ = [
    "SLICE_SECONDS",
    "STOP_POLL_SECONDS",
    "Engines",
    "Plan",
    "Stopped",
    "advance_until_stopped",
    "engines_of",
    "run_batch",
    "run_member",
]

#: A member steps in slices of about this many seconds and looks for a
#: stop between them, so an interrupted ensemble ends within about one
#: slice.
SLICE_SECONDS = 0.1
#: How often (seconds) a cluster member asks whether to stop.
STOP_POLL_SECONDS = 0.5


class Stopped(Exception):
    """A member was asked to stop before it finished (the ensemble was
    interrupted); it gives no result."""


@dataclasses.dataclass(frozen=True)
class Plan:
    """Everything a worker needs besides the members: sent once.

    Attributes
    ----------
    scenario : Scenario
        The scenario every member runs.
    grid : forcing.MapData
        Its map, read once for all members.
    output_steps : tuple of int or None
        The steps at which the members' concentration is summed; None keeps
        no output times.
    shore : numpy.ndarray of bool, (rows, cols)
        The shore cells (water sharing a side with land), worked out once.
    threshold : float or None
        Oil per area (kg m-2) a cell must exceed to count as exceeded; None
        without spills that carry amounts.
    """

    scenario: Scenario
    grid: forcing.MapData
    output_steps: tuple[int, ...] | None
    shore: npt.NDArray[np.bool_]
    threshold: float | None = None


class Engines:
    """The engines of finished members, one per thread, for the next member
    the thread runs: a member then starts on an engine whose map, masks and
    per-cell arrays are built and already in memory, refuelled and reset
    for it (the same bits as a new engine). A thread's first engine is made
    on the one `brinelark.StudyArea` of the map that all of them share.
    Held by one ensemble, for its members alone; let go with it."""

    def __init__(self) -> None:
        self._here = threading.local()
        self._area_lock = threading.Lock()
        self._area: tuple[forcing.MapData, Any] | None = None

    def area(self, grid: forcing.MapData) -> Any:
        """The `brinelark.StudyArea` of ``grid``'s water, made once for
        every engine of these members."""
        with self._area_lock:
            if self._area is None or self._area[0] is not grid:
                made = brinelark.StudyArea(np.asarray(grid.water, dtype=np.int32))
                self._area = (grid, made)
            return self._area[1]

    def keep_area(self, grid: forcing.MapData, area: Any) -> None:
        """Takes ``area``, made elsewhere for ``grid``, as these members'."""
        with self._area_lock:
            self._area = (grid, area)

    def take(self) -> Any:
        """This thread's engine, or None; it is this thread's alone until
        given back."""
        engine = getattr(self._here, "engine", None)
        self._here.engine = None
        return engine

    def give_back(self, engine: Any) -> None:
        """Keeps ``engine`` for this thread's next member."""
        self._here.engine = engine


# A cluster worker runs batch after batch of one plan (the object it was
# sent once): their members share the engines its threads keep, until the
# plan is let go of.
_kept_lock = threading.Lock()
_kept: dict[int, Engines] = {}


def engines_of(plan: Plan) -> Engines:
    """The engines this process keeps for the members of ``plan``, for as
    long as the plan lives."""
    with _kept_lock:
        engines = _kept.get(id(plan))
        if engines is None:
            engines = _kept[id(plan)] = Engines()
            weakref.finalize(plan, _forget, id(plan))
        return engines


def _forget(key: int) -> None:
    with _kept_lock:
        _kept.pop(key, None)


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
    engines: Engines | None = None,
) -> tuple[Any, ...]:
    """Runs one member: its first arrivals (rows x cols steps, -1 never),
    its `STATS`, its source cells (n x 2), the cells whose oil exceeded the
    threshold (None without one) and where its spills started (n x 2
    fractional engine positions). Its concentration
    at each output time goes to ``add_concentration(k, field)`` as it is
    made, in whole multiples of CONCENTRATION_UNIT, so a member never holds
    more than one field of it. ``stopped``, when given, is asked between
    slices of steps; when it says yes the member ends with `Stopped`.
    ``engines`` lends the member an engine of an earlier one and takes it
    back after."""
    reused = None if engines is None else engines.take()
    sim = Simulation(
        plan.scenario,
        seed=member.engine_seed,
        console=False,
        track_arrival=True,
        grid=plan.grid,
        shared_forcing=True,
        engine=reused,
        area=None if engines is None or reused is not None else engines.area(plan.grid),
        **member.simulation_arguments(),
    )
    try:
        engine = sim.engine
        steps = plan.scenario.run.steps
        pace = [1]
        exceeded = None
        oil = None
        if plan.threshold is not None:
            from ..spills import RunOil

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
        figures = run_statistics(
            sim.particles_released(),
            first_arrival,
            int(engine.contamination_position.shape[1]),
            plan.shore,
        )
        stats = tuple(figures[name] for name in STATS)
        placed = np.array(engine.source_points, dtype=np.int32).reshape(2, -1).T.copy()
        places = np.array([[p.row, p.col] for p in sim.placements], dtype=np.float64)
    finally:
        sim.close()
        if engines is not None:
            engines.give_back(sim.engine)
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
    engines = engines_of(plan)
    for member in members:
        arrival, stats, sources, exceeded, places = run_member(
            plan, member, gaussian, tally.add_concentration, stopped, engines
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
