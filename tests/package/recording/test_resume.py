"""Runs that stop and go on: the checkpoint in the run file, `resume` and
`brinelark resume` giving the file an uninterrupted run would have made,
bit for bit, after Ctrl-C, after 20 SIGKILLs of a real child process at
random moments, in NetCDF and Zarr; `info` on a run being recorded and on a
killed one; a finished run kept until the run replacing it is complete; a
full disk; and the refusals of runs that cannot go on."""

import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from children import as_from_a_terminal, child_environment
from scenarios import write_scenario

import brinelark
from brinelark_tools import Scenario, ScenarioError, Simulation, open_run, record
from brinelark_tools.cli import main
from brinelark_tools.recording import (
    STATUS,
    WRITER,
    partial_path,
    read_checkpoint,
    resume,
    run_status,
)

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")
pytest.importorskip("zarr")

ROWS, COLS = 20, 30
NAMES = ["run.nc", "run.zarr"]


def sea():
    grid = np.ones((ROWS, COLS), dtype=np.int32)
    grid[:, :3] = 0
    grid[8:12, 14:18] = 0
    return grid


SCENARIO = """\
    [run]
    steps = {steps}
    seed = 1
    [map]
    file = "sea.npy"
    [engine]
    dt = 1.0
    gamma = 0.7
    flow = {flow}
    fuel = {fuel}
    capacity = 3
    [wind]
    row = 0.0
    col = 0.02
    [currents]
    kind = "uniform"
    row = 0.0
    col = 0.0
    [sources]
    cells = [[10, 8], [4, 25]]
    [output]
    every = {every}
    positions = true
    checkpoint_every = {keep}
"""


def scenario_file(folder, steps=300, every=2, keep=0, fuel=400, flow=3.0):
    text = SCENARIO.format(steps=steps, every=every, keep=keep, fuel=fuel, flow=flow)
    return write_scenario(folder, text, grid=sea())


def assert_same_run(a_path, b_path):
    """Every variable equal bit for bit; attributes such as history aside."""
    with open_run(a_path) as a, open_run(b_path) as b:
        assert set(a.variables) == set(b.variables)
        for name in a.variables:
            x, y = a[name].values, b[name].values
            assert x.dtype == y.dtype and x.shape == y.shape, name
            assert x.tobytes() == y.tobytes(), name


def assert_consistent(path):
    """The file opens, with any reader, and holds exactly the output times
    it claims, every variable and its checkpoint agreeing with them."""
    with open_run(path) as ds:
        n = ds.sizes["time"]
        assert n >= 1
        for name in ("step", "density", "concentration", "particles", "fuel_left", "wind"):
            assert ds[name].shape[0] == n, name
        assert int(ds["particle_count"].sum()) == ds.sizes["obs"]
        np.testing.assert_array_equal(ds["density"].sum(axis=(1, 2)), ds["particles"])
        steps = ds["step"].values
        assert (np.diff(steps) > 0).all()
        arrival = ds["first_arrival"].values
        assert arrival.max() <= steps[-1] and arrival.min() >= -1
        # Every cell oiled at an output time arrived by then.
        ever = (ds["density"].values > 0).any(axis=0)
        assert (arrival[ever] >= 0).all()
        checkpoint = read_checkpoint(path)
        assert checkpoint.records == n and checkpoint.step == int(steps[-1])
        state = checkpoint.state
        np.testing.assert_array_equal(state["density"], ds["density"].values[-1])
        assert state["contamination_position"].shape[1] == int(ds["particles"].values[-1])
    with xr.open_dataset(path, engine="zarr" if path.is_dir() else "netcdf4") as plain:
        assert plain.sizes["time"] == n
    return n


# --- Resume in the process ------------------------------------------------------


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("stop_at", [0, 1, 2, 9, 150])
def test_a_run_made_in_pieces_is_the_uninterrupted_run(tmp_path, name, stop_at):
    """Stopped at a step (a run of fewer steps, whose scenario then ends
    there), then resumed twice to the end: the file is the one run to the
    end in one go."""
    scenario = Scenario.load(scenario_file(tmp_path, steps=40 if stop_at < 150 else 300))
    whole = tmp_path / ("whole" + pathlib.Path(name).suffix)
    record(scenario, whole, progress=False)
    pieces = tmp_path / name
    # A run of fewer steps keeps an extra output time at its end; one that
    # stops on an output time does not, and is the start of the whole run.
    stop = stop_at - stop_at % 2
    record(scenario, pieces, progress=False, steps=stop)
    middle = resume(pieces, steps=(scenario.run.steps - stop) // 2 // 2 * 2, progress=False)
    assert middle.steps > stop or scenario.run.steps - stop < 4
    summary = resume(pieces, steps=scenario.run.steps - middle.steps, progress=False)
    assert summary.steps == scenario.run.steps
    # At its scenario's end, a run has nothing more to do.
    assert resume(pieces, progress=False).steps == scenario.run.steps
    with open_run(whole) as ds:
        assert summary.records == ds.sizes["time"]
    assert_same_run(whole, pieces)
    assert run_status(pieces) == "complete"


@pytest.mark.parametrize("stop", [6, 14, 22, 30])
def test_resume_with_currents_that_change_is_the_uninterrupted_run(tmp_path, stop):
    """Currents from a file, blended between its records by the engine:
    resumed between records and on one, the run is the one never stopped."""
    source = scenario_file(tmp_path, steps=40, every=2)
    rng = np.random.default_rng(5)
    xr.Dataset(
        {
            "u": (("time", "row", "col"), rng.uniform(-0.3, 0.3, (5, ROWS, COLS))),
            "v": (("time", "row", "col"), rng.uniform(-0.3, 0.3, (5, ROWS, COLS))),
        },
        coords={"time": [0.0, 10.0, 20.0, 30.0, 40.0]},
    ).to_netcdf(tmp_path / "currents.nc")
    text = (
        source.read_text()
        .replace('kind = "uniform"\nrow = 0.0\ncol = 0.0', 'kind = "file"\nfile = "currents.nc"')
        .replace('file = "sea.npy"', 'file = "sea.npy"\nnorth = "up"')
        .replace("seed = 1", "seed = 1\nseconds_per_step = 1.0")
    )
    source.write_text(text)
    scenario = Scenario.load(source)
    record(scenario, tmp_path / "whole.nc", progress=False)
    record(scenario, tmp_path / "run.nc", progress=False, steps=stop)
    resume(tmp_path / "run.nc", steps=40 - stop, progress=False)
    assert_same_run(tmp_path / "whole.nc", tmp_path / "run.nc")


@pytest.mark.parametrize("name", NAMES)
def test_resume_goes_on_beyond_the_end_and_keeps_checkpoints(tmp_path, name):
    scenario = Scenario.load(scenario_file(tmp_path, steps=60, keep=5))
    whole = tmp_path / ("whole" + pathlib.Path(name).suffix)
    record(scenario.replace(**{"run.steps": 100}), whole, progress=False)
    pieces = tmp_path / name
    record(scenario, pieces, progress=False)
    summary = resume(pieces, steps=40, progress=False)
    assert summary.steps == 100
    assert_same_run(whole, pieces)
    with open_run(pieces) as ds:
        assert Scenario.from_toml(ds.attrs["scenario"]).run.steps == 100
    # Every fifth output time's state is kept, and is the state then.
    kept = read_checkpoint(pieces, step=20)
    assert kept.step == 20 and kept.records == 11
    sim = brinelark.brinelark.from_state(kept.state)
    with open_run(whole) as ds:
        np.testing.assert_array_equal(sim.density, ds["density"].sel(time=20).values)
    with pytest.raises(ValueError, match="no checkpoint"):
        read_checkpoint(pieces, step=22)


def test_a_checkpoint_is_refused_when_it_is_not_of_the_run(tmp_path):
    path = tmp_path / "run.nc"
    record(Scenario.load(scenario_file(tmp_path, steps=10)), path, progress=False, steps=4)
    other = tmp_path / "other"
    other.mkdir()
    np.save(other / "sea.npy", np.ones((ROWS, COLS), dtype=np.int32))
    text = (tmp_path / "s.toml").read_text()
    (other / "s.toml").write_text(text)
    # The same run file, its map changed on the disk since.
    np.save(tmp_path / "sea.npy", np.ones((ROWS, COLS), dtype=np.int32))
    with pytest.raises(ValueError, match="another map"):
        resume(path, progress=False)
    assert main(["resume", str(tmp_path / "missing.nc"), "--no-pictures"]) == 2


# --- Ctrl-C, SIGKILL and info on a run being made ------------------------------------

CHILD = """\
import pathlib, sys
from brinelark_tools import record
from brinelark_tools.recording import RunInterrupted, resume
scenario, path = sys.argv[1], pathlib.Path(sys.argv[2])
try:
    if path.exists():
        resume(path, progress=False, commit_seconds=float(sys.argv[3]))
    else:
        record(scenario, path, progress=False, commit_seconds=float(sys.argv[3]))
except RunInterrupted:
    sys.exit(3)
"""


def child(scenario, path, commit_seconds=0.02):
    return subprocess.Popen(
        [sys.executable, "-c", CHILD, str(scenario), str(path), str(commit_seconds)],
        env=child_environment(),
        preexec_fn=as_from_a_terminal,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def written_on_by(path, pid, beyond):
    """Whether the process `pid` is writing the run file at `path` and has
    taken it past `beyond` output times."""
    try:
        with open_run(path) as ds:
            writer = str(ds.attrs.get(WRITER, ""))
            return writer.endswith(f" {pid}") and ds.sizes["time"] > beyond
    except OSError, ValueError, KeyError:
        return False


def finish(proc, sig=None):
    if sig is not None and proc.poll() is None:
        proc.send_signal(sig)
    try:
        return proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()


@pytest.mark.not_sanitized
@pytest.mark.parametrize("name", NAMES)
def test_twenty_sigkills_at_random_moments_each_resumed(tmp_path, name):
    """SIGKILL at any moment leaves a file that opens and holds exactly the
    output times it claims; resumed 20 times, the run ends as the one never
    stopped, bit for bit."""
    # Thousands of particles on full cells: steps of a millisecond or so,
    # so that the kills find the run at every stage.
    source = scenario_file(tmp_path, steps=40000, every=400, fuel=10000000, flow=20.0)
    whole = tmp_path / ("whole" + pathlib.Path(name).suffix)
    record(Scenario.load(source), whole, progress=False)
    path = tmp_path / name
    pick = random.Random(2026 + len(name))
    seen = []
    for kill in range(20):
        proc = child(source, path)
        if kill % 4 == 3:
            # However slowly a loaded machine lets the children start, some
            # kills come after the run has gone past where the last one left it.
            beyond = seen[-1] if seen else 0
            deadline = time.monotonic() + 120
            while not written_on_by(path, proc.pid, beyond) and proc.poll() is None:
                assert time.monotonic() < deadline, "the resumed run wrote nothing for 2 minutes"
                time.sleep(0.05)
        # From before the child has imported anything to well into its run.
        time.sleep(pick.uniform(0.3, 5.0))
        finish(proc, signal.SIGKILL)
        if path.exists():
            seen.append(assert_consistent(path))
    assert len(seen) >= 5, "the kills came before any output time was written"
    # Some kills found the run under way and some later than others.
    assert len(set(seen)) >= 3, seen
    resume(path, progress=False)
    assert_same_run(whole, path)
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


@pytest.mark.not_sanitized
@pytest.mark.parametrize("name", NAMES)
def test_info_on_a_run_being_recorded_then_killed_then_stopped(tmp_path, name, capsys):
    source = scenario_file(tmp_path, steps=100000, every=1)
    path = tmp_path / name
    proc = child(source, path, commit_seconds=0.05)
    try:
        # Asked once the child has written output times, however long a
        # loaded machine keeps it starting.
        deadline = time.monotonic() + 60
        while not written_on_by(path, proc.pid, beyond=0):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline
            time.sleep(0.05)
        capsys.readouterr()
        assert main(["info", str(path)]) == 0
        said = capsys.readouterr().out
        assert "being recorded, at step" in said
        assert "output times" in said
    finally:
        finish(proc, signal.SIGKILL)
    assert main(["info", str(path)]) == 0
    said = capsys.readouterr().out
    assert "stopped before its end (its process is gone)" in said
    assert f"brinelark resume {path}" in said
    n = assert_consistent(path)
    # Ctrl-C of the resumed run: interrupted, and said so. It comes once the
    # child has taken the file over and added to it, however long a loaded
    # machine keeps it starting.
    proc = child(source, path, commit_seconds=0.05)
    deadline = time.monotonic() + 60
    while not written_on_by(path, proc.pid, beyond=n):
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline
        time.sleep(0.05)
    finish(proc, signal.SIGINT)
    assert proc.returncode == 3
    assert run_status(path) == "interrupted"
    assert assert_consistent(path) > n
    assert main(["info", str(path)]) == 0
    assert "interrupted at step" in capsys.readouterr().out


# --- A finished run kept; a full disk ---------------------------------------------


@pytest.mark.parametrize("name", NAMES)
def test_a_finished_run_stays_until_the_run_replacing_it_is_complete(tmp_path, name):
    source = scenario_file(tmp_path, steps=30)
    path = tmp_path / name
    record(Scenario.load(source), path, progress=False)
    before = tmp_path / ("before" + pathlib.Path(name).suffix)
    if path.is_dir():
        shutil.copytree(path, before)
    else:
        shutil.copyfile(path, before)
    # A later forcing time holds NaN: found only when the run reaches it.
    currents = tmp_path / "currents.nc"
    u = np.zeros((3, ROWS, COLS))
    u[2, 5, 5] = np.nan
    xr.Dataset(
        {
            "u": (("time", "row", "col"), u),
            "v": (("time", "row", "col"), np.zeros((3, ROWS, COLS))),
        },
        coords={"time": [0.0, 20.0, 40.0]},
    ).to_netcdf(currents)
    broken = (
        source.read_text()
        .replace('kind = "uniform"\nrow = 0.0\ncol = 0.0', 'kind = "file"\nfile = "currents.nc"')
        .replace('file = "sea.npy"', 'file = "sea.npy"\nnorth = "up"')
        .replace("seed = 1", "seed = 1\nseconds_per_step = 1.0")
    )
    assert 'file = "currents.nc"' in broken
    (tmp_path / "broken.toml").write_text(broken)
    scenario = Scenario.load(tmp_path / "broken.toml")
    with pytest.raises(ScenarioError, match="nan"):
        record(scenario, path, progress=False)
    assert_same_run(before, path)
    assert run_status(path) == "complete"
    # The failed run's output times so far, if it got as far as making
    # any, are beside it, whole.
    if partial_path(path).exists():
        assert assert_consistent(partial_path(path)) >= 1
    # A run that completes replaces it and leaves nothing beside it.
    record(Scenario.load(source), path, progress=False, steps=10)
    with open_run(path) as ds:
        assert int(ds["step"].values[-1]) == 10
    assert not partial_path(path).exists()


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a small filesystem needs root")
@pytest.mark.not_sanitized
@pytest.mark.parametrize("name", NAMES)
def test_a_disk_that_fills_ends_with_one_line_and_a_readable_file(tmp_path, name):
    small = tmp_path / "small"
    small.mkdir()
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=6m", "tmpfs", str(small)], capture_output=True
    )
    if mounted.returncode != 0:
        pytest.skip(f"no tmpfs here: {mounted.stderr.strip()}")
    try:
        source = scenario_file(small, steps=20000, every=1)
        command = ["run", str(source), "--out", str(small / "o"), "--no-progress", "--no-pictures"]
        if name.endswith("zarr"):
            command += ["--format", "zarr"]
        script = f"import sys\nfrom brinelark_tools.cli import main\nsys.exit(main({command!r}))"
        done = subprocess.run(
            [sys.executable, "-c", script],
            env=child_environment(),
            capture_output=True,
            text=True,
            timeout=600,
        )
        assert done.returncode == 1, done.stderr
        lines = done.stderr.strip().splitlines()
        assert len(lines) == 1 and "no room on the disk" in lines[0], done.stderr
        path = small / "o" / name
        assert assert_consistent(path) >= 2
        assert main(["info", str(path)]) == 0
        with open_run(path) as ds:
            water = int((ds["land"].values == 0).sum())
            assert int((ds["first_arrival"].values >= 0).sum()) <= water
        assert open_run(path).attrs[STATUS] == "recording"
    finally:
        subprocess.run(["umount", "-l", str(small)], check=False)


# --- A new scenario from a recorded run's particles -----------------------------

FROM_RUN = """\
    [run]
    steps = 10
    seed = 9
    [map]
    file = "sea.npy"
    [engine]
    dt = 1.0
    gamma = 0.5
    capacity = 3
    [[spill]]
    name = "carried on"
    from_run = "{run}"
    {time}
    [output]
    every = 5
    positions = true
"""


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("time", [None, 20])
def test_a_spill_starts_from_a_recorded_runs_particles(tmp_path, name, time):
    first = tmp_path / name
    record(Scenario.load(scenario_file(tmp_path, steps=30, every=5)), first, progress=False)
    with open_run(first) as ds:
        at = -1 if time is None else int(np.flatnonzero(ds["step"].values == time)[0])
        counts = ds["particle_count"].values
        start = int(counts[:at].sum()) if at != -1 else int(counts[:-1].sum())
        expected = ds["position"].values[start : start + int(counts[at])].T
    text = FROM_RUN.format(run=first, time="" if time is None else f"time = {time}")
    (tmp_path / "next.toml").write_text(textwrap.dedent(text))
    scenario = Scenario.load(tmp_path / "next.toml")
    assert scenario.spills[0].particles == expected.shape[1]
    again = Scenario.from_toml(scenario.to_toml(), base_dir=tmp_path)
    assert again.spills[0].from_run == first and again.spills[0].time == time
    sim = Simulation(scenario, console=False)
    np.testing.assert_array_equal(sim.engine.contamination_position, expected, strict=True)
    record(scenario, tmp_path / ("next" + pathlib.Path(name).suffix), progress=False)


@pytest.mark.parametrize(
    ("extra", "message"),
    [
        ("time = 7", "has no output time at step 7"),
        ("particles = 5", "from_run brings the particles"),
        ("cell = [3, 3]", "from_run brings the particles"),
    ],
)
def test_a_spill_from_a_run_is_refused_naming_what_is_wrong(tmp_path, extra, message):
    first = tmp_path / "run.nc"
    record(Scenario.load(scenario_file(tmp_path, steps=10, every=5)), first, progress=False)
    (tmp_path / "next.toml").write_text(textwrap.dedent(FROM_RUN.format(run=first, time=extra)))
    with pytest.raises(ScenarioError, match=message):
        Scenario.load(tmp_path / "next.toml")


def test_a_spill_from_a_run_without_positions_is_refused(tmp_path):
    first = tmp_path / "run.nc"
    source = scenario_file(tmp_path, steps=10, every=5)
    source.write_text(source.read_text().replace("positions = true", "positions = false"))
    record(Scenario.load(source), first, progress=False)
    (tmp_path / "next.toml").write_text(textwrap.dedent(FROM_RUN.format(run=first, time="")))
    with pytest.raises(ScenarioError, match="kept no particle positions"):
        Scenario.load(tmp_path / "next.toml")


def test_commits_are_spaced_by_the_cost_of_a_sink_made_in_the_background():
    # The writer makes its sink on its own thread, after the run has begun;
    # the timer must still see what the last commit cost, or a run whose
    # commits are dear would commit every second whatever they cost.
    from brinelark_tools.recording import driver, sinks

    class Dear:
        last_commit_seconds = 1000.0
        pending_bytes = 0

        def close(self):
            pass

    made = threading.Event()

    def make():
        made.wait(10)
        return Dear()

    writer = sinks.Background(make)
    try:
        timer = driver._CommitTimer(0.0, writer)
        made.set()
        while writer.sink is None:
            time.sleep(0.01)
        assert not timer.due()
        cheap = driver._CommitTimer(0.0, sinks.MemorySink.__new__(sinks.MemorySink))
        assert cheap.due()
    finally:
        writer.close()
