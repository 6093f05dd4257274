"""Forcing from files at engine speed: a 2000 x 2000 map, a million
particles, 600-s steps and hourly records, with currents constant, from a
file on the map's own grid, and from a coarser grid of their own
(regridded), with and without a gridded wind; the peak memory of a run of
6 and of 48 records; then ensembles with constant currents, with file
currents that change in time, and with those and a gridded wind that
changes in time, over 1 to 8 threads.

    ./dev python bench/forcing.py [--size 2000] [--particles 1000000] [--steps 36]

Every figure is a ratio of timings taken in this one run, the cases taken
in turn over several rounds, so that a machine shared with other work
slows them alike: the single runs give the median of each round's ratio
to that round's constant run and their spread, the ensembles the better
of two rounds. The files are written once into
build/bench-forcing/ and kept for the next run.
"""

import argparse
import gc
import os
import pathlib
import resource
import textwrap
import time

import numpy as np
import xarray as xr

import brinelark_tools as bt
from brinelark_tools import Scenario, Simulation

FOLDER = pathlib.Path(__file__).resolve().parents[1] / "build" / "bench-forcing"
START = "2024-03-01T00:00:00"


def folder_of(size, records):
    return FOLDER / f"{size}-{records}"


def write_files(size, records):
    folder = folder_of(size, records)
    folder.mkdir(parents=True, exist_ok=True)
    lat = np.linspace(44.0, 42.0, size)  # falling: north up
    lon = np.linspace(-6.0, -3.0, size)
    stamp = folder / "written.txt"
    if stamp.exists():
        return
    xr.Dataset(
        {"mask": (("lat", "lon"), np.ones((size, size), dtype=np.int8))},
        coords={
            "lat": ("lat", lat, {"units": "degrees_north"}),
            "lon": ("lon", lon, {"units": "degrees_east"}),
        },
    ).to_netcdf(folder / "map.nc")
    hours = np.arange(records, dtype=np.float64)
    rng = np.random.default_rng(1)

    def currents(path, lat_c, lon_c):
        shape = (records, lat_c.size, lon_c.size)
        base = 0.2 + 0.05 * rng.standard_normal((1, lat_c.size, lon_c.size))
        east = (base * (1 + 0.1 * np.sin(hours))[:, None, None]).astype(np.float32)
        north = (0.5 * base * np.cos(hours)[:, None, None]).astype(np.float32)
        xr.Dataset(
            {
                "uo": (("time", "lat", "lon"), east, {"units": "m s-1"}),
                "vo": (("time", "lat", "lon"), np.broadcast_to(north, shape), {"units": "m s-1"}),
            },
            coords={
                "time": ("time", hours, {"units": f"hours since {START}"}),
                "lat": ("lat", lat_c, {"units": "degrees_north"}),
                "lon": ("lon", lon_c, {"units": "degrees_east"}),
            },
        ).to_netcdf(path)

    currents(folder / "same.nc", lat, lon)
    currents(folder / "coarse.nc", np.linspace(44.2, 41.8, 240), np.linspace(354.0, 357.0, 300))
    wind_lat = np.arange(45.0, 40.9, -0.25)
    wind_lon = np.arange(350.0, 360.0, 0.25)
    w = np.full((records, wind_lat.size, wind_lon.size), 6.0, dtype=np.float32)
    xr.Dataset(
        {
            "u10": (("time", "lat", "lon"), w, {"units": "m s-1"}),
            "v10": (("time", "lat", "lon"), -0.5 * w, {"units": "m s-1"}),
        },
        coords={
            "time": ("time", hours, {"units": f"hours since {START}"}),
            "lat": ("lat", wind_lat, {"units": "degrees_north"}),
            "lon": ("lon", wind_lon, {"units": "degrees_east"}),
        },
    ).to_netcdf(folder / "wind.nc")
    stamp.write_text("written\n")


def scenario(currents, wind, steps, folder):
    currents_table = (
        f'kind = "file"\nfile = "{currents}"'
        if currents
        else 'kind = "uniform"\neast = 0.2\nnorth = 0.1'
    )
    wind_table = 'file = "wind.nc"' if wind else "east = 6.0\nnorth = -3.0"
    text = textwrap.dedent(
        f"""
        [run]
        steps = {steps}
        seconds_per_step = 600
        start_time = {START}
        seed = 1
        [map]
        file = "map.nc"
        variable = "mask"
        cell_size = 167.0
        [engine]
        dt = 1.0
        kw = 0.03
        gamma = 0.5
        flow = 0.0
        fuel = 0
        capacity = 1000000
        [sources]
        count = 1
        [currents]
        {currents_table}
        [wind]
        {wind_table}
        """
    )
    return Scenario.from_toml(text, base_dir=folder)


def start_positions(size, particles):
    rng = np.random.default_rng(2)
    centre, spread = size / 2, size / 5
    return np.vstack(
        [rng.uniform(centre - spread, centre + spread, particles) for _ in range(2)]
    ).astype(np.float64)


def run_once(s, size, particles, steps):
    sim = Simulation(s, console=False)
    positions = start_positions(size, particles)
    # The cloud replaces the one particle of the source: same forcing, a
    # million particles.
    u, v = sim.currents()
    sim.engine.reset(
        _source_points_pos=np.array(sim.engine.source_points),
        _v=np.ascontiguousarray(v),
        _u=np.ascontiguousarray(u),
        _wind_speed=np.array(sim.engine.wind_speed),
        _contamination_position=positions,
    )
    sim._held = None  # the reset let go of the records: hand them again
    sim._prepared = -1
    gc.collect()
    started = time.perf_counter()
    sim.advance(steps)
    seconds = time.perf_counter() - started
    sim.close()
    return seconds


def peak_mb():
    """The process's peak resident memory in MB: its own high-water mark
    (VmHWM), which a process started from a large one does not inherit as
    it does ru_maxrss."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def single_runs(size, particles, steps, rounds=7):
    records = steps // 6 + 2
    write_files(size, records)
    print(
        f"One run: {size} x {size} map, {particles:,} particles, {steps} steps of 600 s, "
        f"hourly records ({records}); load average {os.getloadavg()[0]:.1f}"
    )
    cases = [
        ("constant currents and wind", None, False),
        ("currents on the map's grid", "same.nc", False),
        ("currents regridded from 240 x 300", "coarse.nc", False),
        ("regridded currents, gridded wind", "coarse.nc", True),
    ]
    scenarios = [scenario(c, w, steps, folder_of(size, records)) for _, c, w in cases]
    seconds = [[] for _ in cases]
    # Interleaved: every case once a round, so that a load that comes and
    # goes meets all of them alike; each round's ratios are to that round's
    # constant run, and their median is judged.
    for _ in range(rounds):
        for k, s in enumerate(scenarios):
            seconds[k].append(run_once(s, size, particles, steps))
    base = seconds[0]
    print(
        f"{'forcing':<36} {'median s':>8} {'ratio':>7} {'spread':>13}   goal "
        f"(median of {rounds} rounds)"
    )
    for (name, _, _), taken in zip(cases, seconds, strict=True):
        if taken is base:
            print(
                f"{name:<36} {np.median(taken):>8.3f} {1.0:>6.2f}x "
                f"{min(taken):>6.3f}-{max(taken):.3f}s"
            )
            continue
        ratios = np.array(taken) / np.array(base)
        ratio = float(np.median(ratios))
        verdict = "met" if ratio <= 1.3 else "MISSED"
        print(
            f"{name:<36} {np.median(taken):>8.3f} {ratio:>6.2f}x "
            f"{ratios.min():>6.2f}-{ratios.max():.2f}x   <= 1.3x {verdict}"
        )
    print(f"peak resident memory of the process: {peak_mb():.0f} MB")


def memory_by_records(size, particles):
    """The run's peak memory does not grow with the number of records."""
    print("Peak memory by the run's length (fresh processes, currents on the map's grid):")
    import subprocess
    import sys

    found = []
    for records in (6, 48):
        steps = 6 * (records - 2)
        write_files(size, steps // 6 + 2)
        code = (
            "import sys; sys.path.insert(0, %r); import forcing as f; "
            "s = f.scenario('same.nc', False, %d, f.folder_of(%d, %d)); "
            "f.run_once(s, %d, %d, %d); print(f.peak_mb())"
        ) % (
            str(pathlib.Path(__file__).parent),
            steps,
            size,
            steps // 6 + 2,
            size,
            particles,
            steps,
        )
        out = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, check=True
        )
        found.append(float(out.stdout))
        print(f"  {steps:>3} steps, {records} records in the file: {found[-1]:.0f} MB")
    print(f"  48 records against 6: {found[1] / found[0]:.2f}x the peak")


def ensemble_scaling(members, steps):
    every = os.cpu_count() or 1
    folder = FOLDER / "ensemble"
    folder.mkdir(parents=True, exist_ok=True)
    lat = np.linspace(44.0, 43.0, 200)
    lon = np.linspace(-5.0, -3.5, 300)
    hours = np.arange(steps // 6 + 2, dtype=np.float64)
    east = 0.2 + 0.05 * np.sin(hours)[:, None, None] + np.zeros((1, 60, 80))
    xr.Dataset(
        {
            "uo": (("time", "lat", "lon"), east, {"units": "m s-1"}),
            "vo": (("time", "lat", "lon"), 0.3 * east, {"units": "m s-1"}),
        },
        coords={
            "time": ("time", hours, {"units": f"hours since {START}"}),
            "lat": ("lat", np.linspace(44.1, 42.9, 60), {"units": "degrees_north"}),
            "lon": ("lon", np.linspace(-5.1, -3.4, 80), {"units": "degrees_east"}),
        },
    ).to_netcdf(folder / "ocean.nc")
    wind_lat, wind_lon = np.arange(44.5, 42.4, -0.25), np.arange(354.5, 357.1, 0.25)
    gust = 1.0 + 0.2 * np.cos(hours)[:, None, None] + np.zeros((1, wind_lat.size, wind_lon.size))
    spread = np.linspace(0.8, 1.2, wind_lon.size)[None, None, :]
    xr.Dataset(
        {
            "u10": (
                ("time", "lat", "lon"),
                (5.0 * gust * spread).astype(np.float32),
                {"units": "m s-1"},
            ),
            "v10": (("time", "lat", "lon"), (1.0 * gust).astype(np.float32), {"units": "m s-1"}),
        },
        coords={
            "time": ("time", hours, {"units": f"hours since {START}"}),
            "lat": ("lat", wind_lat, {"units": "degrees_north"}),
            "lon": ("lon", wind_lon, {"units": "degrees_east"}),
        },
    ).to_netcdf(folder / "weather.nc")
    xr.Dataset(
        {"mask": (("lat", "lon"), np.ones((200, 300), dtype=np.int8))},
        coords={
            "lat": ("lat", lat, {"units": "degrees_north"}),
            "lon": ("lon", lon, {"units": "degrees_east"}),
        },
    ).to_netcdf(folder / "map.nc")
    text = f"""
        [run]
        steps = {steps}
        seconds_per_step = 600
        start_time = {START}
        seed = 3
        [map]
        file = "map.nc"
        variable = "mask"
        [engine]
        dt = 1.0
        kw = 0.03
        gamma = 0.5
        flow = 200.0
        fuel = 20000
        [sources]
        cells = [[100, 150]]
        [currents]
        kind = "file"
        file = "ocean.nc"
        [wind]
        east = 5.0
        north = 1.0
        [perturb]
        wind_speed = {{normal = [1.0, 0.2]}}
        """
    counts = sorted({n for n in (1, 2, 4, 8) if n <= every})
    constant = text.replace(
        'kind = "file"\n        file = "ocean.nc"',
        'kind = "uniform"\n        east = 0.2\n        north = 0.06',
    )
    assert constant != text
    gridded = text.replace("east = 5.0\n        north = 1.0", 'file = "weather.nc"')
    assert gridded != text
    plain = Scenario.from_toml(textwrap.dedent(constant), base_dir=folder)
    varying = Scenario.from_toml(textwrap.dedent(text), base_dir=folder)
    windy = Scenario.from_toml(textwrap.dedent(gridded), base_dir=folder)
    labels = ("constant", "file", "file+wind")
    print(
        f"Ensembles of {members} members, {steps} steps: constant currents; hourly "
        "currents from a file on a grid of its own (file); those and an hourly gridded "
        f"wind of its own grid, each member's wind factor its own (file+wind); "
        f"{every} processors, load average {os.getloadavg()[0]:.1f}"
    )
    # All in turn at each thread count, so that they meet the same load.
    seconds = {label: {} for label in labels}
    for _ in range(2):  # the better of two rounds
        for threads in counts:
            for label, s in zip(labels, (plain, varying, windy), strict=True):
                started = time.perf_counter()
                bt.ensemble(s, members, executor=threads, progress=False)
                took = time.perf_counter() - started
                seconds[label][threads] = min(seconds[label].get(threads, took), took)
    header = f"{'threads':>8}" + "".join(f" {label:>9} {'speed-up':>9}" for label in labels)
    print(header + "   goal (file, file+wind)")
    for threads in counts:
        row = f"{threads:>8}"
        verdicts = []
        for label in labels:
            speedup = seconds[label][counts[0]] / seconds[label][threads]
            row += f" {seconds[label][threads]:>8.2f}s {speedup:>8.2f}x"
            if label != "constant":
                verdicts.append("met" if speedup >= 0.7 * threads else "MISSED")
        goal = f"   >= {0.7 * threads:.1f}x {', '.join(verdicts)}"
        print(row + (goal if every >= 8 and threads > 1 else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=2000)
    parser.add_argument("--particles", type=int, default=1_000_000)
    parser.add_argument("--steps", type=int, default=36)
    parser.add_argument("--members", type=int, default=48)
    parser.add_argument("--parts", default="runs,memory,ensemble", help="which parts to run")
    args = parser.parse_args()
    parts = args.parts.split(",")
    if "runs" in parts:
        single_runs(args.size, args.particles, args.steps)
    if "memory" in parts:
        memory_by_records(args.size, args.particles)
    if "ensemble" in parts:
        ensemble_scaling(args.members, 144)


if __name__ == "__main__":
    main()
