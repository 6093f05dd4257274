"""The viewer on a large run: a 2000 x 2000 map with 500 output times.

A run file laid out as `record` writes it (compressed, a chunk per output
time) with a patch of oil that drifts across the map, then:

- the time from nothing to the page's first picture: the server opened
  (`Viewer`), and what the page asks for first (`/api/info`, `/api/land`,
  the frame of the last output time); in Chromium too when it is installed,
  from `driver.get` to the first frame drawn;
- moving between times: a frame never asked for before (read from the file,
  coloured, compressed), the same frame again (from the cache), and the
  value under the pointer; in Chromium, a move of the slider to a new time;
- the memory of the server's process after those, beside the file's size
  once read whole (which the server never does).
"""

import json
import os
import pathlib
import statistics
import sys
import tempfile
import time
import urllib.request

import numpy as np
import psutil

ROWS = COLS = 2000
TIMES = 500


def write_run(path: pathlib.Path) -> None:
    import netCDF4

    rows, cols = np.mgrid[0:ROWS, 0:COLS]
    land = ((cols < 150) | ((rows - 1400) ** 2 + (cols - 1200) ** 2 < 200**2)).astype(np.int8)
    with netCDF4.Dataset(path, "w") as nc:
        nc.createDimension("time", TIMES)
        nc.createDimension("row", ROWS)
        nc.createDimension("col", COLS)
        nc.title = "viewer benchmark"
        nc.north = "up"
        nc.seconds_per_step = 600.0
        nc.scenario = "[engine]\ncapacity = 5\n"
        time_var = nc.createVariable("time", "i8", ("time",))
        time_var[:] = np.arange(TIMES) * 10
        step = nc.createVariable("step", "i8", ("time",))
        step[:] = np.arange(TIMES) * 10
        lat = nc.createVariable("lat", "f8", ("row",))
        lat.units = "degrees_north"
        lat[:] = 55.0 - 0.001 * np.arange(ROWS)
        lon = nc.createVariable("lon", "f8", ("col",))
        lon.units = "degrees_east"
        lon[:] = 7.0 + 0.0017 * np.arange(COLS)
        nc.createVariable("land", "i1", ("row", "col"), zlib=True)[:] = land
        nc["land"].coordinates = "lat lon"
        arrival = np.full((ROWS, COLS), -1, np.int32)
        for name in ("particles", "fuel_left"):
            nc.createVariable(name, "i4", ("time",))[:] = np.zeros(TIMES, np.int32)
        chunks = (1, ROWS, COLS)
        density = nc.createVariable(
            "density", "i4", ("time", "row", "col"), zlib=True, complevel=1, chunksizes=chunks
        )
        concentration = nc.createVariable(
            "concentration", "f4", ("time", "row", "col"), zlib=True, complevel=1, chunksizes=chunks
        )
        density.coordinates = concentration.coordinates = "step lat lon"
        for t in range(TIMES):
            r0, c0 = 300 + 2 * t, 400 + 2 * t
            patch = np.zeros((ROWS, COLS), np.int32)
            box = (slice(r0, r0 + 300), slice(c0, c0 + 400))
            patch[box] = (rows[box] + cols[box] + t) % 6
            patch[land == 1] = 0
            density[t] = patch
            concentration[t] = patch.astype(np.float32) / 5
            arrival[(patch > 0) & (arrival < 0)] = 10 * t
        nc.createVariable("first_arrival", "i4", ("row", "col"), zlib=True)[:] = arrival
        nc["first_arrival"].coordinates = "lat lon"
        for name in ("particles", "fuel_left"):
            nc[name].coordinates = "step"


def fetch(url: str) -> tuple[float, bytes]:
    start = time.perf_counter()
    with urllib.request.urlopen(url) as response:
        body = response.read()
    return time.perf_counter() - start, body


def in_chromium(url: str) -> dict[str, float] | None:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
    from browser import chromium, executables

    if None in executables():
        return None
    from selenium.webdriver.support.ui import WebDriverWait

    found = {}
    with chromium() as driver:
        start = time.perf_counter()
        driver.get(url)
        WebDriverWait(driver, 120, poll_frequency=0.005).until(
            lambda d: d.execute_script("return document.body.dataset.shown || ''")
        )
        found["page to first picture"] = time.perf_counter() - start
        moves = []
        for t in (37, 211, 402, 88, 305):
            start = time.perf_counter()
            driver.execute_script(
                "const s = document.getElementById('slider'); s.value = arguments[0];"
                "s.dispatchEvent(new Event('input'));",
                t,
            )
            WebDriverWait(driver, 120, poll_frequency=0.005).until(
                lambda d, t=t: (
                    d.execute_script("return document.body.dataset.shown") == f"density@{t}"
                )
            )
            moves.append(time.perf_counter() - start)
        found["slider to a new time (median)"] = statistics.median(moves)
    return found


def main() -> None:
    from brinelark_tools.viewer import Viewer

    folder = pathlib.Path(tempfile.mkdtemp(prefix="brinelark-viewer-bench-"))
    path = folder / "run.nc"
    start = time.perf_counter()
    write_run(path)
    print(
        f"run file: {ROWS} x {COLS}, {TIMES} output times, {path.stat().st_size / 1e6:.0f} MB "
        f"on disk, {2 * TIMES * ROWS * COLS * 4 / 1e9:.0f} GB read whole "
        f"(written in {time.perf_counter() - start:.0f} s)"
    )
    process = psutil.Process()
    before = process.memory_info().rss
    start = time.perf_counter()
    with Viewer(path) as viewer:
        opened = time.perf_counter() - start
        info_s, info = fetch(viewer.url + "api/info")
        land_s, _ = fetch(viewer.url + "api/land")
        first_s, _ = fetch(viewer.url + f"api/frame?layer=density&time={TIMES - 1}")
        print(
            f"open: server {opened:.2f} s, info {info_s:.2f} s, land {land_s:.2f} s, "
            f"first frame {first_s:.2f} s: {opened + info_s + land_s + first_s:.2f} s in all"
        )
        assert json.loads(info)["rows"] == ROWS
        rng = np.random.default_rng(1)
        new, again, values = [], [], []
        for t in rng.choice(TIMES - 1, 12, replace=False):
            new.append(fetch(viewer.url + f"api/frame?layer=density&time={t}")[0])
            again.append(fetch(viewer.url + f"api/frame?layer=density&time={t}")[0])
            values.append(
                fetch(viewer.url + f"api/value?layer=density&time={t}&row=700&col=900")[0]
            )
        print(
            f"a new time: median {statistics.median(new) * 1000:.0f} ms "
            f"(range {min(new) * 1000:.0f}-{max(new) * 1000:.0f}); the same again: "
            f"{statistics.median(again) * 1000:.1f} ms; the value under the pointer: "
            f"{statistics.median(values) * 1000:.1f} ms"
        )
        browser = in_chromium(viewer.url)
        if browser is None:
            print("Chromium: not found, not measured")
        else:
            print("Chromium: " + ", ".join(f"{k} {v:.2f} s" for k, v in browser.items()))
        grown = process.memory_info().rss - before
        print(f"server memory: grew {grown / 1e6:.0f} MB after {len(new) + 1} frames")
    path.unlink()
    os.rmdir(folder)


if __name__ == "__main__":
    main()
