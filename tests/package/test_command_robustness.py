"""The package and the command under hard use: a run owns its output
folder, the output is checked before any work, impossible values and
unusable schedulers are refused in one line with status 2, Ctrl-C, SIGTERM
and SIGHUP stop runs and ensembles promptly, leaving files that open, and a
Simulation refuses sources off its map and a second thread running it."""

import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import numpy as np
import pytest
import scenarios
from children import as_from_a_terminal, child_environment

from brinelark_tools import Scenario, open_run
from brinelark_tools._output_folder import LOCK_NAME, FolderRefused, OutputFolder
from brinelark_tools.cli import main

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")

# The small scenario of the reports that found these faults: a 20 x 30 map
# whose first three columns are land, one source, 20 steps.
SMALL = """\
    [run]
    steps = 20
    seed = 1
    [map]
    file = "m.csv"
    [engine]
    dt = 1
    flow = 3
    fuel = 200
    [sources]
    cells = [[10, 15]]
    [output]
    every = 5
    positions = true
"""


def write_map(path, rows, cols, land_columns):
    grid = np.ones((rows, cols), dtype=np.int64)
    grid[:, :land_columns] = 0
    scenarios.write_map(path, grid)


@pytest.fixture
def small(tmp_path):
    write_map(tmp_path / "m.csv", 20, 30, 3)
    return scenarios.write_scenario(tmp_path, SMALL)


def endless(path):
    """The small scenario made to run far longer than any test waits: a
    source that never runs dry keeps particles on the map for 10^8 steps,
    minutes of a member's time."""
    text = path.read_text().replace("steps = 20", "steps = 100_000_000")
    path.write_text(text.replace("fuel = 200", "fuel = 2_000_000_000"))
    return path


def command(*args):
    return [sys.executable, "-m", "brinelark_tools.cli", *map(str, args)]


def start(*args, **options):
    return subprocess.Popen(
        command(*args),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=child_environment(MPLBACKEND="Agg"),
        preexec_fn=as_from_a_terminal,
        **options,
    )


def wait_for(condition, proc, message, wait=120.0):
    deadline = time.monotonic() + wait
    while not condition():
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, message
        time.sleep(0.02)


def busy(proc, seconds):
    """Whether the child has used ``seconds`` of processor time: past its
    imports, it is stepping members."""
    psutil = pytest.importorskip("psutil")
    try:
        return psutil.Process(proc.pid).cpu_times().user >= seconds
    except psutil.NoSuchProcess:
        return False


def finish(proc, wait=60):
    """The child's status and output once it ends; a child still running
    after ``wait`` seconds is a hang, and fails the test."""
    try:
        out, err = proc.communicate(timeout=wait)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return proc.returncode, out, err


# --- The output folder ----------------------------------------------------------


def test_a_second_run_into_a_folder_in_use_is_refused_and_the_first_keeps_its_file(
    small, tmp_path, capsys
):
    out = tmp_path / "o"
    first = start("run", endless(small), "--out", out, "--no-pictures", "--no-progress")
    try:
        wait_for(lambda: (out / "run.nc").exists(), first, "the first run never started")
        second = tmp_path / "second.toml"
        second.write_text(textwrap.dedent(SMALL).replace("seed = 1", "seed = 2"))
        assert main(["run", str(second), "--out", str(out), "--no-pictures"]) == 2
        err = capsys.readouterr().err.strip()
        assert err.splitlines() == [
            f"brinelark run: --out {str(out)!r}: another brinelark (process {first.pid}) "
            "is writing into this folder; wait for it to end or give another --out"
        ]
        # An ensemble is refused the same way.
        assert main(["ensemble", str(second), "--members", "2", "--out", str(out)]) == 2
        assert "is writing into this folder" in capsys.readouterr().err
        first.send_signal(signal.SIGINT)
        status, printed, _ = finish(first)
    finally:
        if first.poll() is None:
            first.kill()
    assert status == 1
    with open_run(out / "run.nc") as ds:
        assert ds.attrs["seed"] == 1
        assert f"({ds.sizes['time']} output times" in printed
    # Let go at the end: the folder holds the run alone, and takes another.
    assert sorted(p.name for p in out.iterdir()) == ["run.nc"]
    assert main(["run", str(second), "--out", str(out), "--no-pictures"]) == 0
    with open_run(out / "run.nc") as ds:
        assert ds.attrs["seed"] == 2


@pytest.mark.parametrize("how", ["SIGKILL", "exception"])
def test_the_folder_is_let_go_however_its_run_ends(small, tmp_path, how):
    out = tmp_path / "o"
    if how == "SIGKILL":
        holder = start("run", endless(small), "--out", out, "--no-pictures", "--no-progress")
        wait_for(lambda: (out / "run.nc").exists(), holder, "the run never started")
        holder.kill()
        holder.communicate()
        # The kernel let go of the lock; its file stays behind, unheld.
        assert (out / LOCK_NAME).exists()
    else:
        with pytest.raises(ZeroDivisionError), OutputFolder.claim(out, "test"):
            1 / 0
        assert not out.exists()  # made by the claim, left empty: removed
    with OutputFolder.claim(out, "test") as folder:
        assert folder.path == out
        with pytest.raises(FolderRefused, match="is writing into this folder"):
            OutputFolder.claim(out, "test")
    assert not (out / LOCK_NAME).exists()


def world_writable_folder():
    """A folder under the system's temporary folder that another user can
    reach, for a child run as that user."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="brinelark-test-"))
    folder.chmod(0o755)
    return folder


def run_as_another_user(args, cwd):
    """Runs the command as `nobody` when the tests run as root (who may
    write anywhere), else as this user."""
    options = {"user": 65534, "group": 65534} if os.geteuid() == 0 else {}
    return subprocess.run(
        command(*args),
        capture_output=True,
        text=True,
        env=child_environment(MPLBACKEND="Agg", MPLCONFIGDIR=str(cwd), HOME=str(cwd)),
        cwd=cwd,
        timeout=120,
        **options,
    )


@pytest.mark.parametrize("subcommand", ["run", "ensemble"])
def test_an_output_folder_that_cannot_be_written_is_refused_before_any_work(small, subcommand):
    import shutil

    where = world_writable_folder()
    try:
        for name in ("m.csv", "s.toml"):
            shutil.copy(small.with_name(name), where / name)
            (where / name).chmod(0o644)
        locked = where / "locked"
        locked.mkdir(mode=0o555)
        locked.chmod(0o555)
        # So many members that running them first would never end.
        extra = ["--members", "1000000000"] if subcommand == "ensemble" else []
        done = run_as_another_user([subcommand, "s.toml", "--out", locked, *extra], where)
        assert done.returncode == 2, done.stderr
        assert done.stderr.strip().splitlines() == [
            f"brinelark {subcommand}: --out {str(locked)!r}: cannot write into the folder: "
            "Permission denied"
        ]
        assert list(locked.iterdir()) == []
    finally:
        shutil.rmtree(where)


# Impossible values: each exits 2 with one line naming the value, before any
# work, leaving no folder behind. OUT is a fresh folder's path, FILE a file.
IMPOSSIBLE = [
    (["run", "S", "--out", "FILE"], "--out", "is a file, not a folder"),
    (["ensemble", "S", "--members", "2", "--out", "FILE"], "--out", "is a file, not a folder"),
    (["run", "S", "--out", "INFILE"], "--out", "cannot make the folder: Not a directory"),
    (["run", "S", "--out", "BADNAME"], "--out", "not valid UTF-8"),
    (["ensemble", "S", "--members", "2", "--out", "BADNAME"], "--out", "not valid UTF-8"),
    (
        ["ensemble", "S", "--members", "99999999999", "--out", "OUT"],
        "--members must be at most 2147483647",
        "99999999999",
    ),
    (
        ["ensemble", "S", "--members", "2", "--scheduler", "nonsense", "--out", "OUT"],
        "--scheduler",
        "'nonsense' is not one",
    ),
    (
        ["ensemble", "S", "--members", "2", "--scheduler", "tcp://127.0.0.1", "--out", "OUT"],
        "--scheduler",
        "give tcp://host:port",
    ),
    (["run", "S", "--steps", "99999999999", "--out", "OUT"], "run.steps", "at most"),
]


@pytest.mark.parametrize("args, names, says", IMPOSSIBLE)
def test_impossible_command_line_values_exit_2_naming_them(
    small, tmp_path, capfd, args, names, says
):
    blocker = tmp_path / "taken"
    blocker.write_text("a file where the output folder should go")
    bad = os.fsdecode(bytes(tmp_path) + b"/out\xff")
    given = {
        "S": str(small),
        "FILE": str(blocker),
        "INFILE": str(blocker / "sub" / "out"),
        "OUT": str(tmp_path / "out"),
        "BADNAME": bad,
    }
    before = sorted(os.listdir(tmp_path))
    assert main([given.get(a, a) for a in args]) == 2
    err = capfd.readouterr().err.strip()
    assert len(err.splitlines()) == 1 and "Traceback" not in err, err
    assert err.startswith("brinelark") and names in err and says in err
    assert sorted(os.listdir(tmp_path)) == before
    assert blocker.read_text() == "a file where the output folder should go"


def test_a_refused_write_of_the_finished_ensemble_keeps_the_results(small, tmp_path, capsys):
    import brinelark_tools as bt

    out = tmp_path / "o"
    (out / "ensemble.nc").mkdir(parents=True)  # in the way, found only at the end
    status = main(
        ["ensemble", str(small), "--members", "3", "--seed", "5", "--out", str(out)]
        + ["--threads", "2", "--no-progress", "--no-pictures"]
    )
    assert status == 1
    (line,) = capsys.readouterr().err.strip().splitlines()
    assert line.startswith(f"brinelark ensemble: could not write {out / 'ensemble.nc'}")
    kept = pathlib.Path(line.rpartition("the results are kept in ")[2])
    try:
        expected = bt.ensemble(Scenario.load(small), 3, seed=5, executor=1)
        with xr.open_dataset(kept) as written:
            for name in ("probability", "arrival", "member_seed", "cells_oiled"):
                np.testing.assert_array_equal(written[name].values, expected[name].values)
    finally:
        kept.unlink()
    assert sorted(p.name for p in out.iterdir()) == ["ensemble.nc"]


# --- Files where a scenario or a map is needed -----------------------------------------


def run_with_stdin(args, data, cwd):
    """The command with ``data`` written into its standard input through a
    pipe, as `cat x | brinelark ...` gives it."""
    proc = subprocess.Popen(
        command(*args),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=cwd,
        env=child_environment(MPLBACKEND="Agg"),
    )

    def feed():
        try:
            proc.stdin.write(data)
            proc.stdin.close()
        except BrokenPipeError:
            pass  # the command stopped reading, as it may

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        out, err = proc.communicate(timeout=120)
    finally:
        writer.join(timeout=60)
    return proc.returncode, out.decode(), err.decode()


def same_run(first, second):
    with open_run(first) as a, open_run(second) as b:
        for name in ("step", "density", "particles", "first_arrival"):
            np.testing.assert_array_equal(a[name].values, b[name].values, err_msg=name)


def test_a_scenario_piped_on_stdin_takes_its_map_from_the_working_folder(small, tmp_path):
    assert main(["run", str(small), "--out", str(tmp_path / "file"), "--no-pictures"]) == 0
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    status, out, err = run_with_stdin(
        ["run", "/dev/stdin", "--out", elsewhere / "piped", "--no-pictures"],
        small.read_bytes(),
        cwd=tmp_path,  # where m.csv is
    )
    assert status == 0, err
    same_run(tmp_path / "file" / "run.nc", elsewhere / "piped" / "run.nc")


def test_a_map_piped_on_stdin_is_read_as_the_engine_reads_it(small, tmp_path):
    assert main(["run", str(small), "--out", str(tmp_path / "file"), "--no-pictures"]) == 0
    piped = tmp_path / "piped.toml"
    piped.write_text(small.read_text().replace('"m.csv"', '"/dev/stdin"'))
    status, out, err = run_with_stdin(
        ["run", piped, "--out", tmp_path / "piped", "--no-pictures"],
        (tmp_path / "m.csv").read_bytes(),
        cwd=tmp_path,
    )
    assert status == 0, err
    same_run(tmp_path / "file" / "run.nc", tmp_path / "piped" / "run.nc")


def test_a_scenario_too_large_from_a_pipe_is_refused(tmp_path):
    from brinelark_tools.scenario import SIZE_LIMIT

    status, out, err = run_with_stdin(
        ["run", "/dev/stdin", "--out", tmp_path / "o"], b"#" * (SIZE_LIMIT + 4096), tmp_path
    )
    assert status == 2
    assert (
        err.strip() == "brinelark: /dev/stdin: holds more than 16 MiB; a scenario file holds less"
    )
    assert not (tmp_path / "o").exists()


def deep(path):
    path.write_text('title = "deep"\n' + "a = " + "[" * 200_000 + "]" * 200_000 + "\n")


def digits(path):
    path.write_text(textwrap.dedent(SMALL).replace("steps = 20", "steps = " + "7" * 5001))


def large(path):
    from brinelark_tools.scenario import SIZE_LIMIT

    with open(path, "wb") as handle:
        handle.truncate(SIZE_LIMIT + 1)  # sparse: no disk spent


def zero_map(path):
    path.write_text(textwrap.dedent(SMALL).replace('"m.csv"', '"/dev/zero"'))


# Each: what SCENARIO is made into (or the path given instead), extra
# arguments, and the one line that says why it is refused.
REFUSED_FILES = [
    (None, ["run", "/dev/zero"], "brinelark: /dev/zero: is a device, not a scenario file"),
    (None, ["run", "FOLDER"], "brinelark: FOLDER: is a folder, not a scenario file"),
    (
        large,
        ["run", "SCENARIO"],
        "brinelark: SCENARIO: is 16,777,217 bytes; a scenario file holds at most 16 MiB",
    ),
    (
        deep,
        ["run", "SCENARIO"],
        "brinelark: SCENARIO:2: arrays or tables nested more than 100 deep",
    ),
    (
        digits,
        ["ensemble", "SCENARIO", "--members", "2"],
        "brinelark: SCENARIO:2: an integer of more than 4300 digits",
    ),
    (
        None,
        ["run", "SMALL", "--set", "run.steps=" + "7" * 5001],
        "brinelark: --set: run.steps: an integer of more than 4300 digits",
    ),
    (
        None,
        ["run", "SMALL", "--set", "perturb.x=" + "[" * 20_000 + "]" * 20_000],
        "brinelark: --set: perturb.x: arrays or tables nested more than 100 deep",
    ),
    (
        None,
        ["run", "SMALL", "--set", "run.steps=" + "7" * 4000],
        # A value beyond the limit is quoted cut short, the message one line.
        "brinelark: SMALL: run.steps: must be at most 2147483647, got "
        + "7" * 18
        + "..."
        + "7" * 19,
    ),
    (
        zero_map,
        ["run", "SCENARIO"],
        "brinelark: SCENARIO:5: map.file: /dev/zero is a device, not a file",
    ),
]


@pytest.mark.parametrize("make, args, says", REFUSED_FILES)
def test_files_that_are_no_scenario_exit_2_in_one_line(small, tmp_path, capsys, make, args, says):
    scenario = tmp_path / "x.toml"
    if make is not None:
        make(scenario)
    names = {"SCENARIO": str(scenario), "SMALL": str(small), "FOLDER": str(tmp_path)}
    argv = [names.get(a, a) for a in args]
    assert main([*argv, "--out", str(tmp_path / "o")]) == 2
    expected = says
    for name, value in names.items():
        expected = expected.replace(name, value)
    assert capsys.readouterr().err.strip() == expected
    assert not (tmp_path / "o").exists()


# --- Stopping -------------------------------------------------------------------------


@pytest.mark.not_sanitized
@pytest.mark.parametrize(
    "sent, status, said",
    [
        (signal.SIGINT, 1, "interrupted after"),
        (signal.SIGTERM, 143, "interrupted by SIGTERM after"),
        (signal.SIGHUP, 129, "interrupted by SIGHUP after"),
    ],
)
def test_a_signal_stops_a_run_leaving_a_file_that_opens(small, tmp_path, sent, status, said):
    small.write_text(small.read_text().replace("every = 5", "every = 1"))
    out = tmp_path / "o"
    proc = start("run", endless(small), "--out", out, "--no-progress")
    wait_for(lambda: (out / "run.nc").exists() and busy(proc, 1.5), proc, "the run never ran")
    proc.send_signal(sent)
    returncode, stdout, stderr = finish(proc)
    assert returncode == status, stderr
    (line,) = stderr.strip().splitlines()
    assert line.startswith(f"brinelark: {said}") and str(out / "run.nc") in line
    assert "released" in stdout
    with open_run(out / "run.nc") as ds:
        assert ds.sizes["time"] > 2
        assert ds["step"].values.tolist() == list(range(ds.sizes["time"]))
    assert not (out / LOCK_NAME).exists()


@pytest.mark.not_sanitized
@pytest.mark.parametrize("sent, status", [(signal.SIGINT, 1), (signal.SIGTERM, 143)])
def test_a_signal_stops_an_ensemble_on_threads_without_waiting_for_its_members(
    small, tmp_path, sent, status
):
    # Each member would step for minutes: the ensemble ends only if its
    # running members stop when asked.
    out = tmp_path / "o"
    proc = start(
        "ensemble", endless(small), "--members", "4", "--threads", "2", "--out", out,
        "--no-progress",
    )  # fmt: skip
    wait_for(lambda: busy(proc, 4.0), proc, "the members never ran")
    proc.send_signal(sent)
    returncode, _, stderr = finish(proc, wait=30)
    assert returncode == status
    assert stderr.strip().splitlines()[-1].startswith("brinelark: interrupted")
    assert not out.exists()


# --- Schedulers that will not do ------------------------------------------------------------


def serve(reply):
    """A TCP service on loopback that answers each connection with
    ``reply`` (another protocol than Dask's); its address and a stop."""
    server = socket.create_server(("127.0.0.1", 0))
    server.settimeout(0.2)
    done = threading.Event()

    def loop():
        while not done.is_set():
            try:
                conn, _ = server.accept()
            except TimeoutError:
                continue
            with conn:
                conn.settimeout(2)
                try:
                    conn.recv(4096)
                    conn.sendall(reply)
                    conn.recv(4096)
                except OSError:
                    pass
        server.close()

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()
    host, port = server.getsockname()
    return f"tcp://{host}:{port}", done


def closed_port():
    """A loopback port nobody listens at."""
    with socket.create_server(("127.0.0.1", 0)) as s:
        return s.getsockname()[1]


# Distributed reads the first bytes of an SSH or HTTP reply as the length of
# a message and asks numpy for that much memory: the release build raises
# MemoryError, which becomes the refusal, but the sanitizer's allocator
# aborts the process on a request that large.
@pytest.mark.not_sanitized
@pytest.mark.parametrize(
    "kind, says",
    [
        ("silent", "no Dask scheduler answers at ADDRESS (waited 5 s)"),
        # Dask reads another protocol's bytes as a frame length of exabytes:
        # the sanitizers' allocator ends the process at that request.
        pytest.param(
            "ssh",
            "what answers at ADDRESS is not a Dask scheduler (it speaks another protocol)",
            marks=pytest.mark.not_sanitized,
        ),
        pytest.param(
            "http",
            "what answers at ADDRESS is not a Dask scheduler (it speaks another protocol)",
            marks=pytest.mark.not_sanitized,
        ),
    ],
)
def test_a_scheduler_address_that_will_not_do_is_one_line_naming_it(
    small, tmp_path, capfd, kind, says
):
    pytest.importorskip("distributed")
    replies = {
        "ssh": b"SSH-2.0-OpenSSH_9.6\r\n",
        "http": b"HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
    }
    stop = None
    if kind == "silent":
        address = f"tcp://127.0.0.1:{closed_port()}"
    else:
        address, stop = serve(replies[kind])
    try:
        argv = ["ensemble", str(small), "--members", "2", "--scheduler", address]
        assert main([*argv, "--out", str(tmp_path / "o")]) == 2
    finally:
        if stop is not None:
            stop.set()
    err = capfd.readouterr().err.strip()
    said = says.replace("ADDRESS", address)
    assert err.splitlines() == [f"brinelark ensemble: --scheduler: {said}"]
    assert not (tmp_path / "o").exists()
    # The client that never connected is not left as the process's default,
    # where xarray would ask it for a lock to write any file with.
    xr.Dataset({"a": ("x", [1, 2])}).to_netcdf(tmp_path / "after.nc")


def start_scheduler(folder):
    """A Dask scheduler and one worker of two threads, each its own process
    on loopback; the address and both processes."""
    import json

    file = folder / "scheduler.json"
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    env = child_environment()
    scheduler = subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1"]
        + ["--port", "0", "--dashboard-address", "127.0.0.1:0", "--scheduler-file", str(file)],
        env=env,
        **quiet,
    )
    wait_for(lambda: file.exists() and file.stat().st_size > 0, scheduler, "no scheduler")
    address = json.loads(file.read_text())["address"]
    worker = subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "2"]
        + ["--no-dashboard", "--local-directory", str(folder)],
        env=env,
        **quiet,
    )
    return address, scheduler, worker


@pytest.mark.not_sanitized
@pytest.mark.parametrize("event", ["scheduler dies", "Ctrl-C"])
def test_an_ensemble_on_a_scheduler_ends_in_one_line_when_stopped_or_lost(small, tmp_path, event):
    distributed = pytest.importorskip("distributed")
    address, scheduler, worker = start_scheduler(tmp_path)
    proc = None
    try:
        with distributed.Client(address, timeout=30) as client:
            client.wait_for_workers(1, timeout=60)
            proc = start(
                "ensemble", endless(small), "--members", "4", "--scheduler", address,
                "--out", tmp_path / "o", "--no-progress",
            )  # fmt: skip
            wait_for(lambda: any(client.processing().values()), proc, "no member ran")
            time.sleep(0.5)
            if event == "Ctrl-C":
                proc.send_signal(signal.SIGINT)
                returncode, _, stderr = finish(proc, wait=30)
                assert returncode == 1
                assert stderr.strip().splitlines() == ["brinelark: interrupted"]
                # The members stop too, though each would run for minutes:
                # the worker's two threads are free for other work.
                assert [f.result(timeout=30) for f in client.map(abs, [-1, -2])] == [1, 2]
                return
        scheduler.kill()
        returncode, _, stderr = finish(proc, wait=30)
        assert returncode == 1
        assert stderr.strip().splitlines() == [
            f"brinelark ensemble: lost the Dask scheduler at {address} after 0 of 4 members; "
            "no ensemble was made"
        ]
    finally:
        for child in (proc, worker, scheduler):
            if child is not None and child.poll() is None:
                child.kill()
                child.communicate()


# --- One Simulation ----------------------------------------------------------------


@pytest.mark.parametrize(
    "cells, shown",
    [
        (np.array([[2**32 + 10], [2**32 + 15]], dtype=np.int64), "(4294967306, 4294967311)"),
        (np.array([[2**64 - 1], [15]], dtype=np.uint64), "(18446744073709551615, 15)"),
        (np.array([[10, -1], [15, 4]], dtype=np.int64), "(-1, 4)"),
        (np.array([[10, 20], [15, 4]], dtype=np.int32), "(20, 4)"),
        (np.array([[10], [30]], dtype=np.int16), "(10, 30)"),
    ],
)
def test_sources_off_the_map_are_refused_not_wrapped(small, cells, shown):
    import brinelark_tools as bt

    with pytest.raises(ValueError) as caught:
        bt.Simulation(small, sources=cells, console=False)
    assert str(caught.value) == f"sources: cell {shown} lies outside the 20 x 30 map"


def test_sources_on_the_map_are_taken_as_given(small):
    import brinelark_tools as bt

    sim = bt.Simulation(small, sources=np.array([[10, 0], [15, 29]], dtype=np.uint64))
    assert np.array(sim.engine.source_points).tolist() == [[10, 0], [15, 29]]


def test_one_simulation_run_from_two_threads_is_one_run_and_one_refusal(small):
    import brinelark_tools as bt

    small.write_text(small.read_text().replace("steps = 20", "steps = 3000"))
    sim = bt.Simulation(small, console=False)
    barrier = threading.Barrier(2)
    results, errors = [], []

    def work():
        barrier.wait()
        try:
            results.append(bt.run(sim))
        except (RuntimeError, ValueError) as error:
            errors.append(error)

    threads = [threading.Thread(target=work) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert len(results) == 1 and len(errors) == 1
    # Refused at once while the other runs, or after it for the steps it took.
    assert re.fullmatch(
        r"this Simulation is being run by another thread; make a Simulation for each "
        r"thread that runs one|the simulation has already run 3000 steps",
        str(errors[0]),
    )
    assert sim.steps_done == 3000
    alone = bt.run(bt.Simulation(small, console=False))
    assert results[0]["step"].values.tolist() == alone["step"].values.tolist()
    for name in ("density", "particles", "first_arrival"):
        np.testing.assert_array_equal(results[0][name].values, alone[name].values)


def test_advance_from_a_second_thread_during_a_run_is_refused(small):
    import brinelark_tools as bt

    sim = bt.Simulation(endless(small), console=False)
    sim.claim()  # as a run does, for its whole length
    try:
        refused = []

        def other():
            try:
                sim.advance(1)
            except RuntimeError as error:
                refused.append(str(error))

        thread = threading.Thread(target=other)
        thread.start()
        thread.join(timeout=60)
        assert refused and "being run by another thread" in refused[0]
        assert sim.steps_done == 0
        sim.advance(2)  # the holder goes on
    finally:
        sim.release()
    assert sim.steps_done == 2


# --- ./dev python and the files a user names ---------------------------------------


def test_the_build_environment_sees_the_folders_of_the_paths_named(tmp_path):
    """What `./dev python ... run /abs/x.toml --out /abs/new/out` mounts in
    the build environment: the folder ./dev started in, the scenario's
    folder, the nearest existing folder above an output not made yet; not
    the checkout (there already), not a folder inside another, not the
    environment's own system folders."""
    root = pathlib.Path(__file__).resolve().parents[2]
    for name in ("caller/sub", "data", "outs"):
        (tmp_path / name).mkdir(parents=True)
    (tmp_path / "data" / "x.toml").write_text("")
    (tmp_path / "caller" / "sub" / "m.csv").write_text("")
    done = subprocess.run(
        [
            "bash",
            str(root / "tools" / "env-root"),
            "visible",
            "--see",
            str(tmp_path / "caller"),
            "python3.14",
            "-m",
            "brinelark_tools.cli",
            "run",
            str(tmp_path / "data" / "x.toml"),
            f"--out={tmp_path / 'outs' / 'new' / 'run'}",
            "--set",
            f"map.file={tmp_path / 'caller' / 'sub' / 'm.csv'}",
            str(root / "examples" / "coast.toml"),
            "/usr/share/brinelark-nowhere/x.toml",
            "relative/x.toml",
        ],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert sorted(done.stdout.splitlines()) == [
        str(tmp_path / "caller"),
        str(tmp_path / "data"),
        str(tmp_path / "outs"),
    ]
    assert done.stderr.strip() == (
        "tools/env-root: /usr/share/brinelark-nowhere/x.toml is not made visible inside the "
        "build environment: it would hide the environment's own /usr"
    )
