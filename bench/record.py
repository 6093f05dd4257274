"""Cost of recording a run, against stepping alone.

1. The drifting case of the step benchmark (a 2000 x 2000 map with round
   land patches, a million particles in four plumes, generated cellular
   currents, wind (0.3, -0.2), dt 10, no sources): the same steps bare, then
   recorded to NetCDF and to Zarr with an output time every step and every
   10 steps, without and with the particles' positions. Figures are ratios
   to the bare steps (timed before and after the recorded runs, and
   averaged), measured in one run, in a process that has loaded the file
   libraries already: loading them is a cost of the process, paid once by
   its first recorded run, and is measured on its own, in a fresh process,
   and printed beside (the writer's thread loads them while the first steps
   are made).
2. Memory of that case: the peak resident set of a process that records it
   (every step, each format) against one that only steps it, each in a
   process of its own, both counted above what the process held before it
   made the engine (the interpreter and the libraries): the engine's own
   memory is about 16 bytes a particle and its per-cell arrays. Then a
   process that resumes each recorded run for as many steps again, from
   its checkpoint: its peak should be the recording's.
3. Memory against the number of output times: a small spill on the same
   map with 1,000 output times against 10. Records go to the file as they
   are made, so the two should be alike.

    ./dev python bench/record.py [--quick]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

from brinelark_tools import Scenario, Simulation, record

SIDE = 2000
PARTICLES = 1_000_000
STEPS = 100
# Goals: (positions, output every) -> most times the bare steps.
GOALS = {(False, 1): 2.0, (False, 10): 1.1, (True, 1): 3.0}
MEMORY_GOAL = 2.5


def water_map(seed: int = 120) -> np.ndarray:
    rng = np.random.default_rng(seed)
    grid = np.ones((SIDE, SIDE), dtype=np.int32)
    rows, cols = np.ogrid[0:SIDE, 0:SIDE]
    for _ in range(120):
        r, c = rng.integers(0, SIDE, size=2)
        radius = rng.integers(10, 60)
        box = (
            slice(max(r - radius, 0), r + radius + 1),
            slice(max(c - radius, 0), c + radius + 1),
        )
        grid[box][(rows[box[0]] - r) ** 2 + (cols[:, box[1]] - c) ** 2 <= radius**2] = 0
    return grid


def plume_cloud(grid: np.ndarray, count: int) -> np.ndarray:
    rng = np.random.default_rng(11)
    plumes = [
        (520, 610, 30, 55, 0.40),
        (1210, 1380, 45, 35, 0.25),
        (1530, 480, 25, 70, 0.20),
        (780, 1290, 35, 35, 0.15),
    ]
    kept = []
    for r, c, sr, sc, share in plumes:
        want, got = int(round(count * share)), 0
        while got < want:
            pts = np.stack([rng.normal(r, sr, 2 * want), rng.normal(c, sc, 2 * want)])
            inside = (pts >= 0).all(axis=0) & (pts < SIDE).all(axis=0)
            pts = pts[:, inside]
            pts = pts[:, grid[pts[0].astype(int), pts[1].astype(int)] == 1][:, : want - got]
            kept.append(pts)
            got += pts.shape[1]
    return np.asfortranarray(np.concatenate(kept, axis=1)[:, :count])


def drifting(
    folder: pathlib.Path, every: int, positions: bool = False, steps: int = STEPS
) -> tuple[Scenario, np.ndarray]:
    grid = water_map()
    np.save(folder / "sea.npy", grid)
    path = folder / f"drift{every}{'p' if positions else ''}_{steps}.toml"
    path.write_text(
        textwrap.dedent(f"""\
        [run]
        steps = {steps}
        seed = 3
        [map]
        file = "sea.npy"
        [engine]
        dt = 10.0
        capacity = 2147483647
        fuel = 0
        [sources]
        count = 0
        [output]
        every = {every}
        positions = {"true" if positions else "false"}
    """)
    )
    return Scenario.load(path), plume_cloud(grid, PARTICLES)


def prepared(scenario: Scenario, cloud: np.ndarray) -> Simulation:
    sim = Simulation(scenario, console=False, track_arrival=True)
    sim.engine.reset(3, _wind_speed=np.array([0.3, -0.2]), _contamination_position=cloud)
    sim.engine.track_arrival(True)
    return sim


def bare_seconds(scenario: Scenario, cloud: np.ndarray) -> float:
    sim = prepared(scenario, cloud)
    start = time.perf_counter()
    for _ in range(STEPS):
        sim.advance(1)
    return time.perf_counter() - start


def recorded_seconds(scenario: Scenario, cloud: np.ndarray, path: pathlib.Path) -> float:
    sim = prepared(scenario, cloud)
    start = time.perf_counter()
    record(sim, path, progress=False)
    return time.perf_counter() - start


LOADING = """\
import time
started = time.perf_counter()
import netCDF4, h5py
netcdf = time.perf_counter()
import zarr, numcodecs, xarray
print(netcdf - started, time.perf_counter() - netcdf)
"""


def loading_seconds() -> tuple[float, float]:
    """Seconds a fresh process takes to load the NetCDF writer's libraries,
    then the Zarr writer's (xarray among them, which lays out a new store)."""
    done = subprocess.run(
        [sys.executable, "-c", LOADING], capture_output=True, text=True, check=True
    )
    netcdf, zarr = (float(x) for x in done.stdout.split())
    return netcdf, zarr


def load_the_writers(folder: pathlib.Path) -> None:
    """Records a small run in each format, so that the file libraries are
    loaded before the runs are timed."""
    sea = np.ones((20, 30), dtype=np.int32)
    np.save(folder / "small.npy", sea)
    path = folder / "small.toml"
    path.write_text('[run]\nsteps = 2\n[map]\nfile = "small.npy"\n[sources]\ncells = [[10, 15]]\n')
    for suffix in ("nc", "zarr"):
        record(Scenario.load(path), folder / f"small.{suffix}", progress=False)


def cost_of_recording(folder: pathlib.Path) -> None:
    print(
        f"recording, drifting cloud: {SIDE} x {SIDE} map, {PARTICLES:,} particles, "
        f"{STEPS} steps, generated cellular currents, wind (0.3, -0.2)"
    )
    cases = [(positions, every) for positions in (False, True) for every in (1, 10)]
    scenarios = {case: drifting(folder, case[1], case[0]) for case in cases}
    scenario, cloud = scenarios[(False, 1)]
    netcdf_load, zarr_load = loading_seconds()
    load_the_writers(folder)
    bare_seconds(scenario, cloud)  # first touch of the map, the cloud and the caches
    before = bare_seconds(scenario, cloud)
    timings = {}
    for positions, every in cases:
        for kind, suffix in (("NetCDF", "nc"), ("Zarr", "zarr")):
            scenario, cloud = scenarios[(positions, every)]
            path = folder / f"run{every}{'p' if positions else ''}.{suffix}"
            timings[(kind, positions, every)] = (recorded_seconds(scenario, cloud, path), path)
    bare = (before + bare_seconds(scenario, cloud)) / 2
    print(
        f"  bare steps: {bare / STEPS * 1e3:.1f} ms per step "
        f"(load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors)"
    )
    print(
        f"  loading the file libraries, once per process (not in the figures below): "
        f"NetCDF {netcdf_load:.2f} s ({netcdf_load / bare:.2f}x these bare steps), "
        f"Zarr {zarr_load:.2f} s more ({zarr_load / bare:.2f}x)"
    )
    for (kind, positions, every), (seconds, path) in timings.items():
        ratio = seconds / bare
        goal = GOALS.get((positions, every))
        said = f" (goal <= {goal}x)" if goal else ""
        print(
            f"  {kind:<6} positions {'on ' if positions else 'off'}, an output time every "
            f"{every:>2} steps: {ratio:.2f}x bare{said}, "
            f"{(seconds - bare) / (STEPS // every + 1) * 1e3:.0f} ms per output time, "
            f"file {size_mb(path):.0f} MB"
        )


# The peak resident set of this process's memory: ru_maxrss would carry the
# high-water mark of the benchmark's own process over the exec of a child.
PEAK = """\
def memory(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
"""

ENGINE_CHILD = (
    PEAK
    + """\
import sys, pathlib
import numpy as np
from brinelark_tools import Scenario, Simulation, record
held = memory("VmRSS")
scenario = Scenario.load(sys.argv[1])
cloud = np.load(sys.argv[2])
sim = Simulation(scenario, console=False, track_arrival=True)
sim.engine.reset(3, _wind_speed=np.array([0.3, -0.2]), _contamination_position=cloud)
sim.engine.track_arrival(True)
del cloud
if sys.argv[3] == "bare":
    sim.advance(scenario.run.steps)
else:
    record(sim, pathlib.Path(sys.argv[3]), progress=False)
print(held, memory("VmHWM"))
"""
)


RESUME_CHILD = (
    PEAK
    + """\
import sys, pathlib
from brinelark_tools import resume
held = memory("VmRSS")
resume(pathlib.Path(sys.argv[1]), steps=int(sys.argv[2]), progress=False)
print(held, memory("VmHWM"))
"""
)


def memory_of_the_engine(folder: pathlib.Path) -> None:
    steps = 30
    scenario, cloud = drifting(folder, 1, steps=steps)
    np.save(folder / "cloud.npy", cloud)
    print(
        f"memory, the drifting cloud recorded every step for {steps} steps, "
        "above what the process held before it made the engine:"
    )
    grown = {}
    for what in ("bare", folder / "memory.nc", folder / "memory.zarr"):
        done = subprocess.run(
            [
                sys.executable,
                "-c",
                ENGINE_CHILD,
                str(scenario.origin),
                str(folder / "cloud.npy"),
                str(what),
            ],
            capture_output=True,
            text=True,
            check=True,
        )
        held, peak = (int(x) for x in done.stdout.split()[-2:])
        grown[what] = peak - held
    engine = max(grown.pop("bare"), 1)
    print(f"  stepping alone: peak {engine / 1e6:.0f} MB (the engine's own)")
    for what, size in grown.items():
        print(
            f"  recorded to {pathlib.Path(what).suffix[1:]:<4}: peak {size / 1e6:.0f} MB, "
            f"{size / engine:.2f}x the engine's own (goal < {MEMORY_GOAL}x)"
        )
    for what, size in grown.items():
        done = subprocess.run(
            [sys.executable, "-c", RESUME_CHILD, str(what), str(steps)],
            capture_output=True,
            text=True,
            check=True,
        )
        held, peak = (int(x) for x in done.stdout.split()[-2:])
        print(
            f"  resumed {pathlib.Path(what).suffix[1:]:<4} {steps} steps further: peak "
            f"{(peak - held) / 1e6:.0f} MB, {(peak - held) / engine:.2f}x the engine's own, "
            f"{(peak - held) / size:.2f}x the recording's (goal: about 1x)"
        )


def size_mb(path: pathlib.Path) -> float:
    if path.is_dir():
        return sum(p.stat().st_size for p in path.rglob("*") if p.is_file()) / 1e6
    return path.stat().st_size / 1e6


MEMORY_CHILD = (
    PEAK
    + """\
import sys, pathlib
from brinelark_tools import Scenario, record
record(Scenario.load(sys.argv[1]), pathlib.Path(sys.argv[2]), progress=False)
print(memory("VmHWM"))
"""
)


def memory_of_records(folder: pathlib.Path, quick: bool) -> None:
    outputs = (10, 100 if quick else 1000)
    np.save(folder / "sea.npy", water_map())
    print(f"memory, a small spill on the same {SIDE} x {SIDE} map, an output time every step:")
    peaks = {}
    for records in outputs:
        path = folder / f"spill{records}.toml"
        path.write_text(
            textwrap.dedent(f"""\
            [run]
            steps = {records - 1}
            seed = 5
            [map]
            file = "sea.npy"
            [engine]
            flow = 5.0
            fuel = 100000
            [sources]
            cells = [[1000, 1000], [300, 1700]]
        """)
        )
        done = subprocess.run(
            [
                sys.executable,
                "-c",
                MEMORY_CHILD,
                str(path),
                str(folder / f"spill{records}.nc"),
            ],
            capture_output=True,
            text=True,
            check=True,
        )
        peaks[records] = int(done.stdout.split()[-1])
        print(
            f"  {records:>5} output times: peak {peaks[records] / 1e6:.0f} MB, "
            f"file {size_mb(folder / f'spill{records}.nc'):.0f} MB"
        )
    few, many = outputs
    print(
        f"  peak with {many} against {few}: {peaks[many] / peaks[few]:.2f}x (goal: flat, about 1x)"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="100 output times instead of 1,000")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=pathlib.Path.cwd() / "build") as name:
        folder = pathlib.Path(name)
        cost_of_recording(folder)
        memory_of_the_engine(folder)
        memory_of_records(folder, args.quick)


if __name__ == "__main__":
    main()
