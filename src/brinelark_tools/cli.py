"""The ``brinelark`` command: run a scenario, draw or describe a recorded run.

Usage::

    brinelark run SCENARIO.toml [--out DIR] [--steps N] [--seed S]
                  [--set KEY=VALUE ...] [--format netcdf|zarr] [--no-progress]
    brinelark show RUN [--time T] [--out PNG]
    brinelark info RUN
    brinelark ensemble SCENARIO.toml --members N [--threads T | --scheduler ADDRESS]
                       [--seed S] [--out DIR] [--output-every N] [--set KEY=VALUE ...]
    brinelark view RUN_OR_ENSEMBLE [--port P] [--host H] [--open]
    brinelark export RUN --to FORMAT [--time T] [--variable V] [--levels L ...] [--out PATH]
    brinelark --version

Exit status: 0 on success, 2 for a bad command line or scenario (one line
saying why), 1 for anything else, a run stopped by Ctrl-C included; a run
stopped by SIGTERM or SIGHUP (`kill`, `timeout`, a closed terminal) stops
as it does for Ctrl-C and exits with 128 plus the signal's number (143, 129).
"""

from __future__ import annotations

import argparse
import contextlib
import os
import pathlib
import signal
import sys
import threading
from collections.abc import Sequence
from typing import Any, NoReturn

import numpy as np

import brinelark

from . import spills as spill_tools
from .errors import UsageError
from .metadata import FORMATS as RUN_FORMATS
from .metadata import SEED_LIMIT, seed_in_range

__all__ = ["main"]

BAD_INPUT = 2
FAILED = 1
# Signals that stop a run the way Ctrl-C does.
STOPPING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


class CommandFailed(Exception):
    """A failure the command explains in its own one line; exit status 1."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{self.prog}: {message}")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="brinelark", description="Run oil spill scenarios and look at the runs.")
    parser.add_argument("--version", action="version", version=f"brinelark {brinelark.__version__}")
    commands = parser.add_subparsers(
        dest="command", required=True, metavar="COMMAND", parser_class=_Parser
    )
    run = commands.add_parser("run", help="run a scenario into a run file and pictures")
    run.add_argument("scenario", metavar="SCENARIO.toml")
    run.add_argument(
        "--out",
        metavar="DIR",
        help="folder for run.nc (or run.zarr), final.png and run.gif "
        "(default: the scenario's name, in the current folder)",
    )
    run.add_argument("--steps", type=int, metavar="N", help="steps to run (default: run.steps)")
    run.add_argument("--seed", type=int, metavar="S", help="random seed (default: run.seed)")
    run.add_argument(
        "--set",
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help="change a scenario value, e.g. --set engine.kw=0.03; repeatable",
    )
    run.add_argument(
        "--format",
        choices=RUN_FORMATS,
        help="run file format (default: output.format)",
    )
    run.add_argument("--no-progress", action="store_true", help="no progress bar")
    run.add_argument("--no-pictures", action="store_true", help="write the run file only")

    resume = commands.add_parser(
        "resume", help="go on with a run that stopped, in its own file, from its checkpoint"
    )
    resume.add_argument("run", metavar="RUN", help="the run file, or the folder of `run --out`")
    resume.add_argument(
        "--steps",
        type=int,
        metavar="N",
        help="steps to run beyond the checkpoint (default: to the scenario's end)",
    )
    resume.add_argument("--no-progress", action="store_true", help="no progress bar")
    resume.add_argument("--no-pictures", action="store_true", help="write the run file only")

    show = commands.add_parser("show", help="draw one output time of a run")
    show.add_argument("run", metavar="RUN")
    show.add_argument(
        "--time",
        metavar="T",
        help="output time: a step number, a date (for dated runs), 'first' or 'last' (default)",
    )
    show.add_argument(
        "--out",
        metavar="PNG",
        help="picture to write (.png unless another suffix says otherwise), or a "
        "folder for it (default: beside RUN)",
    )

    info = commands.add_parser("info", help="describe a run file")
    info.add_argument("run", metavar="RUN")

    ensemble = commands.add_parser(
        "ensemble",
        help="run many perturbed members of a scenario into probability and arrival maps",
    )
    ensemble.add_argument("scenario", metavar="SCENARIO.toml")
    ensemble.add_argument("--members", type=int, required=True, metavar="N", help="members to run")
    where = ensemble.add_mutually_exclusive_group()
    where.add_argument(
        "--threads", type=int, metavar="T", help="local threads (default: one per processor)"
    )
    where.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the Dask cluster of this scheduler (tcp://host:port)",
    )
    ensemble.add_argument(
        "--seed",
        type=int,
        metavar="S",
        help="base seed (default: run.seed, else drawn and recorded)",
    )
    ensemble.add_argument(
        "--out",
        metavar="DIR",
        help="folder for ensemble.nc, probability.png and arrival.png "
        "(default: the scenario's name followed by -ensemble)",
    )
    ensemble.add_argument(
        "--output-every",
        type=int,
        metavar="N",
        help="also keep probability and mean concentration every N steps",
    )
    ensemble.add_argument(
        "--set",
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help="change a scenario value, e.g. --set perturb.wind_speed=[0.8,1.2]",
    )
    ensemble.add_argument(
        "--threshold",
        metavar="AMOUNT",
        help="oil per area a cell must exceed, e.g. 0.1kg/m2 (default: output.threshold); "
        "needs spills with volume or mass",
    )
    ensemble.add_argument("--no-progress", action="store_true", help="no progress bar")
    ensemble.add_argument("--no-pictures", action="store_true", help="write ensemble.nc only")
    _add_gis_commands(commands)
    return parser


class _Stops:
    """SIGTERM and SIGHUP handed to whatever handles Ctrl-C at that moment
    (a run that finishes its record first, else KeyboardInterrupt), with
    the signal kept for the exit status."""

    def __init__(self) -> None:
        self.received: int | None = None

    def handle(self, signum: int, frame: Any) -> None:
        if self.received is None:
            self.received = signum
        handler = signal.getsignal(signal.SIGINT)
        if callable(handler):
            handler(signal.SIGINT, frame)
        else:
            raise KeyboardInterrupt

    @contextlib.contextmanager
    def installed(self) -> Any:
        if threading.current_thread() is not threading.main_thread():
            yield self
            return
        previous = {number: signal.signal(number, self.handle) for number in STOPPING_SIGNALS}
        try:
            yield self
        finally:
            for number, handler in previous.items():
                signal.signal(number, handler)

    @property
    def status(self) -> int:
        """The exit status of a stopped run."""
        return FAILED if self.received is None else 128 + self.received

    @property
    def by(self) -> str:
        """`` by SIGTERM`` and the like; nothing for Ctrl-C."""
        return "" if self.received is None else f" by {signal.Signals(self.received).name}"


_stops = _Stops()


def _say(line: str) -> None:
    """A line on standard error; a terminal that is gone (SIGHUP) takes none."""
    with contextlib.suppress(OSError, ValueError):
        print(line, file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``brinelark`` command with the arguments ``argv`` (default: the
    process's own) and return its exit status: 0 on success, 2 for a bad
    command line or scenario (one line on standard error saying what and
    where), 1 for anything else, a run stopped by Ctrl-C included (128 plus
    the signal's number when SIGTERM or SIGHUP stopped it)."""
    from .errors import ScenarioError

    _stops.received = None
    with _stops.installed():
        try:
            args = _parser().parse_args(argv)
            if args.command == "run":
                return _run(args)
            if args.command == "show":
                return _show(args)
            if args.command == "resume":
                return _resume(args)
            if args.command == "ensemble":
                return _ensemble(args)
            if args.command == "export":
                return _export(args)
            if args.command == "view":
                return _view(args)
            return _info(args)
        except (UsageError, ScenarioError) as error:
            _say(f"brinelark: {error}" if not str(error).startswith("brinelark") else str(error))
            return BAD_INPUT
        except KeyboardInterrupt:
            _say(f"brinelark: interrupted{_stops.by}")
            return _stops.status
        except CommandFailed as error:
            _say(str(error))
            return FAILED
        except BrokenPipeError:
            # The reader went away (`brinelark info RUN | head`): nothing to say
            # to it, and nothing more written at exit either.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return FAILED
        except Exception as error:  # one line, no traceback, for a command-line user
            _say(f"brinelark: {type(error).__name__}: {_one_line(error)}")
            return FAILED


def _one_line(error: BaseException) -> str:
    said = str(error)
    return said.splitlines()[0] if said else ""


def _run(args: argparse.Namespace) -> int:
    from ._output_folder import OutputFolder
    from .recording import RunInterrupted, record
    from .recording.sinks import SINKS
    from .scenario import Scenario

    scenario = Scenario.load(args.scenario)
    if args.set:
        scenario = scenario.with_overrides(args.set)
    if args.steps is not None and args.steps < 0:
        raise UsageError(f"brinelark run: --steps must not be negative, got {args.steps}")
    if args.seed is not None and not seed_in_range(args.seed):
        raise UsageError(f"brinelark run: --seed must lie in 0..{SEED_LIMIT}, got {args.seed}")
    kind = args.format or scenario.output.format
    given = args.out if args.out else pathlib.Path(args.scenario).stem
    with OutputFolder.claim(given, "brinelark run") as folder:
        out = folder.path
        path = out / f"run{SINKS[kind].suffix}"
        try:
            summary = record(
                scenario,
                path,
                format=kind,
                seed=args.seed,
                steps=args.steps,
                progress=False if args.no_progress else None,
            )
        except RunInterrupted as stop:
            summary = stop.summary
            # After SIGHUP the terminal may be gone: what cannot be printed
            # changes neither the file nor the exit status.
            with contextlib.suppress(OSError):
                _print_summary(summary)
            _say(
                f"brinelark: interrupted{_stops.by} after {summary.steps} steps; "
                f"{summary.path} holds {summary.records} output times; "
                f"`brinelark resume {summary.path}` goes on"
            )
            return _stops.status
        _print_summary(summary)
        if not args.no_pictures:
            try:
                pictures = _pictures(path, out, False if args.no_progress else None)
            except KeyboardInterrupt:
                _say(
                    f"brinelark: interrupted{_stops.by} while drawing the pictures; "
                    f"{path} is complete"
                )
                return _stops.status
            print(f"pictures            {', '.join(str(p) for p in pictures)}")
    return 0


def _resume(args: argparse.Namespace) -> int:
    from ._output_folder import OutputFolder
    from .recording import RunInterrupted, resume

    if args.steps is not None and args.steps < 0:
        raise UsageError(f"brinelark resume: --steps must not be negative, got {args.steps}")
    given = pathlib.Path(args.run)
    if not given.exists():
        raise UsageError(f"brinelark resume: no run file {given}")
    folder_of_run = given if given.is_dir() and not given.suffix == ".zarr" else given.parent
    with OutputFolder.claim(folder_of_run, "brinelark resume"):
        try:
            summary = resume(given, steps=args.steps, progress=False if args.no_progress else None)
        except RunInterrupted as stop:
            summary = stop.summary
            _print_summary(summary)
            _say(
                f"brinelark: interrupted{_stops.by} after {summary.steps} steps; "
                f"{summary.path} holds {summary.records} output times"
            )
            return _stops.status
        except (ValueError, FileNotFoundError) as error:
            raise UsageError(f"brinelark resume: {error}") from None
        _print_summary(summary)
        if not args.no_pictures and summary.path is not None:
            path = pathlib.Path(summary.path)
            pictures = _pictures(path, path.parent, False if args.no_progress else None)
            print(f"pictures            {', '.join(str(p) for p in pictures)}")
    return 0


def _print_summary(summary: Any) -> None:
    rate = summary.particle_steps_per_second
    print(
        f"run file            {summary.path} ({summary.records} output times, "
        f"{summary.steps} steps, seed {summary.seed})"
    )
    print(f"released            {summary.released}")
    print(f"alive               {summary.alive}")
    print(f"left the map        {summary.left_map}")
    if not summary.spilled:
        print(f"fuel left           {summary.fuel_left}")
    print(f"cells ever oiled    {summary.cells_oiled}")
    for line in summary.notes:
        print(line)
    for text, count in summary.diagnostics.items():
        print(f"engine note         {text!r} {count} times")
    print(f"engine time         {summary.engine_seconds:.3f} s, {rate:,.0f} particle-steps/s")
    sys.stdout.flush()


# A longer run's animation shows every k-th output time, so it stays a
# quick draw and a file a browser opens.
MOST_FRAMES = 300


def _pictures(path: pathlib.Path, out: pathlib.Path, progress: bool | None) -> list[pathlib.Path]:
    from . import plot
    from .recording import open_run

    with open_run(path) as ds:
        final = out / "final.png"
        figure = plot.plot_time(_with_currents_of(ds, int(ds["step"].values[-1])))
        figure.savefig(final, dpi=100)
        gif = out / "run.gif"
        every = max(1, -(-ds.sizes["time"] // MOST_FRAMES))
        plot.animate(ds, gif, every=every, progress=progress)
    return [final, gif]


def _open(path_text: str) -> Any:
    """A run's or an ensemble's file, checked: anything else, or a damaged
    one, is a bad input naming the file."""
    from .recording import check_ensemble, check_run, is_ensemble
    from .recording.reading import _open_file

    path = pathlib.Path(path_text)
    if not path.exists():
        raise UsageError(f"brinelark: no run file {path}")
    try:
        ds = _open_file(path, "run")
        return check_ensemble(ds, path) if is_ensemble(ds) else check_run(ds, path)
    except (OSError, ValueError) as error:
        said = " ".join(str(error).split())
        if not said.startswith(str(path)):  # the file libraries' own words
            said = f"{path} is not a run file: {said}"
        raise UsageError(f"brinelark: {said}") from None


def _pick_time(ds: Any, text: str | None) -> Any:
    times = ds["time"].values
    steps = ds["step"].values
    if text is None or text == "last":
        return times[-1]
    if text == "first":
        return times[0]
    if text.lstrip("-").isdigit():
        found = np.flatnonzero(steps == int(text))
        if found.size == 0:
            raise UsageError(
                f"brinelark show: no output at step {text}; the run has steps {_listing(steps)}"
            )
        return times[found[0]]
    if times.dtype.kind == "M":
        try:
            wanted = np.datetime64(text, "ns")
        except ValueError:
            raise UsageError(
                f"brinelark show: --time {text!r} is neither a step nor a date"
            ) from None
        found = np.flatnonzero(times == wanted)
        if found.size == 0:
            raise UsageError(
                f"brinelark show: no output at {text}; the run has "
                f"{np.datetime_as_string(times[0], unit='s')} to "
                f"{np.datetime_as_string(times[-1], unit='s')}"
            )
        return times[found[0]]
    raise UsageError(f"brinelark show: --time {text!r} is not a step number")


def _listing(steps: np.ndarray) -> str:
    if steps.size <= 8:
        return ", ".join(str(int(s)) for s in steps)
    return f"{int(steps[0])}, {int(steps[1])}, ... {int(steps[-1])}"


def _picture_path(
    given: str | None, run: pathlib.Path, step: int, default: str | None = None
) -> pathlib.Path:
    """Where `show` writes: the path given (a folder takes the default name,
    no suffix means PNG), else beside the run."""
    from matplotlib.backend_bases import FigureCanvasBase

    default = default or f"{run.stem}-step{step}.png"
    if given is None:
        return run.with_name(default)
    out = pathlib.Path(given)
    if out.is_dir():
        return out / default
    if not out.suffix:
        out = out.with_name(out.name + ".png")
    kinds = FigureCanvasBase.get_supported_filetypes()
    if out.suffix[1:].lower() not in kinds:
        raise UsageError(
            f"brinelark show: --out {given}: cannot draw a {out.suffix} picture; "
            f"use one of {', '.join('.' + kind for kind in sorted(kinds))}"
        )
    if not out.parent.is_dir():
        raise UsageError(f"brinelark show: --out {given}: no folder {out.parent}")
    return out


def _show(args: argparse.Namespace) -> int:
    from . import plot
    from .recording import is_ensemble

    with _open(args.run) as ds:
        if is_ensemble(ds):
            return _show_ensemble(args, ds)
        when = _pick_time(ds, args.time)
        index = int(ds.indexes["time"].get_loc(when))
        step = int(ds["step"].values[index])
        out = _picture_path(args.out, pathlib.Path(args.run), step)
        figure = plot.plot_time(_with_currents_of(ds, step), index)
        figure.savefig(out, dpi=100)
    print(out)
    return 0


def _with_currents_of(ds: Any, step: int) -> Any:
    """The run with ``current`` replaced by the currents of ``step`` from the
    scenario's forcing, when they change during the run and the run kept
    only the first step's; as it is when that forcing cannot be read (the
    picture then says the currents drawn are the first step's)."""
    import tomllib

    from .scenario import Scenario, ScenarioError
    from .simulation import Simulation

    if step == 0 or "current_series" in ds.variables or "current" not in ds.variables:
        return ds
    if str(ds.attrs.get("currents_vary", 1)) == "0":
        return ds
    try:
        scenario = Scenario.from_dict(tomllib.loads(str(ds.attrs["scenario"])))
    except KeyError, tomllib.TOMLDecodeError, ScenarioError:
        return ds
    try:
        sim = Simulation(
            scenario,
            seed=0,
            console=False,
            current_scale=float(ds.attrs.get("current_scale", 1.0)),
        )
    except OSError, ValueError:
        return ds
    try:
        if not sim.currents_forcing.varies:
            return ds
        fields = sim.currents_at(step)
    finally:
        sim.close()
    if fields is None or fields[0].shape != (ds.sizes["row"], ds.sizes["col"]):
        return ds
    current = np.stack([np.asarray(f, dtype=np.float32) for f in fields])
    attrs = dict(ds["current"].attrs)
    attrs["long_name"] = f"current at step {step} as the engine reads it (row, column)"
    return ds.assign(current=(("axis", "row", "col"), current, attrs)).assign_attrs(
        current_step=step, currents_vary=1
    )


def _show_ensemble(args: argparse.Namespace, ds: Any) -> int:
    """An ensemble's probability of oil by the time asked (the end by
    default) beside when oil could arrive."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    from . import plot

    time: Any = None
    label = "end"
    if args.time is not None and args.time != "last":
        if "probability_by_time" not in ds.variables:
            raise UsageError(
                f"brinelark show: {args.run} kept no output times (run the ensemble "
                "with --output-every); leave out --time to draw the whole run"
            )
        when = _pick_time(ds, args.time)
        time = int(ds.indexes["time"].get_loc(when))
        label = f"step{int(ds['step'].values[time])}"
    run = pathlib.Path(args.run)
    out = _picture_path(args.out, run, 0, default=f"{run.stem}-{label}.png")
    rows, cols = ds.sizes["row"], ds.sizes["col"]
    width, height = plot._figure_size(max(rows, 1), max(cols, 1))
    figure = Figure(figsize=(2 * width, height), layout="constrained")
    FigureCanvasAgg(figure)
    left, right = figure.subplots(1, 2)
    plot.plot_probability(ds, time, ax=left)
    plot.plot_arrival(ds, ax=right)
    figure.savefig(out, dpi=100)
    print(out)
    return 0


def _info(args: argparse.Namespace) -> int:
    from .recording import is_ensemble

    with _open(args.run) as ds:
        if is_ensemble(ds):
            return _info_ensemble(args, ds)
        attrs = ds.attrs
        times = ds["time"].values
        steps = ds["step"].values
        print(f"{args.run}: {attrs.get('title', '')}")
        print(f"  made by           {attrs.get('source', '?')}; {attrs.get('history', '')}")
        print(f"  seed              {attrs.get('seed', '?')}")
        print(
            f"  map               {ds.sizes['row']} rows x {ds.sizes['col']} columns, "
            f"{int((np.asarray(ds['land']) == 0).sum())} water cells, "
            f"north {attrs.get('north', '?')}"
        )
        if "seconds_per_step" in attrs:
            print(f"  step              {attrs['seconds_per_step']:g} s")
        if "cell_size" in attrs:
            print(f"  cell              {attrs['cell_size']:g} m")
        span = _span(times)
        print(f"  output times      {times.size} ({span}; steps {_listing(steps)})")
        state = _state_line(args.run, attrs, int(steps[-1]))
        if state:
            print(f"  state             {state}")
        spilled = "spill" in ds.sizes
        if not spilled:
            print(f"  sources           {ds.sizes.get('source', 0)}")
        print(f"  particles at end  {int(ds['particles'].values[-1])}")
        if not spilled:
            print(f"  fuel left at end  {int(ds['fuel_left'].values[-1])}")
        print(f"  cells ever oiled  {int((np.asarray(ds['first_arrival']) >= 0).sum())}")
        for line in spill_tools.info_lines(ds):
            print(f"  {line}")
        print(f"  variables         {', '.join(str(n) for n in ds.data_vars)}")
    return 0


def _state_line(run: str, attrs: Any, last_step: int) -> str:
    """How far a run got, for one that did not reach its end, and a new run
    being made beside a finished one."""
    from .recording import STATUS, WRITER, partial_path, run_status

    status = attrs.get(STATUS)
    if status == "recording":
        if _writer_alive(str(attrs.get(WRITER, ""))):
            return f"being recorded, at step {last_step} so far"
        return (
            f"stopped before its end (its process is gone) at step {last_step}; "
            f"`brinelark resume {run}` goes on"
        )
    if status == "interrupted":
        return f"interrupted at step {last_step}; `brinelark resume {run}` goes on"
    beside = partial_path(pathlib.Path(run))
    if beside.exists() and run_status(beside) is not None:
        return f"complete; a new run is being made beside it in {beside}"
    return ""


def _writer_alive(writer: str) -> bool:
    import socket

    host, _, pid = writer.rpartition(" ")
    if host != socket.gethostname() or not pid.isdigit():
        return False
    try:
        os.kill(int(pid), 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:  # a process that ended but was not waited for yet
        with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return True


def _span(times: np.ndarray) -> str:
    first, last = times[0], times[-1]
    if times.dtype.kind == "M":
        return (
            f"{np.datetime_as_string(first, unit='s')} to {np.datetime_as_string(last, unit='s')}"
        )
    return f"step {int(first)} to {int(last)}"


def _info_ensemble(args: argparse.Namespace, ds: Any) -> int:
    attrs = ds.attrs
    members = int(attrs["members"])
    probability = np.asarray(ds["probability"].values, dtype=float)
    perturbations = str(attrs.get("perturbations", "")).strip().replace("\n", "; ") or "none"
    print(f"{args.run}: {attrs.get('title', '')}")
    print(f"  made by           {attrs.get('source', '?')}; {attrs.get('history', '')}")
    print(f"  members           {members}, base seed {attrs.get('seed', '?')}")
    print(f"  perturbations     {perturbations}")
    print(
        f"  map               {ds.sizes['row']} rows x {ds.sizes['col']} columns, "
        f"{int((np.asarray(ds['land']) == 0).sum())} water cells, "
        f"north {attrs.get('north', '?')}"
    )
    if "steps" in attrs:
        print(f"  steps             {int(attrs['steps'])}")
    if "seconds_per_step" in attrs:
        print(f"  step              {float(attrs['seconds_per_step']):g} s")
    if "time" in ds.sizes and ds.sizes["time"] > 0:
        times = ds["time"].values
        steps = ds["step"].values if "step" in ds.variables else times
        print(f"  output times      {times.size} ({_span(times)}; steps {_listing(steps)})")
    print(
        f"  cells ever oiled  {int(np.count_nonzero(probability > 0))} in any member, "
        f"{int(np.count_nonzero(probability >= 0.5))} in at least half, "
        f"{int(np.count_nonzero(probability == 1))} in all"
    )
    for quantile in np.asarray(ds["quantile"].values):
        arrival = np.asarray(ds["arrival"].sel(quantile=quantile).values, dtype=float)
        if np.isfinite(arrival).any():
            dates = ""
            if "arrival_time" in ds.variables:
                moments = np.asarray(ds["arrival_time"].sel(quantile=quantile).values)
                moments = moments[~np.isnat(moments)]
                if moments.size:
                    dates = f" ({_span(np.sort(moments))})"
            print(
                f"  arrival {float(quantile):>4.0%}      steps {int(np.nanmin(arrival))} to "
                f"{int(np.nanmax(arrival))}{dates}, in "
                f"{int(np.count_nonzero(np.isfinite(arrival)))} cells"
            )
    print(f"  variables         {', '.join(str(n) for n in ds.data_vars)}")
    return 0


def _ensemble(args: argparse.Namespace) -> int:
    import time

    from ._output_folder import OutputFolder
    from .ensembles import MEMBER_LIMIT, SchedulerError, ensemble
    from .scenario import Scenario

    command = "brinelark ensemble"
    if not 1 <= args.members <= MEMBER_LIMIT:
        raise UsageError(
            f"{command}: --members must be at least 1, got {args.members}"
            if args.members < 1
            else f"{command}: --members must be at most {MEMBER_LIMIT}, got {args.members}"
        )
    if args.threads is not None and args.threads < 1:
        raise UsageError(f"{command}: --threads must be at least 1, got {args.threads}")
    if args.seed is not None and not seed_in_range(args.seed):
        raise UsageError(f"{command}: --seed must lie in 0..{SEED_LIMIT}, got {args.seed}")
    if args.output_every is not None and args.output_every < 1:
        raise UsageError(f"{command}: --output-every must be at least 1, got {args.output_every}")
    scenario = Scenario.load(args.scenario)
    if args.set:
        scenario = scenario.with_overrides(args.set)
    try:
        import netCDF4  # noqa: F401
    except ImportError:
        from .errors import missing_extra

        raise missing_extra("netcdf", "writing ensemble.nc") from None
    given = args.out if args.out else f"{pathlib.Path(args.scenario).stem}-ensemble"
    # The folder is checked and held before any member runs: a folder that
    # cannot take the results is found before the work, not after it.
    with OutputFolder.claim(given, command) as folder, _cluster(args, command) as executor:
        out = folder.path
        started = time.perf_counter()
        try:
            ds = ensemble(
                scenario,
                args.members,
                seed=args.seed,
                executor=executor,
                output_every=args.output_every,
                progress=False if args.no_progress else None,
                threshold=args.threshold,
            )
        except SchedulerError as error:
            raise CommandFailed(f"{command}: {error}") from None
        seconds = time.perf_counter() - started
        path = _write_ensemble(ds, out / "ensemble.nc", command)
        _print_ensemble(ds, path, seconds, "threads" if args.scheduler is None else args.scheduler)
        if not args.no_pictures:
            import matplotlib

            matplotlib.use("Agg")
            from . import plot

            pictures = [out / "probability.png", out / "arrival.png"]
            plot.plot_probability(ds).savefig(pictures[0], dpi=100)
            plot.plot_arrival(ds).savefig(pictures[1], dpi=100)
            print(f"pictures            {', '.join(str(p) for p in pictures)}")
    return 0


@contextlib.contextmanager
def _cluster(args: argparse.Namespace, command: str) -> Any:
    """The executor of an ensemble: the number of threads, or a client of
    the scheduler connected here, so that an address that will not do is
    refused (exit 2) before any member runs, and Dask's own logging of a
    scheduler that goes away stays off the console."""
    if args.scheduler is None:
        yield args.threads
        return
    from .ensembles import SchedulerError, connect

    try:
        # Imported first: Dask gives its loggers their handlers on import.
        import distributed  # noqa: F401
    except ImportError:
        from .errors import missing_extra

        raise missing_extra("dask", "running an ensemble on a cluster") from None
    with _quiet_loggers("distributed", "tornado", "bokeh", "asyncio"):
        try:
            client = connect(args.scheduler)
        except (ValueError, SchedulerError) as error:
            raise UsageError(f"{command}: --scheduler: {error}") from None
        try:
            yield client
        finally:
            with contextlib.suppress(Exception):
                client.close(timeout=2)


@contextlib.contextmanager
def _quiet_loggers(*families: str) -> Any:
    """Nothing from the loggers of these families reaches the console
    while the block runs (Dask gives each of its loggers a handler of its
    own, so each is silenced, not only the top one)."""
    import logging

    silent = logging.NullHandler()
    kept = {}
    for name in [*families, *logging.root.manager.loggerDict]:
        if name.split(".")[0] not in families or name in kept:
            continue
        logger = logging.getLogger(name)
        kept[name] = (logger.handlers[:], logger.propagate)
        logger.handlers[:] = [silent]
        logger.propagate = False
    try:
        yield
    finally:
        for name, (handlers, propagate) in kept.items():
            logger = logging.getLogger(name)
            logger.handlers[:] = handlers
            logger.propagate = propagate


def _write_ensemble(ds: Any, path: pathlib.Path, command: str) -> pathlib.Path:
    """Writes ``ds`` to ``path`` by way of a new file renamed into place,
    so an earlier ensemble.nc stays whole until the new one is. When the
    folder will not take it after all (a full disk), the results go to a
    file in the system's temporary folder rather than being lost."""
    import tempfile

    encoding = {
        name: {"zlib": True, "complevel": 4}
        for name, v in ds.data_vars.items()
        if v.ndim >= 2 and v.dtype.kind in "fiu"
    }
    partial = path.with_name(f".{path.name}.{os.getpid()}.partial")
    try:
        ds.to_netcdf(partial, engine="netcdf4", encoding=encoding)
        os.replace(partial, path)
        return path
    except Exception as error:
        with contextlib.suppress(OSError):
            partial.unlink()
        handle, kept = tempfile.mkstemp(prefix="brinelark-ensemble-", suffix=".nc")
        os.close(handle)
        try:
            ds.to_netcdf(kept, engine="netcdf4", encoding=encoding)
        except Exception:
            with contextlib.suppress(OSError):
                os.unlink(kept)
            raise error from None
        raise CommandFailed(
            f"{command}: could not write {path} ({_one_line(error)}); "
            f"the results are kept in {kept}"
        ) from None


def _print_ensemble(ds: Any, path: pathlib.Path, seconds: float, where: str) -> None:
    members = int(ds.attrs["members"])
    probability = np.asarray(ds["probability"])
    median = np.asarray(ds["arrival"].sel(quantile=0.5))
    perturbations = ds.attrs["perturbations"].strip().replace("\n", "; ") or "none"
    print(
        f"ensemble file       {path} ({members} members of {ds.attrs['steps']} steps, "
        f"base seed {ds.attrs['seed']})"
    )
    print(f"perturbations       {perturbations}")
    print(
        f"cells ever oiled    {int(np.count_nonzero(probability > 0))} in any member, "
        f"{int(np.count_nonzero(probability >= 0.5))} in at least half, "
        f"{int(np.count_nonzero(probability == 1))} in all"
    )
    if np.isfinite(median).any():
        print(f"median arrival      steps {int(np.nanmin(median))} to {int(np.nanmax(median))}")
    if "exceedance_probability" in ds:
        exceeded = np.asarray(ds["exceedance_probability"])
        limit = float(ds["exceedance_probability"].attrs["threshold"])
        label = f"above {limit:g} kg/m2"
        print(
            f"{label:<20}{int(np.count_nonzero(exceeded > 0))} cells in any member, "
            f"{int(np.count_nonzero(exceeded >= 0.5))} in at least half"
        )
    if "shore_probability" in ds:
        shore = np.asarray(ds["shore_probability"])
        landfall = np.asarray(ds["first_landfall"])
        reached = landfall[landfall >= 0]
        line = (
            f"shore reached       {int(np.count_nonzero(shore > 0))} shore cells in any member, "
            f"in {reached.size} of {members} members"
        )
        if reached.size:
            quantiles = np.asarray(ds["landfall"])
            shown = ", ".join(
                f"{int(q * 100)}% {'-' if np.isnan(v) else int(v)}"
                for q, v in zip(ds["quantile"].values, quantiles, strict=True)
            )
            line += f"; first landfall step {int(reached.min())} at the earliest ({shown})"
        print(line)
    for name in ("released", "alive", "left_map", "cells_oiled"):
        values = np.asarray(ds[name])
        label = name.replace("_", " ")
        print(
            f"{label:<20}mean {values.mean():.1f}, min {values.min()}, max {values.max()} "
            f"per member"
        )
    print(f"ran in              {seconds:.2f} s on {where}")
    sys.stdout.flush()


# --- GIS files and the viewer ---------------------------------------------------


def _add_gis_commands(commands: Any) -> None:
    from .export import FORMATS

    export = commands.add_parser(
        "export",
        help="write a run or an ensemble as GeoTIFF, GeoJSON, GeoPackage, shapefile, KML or CSV",
    )
    export.add_argument("run", metavar="RUN")
    export.add_argument(
        "--to",
        metavar="FORMAT",
        help=f"one of {', '.join(FORMATS)} (default: from the suffix of --out)",
    )
    export.add_argument(
        "--time",
        metavar="T",
        help="an output step, a date, first, last (the default) or all",
    )
    export.add_argument(
        "--variable",
        metavar="V",
        help="oil, concentration, probability, arrival, particles or a variable per cell "
        "(default: oil for a run, probability for an ensemble)",
    )
    export.add_argument(
        "--levels",
        nargs="+",
        metavar="L",
        help="contour levels in the variable's units; a probability as 0.5 or 50%%",
    )
    export.add_argument("--out", metavar="PATH", help="file to write (default: beside RUN)")

    view = commands.add_parser("view", help="look at a run or an ensemble in the browser")
    view.add_argument("run", metavar="RUN_OR_ENSEMBLE")
    view.add_argument("--port", type=int, default=0, metavar="P", help="port (default: a free one)")
    view.add_argument(
        "--host",
        default="127.0.0.1",
        metavar="H",
        help="address to listen on (default: 127.0.0.1, this machine alone)",
    )
    view.add_argument("--open", action="store_true", help="open the page in the browser")


def _levels(texts: list[str] | None) -> list[float] | None:
    if texts is None:
        return None
    levels = []
    for text in texts:
        try:
            value = float(text[:-1]) / 100 if text.endswith("%") else float(text)
        except ValueError:
            raise UsageError(f"brinelark export: --levels {text!r} is not a number") from None
        levels.append(value)
    return levels


def _export_time(ds: Any, text: str | None) -> Any:
    if text is None or text in ("first", "last", "all"):
        return text
    if "time" not in ds.dims:
        raise UsageError(f"brinelark export: --time {text}: it has no output times")
    try:
        when = _pick_time(ds, text)
    except UsageError as error:
        raise UsageError(str(error).replace("brinelark show:", "brinelark export:")) from None
    return int(np.flatnonzero(ds["time"].values == when)[0])


def _export(args: argparse.Namespace) -> int:
    from .export import ExportError, export

    path = pathlib.Path(args.run)
    with _open(args.run) as ds:
        try:
            written = export(
                ds if args.out is not None else path,
                args.out,
                to=args.to,
                variable=args.variable,
                time=_export_time(ds, args.time),
                levels=_levels(args.levels),
            )
        except ExportError as error:
            raise UsageError(f"brinelark export: {path}: {error}") from None
    print(written)
    return 0


def _view(args: argparse.Namespace) -> int:
    from .viewer import serve

    if not 0 <= args.port <= 65535:
        raise UsageError(f"brinelark view: --port {args.port}: must lie in 0..65535")
    with _open(args.run):
        pass  # refuses what is not a run or an ensemble, in one line
    try:
        return serve(args.run, port=args.port, host=args.host, open_browser=args.open)
    except OSError as error:
        raise UsageError(
            f"brinelark view: cannot listen on {args.host}:{args.port}: {error.strerror}"
        ) from None


if __name__ == "__main__":
    sys.exit(main())
