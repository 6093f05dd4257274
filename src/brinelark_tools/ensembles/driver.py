"""The ensemble from start to end: its arguments checked, the scenario
checked once, the members drawn and sent to an executor, and the tally made
into the Dataset."""

from __future__ import annotations

import concurrent.futures
import contextlib
import os
import secrets
import threading
from collections.abc import Callable, Iterator, Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

import brinelark

from .. import forcing
from .._progress import progress_bar
from ..errors import ScenarioError
from ..metadata import SEED_LIMIT, seed_in_range
from ..scenario import Scenario, parse_threshold
from ..simulation import Simulation
from ..spills import shore_of
from .dataset import dataset
from .executors import client_of, local_pool, on_cluster, on_threads
from .members import Member, draw_member
from .perturbations import Perturbations, Unperturbed
from .running import Plan, engines_of
from .tally import Tally

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["MEMBER_LIMIT", "ensemble"]

#: The most members an ensemble may have.
MEMBER_LIMIT = 2**31 - 1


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
    members = _count("members", members, 1, MEMBER_LIMIT)
    if output_every is not None:
        output_every = _count("output_every", output_every, 1, None)
    seed = _base_seed(scenario, seed)
    perturbations = Perturbations.of(scenario, perturb)
    plan, start, seconds_per_step, unperturbed = _plan(scenario, output_every, threshold)
    tally = Tally(
        plan.grid.shape,
        scenario.run.steps,
        len(plan.output_steps) if plan.output_steps else 0,
        members,
    )
    # Each member is drawn once, as it is sent out, and kept for the Dataset.
    every: list[Member] = []

    def drawn() -> Iterator[Member]:
        for i in range(members):
            every.append(draw_member(seed, i, perturbations, unperturbed))
            yield every[-1]

    bar = progress_bar(members, progress, "member")
    advance: Callable[[int], None] = (lambda n: None) if bar is None else bar.update
    try:
        with _run(plan, drawn(), members, tally, executor, advance) as helpers:
            if bar is not None:
                bar.close()
                bar = None
            tally.fold()
            if len(tally.members) != members:
                raise RuntimeError(
                    f"the ensemble lost members: {members - len(tally.members)} of {members} "
                    "gave no result"
                )
            # The threads that ran the members share out the reading of the
            # arrivals.
            tally.helpers = helpers
            try:
                return dataset(tally, every, plan, perturbations, seed, start, seconds_per_step)
            finally:
                tally.helpers = None
    finally:
        if bar is not None:
            bar.close()


def _count(name: str, value: Any, low: int, high: int | None) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if high is not None and not low <= value <= high:
        raise ValueError(f"{name} must lie in {low}..{high}, got {value}")
    if value < low:
        raise ValueError(f"{name} must be at least {low}, got {value}")
    return int(value)


def _base_seed(scenario: Scenario, seed: Any) -> int:
    """The given seed, else the scenario's, else one drawn here."""
    if seed is None:
        seed = scenario.run.seed
    if seed is None:
        seed = secrets.randbelow(SEED_LIMIT + 1)
    if (
        isinstance(seed, bool)
        or not isinstance(seed, (int, np.integer))
        or not seed_in_range(int(seed))
    ):
        raise ValueError(f"seed must be an integer in 0..{SEED_LIMIT}, got {seed!r}")
    return int(seed)


def _plan(
    scenario: Scenario, output_every: int | None, threshold: float | str | None
) -> tuple[Plan, np.datetime64 | None, float | None, Unperturbed]:
    """What every member shares, with the run's start and step length, and
    where the members' draws start from. One simulation made here checks
    the whole scenario before any member goes out, and opens the forcing
    the members share, made once for them all, as is the map's
    `brinelark.StudyArea` that this process's engines are made on."""
    grid = forcing.load_map(scenario.map, scenario.origin, scenario.currents)
    area = brinelark.StudyArea(np.asarray(grid.water, dtype=np.int32))
    probe = Simulation(scenario, seed=0, console=False, shared_forcing=True, grid=grid, area=area)
    start, seconds_per_step = probe.start_time, probe.seconds_per_step
    spill_places = [(p.row, p.col) for p in probe.placements] or None
    physical = bool(scenario.spills) and probe.oil.physical
    shore, _ = shore_of(probe.water, probe.geometry)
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
    steps = scenario.run.steps
    output_steps = None
    if output_every is not None:
        output_steps = tuple(sorted(set(range(0, steps + 1, output_every)) | {steps}))
    plan = Plan(
        scenario=scenario, grid=grid, output_steps=output_steps, shore=shore, threshold=limit
    )
    engines_of(plan).keep_area(grid, area)
    unperturbed = Unperturbed(grid.water, scenario.sources.cells, spill_places)
    return plan, start, seconds_per_step, unperturbed


@contextlib.contextmanager
def _run(
    plan: Plan,
    drawn: Any,
    members: int,
    tally: Tally,
    executor: Any,
    advance: Callable[[int], None],
) -> Iterator[tuple[concurrent.futures.Executor, int]]:
    """Runs the members on the executor ``executor`` names, into ``tally``,
    then gives a pool of this process and its threads for the work after
    (the members' own, or on a cluster one made for it); what was made here
    is closed on leaving."""
    gaussian = plan.scenario.output.gaussian
    found = client_of(executor)
    if found is not None:
        client, own = found
        try:
            on_cluster(plan, drawn, members, gaussian, tally, client, advance)
            # The client's own processors, idle while the workers ran, read
            # the arrivals side by side.
            threads = min(os.cpu_count() or 1, 16)
            with concurrent.futures.ThreadPoolExecutor(
                threads, thread_name_prefix="ensemble"
            ) as helpers:
                tally.fold(helpers, threads)
                yield helpers, threads
        finally:
            if own:
                # A scheduler that went away would be waited for.
                with contextlib.suppress(Exception):
                    client.close(timeout=2)
        return
    pool, own_pool, threads = local_pool(executor, members)
    try:
        on_threads(plan, drawn, gaussian, tally, pool, 2 * threads, advance, threading.Event())
        yield pool, threads
    finally:
        if own_pool:
            pool.shutdown(wait=True, cancel_futures=True)
