"""Map files that are not regular files: pipes, FIFOs, /dev/stdin and process
substitution give exactly the map that a regular file with the same bytes
gives, and a constructor waiting for a FIFO's writer blocks only its own
thread. Also the paths and lines the reader refuses."""

import ast
import inspect
import os
import pathlib
import signal
import subprocess
import sys

import numpy as np
import pytest
from children import as_from_a_terminal

import brinelark


def summary(sim):
    """What a fixed-seed scenario on a map shows: its shape, the sources drawn
    from its water cells and the particles after a few steps. Two maps that
    differ in a row or in their water give different summaries."""
    sim.reset(11)
    for _ in range(3):
        sim.step()
    return (
        sim.density.shape,
        np.array(sim.source_points).tolist(),
        np.array(sim.contamination_position).round(9).tolist(),
    )


# The child processes print the same summary of the map they read.
SUMMARY = "import numpy as np\n\n" + inspect.getsource(summary)

CHILD = (
    SUMMARY
    + r"""
import sys
import brinelark

print(repr(summary(brinelark.brinelark(sys.argv[1], _number_of_sources=2, _random_seed=5))))
"""
)


def make(source):
    return brinelark.brinelark(source, _number_of_sources=2, _random_seed=5)


def child_env():
    # The child imports the same brinelark as these tests.
    env = dict(os.environ)
    module_dir = str(pathlib.Path(brinelark.__file__).parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    return env


def run_child(args, **kwargs):
    result = subprocess.run(
        args,
        capture_output=True,
        text=True,
        timeout=120,
        env=child_env(),
        check=False,
        **kwargs,
    )
    assert result.returncode == 0, result.stderr
    # The engine's console lines come first; the summary is the last line.
    return ast.literal_eval(result.stdout.splitlines()[-1])


def text_of(grid, sep=","):
    return "".join(sep.join(str(v) for v in row) + "\n" for row in grid)


def wide_map(rows=40, cols=2500):
    """Rows far longer than a pipe's buffer, with land in a pattern that no
    lost or shifted row would keep."""
    y, x = np.mgrid[0:rows, 0:cols]
    return np.where((3 * x + 7 * y) % 11 == 0, 0, 1).astype(np.int32)


def test_dev_stdin_from_a_pipe_reads_every_row():
    # The pipe's first buffer once went to the opens before the reading one.
    out = run_child(
        [
            "sh",
            "-c",
            'yes 1,1,1 | head -3000 | "$0" -c "$1" /dev/stdin',
            sys.executable,
            CHILD,
        ]
    )
    assert out == summary(make(np.ones((3000, 3), dtype=np.int32)))
    assert out[0] == (3000, 3)


def test_wide_map_through_a_pipe():
    grid = wide_map()
    out = run_child([sys.executable, "-c", CHILD, "/dev/stdin"], input=text_of(grid, ";"))
    assert out == summary(make(grid))


def test_process_substitution(tmp_path):
    grid = wide_map(rows=25, cols=300)
    path = tmp_path / "coast.csv"
    path.write_text(text_of(grid, " "))
    out = run_child(["bash", "-c", '"$0" -c "$1" <(cat "$2")', sys.executable, CHILD, str(path)])
    assert out == summary(make(grid))


def csv_and_fifo(folder, grid):
    """The map as coast.csv, and beside it a FIFO, coast.fifo, nobody writes to yet."""
    path = folder / "coast.csv"
    path.write_text(text_of(grid))
    fifo = folder / "coast.fifo"
    os.mkfifo(fifo)
    return path, fifo


def test_fifo_fed_once_by_another_process(tmp_path):
    grid = wide_map(rows=30, cols=1000)
    path, fifo = csv_and_fifo(tmp_path, grid)
    # The writer opens, writes everything once and goes away.
    writer = subprocess.Popen(["sh", "-c", 'exec cat "$0" > "$1"', str(path), str(fifo)])
    try:
        from_fifo = make(str(fifo))
    finally:
        assert writer.wait(timeout=60) == 0
    assert summary(from_fifo) == summary(make(str(path))) == summary(make(grid))


# While one thread's constructor waits in open() for the FIFO's writer, this
# thread runs Python: it watches the kernel report the other thread blocked on
# the FIFO, and only then becomes the writer itself. A constructor holding the
# interpreter lock would stop it for good, hence the child process and its
# time limit.
WAITING = (
    SUMMARY
    + r"""
import sys
import threading
import brinelark

fifo, text = sys.argv[1], open(sys.argv[2]).read()
made = {}
thread = threading.Thread(
    target=lambda: made.update(sim=brinelark.brinelark(fifo, _number_of_sources=2, _random_seed=5)))
thread.start()
wchan = ""
while "partner" not in wchan and "fifo" not in wchan:
    with open(f"/proc/self/task/{thread.native_id}/wchan") as f:
        wchan = f.read()
assert thread.is_alive() and "sim" not in made
with open(fifo, "w") as f:
    f.write(text)
thread.join()
print(repr(summary(made["sim"])))
"""
)


def test_waiting_for_a_fifo_blocks_only_the_constructing_thread(tmp_path):
    grid = wide_map(rows=20, cols=200)
    path, fifo = csv_and_fifo(tmp_path, grid)
    out = run_child([sys.executable, "-c", WAITING, str(fifo), str(path)])
    assert out == summary(make(grid))


@pytest.mark.parametrize("kind", [str, os.fsencode], ids=["str", "bytes"])
def test_path_with_embedded_nul_is_refused(kind, tmp_path, capfd):
    real = tmp_path / "real.csv"
    real.write_text("1,1\n1,1\n")
    # Cut at the NUL, the path would name the real map.
    for path in (f"{real}\x00/no/such", "\x00"):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            brinelark.brinelark(kind(path), _random_seed=1)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "text, expected, message",
    [
        (
            "1,1\n1,1,1\n",
            IndexError,
            "map line 2 holds 3 integers but the first line has 2 fields",
        ),
        (
            "0;1\n\n# note\n1;1;0;1\n",
            IndexError,
            "map line 4 holds 4 integers but the first line has 2 fields",
        ),
        (
            "1,\r\n0,1\r\n",
            RuntimeError,
            "map line 1 holds 1 integers but the first line has 2 fields",
        ),
    ],
    ids=["next-line", "after-skipped-lines", "crlf-one-column"],
)
def test_line_length_errors_name_line_and_counts(text, expected, message, tmp_path, capfd):
    path = tmp_path / "bad.csv"
    path.write_bytes(text.encode())
    with pytest.raises(expected) as info:
        brinelark.brinelark(str(path), _random_seed=1)
    assert type(info.value) is expected and str(info.value) == message
    assert capfd.readouterr().out == ""


# Ctrl-C while the constructor waits for a FIFO's writer ends the wait with
# KeyboardInterrupt, as it does for Python's own open().
INTERRUPTED = r"""
import sys
import brinelark

print("waiting", flush=True)
try:
    brinelark.brinelark(sys.argv[1])
except KeyboardInterrupt:
    print("interrupted")
"""


def test_ctrl_c_ends_a_wait_on_a_fifo(tmp_path):
    fifo = tmp_path / "coast.fifo"
    os.mkfifo(fifo)
    with subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED, str(fifo)],
        stdout=subprocess.PIPE,
        text=True,
        env=child_env(),
        preexec_fn=as_from_a_terminal,
    ) as child:
        try:
            assert child.stdout.readline() == "waiting\n"
            wchan = ""
            while "partner" not in wchan and "fifo" not in wchan:
                wchan = pathlib.Path(f"/proc/{child.pid}/wchan").read_text()
            child.send_signal(signal.SIGINT)
            assert child.communicate(timeout=60)[0] == "interrupted\n"
            assert child.returncode == 0
        finally:
            if child.poll() is None:
                child.kill()
