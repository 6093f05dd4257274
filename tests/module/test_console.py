"""The engine's console when standard output fails: a write that fails (a full
device, a full non-blocking pipe) loses that line only, and the lines after
it reach the stream again. Each case runs in a child process, which points
its own file descriptor 1 at the failing file."""

import json
import subprocess
import sys
import textwrap

import pytest

CHILD_SETUP = textwrap.dedent("""
    import json, os, sys
    import numpy as np
    import brinelark

    sim = brinelark.brinelark(np.ones((3, 3), dtype=np.int32), _random_seed=1)
    sim.reset()

    def refuse(values):
        # A refused wind prints its message on the engine's console.
        try:
            sim.set_wind(values)
        except RuntimeError:
            pass

    def missing_map():
        try:
            brinelark.brinelark("/no/such/dir/lost.csv")
        except RuntimeError:
            pass

    def drain(reader):
        # All a non-blocking pipe holds now.
        taken = b""
        while True:
            try:
                taken += os.read(reader, 1 << 16)
            except BlockingIOError:
                return taken

    saved = os.dup(1)
""")

# Each case: a body that points fd 1 somewhere failing, makes a line there,
# puts fd 1 back and makes more lines; what the parent must read from the
# child's own standard output; what the body reports through `report`.
DEV_FULL = """
full = os.open("/dev/full", os.O_WRONLY)
os.dup2(full, 1)
refuse([])
missing_map()
os.dup2(saved, 1)
refuse([1.0, 2.0, 3.0])
missing_map()
report = {}
"""

FULL_PIPE = """
reader, writer = os.pipe()
os.set_blocking(writer, False)
os.set_blocking(reader, False)
stuffed = 0
for size in (65536, 4096, 512, 64, 1):
    while True:
        try:
            stuffed += os.write(writer, b"x" * size)
        except BlockingIOError:
            break
os.dup2(writer, 1)
refuse([])  # EAGAIN: lost
drained = drain(reader)
refuse([1.0, 2.0, 3.0])
missing_map()
os.dup2(saved, 1)
after = drain(reader)
refuse([1.0, 2.0, 3.0, 4.0])
report = {"stuffed_all_drained": drained == b"x" * stuffed, "after": after.decode()}
"""

SHAPE_0 = "bad wind speed shape 1x0 when it should be 2x1\n"
SHAPE_3 = "bad wind speed shape 1x3 when it should be 2x1\n"
SHAPE_4 = "bad wind speed shape 1x4 when it should be 2x1\n"
MISSING = '\x1b[1;31mmap "lost.csv" does not exist\x1b[0m\n'


def run_child(body):
    script = CHILD_SETUP + body + "\nos.write(2, json.dumps(report).encode())\n"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout.decode(), json.loads(done.stderr.decode().splitlines()[-1])


@pytest.mark.parametrize(
    "body, out, report",
    [
        (DEV_FULL, SHAPE_3 + MISSING, {}),
        (FULL_PIPE, SHAPE_4, {"stuffed_all_drained": True, "after": SHAPE_3 + MISSING}),
    ],
    ids=["dev-full", "full-non-blocking-pipe"],
)
def test_a_failed_write_loses_only_its_own_line(body, out, report):
    got_out, got_report = run_child(body)
    assert got_out == out
    assert got_report == report
