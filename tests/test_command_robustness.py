"""The command under hard use: a run owns its output folder, the output is
checked before any work, impossible values and unusable schedulers are
refused in one line with status 2, and Ctrl-C, SIGTERM and SIGHUP stop runs
and ensembles promptly, leaving files that open."""

import os
import pathlib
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
from children import child_environment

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
    path.write_text("\n".join(",".join(map(str, row)) for row in grid) + "\n")


@pytest.fixture
def small(tmp_path):
    write_map(tmp_path / "m.csv", 20, 30, 3)
    path = tmp_path / "s.toml"
    path.write_text(textwrap.dedent(SMALL))
    return path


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
    given = {"S": str(small), "FILE": str(blocker), "OUT": str(tmp_path / "out"), "BADNAME": bad}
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
        ("ssh", "what answers at ADDRESS is not a Dask scheduler (it speaks another protocol)"),
        ("http", "what answers at ADDRESS is not a Dask scheduler (it speaks another protocol)"),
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
