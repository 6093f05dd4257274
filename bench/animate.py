"""Time and memory of drawing a recorded run as a GIF.

A run file with 20 output times and one with 200, on the example coast's
240 x 320 map with 2,000 particle positions per output time, each drawn by
`brinelark_tools.plot.animate` in a fresh interpreter that reads the file
back with `open_run`. Frames go to the file as they are drawn, so the peak
memory of the longer animation stays near that of the shorter one (the
growth beside it is what the run file's own reading keeps).
"""

import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

ROWS, COLS = 240, 320
PARTICLES = 2_000


def write_run(path: pathlib.Path, times: int) -> None:
    """A Dataset laid out like a recorded run, with made-up contents."""
    import numpy as np
    import xarray as xr

    rng = np.random.default_rng(0)
    land = np.zeros((ROWS, COLS), np.int8)
    land[:40] = 1
    ds = xr.Dataset(
        {
            "land": (("row", "col"), land),
            "concentration": (
                ("time", "row", "col"),
                rng.uniform(0, 1, (times, ROWS, COLS)).astype(np.float32),
            ),
            "particles": ("time", np.full(times, PARTICLES, np.int32)),
            "fuel_left": ("time", np.zeros(times, np.int32)),
            "position": (
                ("obs", "axis"),
                rng.uniform(40, ROWS, (PARTICLES * times, 2)),
            ),
            "particle_count": ("time", np.full(times, PARTICLES, np.int32)),
            "wind": (("time", "axis"), rng.normal(size=(times, 2))),
            "current": (
                ("axis", "row", "col"),
                rng.normal(size=(2, ROWS, COLS)).astype(np.float32),
            ),
            "source_position": (("source", "axis"), np.array([[100, 100]], np.int32)),
        },
        coords={"time": np.arange(times), "step": ("time", np.arange(times))},
        attrs={"title": "animation benchmark", "north": "unknown"},
    )
    ds.to_netcdf(path)


def draw(path: pathlib.Path) -> None:
    from brinelark_tools import open_run, plot

    with open_run(path) as ds:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        start = time.perf_counter()
        plot.animate(ds, path.with_suffix(".gif"), progress=False)
        seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(before, peak, seconds, path.with_suffix(".gif").stat().st_size)


def main() -> None:
    if len(sys.argv) == 3 and sys.argv[1] == "--draw":
        draw(pathlib.Path(sys.argv[2]))
        return
    if len(sys.argv) == 4 and sys.argv[1] == "--write":
        write_run(pathlib.Path(sys.argv[2]), int(sys.argv[3]))
        return
    results = {}
    env = dict(os.environ, PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory() as folder:
        for times in (20, 200):
            path = pathlib.Path(folder, f"run{times}.nc")
            # Written by a process of its own: a child starts with the peak
            # memory of the process it was forked from.
            subprocess.run(
                [sys.executable, __file__, "--write", str(path), str(times)],
                env=env,
                check=True,
            )
            out = subprocess.run(
                [sys.executable, __file__, "--draw", str(path)],
                env=env,
                check=True,
                capture_output=True,
                text=True,
            ).stdout
            before, peak, seconds, size = out.split()[-4:]
            results[times] = (int(before), int(peak), float(seconds), int(size))
    print(
        f"animate: {ROWS} x {COLS} map, {PARTICLES} positions per output time, read back "
        f"from NetCDF; each case in a fresh interpreter"
    )
    for times, (before, peak, seconds, size) in results.items():
        print(
            f"  {times:4d} frames: {seconds:5.1f} s ({1000 * seconds / times:.0f} ms a frame), "
            f"GIF {size / 1e6:.1f} MB, peak memory {peak // 1024} MiB "
            f"({(peak - before) // 1024:+d} MiB while drawing)"
        )
    growth = (results[200][1] - results[20][1]) // 1024
    print(f"  peak with 10x the frames: {growth:+d} MiB (target: flat, frames not held)")


if __name__ == "__main__":
    main()
