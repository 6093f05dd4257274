"""Recorded runs: a scenario run to the end, its output times in a Dataset.

`run` returns the Dataset in memory; `record` writes it to a NetCDF file
(compressed, chunked by time) or a Zarr store as the run goes, one output
time at a time, so a long run holds no more than the record it is writing;
`open_run` reads either back. The layout:

- dimensions ``time``, ``row``, ``col``, ``obs`` (particle positions, one
  after the other), ``source``, ``axis`` (row component, column component);
- per output time: ``density``, ``concentration``, ``particles``,
  ``fuel_left``, ``wind``; ``position`` with ``particle_count`` when the
  scenario asks for positions (a CF contiguous ragged array), and
  ``current_series`` when it asks to keep time-varying currents;
- once: ``first_arrival``, ``land``, ``source_position``, ``current``;
- attributes saying how the run was made, the whole scenario included.

Output times are step 0 (the state after reset), every ``output.every``
steps, and the last step.
"""

from __future__ import annotations

import dataclasses
import errno
import io
import json
import os
import pathlib
import queue
import shutil
import signal
import socket
import sys
import threading
import time
import warnings
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, Protocol

import numpy as np
import numpy.typing as npt

from . import metadata, spills
from ._progress import progress_bar
from .errors import ScenarioError, missing_extra
from .scenario import Scenario
from .simulation import Simulation, as_scenario, whole_number

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["RunInterrupted", "RunSummary", "open_run", "record", "run"]

FORMATS = metadata.FORMATS
POSITION_CHUNK = 1 << 16
# A Zarr store takes records in batches of at most this many, or this many bytes.
BATCH_RECORDS = 8
BATCH_BYTES = 32 << 20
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


# --- The layout ------------------------------------------------------------------

Variable = tuple[tuple[str, ...], npt.NDArray[Any], dict[str, Any]]

TIME_VARIABLES: dict[str, tuple[tuple[str, ...], Any, dict[str, Any]]] = {
    "step": (("time",), np.int64, {"long_name": "steps done", "units": "1"}),
    "density": (
        ("time", "row", "col"),
        np.int32,
        {"long_name": "particles in the cell", "units": "1"},
    ),
    "concentration": (
        ("time", "row", "col"),
        np.float32,
        {"long_name": "particles in the cell per cell capacity", "units": "1"},
    ),
    "particles": (
        ("time",),
        np.int32,
        {"long_name": "particles on the map", "units": "1"},
    ),
    "fuel_left": (
        ("time",),
        np.int32,
        {"long_name": "particles the sources may still release", "units": "1"},
    ),
    "wind": (
        ("time", "axis"),
        np.float64,
        {
            "long_name": "wind as the engine reads it (row, column)",
            "units": "cells per unit of dt",
        },
    ),
}
RAGGED = {
    "particle_count": (
        ("time",),
        np.int32,
        {
            "long_name": "particles at the output time",
            "sample_dimension": "obs",
            "units": "1",
        },
    ),
    "position": (
        ("obs", "axis"),
        np.float64,
        {"long_name": "particle position (row, column)", "units": "cells"},
    ),
}
CURRENT_SERIES = (
    ("time", "axis", "row", "col"),
    np.float32,
    {
        "long_name": "current as the engine reads it (row, column)",
        "units": "cells per unit of dt",
    },
)
FIRST_ARRIVAL_ATTRS = {
    "long_name": "step at which the cell first held a particle (-1: never)",
    "units": "1",
}


def _components(
    row: npt.NDArray[np.float64], col: npt.NDArray[np.float64]
) -> npt.NDArray[np.float32]:
    """(row, col) fields as one float32 array, without a float64 copy of both."""
    out = np.empty((2, *row.shape), dtype=np.float32)
    out[0] = row
    out[1] = col
    return out


class Layout:
    """Everything about a run's Dataset that does not change from record to record."""

    def __init__(self, sim: Simulation, scenario: Scenario, steps: int) -> None:
        self.sim = sim
        output = scenario.output
        self.positions = output.positions
        self.gaussian = output.gaussian
        self.keep_currents = output.keep_currents and sim.currents_forcing.varies
        self.rows, self.cols = sim.grid.shape
        self.start = sim.start_time
        self.seconds_per_step = sim.seconds_per_step
        self.dated = self.start is not None and self.seconds_per_step is not None
        every = output.every
        self.every = every
        self.steps = steps
        engine = sim.engine
        u, v = sim.currents()
        sources = np.array(engine.source_points, dtype=np.int32).T.reshape(-1, 2)
        self.static: dict[str, Variable] = {
            "land": metadata.land_variable(sim.water),
            "source_position": (
                ("source", "axis"),
                sources,
                {"long_name": "source cell (row, column)", "units": "cells"},
            ),
            "current": (
                ("axis", "row", "col"),
                _components(v, u),
                {
                    "long_name": "current at the first step as the engine reads it (row, column)",
                    "units": "cells per unit of dt",
                },
            ),
        }
        self.coords: dict[str, Variable] = {
            "row": (
                ("row",),
                np.arange(self.rows, dtype=np.int64),
                {"long_name": "map row"},
            ),
            "col": (
                ("col",),
                np.arange(self.cols, dtype=np.int64),
                {"long_name": "map column"},
            ),
            "axis": (
                ("axis",),
                np.array(["row", "col"], dtype=object),
                {"long_name": "component"},
            ),
        }
        for axis in sim.grid.coords:
            if axis.name not in self.coords and axis.name not in (
                "time",
                "step",
                "obs",
            ):
                self.coords[axis.name] = (
                    (axis.dim,),
                    np.asarray(axis.values),
                    dict(axis.attrs),
                )
        self.time_attrs = metadata.time_attributes(self.dated)
        self.attrs = self._attributes(scenario)
        self.extra: dict[str, tuple[tuple[str, ...], Any, dict[str, Any]]] = {}
        self.finals: dict[str, dict[str, Any]] = {"first_arrival": FIRST_ARRIVAL_ATTRS}
        self.oil = spills.RunOil(sim, scenario)
        self.oil.declare(self)

    def _attributes(self, scenario: Scenario) -> dict[str, Any]:
        attrs = metadata.global_attributes(
            scenario,
            metadata.default_title(scenario),
            self.sim.grid.north,
            {"seed": self.sim.seed},
        )
        if scenario.run.seconds_per_step is not None:
            attrs["seconds_per_step"] = scenario.run.seconds_per_step
        if scenario.map.cell_size is not None:
            attrs["cell_size"] = scenario.map.cell_size
        # Whether the one current field kept is the currents of every step.
        attrs["currents_vary"] = int(self.sim.currents_forcing.varies)
        # What the Simulation changed beyond the scenario.
        for name, neutral in (
            ("current_scale", 1.0),
            ("wind_scale", 1.0),
            ("wind_rotation", 0.0),
        ):
            if getattr(self.sim, name) != neutral:
                attrs[name] = getattr(self.sim, name)
        return attrs

    def time_value(self, step: int) -> Any:
        return metadata.time_value(step, self.start, self.seconds_per_step)

    def time_encoding(self) -> dict[str, Any]:
        return metadata.time_encoding(self.start, self.seconds_per_step)

    def is_output(self, step: int) -> bool:
        return step % self.every == 0 or step == self.steps

    def encoded_time(self, step: int) -> int:
        return metadata.encoded_time(step, self.start, self.seconds_per_step)

    def snapshot(self, step: int) -> dict[str, npt.NDArray[Any]]:
        """The record of the engine's state now, after ``step`` steps, with
        the forcing of this time (the one the next step reads)."""
        self.sim.prepare_step()
        engine = self.sim.engine
        positions = engine.contamination_position
        record: dict[str, npt.NDArray[Any]] = {
            "step": np.array([step], dtype=np.int64),
            "density": np.array(engine.density, dtype=np.int32)[np.newaxis],
            "concentration": engine.get_normalized_density(self.gaussian).astype(np.float32)[
                np.newaxis
            ],
            "particles": np.array([positions.shape[1]], dtype=np.int32),
            "fuel_left": np.array([engine.fuel_left], dtype=np.int32),
            "wind": np.array(engine.wind_speed, dtype=np.float64).reshape(1, 2),
        }
        if self.positions:
            record["particle_count"] = np.array([positions.shape[1]], dtype=np.int32)
            record["position"] = np.array(positions.T, dtype=np.float64).reshape(-1, 2)
        if self.keep_currents:
            u, v = self.sim.currents()
            record["current_series"] = _components(v, u)[np.newaxis]
        self.oil.add_to(record, engine)
        return record

    def final_values(self, first_arrival: npt.NDArray[np.int32]) -> dict[str, npt.NDArray[Any]]:
        """The variables written once the run is over, from its arrivals."""
        values = {"first_arrival": first_arrival}
        values.update(self.oil.finals(first_arrival))
        return values

    def variable_spec(self, name: str) -> tuple[tuple[str, ...], Any, dict[str, Any]]:
        if name in TIME_VARIABLES:
            return TIME_VARIABLES[name]
        if name in RAGGED:
            return RAGGED[name]
        if name in self.extra:
            return self.extra[name]
        return CURRENT_SERIES

    def record_names(self) -> list[str]:
        names = list(TIME_VARIABLES)
        if self.positions:
            names += list(RAGGED)
        if self.keep_currents:
            names.append("current_series")
        return names + list(self.extra)

    def dataset(
        self,
        records: list[dict[str, npt.NDArray[Any]]],
        first_arrival: npt.NDArray[np.int32],
    ) -> xr.Dataset:
        import xarray as xr

        steps = [int(r["step"][0]) for r in records]
        coords: dict[str, Any] = {
            name: xr.Variable(*layout) for name, layout in self.coords.items()
        }
        time_values = metadata.time_values(steps, self.start, self.seconds_per_step)
        coords["time"] = xr.Variable(("time",), time_values, self.time_attrs)
        data: dict[str, Any] = {}
        for name in self.record_names():
            dims, dtype, attrs = self.variable_spec(name)
            joined = (
                np.concatenate([r[name] for r in records])
                if records
                else np.zeros((0,) + self._trailing(name), dtype=dtype)
            )
            data[name] = xr.Variable(dims, joined.astype(dtype, copy=False), attrs)
        coords["step"] = data.pop("step")
        for name, layout in self.static.items():
            data[name] = xr.Variable(*layout)
        for name, values in self.final_values(first_arrival).items():
            data[name] = xr.Variable(("row", "col"), values, self.finals[name])
        return xr.Dataset(data, coords=coords, attrs=self.attrs)

    def _trailing(self, name: str) -> tuple[int, ...]:
        dims = self.variable_spec(name)[0]
        sizes = {"row": self.rows, "col": self.cols, "axis": 2, "spill": self.oil.spills}
        return tuple(sizes[d] for d in dims[1:])


# --- Where records go --------------------------------------------------------------


class Sink(Protocol):
    def append(self, record: dict[str, npt.NDArray[Any]]) -> None: ...
    def commit(self, checkpoint: Checkpoint) -> None: ...
    def finish(self, checkpoint: Checkpoint, status: str) -> None: ...
    def close(self) -> None: ...


class _FileLock:
    """The lock held around the NetCDF and HDF5 libraries, which are not safe
    to call from two threads at once: the writer takes it, so a forcing file
    read meanwhile on the stepping thread waits its turn.

    xarray guards those libraries with locks of its own; they are taken too
    once xarray is loaded (a forcing file read through it loads it before
    the run starts). Importing xarray only to reach them would cost more
    than half a second at start-up for a run that reads no file."""

    def __init__(self) -> None:
        self.own = threading.Lock()
        self.theirs: Any = None

    def _xarray_locks(self) -> Any:
        if "xarray" not in sys.modules:
            return None
        try:
            from xarray.backends.locks import HDF5_LOCK, NETCDFC_LOCK, combine_locks
        except ImportError:  # pragma: no cover - an xarray without these names
            return None
        return combine_locks([NETCDFC_LOCK, HDF5_LOCK])

    def __enter__(self) -> None:
        self.own.acquire()
        try:
            theirs = self._xarray_locks()
            if theirs is not None:
                theirs.acquire()
        except BaseException:
            self.own.release()
            raise
        self.theirs = theirs

    def __exit__(self, *exc: object) -> None:
        theirs, self.theirs = self.theirs, None
        if theirs is not None:
            theirs.release()
        self.own.release()


def _file_lock() -> _FileLock:
    return _FileLock()


def _quiet_hdf5() -> None:
    """Switches HDF5's printing of its error stack off on this thread, as
    netCDF4 does on the thread that imports it: the errors reach Python as
    exceptions, and the stack would only fill the terminal."""
    try:
        import ctypes

        with open("/proc/self/maps", encoding="utf-8") as maps:
            found = [line.split()[-1] for line in maps if "libhdf5" in line and ".so" in line]
        if not found:
            return
        library = ctypes.CDLL(found[0])
        library.H5Eset_auto2(ctypes.c_int64(0), None, None)
    except OSError, AttributeError, IndexError:
        pass


class Background:
    """Runs a sink on a thread of its own, so that compressing and writing a
    record overlaps the next steps (the engine and the file libraries both
    let go of the interpreter lock). At most two records wait in line, so a
    run holds no more than a few. An error on the writing thread is raised
    on the stepping thread at the next record or at the end.

    The sink is made on the writing thread too: loading the file library
    and making the file overlap the first steps instead of delaying them."""

    def __init__(self, make: Callable[[], Sink]) -> None:
        self.jobs: queue.Queue[Callable[[], None] | None] = queue.Queue(maxsize=2)
        self.error: BaseException | None = None
        self.lock = _file_lock()
        self.sink: Sink | None = None
        self.thread = threading.Thread(
            target=self._work, args=(make,), name="brinelark-writer", daemon=True
        )
        self.thread.start()

    def _work(self, make: Callable[[], Sink]) -> None:
        _quiet_hdf5()
        try:
            with self.lock:
                self.sink = make()
            while (job := self.jobs.get()) is not None:
                with self.lock:
                    job()
        except BaseException as error:  # handed to the stepping thread
            self.error = error
            # Drain, so that the stepping thread never waits on a full line.
            while self.jobs.get() is not None:
                pass

    def _put(self, job: Callable[[], None] | None) -> None:
        self._check()
        self.jobs.put(job)

    def _check(self) -> None:
        if self.error is not None:
            error, self.error = self.error, None
            raise error

    def _made(self) -> Sink:
        # Jobs run on the writing thread, after the sink is made there.
        assert self.sink is not None
        return self.sink

    def append(self, record: dict[str, npt.NDArray[Any]]) -> None:
        self._put(lambda: self._made().append(record))

    def commit(self, checkpoint: Checkpoint) -> None:
        self._put(lambda: self._made().commit(checkpoint))

    def finish(self, checkpoint: Checkpoint, status: str) -> None:
        if self.error is None:
            self.jobs.put(lambda: self._made().finish(checkpoint, status))
        self.jobs.put(None)
        self.thread.join()
        # The file library may have been loaded on the writing thread, which
        # quiets HDF5's error stack there only: quiet it on this thread too.
        _quiet_hdf5()
        self._check()

    def close(self) -> None:
        if self.thread.is_alive():
            self.jobs.put(None)
            self.thread.join()
        _quiet_hdf5()
        with self.lock:
            if self.sink is not None:
                self.sink.close()


class MemorySink:
    def __init__(self, layout: Layout) -> None:
        self.layout = layout
        self.records: list[dict[str, npt.NDArray[Any]]] = []
        self.result: xr.Dataset | None = None

    def append(self, record: dict[str, npt.NDArray[Any]]) -> None:
        self.records.append(record)

    def commit(self, checkpoint: Checkpoint) -> None:
        pass

    def finish(self, checkpoint: Checkpoint, status: str) -> None:
        self.result = self.layout.dataset(self.records, checkpoint.first_arrival)
        self.records = []

    def close(self) -> None:
        pass


# --- Checkpoints and commits ------------------------------------------------------

# The layout of a checkpoint's bytes; a checkpoint of another is refused.
CHECKPOINT_FORMAT = 1
# The root attribute saying whether the run reached its end: "recording"
# while it is being made (or after it was killed), "interrupted" after
# Ctrl-C, "complete" at its end. A file without it was made before runs had
# checkpoints, and is complete.
STATUS = "run_status"
# While recording: "host pid" of the process writing the run.
WRITER = "run_writer"


@dataclasses.dataclass
class Checkpoint:
    """The engine's whole state at an output time, and what the run had
    counted by then: enough to go on from there as if never stopped."""

    step: int
    records: int  # output times up to and including this one
    state: dict[str, Any]
    first_arrival: npt.NDArray[np.int32]
    counters: dict[str, Any]
    keep: bool = False  # also kept for good under its step

    def to_bytes(self) -> bytes:
        """An .npz (numpy's own format): the state's arrays under their
        keys, its other values and the run's figures as JSON in ``__state__``
        and ``__run__``."""
        arrays = {k: v for k, v in self.state.items() if isinstance(v, np.ndarray)}
        plain = {k: v for k, v in self.state.items() if not isinstance(v, np.ndarray)}
        run = {
            "format": CHECKPOINT_FORMAT,
            "step": self.step,
            "records": self.records,
            "counters": self.counters,
        }
        buffer = io.BytesIO()
        contents: dict[str, Any] = {
            "__state__": np.array(json.dumps(plain)),
            "__run__": np.array(json.dumps(run)),
            **arrays,
        }
        np.savez(buffer, **contents)
        return buffer.getvalue()

    @classmethod
    def from_bytes(cls, data: bytes, where: str) -> Checkpoint:
        """The checkpoint `to_bytes` made; ValueError naming ``where`` for
        bytes that are none, or of another checkpoint format."""
        try:
            with np.load(io.BytesIO(data), allow_pickle=False) as npz:
                contents = {name: npz[name] for name in npz.files}
            run = json.loads(str(contents.pop("__run__")))
            state: dict[str, Any] = json.loads(str(contents.pop("__state__")))
        except (ValueError, KeyError, OSError, TypeError) as error:
            raise ValueError(f"{where}: the checkpoint cannot be read: {error}") from None
        if run.get("format") != CHECKPOINT_FORMAT:
            raise ValueError(
                f"{where}: checkpoint of format {run.get('format')!r}, where this "
                f"brinelark_tools reads {CHECKPOINT_FORMAT}"
            )
        state.update(contents)
        arrival = np.asarray(state.get("first_arrival", np.zeros((0, 0), np.int32)))
        return cls(
            step=int(run["step"]),
            records=int(run["records"]),
            state=state,
            first_arrival=arrival,
            counters=dict(run["counters"]),
        )


def _writer_tag() -> str:
    return f"{socket.gethostname()} {os.getpid()}"


def _fsync(path: pathlib.Path) -> None:
    """Flushes a file, or a folder's entries, to the disk."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


_RENAME_EXCHANGE = 2


def _exchange(a: pathlib.Path, b: pathlib.Path) -> bool:
    """Swaps two paths in one step (Linux renameat2); False where the system
    cannot."""
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        swap = libc.renameat2
    except OSError, AttributeError:
        return False
    at_cwd = -100
    if swap(at_cwd, os.fsencode(a), at_cwd, os.fsencode(b), _RENAME_EXCHANGE) == 0:
        return True
    return False


def _put_in_place(made: pathlib.Path, target: pathlib.Path) -> None:
    """Puts the finished version ``made`` at ``target`` so that ``target``
    is, at every moment, either the version before or this one."""
    parent = target.parent
    if made.is_dir() and target.exists():
        if _exchange(made, target):
            _fsync(parent)
            shutil.rmtree(made)
            return
        # Without an exchange there is a moment with the old version aside.
        aside = parent / f".{target.name}.{os.getpid()}.old"
        os.rename(target, aside)
        os.rename(made, target)
        shutil.rmtree(aside)
    else:
        if target.is_dir() and not made.is_dir():
            shutil.rmtree(target)
        elif made.is_dir() and target.exists():
            target.unlink()
        os.replace(made, target)
    _fsync(parent)


def _room_for(folder: pathlib.Path, needed: int, target: pathlib.Path, held: str) -> None:
    """Refuses, before a byte is written, a commit the disk has no room for:
    file libraries fail badly on a full disk (HDF5 aborts the process)."""
    free = shutil.disk_usage(folder).free
    if needed > free:
        raise OSError(
            errno.ENOSPC,
            f"no room on the disk for {target}: about {needed / 1e6:.1f} MB needed, "
            f"{free / 1e6:.1f} MB free; {held}",
        )


def _work_path(target: pathlib.Path) -> pathlib.Path:
    return target.parent / f".{target.name}.{os.getpid()}.writing"


def _remove(path: pathlib.Path) -> None:
    if path.is_dir():
        shutil.rmtree(path, ignore_errors=True)
    elif path.exists():
        path.unlink()


def clear_leftovers(target: pathlib.Path) -> None:
    """Removes versions of ``target`` that killed writers left half made."""
    for leftover in target.parent.glob(f".{target.name}.*"):
        if leftover.name.endswith((".writing", ".old")):
            _remove(leftover)


class CommittingSink:
    """Writes each record as it comes into a new version of the run file
    made beside it (the version in place copied, or for Zarr linked), and at
    each commit writes the first arrivals and the checkpoint into it and
    puts it in place in one step. So the run file is at every moment a whole
    run of the output times it claims, whatever stops the process; a commit
    costs a copy of the file so far, which the caller keeps to a small part
    of the run's time."""

    def __init__(self, layout: Layout, target: pathlib.Path, records: int, obs: int) -> None:
        self.layout = layout
        self.target = target
        self.work = _work_path(target)
        self.open = False
        # What the version in place holds, and what the one being made does.
        self.committed = records
        self.records = records
        self.obs = obs
        self.pending_bytes = 0
        self.begin_seconds = 0.0
        self.last_commit_seconds = 0.0
        self.kept: list[Checkpoint] = []
        # Root attributes each version gets beyond the status.
        self.extra_attrs: dict[str, Any] = {}

    def _held(self) -> str:
        if self.committed:
            return f"{self.target} holds the run up to its output time {self.committed}"
        return "nothing was written"

    def append(self, record: dict[str, npt.NDArray[Any]]) -> None:
        size = sum(values.nbytes for values in record.values())
        if not self.open:
            started = time.perf_counter()
            self._begin()
            self.begin_seconds = time.perf_counter() - started
        _room_for(self.work.parent, size + (1 << 20), self.target, self._held())
        self._write(record)
        self.records += 1
        if "position" in record:
            self.obs += record["position"].shape[0]
        self.pending_bytes += size

    def commit(self, checkpoint: Checkpoint, status: str = "recording") -> None:
        if checkpoint.keep:
            self.kept.append(checkpoint)
        blobs = [("checkpoint", "state", checkpoint.to_bytes())]
        blobs += [("checkpoints", f"step_{c.step}", c.to_bytes()) for c in self.kept]
        if not self.open:
            started = time.perf_counter()
            self._begin()
            self.begin_seconds = time.perf_counter() - started
        _room_for(
            self.work.parent,
            sum(len(b) for _, _, b in blobs) + (1 << 20),
            self.target,
            self._held(),
        )
        started = time.perf_counter()
        try:
            self._end(checkpoint, status, blobs)
            self.open = False
            _put_in_place(self.work, self.target)
        except BaseException:
            self.abandon()
            raise
        # What the cycle of a version cost beyond writing its records.
        self.last_commit_seconds = self.begin_seconds + time.perf_counter() - started
        self.begin_seconds = 0.0
        self.committed = self.records
        self.pending_bytes = 0
        self.kept = []

    def finish(self, checkpoint: Checkpoint, status: str) -> None:
        self.commit(checkpoint, status)

    def abandon(self) -> None:
        """Drops the version being made; the one in place stays."""
        self._close()
        self.open = False
        _remove(self.work)
        self.records = self.committed

    def close(self) -> None:
        self.abandon()

    def _attributes(self, status: str) -> tuple[dict[str, Any], list[str]]:
        """The root attributes to set and those to remove: a complete run
        carries neither status nor writer, as runs did before they had them."""
        if status == "complete":
            return dict(self.extra_attrs), [STATUS, WRITER]
        return {STATUS: status, WRITER: _writer_tag(), **self.extra_attrs}, []

    # What each format does: open a new version (`_begin`), write a record
    # into it, write the rest and close it (`_end`), close it unfinished.
    def _begin(self) -> None:
        raise NotImplementedError

    def _write(self, record: dict[str, npt.NDArray[Any]]) -> None:
        raise NotImplementedError

    def _end(
        self, checkpoint: Checkpoint, status: str, blobs: list[tuple[str, str, bytes]]
    ) -> None:
        raise NotImplementedError

    def _close(self) -> None:
        raise NotImplementedError


class NetCDFSink(CommittingSink):
    """Writes with netCDF4 itself: xarray writes a NetCDF file in one go,
    and a run's records must reach the file as they are made. A killed
    write of HDF5 can leave its file unreadable, so the file in place is
    never written to: a new version is a copy of it, renamed over it."""

    def __init__(self, layout: Layout, target: pathlib.Path, records: int, obs: int) -> None:
        try:
            import netCDF4
        except ImportError:
            raise missing_extra("netcdf", "writing a run to NetCDF") from None
        self.netCDF4 = netCDF4
        self.file: Any = None
        super().__init__(layout, target, records, obs)

    def _begin(self) -> None:
        _remove(self.work)
        fresh = self.committed == 0 or not self.target.exists()
        size = 0 if fresh else self.target.stat().st_size
        _room_for(self.work.parent, size + (1 << 20), self.target, self._held())
        if fresh:
            self.file = self.netCDF4.Dataset(self.work, "w", format="NETCDF4")
            _define_netcdf(self.file, self.layout)
        else:
            shutil.copyfile(self.target, self.work)
            self.file = self.netCDF4.Dataset(self.work, "a")
        self.open = True

    def _write(self, record: dict[str, npt.NDArray[Any]]) -> None:
        obs = self.obs
        _write_netcdf_record(self.file, self.layout, record, self.records, obs)

    def _end(
        self, checkpoint: Checkpoint, status: str, blobs: list[tuple[str, str, bytes]]
    ) -> None:
        nc = self.file
        for name, values in self.layout.final_values(checkpoint.first_arrival).items():
            nc.variables[name][:] = values
        for group, name, data in blobs:
            _put_blob(nc, group, name, data)
        settled, dropped = self._attributes(status)
        nc.setncatts(settled)
        for name in dropped:
            if name in nc.ncattrs():
                nc.delncattr(name)
        self.file = None
        nc.close()
        _fsync(self.work)

    def _close(self) -> None:
        if self.file is not None:
            try:
                self.file.close()
            except Exception:  # a file the disk had no room for
                pass
            self.file = None


def _put_blob(nc: Any, group_name: str, name: str, data: bytes) -> None:
    """``data`` as a variable of bytes in a group; its ``bytes`` attribute
    says how many of them count (a variable's length never shrinks)."""
    group = nc.groups.get(group_name) or nc.createGroup(group_name)
    if name not in group.variables:
        group.createDimension(f"{name}_bytes", None)
        group.createVariable(name, "u1", (f"{name}_bytes",), zlib=True, complevel=1)
    variable = group.variables[name]
    variable[: len(data)] = np.frombuffer(data, dtype=np.uint8)
    variable.setncattr("bytes", len(data))
    variable.setncattr(
        "long_name", "the engine's whole state at an output time, as the bytes of an .npz"
    )


def _define_netcdf(nc: Any, layout: Layout) -> None:
    nc.createDimension("time", None)
    nc.createDimension("row", layout.rows)
    nc.createDimension("col", layout.cols)
    nc.createDimension("axis", 2)
    nc.createDimension("source", layout.static["source_position"][1].shape[0])
    if layout.oil.spills:
        nc.createDimension("spill", layout.oil.spills)
    if layout.positions:
        nc.createDimension("obs", None)
    nc.setncatts(layout.attrs)
    for name, (dims, values, attrs) in layout.coords.items():
        kind = str if values.dtype == object else values.dtype
        variable = nc.createVariable(name, kind, dims)
        variable.setncatts(attrs)
        variable[:] = values
    encoding = layout.time_encoding()
    time_variable = nc.createVariable("time", "i8", ("time",), chunksizes=(1024,))
    time_variable.setncatts(
        {**layout.time_attrs, **{k: v for k, v in encoding.items() if k != "dtype"}}
    )
    for name in layout.record_names():
        dims, dtype, attrs = layout.variable_spec(name)
        sizes = {
            "time": 1,
            "obs": POSITION_CHUNK,
            "row": layout.rows,
            "col": layout.cols,
            "axis": 2,
            "spill": layout.oil.spills,
        }
        chunks = (1024,) if dims == ("time",) else tuple(sizes[d] for d in dims)
        variable = nc.createVariable(
            name,
            dtype,
            dims,
            zlib=True,
            complevel=1,
            shuffle=True,
            chunksizes=chunks,
            fill_value=False,
        )
        variable.setncatts(attrs)
    for name, (dims, values, attrs) in layout.static.items():
        variable = nc.createVariable(
            name, values.dtype, dims, zlib=True, complevel=1, fill_value=False
        )
        variable.setncatts(attrs)
        variable[:] = values
    for name, attrs in layout.finals.items():
        variable = nc.createVariable(
            name,
            "i4",
            ("row", "col"),
            zlib=True,
            complevel=1,
            fill_value=False,
        )
        variable.setncatts(attrs)
    # Coordinates beside the dimensions (step, latitude, ...) are named in
    # each variable's `coordinates`, as CF readers (xarray included) expect.
    extra = {name: dims for name, (dims, _, _) in layout.coords.items() if dims != (name,)}
    extra["step"] = ("time",)
    for name, variable in nc.variables.items():
        if name in extra or name in layout.coords or name == "time":
            continue
        mine = [c for c, dims in extra.items() if set(dims) <= set(variable.dimensions)]
        if mine:
            variable.setncattr("coordinates", " ".join(mine))


def _write_netcdf_record(
    nc: Any, layout: Layout, record: dict[str, npt.NDArray[Any]], k: int, obs: int
) -> int:
    nc.variables["time"][k] = layout.encoded_time(int(record["step"][0]))
    for name, values in record.items():
        if name == "position":
            n = values.shape[0]
            if n:
                nc.variables["position"][obs : obs + n] = values
            obs += n
        else:
            nc.variables[name][k] = values[0]
    return obs


class ZarrSink(CommittingSink):
    """The first version is made through xarray (which writes the layout,
    the encodings and the attributes as its readers expect); records after
    it are appended to the arrays with zarr itself, in small batches. A new
    version's files are links to those of the one in place: zarr replaces
    a file it writes rather than writing into it, so the version in place
    never changes, and the new one is swapped in whole."""

    def __init__(self, layout: Layout, target: pathlib.Path, records: int, obs: int) -> None:
        try:
            import zarr
        except ImportError:
            raise missing_extra("zarr", "writing a run to Zarr") from None
        self.zarr = zarr
        self.group: Any = None
        self.batch: list[dict[str, npt.NDArray[Any]]] = []
        self.batch_size = 1
        super().__init__(layout, target, records, obs)

    def _encoding(self) -> dict[str, dict[str, Any]]:
        layout = self.layout
        encoding: dict[str, dict[str, Any]] = {"time": dict(layout.time_encoding())}
        encoding["time"]["chunks"] = (1024,)
        for name in layout.record_names():
            dims = layout.variable_spec(name)[0]
            if name == "position":
                encoding[name] = {"chunks": (POSITION_CHUNK, 2)}
            elif dims == ("time",):
                encoding[name] = {"chunks": (1024,)}
            else:
                encoding[name] = {"chunks": (1,) + layout._trailing(name)}
        encoding["step"] = encoding.pop("step")
        return encoding

    def _begin(self) -> None:
        _remove(self.work)
        self.group = None
        if self.committed and self.target.exists():
            for folder, _, files in os.walk(self.target):
                here = self.work / pathlib.Path(folder).relative_to(self.target)
                here.mkdir(exist_ok=True)
                for name in files:
                    os.link(pathlib.Path(folder) / name, here / name)
            self.group = self.zarr.open_group(self.work, mode="r+", use_consolidated=False)
        self.open = True

    def _write(self, record: dict[str, npt.NDArray[Any]]) -> None:
        if self.group is None:
            placeholder = np.full((self.layout.rows, self.layout.cols), -1, np.int32)
            dataset = self.layout.dataset([record], placeholder)
            dataset.to_zarr(self.work, mode="w", encoding=self._encoding(), consolidated=False)
            self.group = self.zarr.open_group(self.work, mode="r+", use_consolidated=False)
            # Each append costs the store a few milliseconds of its own, so
            # small records go in small batches.
            size = sum(values.nbytes for values in record.values())
            self.batch_size = max(1, min(BATCH_RECORDS, BATCH_BYTES // max(size, 1)))
            return
        self.batch.append(record)
        if len(self.batch) >= self.batch_size:
            self._flush()

    def _flush(self) -> None:
        if not self.batch:
            return
        group = self.group
        times = [self.layout.encoded_time(int(r["step"][0])) for r in self.batch]
        group["time"].append(np.array(times, dtype=np.int64))
        for name in self.batch[0]:
            values = np.concatenate([r[name] for r in self.batch])
            if values.shape[0]:
                group[name].append(values, axis=0)
        self.batch = []

    def _end(
        self, checkpoint: Checkpoint, status: str, blobs: list[tuple[str, str, bytes]]
    ) -> None:
        self._flush()
        group = self.group
        for name, values in self.layout.final_values(checkpoint.first_arrival).items():
            group[name][...] = values
        for group_name, name, data in blobs:
            group.require_group(group_name).create_array(
                name, data=np.frombuffer(data, dtype=np.uint8), overwrite=True
            )
        settled, dropped = self._attributes(status)
        group.attrs.update(settled)
        for name in dropped:
            if name in group.attrs:
                del group.attrs[name]
        # xr.open_dataset looks for consolidated metadata first and warns
        # when there is none; written with each version, it holds its shapes.
        # zarr warns that format 3 has no such thing yet, which says nothing
        # about this store.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", self.zarr.errors.ZarrUserWarning)
            self.zarr.consolidate_metadata(self.work)
        self.group = None
        # Flushing each of a store's thousands of folders to the disk would
        # cost more than the run: a killed process loses nothing the system
        # holds, and a lost power supply may cost the last versions.

    def _close(self) -> None:
        self.group = None
        self.batch = []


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
    checkpoint: Checkpoint | None = None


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
        cost = float(getattr(sink, "last_commit_seconds", 0.0))
        waiting = int(getattr(sink, "pending_bytes", 0))
        now = time.perf_counter()
        if waiting >= PENDING_BYTES or now - self.last >= max(self.seconds, 10.0 * cost):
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
        return Checkpoint(
            step=done,
            records=records,
            state=engine.state(),
            first_arrival=np.array(engine.first_arrival, dtype=np.int32),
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
            # interrupted run writes where it stopped), and the engine is there.
            final = start.checkpoint if records == start.records else None
            sink.finish(final or checkpoint(), "interrupted" if interrupted else "complete")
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
    if format is not None:
        if format not in FORMATS:
            raise ValueError(f"format must be one of {', '.join(FORMATS)}, got {format!r}")
        return format
    return "zarr" if path.suffix.lower() == ".zarr" else "netcdf"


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
            kind_of_sink = ZarrSink if kind == "zarr" else NetCDFSink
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


def read_checkpoint(path: str | pathlib.Path, step: int | None = None) -> Checkpoint:
    """The checkpoint of a run file: the last (the state at its last output
    time), or the one kept at ``step`` (``output.checkpoint_every``)."""
    path = pathlib.Path(path)
    group, name = ("checkpoint", "state") if step is None else ("checkpoints", f"step_{step}")
    where = f"{path}" if step is None else f"{path} at step {step}"
    if path.is_dir():
        import zarr

        try:
            stored: Any = zarr.open_group(path, mode="r", use_consolidated=False)[f"{group}/{name}"]
            data = bytes(np.asarray(stored[...]))
        except KeyError:
            raise ValueError(f"{where}: no checkpoint in the run file") from None
    else:
        import netCDF4

        with netCDF4.Dataset(path, "r") as nc:
            if group not in nc.groups or name not in nc.groups[group].variables:
                raise ValueError(f"{where}: no checkpoint in the run file")
            variable = nc.groups[group].variables[name]
            count = int(variable.getncattr("bytes"))
            data = bytes(np.asarray(variable[:count], dtype=np.uint8))
    return Checkpoint.from_bytes(data, where)


def _run_file_in(path: pathlib.Path) -> pathlib.Path:
    """The run a path names: a run file, or a folder `brinelark run` made;
    the run being made beside a finished one when there is one."""
    if path.is_dir() and not _is_zarr_store(path):
        inside = [p for p in (path / "run.nc", path / "run.zarr") if p.exists()]
        inside += [p for p in (partial_path(path / "run.nc"), partial_path(path / "run.zarr"))]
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
        with _deferred_interrupt() as asked:
            layout = Layout(sim, scenario, total)
            clear_leftovers(target)
            kind_of_sink = ZarrSink if kind == "zarr" else NetCDFSink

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
                start=_Start(checkpoint.step, checkpoint.records, checkpoint.counters, checkpoint),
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


# What every run holds, interrupted ones included; a file without them was
# not made by `record`.
RUN_VARIABLES = (
    "time",
    "step",
    "density",
    "concentration",
    "particles",
    "fuel_left",
    "land",
    "first_arrival",
)


# What every ensemble file holds.
ENSEMBLE_VARIABLES = ("probability", "arrival", "land", "quantile")


def _open_file(path: pathlib.Path, what: str) -> xr.Dataset:
    """The Dataset of a NetCDF file or a Zarr store, read lazily, unchecked."""
    import xarray as xr

    if not path.exists():
        raise FileNotFoundError(f"no {what} file {path}")
    if path.is_dir():
        if not any((path / name).exists() for name in ("zarr.json", ".zgroup", ".zattrs")):
            inside = [
                p.name
                for p in (path / "run.nc", path / "run.zarr", path / "ensemble.nc")
                if p.exists()
            ]
            hint = f"; it holds {' and '.join(inside)}" if inside else ""
            raise ValueError(f"{path} is a folder, not a Zarr store{hint}")
        try:
            import zarr  # noqa: F401
        except ImportError:
            raise missing_extra("zarr", f"reading a Zarr {what}") from None
        return xr.open_dataset(path, engine="zarr", chunks=None, consolidated=False)
    try:
        import netCDF4  # noqa: F401
    except ImportError:
        raise missing_extra("netcdf", f"reading a NetCDF {what}") from None
    return xr.open_dataset(path, engine="netcdf4")


def is_ensemble(dataset: xr.Dataset) -> bool:
    """Whether ``dataset`` looks like an ensemble's (as `ensemble` makes it)
    rather than one run's."""
    return "probability" in dataset.variables and "members" in dataset.attrs


def _damage(dataset: xr.Dataset, dims: dict[str, tuple[str, ...]]) -> str | None:
    """What is wrong with the variables of ``dims`` (name: dimensions each
    must have), or None when they are sound."""
    for name, wanted in dims.items():
        if name not in dataset.variables:
            continue
        have = tuple(str(dim) for dim in dataset[name].dims)
        if set(have) != set(wanted) or len(have) != len(wanted):
            return f"{name} has dimensions ({', '.join(have)}), not ({', '.join(wanted)})"
    return None


def _whole_counts(dataset: xr.Dataset, names: tuple[str, ...]) -> str | None:
    """What is wrong with per-time counts that should be whole numbers >= 0
    (small variables, read whole)."""
    for name in names:
        if name not in dataset.variables:
            continue
        values = np.asarray(dataset[name].values)
        if values.dtype.kind not in "iuf":
            return f"{name} holds {values.dtype}, not counts"
        if values.dtype.kind == "f" and not np.all(np.isfinite(values)):
            return (
                f"{name} holds {np.count_nonzero(~np.isfinite(values))} values that are not numbers"
            )
        if np.any(values < 0) or (values.dtype.kind == "f" and np.any(values != np.round(values))):
            return f"{name} holds values that are not whole counts"
    return None


def check_run(dataset: xr.Dataset, path: str | pathlib.Path = "the run") -> xr.Dataset:
    """``dataset`` when it is a sound run; else it is closed and ValueError
    says what is wrong, naming ``path``."""
    missing = [name for name in RUN_VARIABLES if name not in dataset.variables]
    problem: str | None = None
    if missing:
        problem = f"holds no brinelark run: it has no {', '.join(missing)}"
        if is_ensemble(dataset):
            problem = "is an ensemble file, not a run: open it with open_ensemble"
    elif dataset.sizes.get("time", 0) == 0:
        problem = "holds no output times: the run wrote nothing, or the file is damaged"
    elif dataset.sizes.get("row", 0) == 0 or dataset.sizes.get("col", 0) == 0:
        problem = (
            f"holds a map of {dataset.sizes.get('row', 0)} x {dataset.sizes.get('col', 0)} cells"
        )
    else:
        problem = _damage(
            dataset,
            {
                "land": ("row", "col"),
                "first_arrival": ("row", "col"),
                "density": ("time", "row", "col"),
                "concentration": ("time", "row", "col"),
                "particles": ("time",),
                "fuel_left": ("time",),
                "step": ("time",),
                "particle_count": ("time",),
                "position": ("obs", "axis"),
                "wind": ("time", "axis"),
                "current": ("axis", "row", "col"),
                "current_series": ("time", "axis", "row", "col"),
                "source_position": ("source", "axis"),
            },
        ) or _whole_counts(dataset, ("step", "particles", "fuel_left", "particle_count"))
        if problem is None and "axis" in dataset.sizes and dataset.sizes["axis"] != 2:
            problem = f"axis has {dataset.sizes['axis']} entries, not 2 (row, column)"
    if problem is not None:
        dataset.close()
        raise ValueError(f"{path} {problem}")
    return dataset


def check_ensemble(dataset: xr.Dataset, path: str | pathlib.Path = "the ensemble") -> xr.Dataset:
    """``dataset`` when it is a sound ensemble; else it is closed and
    ValueError says what is wrong, naming ``path``."""
    missing = [name for name in ENSEMBLE_VARIABLES if name not in dataset.variables]
    problem: str | None = None
    if missing or "members" not in dataset.attrs:
        problem = f"holds no brinelark ensemble: it has no {', '.join(missing or ['members'])}"
    else:
        problem = _damage(
            dataset,
            {
                "probability": ("row", "col"),
                "arrival": ("quantile", "row", "col"),
                "land": ("row", "col"),
                "probability_by_time": ("time", "row", "col"),
                "mean_concentration": ("time", "row", "col"),
            },
        )
        if problem is None:
            probability = np.asarray(dataset["probability"].values, dtype=float)
            if not np.all((probability >= 0) & (probability <= 1)):
                problem = "probability holds values outside 0 to 1"
    if problem is not None:
        dataset.close()
        raise ValueError(f"{path} {problem}")
    return dataset


def open_run(path: str | pathlib.Path) -> xr.Dataset:
    """A recorded run as a Dataset (read lazily from the file). A file or
    folder that is not a run, or a damaged one (no output times, counts that
    are not numbers, variables on the wrong dimensions), raises ValueError
    saying why."""
    path = pathlib.Path(path)
    return check_run(_open_file(path, "run"), path)


def open_ensemble(path: str | pathlib.Path) -> xr.Dataset:
    """An ensemble's file (as ``brinelark ensemble`` writes ``ensemble.nc``)
    as a Dataset, read lazily. A file that is not an ensemble, or a damaged
    one, raises ValueError saying why."""
    path = pathlib.Path(path)
    return check_ensemble(_open_file(path, "ensemble"), path)
