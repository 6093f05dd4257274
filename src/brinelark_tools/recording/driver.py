"""Running a scenario to its output times: `run` into memory, `record` into
a file as it goes, `resume` from a file's checkpoint; `_drive` steps the
simulation and hands the sink each output time as it is made."""

from __future__ import annotations

import dataclasses
import os
import pathlib
import signal
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any

import numpy as np

from .. import metadata
from .._progress import progress_bar
from ..errors import ScenarioError
from ..scenario import Scenario
from ..simulation import Simulation, as_scenario, whole_number
from .checkpoint import STATUS, Checkpoint, read_checkpoint
from .layout import Layout
from .reading import open_run
from .sinks import (
    SINKS,
    Background,
    CommittingSink,
    MemorySink,
    Sink,
    _put_in_place,
    clear_leftovers,
)

if TYPE_CHECKING:
    import xarray as xr

__all__ = [
    "FORMATS",
    "RunInterrupted",
    "RunSummary",
    "format_of",
    "partial_path",
    "record",
    "resume",
    "run",
    "run_status",
]


#: The formats a run file is written in.
FORMATS = metadata.FORMATS
# Records written since the last commit beyond this many bytes make one due.
PENDING_BYTES = 256 << 20


@dataclasses.dataclass(frozen=True)
class RunSummary:
    """What a run did, for the command's summary; `record` returns it.

    Attributes
    ----------
    path : pathlib.Path or None
        The run file, or None for a run held in memory.
    steps : int
        Engine steps made.
    records : int
        Output times written.
    released : int
        Particles the sources released, the particles `reset` placed
        included.
    alive : int
        Particles on the map at the end.
    left_map : int
        Particles that left the map (``released - alive``).
    fuel_left : int
        Particles the sources may still release.
    cells_oiled : int
        Cells that ever held a particle.
    engine_seconds : float
        Wall-clock seconds spent in the engine's steps.
    particle_steps : int
        Particles moved, summed over the steps.
    seed : int
        The engine's seed (the scenario's, or the one drawn).
    interrupted : bool
        Whether Ctrl-C stopped the run before its end.
    diagnostics : dict of str to int
        The engine's console lines of the run (kept off the console), by
        their text.
    notes : tuple of str
        The summary's lines on the spills and the shore.
    spilled : bool
        Whether the particles came from ``[[spill]]`` tables rather than
        sources.
    """

    path: pathlib.Path | None
    steps: int
    records: int
    released: int
    alive: int
    left_map: int
    fuel_left: int
    cells_oiled: int
    engine_seconds: float
    particle_steps: int
    seed: int
    interrupted: bool = False
    # Engine diagnostic lines of the run (quiet on the console), by their text.
    diagnostics: dict[str, int] = dataclasses.field(default_factory=dict)
    # Lines about the spills and the shore (amounts in the spills' units,
    # snapped places), for the summary as they are.
    notes: tuple[str, ...] = ()
    spilled: bool = False  # particles from [[spill]] tables, not sources

    @property
    def particle_steps_per_second(self) -> float:
        """Particles moved per second of engine time (0.0 for no time)."""
        return self.particle_steps / self.engine_seconds if self.engine_seconds > 0 else 0.0


class RunInterrupted(KeyboardInterrupt):
    """Ctrl-C during `record`: the file was closed holding the records made
    so far, which ``summary`` describes."""

    def __init__(self, summary: RunSummary) -> None:
        super().__init__(f"interrupted after {summary.steps} steps")
        self.summary = summary


# --- Running -------------------------------------------------------------------


@contextmanager
def _deferred_interrupt() -> Iterator[Callable[[], bool]]:
    """Ctrl-C asks the run to stop between steps instead of tearing through
    a half-written record; a second Ctrl-C interrupts at once."""
    if threading.current_thread() is not threading.main_thread():
        yield lambda: False
        return
    asked = [False]

    def handler(signum: int, frame: Any) -> None:
        if asked[0]:
            raise KeyboardInterrupt
        asked[0] = True

    previous = signal.signal(signal.SIGINT, handler)
    try:
        yield lambda: asked[0]
    finally:
        signal.signal(signal.SIGINT, previous)


@dataclasses.dataclass
class _Start:
    """Where a run starts: step 0 of a fresh run, or a checkpoint."""

    step: int = 0
    records: int = 0
    counters: dict[str, Any] = dataclasses.field(default_factory=dict)


class _CommitTimer:
    """When the run file is next brought up to date: every ``seconds`` of
    the run at most, and never so often that writing it takes more than a
    tenth of the time (a commit copies the file so far)."""

    def __init__(self, seconds: float, sink: Any) -> None:
        self.seconds = seconds
        self.writer = sink
        self.last = time.perf_counter()

    def due(self) -> bool:
        # A sink run in the background is made on its own thread, after the
        # run has started: look for it each time, not once.
        sink = getattr(self.writer, "sink", self.writer)
        # Not while a commit is still being made: its cost is not known yet,
        # and one would follow the other with nothing between.
        settled = getattr(self.writer, "settled", None)
        if settled is not None and not settled.is_set():
            return False
        cost = float(getattr(sink, "last_commit_seconds", 0.0))
        waiting = int(getattr(sink, "pending_bytes", 0))
        now = time.perf_counter()
        since = now - self.last
        # Many bytes waiting make a commit due sooner, but never sooner than
        # its cost allows: records of a large map reach those bytes within
        # a few output times, and a commit every few would cost more than
        # the steps.
        if since >= 10.0 * cost and (waiting >= PENDING_BYTES or since >= self.seconds):
            self.last = now
            return True
        return False


def _drive(
    sim: Simulation,
    layout: Layout,
    sink: Sink,
    steps: int,
    progress: bool | None,
    path: pathlib.Path | None,
    asked: Callable[[], bool],
    start: _Start | None = None,
    commit_seconds: float = 1.0,
    keep_every: int = 0,
) -> RunSummary:
    start = start or _Start()
    engine = sim.engine
    counters: dict[str, Any] = {
        "initial": np.asarray(engine.contamination_position).shape[1],
        "fuel_at_start": engine.fuel_left,
        "particle_steps": 0,
        "engine_seconds": 0.0,
        **start.counters,
    }
    initial = int(counters["initial"])
    fuel_at_start = int(counters["fuel_at_start"])
    particle_steps = int(counters["particle_steps"])
    engine_seconds = float(counters["engine_seconds"])
    records = start.records
    done = start.step
    interrupted = False
    bar = progress_bar(steps - start.step, progress, "step")
    timer = _CommitTimer(commit_seconds, sink)

    def checkpoint(keep: bool = False) -> Checkpoint:
        state = engine.state()
        return Checkpoint(
            step=done,
            records=records,
            state=state,
            # The state's own copy (the file's first arrivals are the state's).
            first_arrival=state["first_arrival"],
            counters={
                "initial": initial,
                "fuel_at_start": fuel_at_start,
                "particle_steps": particle_steps,
                "engine_seconds": engine_seconds,
            },
            keep=keep,
        )

    # The engine's whole state costs more to copy than a step takes, so it
    # is taken only at the output times that are committed and at the end;
    # `unsaved` is the step of an output time written since the last one.
    unsaved: list[int] = []

    def output() -> None:
        nonlocal records
        sink.append(layout.snapshot(done))
        records += 1
        keep = keep_every > 0 and (records - 1) % keep_every == 0 and records > 1
        if keep or timer.due():
            sink.commit(checkpoint(keep))
            unsaved[:] = []
        else:
            unsaved[:] = [done]

    failed = True
    try:
        if start.records == 0:
            output()
        for step in range(start.step + 1, steps + 1):
            particle_steps += int(engine.contamination_position.shape[1])
            started = time.perf_counter()
            sim.advance(1)
            engine_seconds += time.perf_counter() - started
            done = step
            if layout.is_output(step):
                output()
            if bar is not None:
                bar.update(1)
            if asked():
                interrupted = True
                break
        if interrupted and not layout.is_output(done):
            output()
        failed = False
    finally:
        if bar is not None:
            bar.close()
        if failed:
            # What was made up to the last output time stays in the file,
            # which resume can go on from, when the engine is still at that
            # time; else the file keeps its last commit. The failure is what
            # is raised.
            try:
                if unsaved and sim.steps_done == unsaved[0]:
                    sink.finish(checkpoint(), "recording")
                else:
                    sink.close()
            except BaseException:
                sink.close()
        else:
            # The run ends on an output time (its last step, or the one an
            # interrupted run writes where it stopped, or a resumed run's
            # checkpoint when it had no step to make), and the engine is there.
            sink.finish(checkpoint(), "interrupted" if interrupted else "complete")
    stats = metadata.run_statistics(
        sim.particles_released(),
        np.asarray(engine.first_arrival),
        int(engine.contamination_position.shape[1]),
    )
    summary = RunSummary(
        path=path,
        steps=done,
        records=records,
        released=stats["released"],
        alive=stats["alive"],
        left_map=stats["left_map"],
        fuel_left=int(engine.fuel_left),
        cells_oiled=stats["cells_oiled"],
        engine_seconds=float(engine_seconds),
        particle_steps=int(particle_steps),
        seed=sim.seed,
        interrupted=interrupted,
        diagnostics={k: v for k, v in dict(engine.diagnostics).items() if v},
        notes=layout.oil.notes(engine),
        spilled=sim.spilled,
    )
    if interrupted:
        raise RunInterrupted(summary)
    return summary


def _prepare(
    subject: Scenario | Simulation | str | os.PathLike[str],
    seed: int | None,
    steps: int | None,
    simulation: dict[str, Any] | None,
) -> tuple[Simulation, Scenario, int]:
    if steps is not None and whole_number("steps", steps) < 0:
        raise ValueError(f"steps must not be negative, got {steps}")
    if isinstance(subject, Simulation):
        if simulation or seed is not None:
            raise TypeError("a Simulation brings its own seed and options")
        # Held for the whole run (run and record let go at their end), and
        # taken before the check: a second thread either finds it taken or
        # finds the steps the first one took.
        subject.claim()
        if subject.steps_done != 0:
            subject.release()
            raise ValueError(f"the simulation has already run {subject.steps_done} steps")
        sim, scenario = subject, subject.scenario
        sim.engine.track_arrival(True)
        if steps is not None:
            scenario = scenario.replace(**{"run.steps": steps})
    else:
        scenario = as_scenario(subject)
        if steps is not None:
            scenario = scenario.replace(**{"run.steps": steps})
        options = dict(simulation or {})
        options.setdefault("console", False)
        sim = Simulation(scenario, seed=seed, track_arrival=True, **options)
        sim.claim()
    try:
        # The file keeps the scenario as it ran, seed included, so running it
        # again gives the same numbers.
        if scenario.run.seed != sim.seed:
            scenario = scenario.replace(**{"run.seed": sim.seed})
        sim.check_covers(scenario.run.steps)
    except BaseException:
        sim.release()
        raise
    return sim, scenario, scenario.run.steps


def _refuse_inputs(path: pathlib.Path, scenario: Scenario) -> None:
    """A run never replaces the map or forcing file it is reading."""
    inputs = {
        "map.file": scenario.map.file,
        "currents.file": scenario.currents.file,
        "wind.file": scenario.wind.file,
    }
    target = path.resolve()
    for key, given in inputs.items():
        if given is not None and given.resolve() == target:
            raise ScenarioError(
                f"the run file {path} would replace it; write the run elsewhere",
                key=key,
                file=scenario.origin,
            )


def partial_path(path: pathlib.Path) -> pathlib.Path:
    """Where a run goes while a finished run at ``path`` is kept: beside it,
    renamed over it when the new run is complete."""
    return path.with_name(f"{path.stem}.partial{path.suffix}")


def run_status(path: pathlib.Path) -> str | None:
    """ "complete", "interrupted" or "recording" for a run file (one made
    before runs kept their state is complete); None for anything that is no
    run file."""
    try:
        with open_run(path) as ds:
            return str(ds.attrs.get(STATUS, "complete"))
    except OSError, ValueError, KeyError, RuntimeError:
        return None


def _target_for(path: pathlib.Path) -> pathlib.Path:
    if path.is_dir() and not _is_zarr_store(path):
        raise FileExistsError(f"{path} is a folder and not a Zarr store; not replacing it")
    if path.exists() and run_status(path) == "complete":
        return partial_path(path)
    return path


def _is_zarr_store(path: pathlib.Path) -> bool:
    return any((path / name).exists() for name in ("zarr.json", ".zgroup", ".zattrs"))


def run(
    scenario: Scenario | Simulation | str | os.PathLike[str],
    *,
    seed: int | None = None,
    steps: int | None = None,
    progress: bool | None = False,
    **simulation: Any,
) -> xr.Dataset:
    """Runs ``scenario`` and returns its output times as an in-memory Dataset.
    Keyword arguments beyond these go to `Simulation` (``wind_scale=...``);
    a `Simulation` that has not stepped yet, or the path of a scenario
    file, may be given instead of a scenario."""
    sim, scenario, total = _prepare(scenario, seed, steps, simulation)
    try:
        layout = Layout(sim, scenario, total)
        sink = MemorySink(layout)
        _drive(sim, layout, sink, total, progress, None, lambda: False)
    finally:
        sim.release()
        sim.close()
    assert sink.result is not None
    return sink.result


def format_of(path: pathlib.Path, format: str | None) -> str:
    """The format a run goes to ``path`` in: ``format`` when given (one of
    `FORMATS`, else ValueError), else Zarr for a ``.zarr`` path and NetCDF
    for any other."""
    if format is not None:
        if format not in FORMATS:
            raise ValueError(f"format must be one of {', '.join(FORMATS)}, got {format!r}")
        return format
    by_suffix = {found.suffix: name for name, found in SINKS.items()}
    return by_suffix.get(path.suffix.lower(), "netcdf")


def record(
    scenario: Scenario | Simulation | str | os.PathLike[str],
    path: str | pathlib.Path,
    *,
    format: str | None = None,
    seed: int | None = None,
    steps: int | None = None,
    progress: bool | None = None,
    commit_seconds: float = 1.0,
    **simulation: Any,
) -> RunSummary:
    """Runs ``scenario`` writing its output times to ``path`` as it goes:
    NetCDF, or Zarr for a ``.zarr`` path or ``format="zarr"``. Progress shows
    on a terminal unless ``progress=False``. As for `run`, a fresh
    `Simulation` may stand for the scenario.

    The file is brought up to date (its output times, first arrivals and a
    checkpoint of the engine's state) every ``commit_seconds`` of the run
    at most, at each of ``output.checkpoint_every`` output times, and at the
    end, each time as a whole new version put in place in one step: killed
    at any moment, the file holds a whole run up to its last checkpoint, and
    `resume` goes on from there. While a finished run is at ``path``, the
    new one is made at `partial_path` and replaces it only once complete.
    Ctrl-C ends the run at the next step with the output times made so far
    and raises `RunInterrupted`."""
    path = pathlib.Path(path)
    kind = format_of(path, format)
    # The NetCDF library calls a missing folder a refused permission.
    if not path.parent.is_dir():
        raise FileNotFoundError(f"no folder {path.parent} to write {path.name} into")
    if not commit_seconds >= 0:
        raise ValueError(f"commit_seconds must not be negative, got {commit_seconds}")
    sim, scenario, total = _prepare(scenario, seed, steps, simulation)
    try:
        _refuse_inputs(path, scenario)
        target = _target_for(path)
        # From the moment the file is made, Ctrl-C waits for the record in hand.
        with _deferred_interrupt() as asked:
            layout = Layout(sim, scenario, total)
            clear_leftovers(target)
            kind_of_sink = SINKS[kind].sink
            sink = Background(lambda: kind_of_sink(layout, target, 0, 0))
            summary = _drive(
                sim,
                layout,
                sink,
                total,
                progress,
                target,
                asked,
                commit_seconds=commit_seconds,
                keep_every=scenario.output.checkpoint_every,
            )
            if target != path:
                _put_in_place(target, path)
                summary = dataclasses.replace(summary, path=path)
            return summary
    finally:
        sim.release()
        sim.close()


def _run_file_in(path: pathlib.Path) -> pathlib.Path:
    """The run a path names: a run file, or a folder `brinelark run` made;
    the run being made beside a finished one when there is one."""
    if path.is_dir() and not _is_zarr_store(path):
        runs = [path / f"run{found.suffix}" for found in SINKS.values()]
        inside = [p for p in runs if p.exists()]
        inside += [partial_path(p) for p in runs]
        found = [p for p in inside if p.exists()]
        if not found:
            raise FileNotFoundError(f"no run file in {path}")
        path = found[0] if found[0].name.startswith("run.") else found[0]
        if ".partial" in path.name:
            return path
    partial = partial_path(path)
    if partial.exists() and run_status(partial) in ("recording", "interrupted"):
        return partial
    if not path.exists():
        raise FileNotFoundError(f"no run file {path}")
    return path


def resume(
    path: str | pathlib.Path,
    *,
    steps: int | None = None,
    progress: bool | None = None,
    commit_seconds: float = 1.0,
) -> RunSummary:
    """Goes on with a recorded run from its last checkpoint, in its own
    file: to the end of its scenario, or ``steps`` steps further (the
    scenario kept in the file then says so). The output times, first
    arrivals and checkpoints are those the run would have had had it never
    stopped, bit for bit. ``path`` is the run file or the folder `brinelark
    run` wrote it into. Returns the summary of the whole run."""
    given = pathlib.Path(path)
    if steps is not None and whole_number("steps", steps) < 0:
        raise ValueError(f"steps must not be negative, got {steps}")
    target = _run_file_in(given)
    final = (
        target.with_name(target.name.replace(".partial", ""))
        if ".partial" in target.name
        else target
    )
    with open_run(target) as ds:
        attrs = dict(ds.attrs)
        records = int(ds.sizes["time"])
        obs = int(ds.sizes.get("obs", 0))
    checkpoint = read_checkpoint(target)
    if checkpoint.records != records:
        raise ValueError(
            f"{target}: its checkpoint is of output time {checkpoint.records}, "
            f"but the file holds {records}"
        )
    scenario = Scenario.from_toml(
        str(attrs["scenario"]), source=str(target), base_dir=target.parent
    )
    total = scenario.run.steps if steps is None else checkpoint.step + int(steps)
    if total < checkpoint.step:
        raise ValueError(
            f"{target} is already at step {checkpoint.step}, beyond the scenario's {total} steps"
        )
    if total != scenario.run.steps:
        scenario = scenario.replace(**{"run.steps": total})
    options = {
        name: float(attrs[name])
        for name in ("current_scale", "wind_scale", "wind_rotation")
        if name in attrs
    }
    kind = "zarr" if target.is_dir() else "netcdf"
    sim = Simulation(
        scenario,
        seed=int(attrs["seed"]),
        console=False,
        track_arrival=True,
        current_scale=options.get("current_scale", 1.0),
        wind_scale=options.get("wind_scale", 1.0),
        wind_rotation=options.get("wind_rotation", 0.0),
    )
    sim.claim()
    try:
        sim.check_covers(total)
        sim.restore(checkpoint.state)
        # The engine has the state now: the run holds no second copy of it.
        start = _Start(checkpoint.step, checkpoint.records, checkpoint.counters)
        del checkpoint
        with _deferred_interrupt() as asked:
            layout = Layout(sim, scenario, total)
            clear_leftovers(target)
            kind_of_sink = SINKS[kind].sink

            def make() -> CommittingSink:
                sink = kind_of_sink(layout, target, records, obs)
                sink.extra_attrs = {"scenario": scenario.to_toml()}
                return sink

            sink = Background(make)
            summary = _drive(
                sim,
                layout,
                sink,
                total,
                progress,
                target,
                asked,
                start=start,
                commit_seconds=commit_seconds,
                keep_every=scenario.output.checkpoint_every,
            )
            if target != final:
                _put_in_place(target, final)
                summary = dataclasses.replace(summary, path=final)
            return summary
    finally:
        sim.release()
        sim.close()
