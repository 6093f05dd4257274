"""Start-up of the ``brinelark`` command: the time from starting
``brinelark run`` on the example coast (100 steps, NetCDF, no progress bar,
no pictures) to the engine's first step, median over several fresh
processes, beside the goal of 0.3 s.

Each process is timed from just before it is started to the moment its
engine is first asked to step (reported by the child on the system's
monotonic clock, which every process shares, with the processor time it
had used by then), so the figure holds the
interpreter's own start, the imports, reading the scenario, building the
engine and making the output file. Compiled bytecode is kept in a folder of
the benchmark's own, as an installed package keeps it, and made by one run
before those timed.

    ./dev python bench/startup.py [--runs N]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCENARIO = ROOT / "examples" / "coast.toml"
GOAL = 0.3  # seconds before the first step

# The child: the command as its console script runs it, with the engine's
# `advance` wrapped to say when it is first called.
CHILD = """\
import sys, time
import brinelark
first = brinelark.brinelark.advance
def advance(self, *args, **kwargs):
    now, cpu = time.perf_counter(), time.process_time()
    print(f"first-step {now!r} {cpu!r}", file=sys.stderr, flush=True)
    brinelark.brinelark.advance = first
    return first(self, *args, **kwargs)
brinelark.brinelark.advance = advance
from brinelark_tools.cli import main
sys.exit(main(sys.argv[1:]))
"""


def one_run(folder: pathlib.Path, env: dict[str, str]) -> tuple[float, float]:
    """Seconds from starting one `brinelark run` to its first step, and the
    processor time the process had spent by then."""
    out = folder / f"run-{time.monotonic_ns()}"
    command = [sys.executable, "-c", CHILD, "run", str(SCENARIO), "--steps", "100"]
    command += ["--out", str(out), "--no-progress", "--no-pictures"]
    started = time.perf_counter()
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise SystemExit(f"brinelark run failed ({done.returncode}):\n{done.stderr}")
    said = [line for line in done.stderr.splitlines() if line.startswith("first-step ")]
    if not said:
        raise SystemExit(f"brinelark run never stepped:\n{done.stderr}")
    _, at, cpu = said[0].split()
    return float(at) - started, float(cpu)


def floor(env: dict[str, str]) -> float:
    """Seconds to start the interpreter and import the compiled module (and
    numpy with it), which every run pays before any of the package."""
    started = time.perf_counter()
    subprocess.run([sys.executable, "-c", "import brinelark"], env=env, check=True, timeout=300)
    return time.perf_counter() - started


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=9, help="timed processes (default 9)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="brinelark-startup-") as work:
        folder = pathlib.Path(work)
        env = dict(os.environ)
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        env["PYTHONPYCACHEPREFIX"] = str(folder / "bytecode")
        one_run(folder, env)  # compiles and caches the bytecode
        runs = [one_run(folder, env) for _ in range(args.runs)]
    times = [wall for wall, _ in runs]
    median = statistics.median(times)
    cpu = statistics.median(cpu for _, cpu in runs)
    least = statistics.median(floor(env) for _ in range(args.runs))
    print(f"brinelark run, 100 steps of {SCENARIO.name}: time before the first step")
    print(f"  median of {args.runs} fresh processes  {median:.3f} s   (goal at most {GOAL} s)")
    print(f"  fastest {min(times):.3f} s, slowest {max(times):.3f} s")
    # Less swayed than the wall time by other work on the machine.
    print(f"  processor time by the first step, median  {cpu:.3f} s")
    print(f"  of which python with numpy and the compiled module  {least:.3f} s")
    print(f"  {'within' if median <= GOAL else 'OVER'} the goal")


if __name__ == "__main__":
    main()
