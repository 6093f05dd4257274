"""Recorded runs: the Dataset's layout, its records against the engine
stepped by hand, NetCDF and Zarr files that read back identical to the run
in memory, a run stopped by Ctrl-C, and the progress bar."""

import pathlib
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest
from children import as_from_a_terminal, child_environment
from scenarios import load_scenario

import brinelark
from brinelark_tools import Scenario, ScenarioError, Simulation, open_run, record, run
from brinelark_tools.recording import RunInterrupted

xr = pytest.importorskip("xarray")
netCDF4 = pytest.importorskip("netCDF4")
pytest.importorskip("zarr")

ROOT = pathlib.Path(__file__).resolve().parents[3]
ROWS, COLS = 14, 18


def sea():
    grid = np.ones((ROWS, COLS), dtype=np.int32)
    grid[:3, :5] = 0
    grid[9:, 12:15] = 0
    return grid


def write_scenario(folder, text):
    return load_scenario(folder, text, grid=sea())


BASIC = """\
    title = "a small spill"
    [run]
    steps = 7
    seed = 21
    [map]
    file = "sea.npy"
    north = "up"
    [engine]
    gamma = 0.8
    flow = 2.0
    fuel = 30
    capacity = 3
    [sources]
    cells = [[6, 1], [7, 9]]
    [output]
    every = 3
    positions = true
"""


def by_hand(seed=21):
    """The BASIC scenario on the engine directly."""
    sim = brinelark.brinelark(
        sea(),
        _dt=10.0,
        _kw=0.5,
        _kc=1.0,
        _gamma=0.8,
        _flow=2.0,
        _number_of_sources=2,
        _max_contamination_value=3,
        _source_fuel=30,
        _random_seed=seed,
    )
    sim.console = False
    sim.reset(seed, _source_points_pos=np.array([[6, 7], [1, 9]], dtype=np.int32))
    return sim


def test_records_hold_the_engine_state_at_each_output_time(tmp_path):
    scenario = write_scenario(tmp_path, BASIC)
    ds = run(scenario)
    assert ds["step"].values.tolist() == [0, 3, 6, 7]  # every 3 steps, and the last
    assert ds["time"].values.tolist() == [0, 3, 6, 7]  # no start time: the step index
    sim = by_hand()
    first_seen = np.full((ROWS, COLS), -1)
    offsets = np.concatenate([[0], np.cumsum(ds["particle_count"].values)])
    done = 0
    left = released = 0
    for k, step in enumerate(ds["step"].values):
        while done < step:
            before, fuel = sim.contamination_position.shape[1], sim.fuel_left
            sim.step()
            done += 1
            released += fuel - sim.fuel_left
            left += before + (fuel - sim.fuel_left) - sim.contamination_position.shape[1]
            first_seen[(first_seen < 0) & (np.asarray(sim.density) > 0)] = done
        if step == 0:
            first_seen[np.asarray(sim.density) > 0] = 0
        record_k = ds.isel(time=k)
        np.testing.assert_array_equal(record_k["density"], sim.density)
        np.testing.assert_array_equal(
            record_k["concentration"],
            sim.get_normalized_density(True).astype(np.float32),
        )
        assert int(record_k["particles"]) == sim.contamination_position.shape[1]
        assert int(record_k["fuel_left"]) == sim.fuel_left
        np.testing.assert_array_equal(record_k["wind"], sim.wind_speed)
        positions = ds["position"].values[offsets[k] : offsets[k + 1]]
        np.testing.assert_array_equal(positions, np.asarray(sim.contamination_position).T)
    # Steps between output times count for arrival too.
    np.testing.assert_array_equal(ds["first_arrival"], first_seen)
    assert left > 0  # the source at the map's edge loses particles
    u, v = sim.currents()
    np.testing.assert_array_equal(ds["current"].sel(axis="row"), v.astype(np.float32))
    np.testing.assert_array_equal(ds["current"].sel(axis="col"), u.astype(np.float32))
    np.testing.assert_array_equal(ds["land"], (sea() != 1).astype(np.int8))
    assert ds["source_position"].values.tolist() == [[6, 1], [7, 9]]

    summary = record(scenario, tmp_path / "run.nc", progress=False)
    assert summary.released == 2 + released  # a particle on each source at reset
    assert summary.alive == sim.contamination_position.shape[1]
    assert summary.left_map == left
    assert summary.fuel_left == sim.fuel_left
    assert summary.cells_oiled == int((first_seen >= 0).sum())
    assert summary.records == 4 and summary.steps == 7 and summary.seed == 21


def test_the_dataset_layout(tmp_path):
    scenario = write_scenario(tmp_path, BASIC)
    ds = run(scenario)
    assert dict(ds.sizes) == {
        "time": 4,
        "row": ROWS,
        "col": COLS,
        "axis": 2,
        "source": 2,
        "obs": int(ds["particle_count"].sum()),
    }
    dtypes = {name: ds[name].dtype for name in ds.variables}
    assert dtypes == {
        "time": np.int64,
        "step": np.int64,
        "row": np.int64,
        "col": np.int64,
        "axis": object,
        "density": np.int32,
        "concentration": np.float32,
        "particles": np.int32,
        "fuel_left": np.int32,
        "wind": np.float64,
        "particle_count": np.int32,
        "position": np.float64,
        "land": np.int8,
        "source_position": np.int32,
        "current": np.float32,
        "first_arrival": np.int32,
        # the shore, which every run has
        "shore": np.int8,
        "shore_length": np.float64,
        "shore_oiled_length": np.float64,
        "shore_particles": np.int64,
        "shore_first_arrival": np.int32,
    }
    assert ds["density"].dims == ("time", "row", "col")
    assert ds["position"].dims == ("obs", "axis") and ds["current"].dims == (
        "axis",
        "row",
        "col",
    )
    assert ds["particle_count"].attrs["sample_dimension"] == "obs"
    assert ds["axis"].values.tolist() == ["row", "col"]
    assert set(ds.coords) == {"time", "step", "row", "col", "axis"}
    attrs = ds.attrs
    assert attrs["Conventions"] == "CF-1.8" and attrs["title"] == "a small spill"
    assert attrs["seed"] == 21 and attrs["north"] == "up"
    assert attrs["brinelark_version"] == brinelark.__version__
    assert brinelark.__version__ in attrs["source"] and "history" in attrs
    assert "seconds_per_step" not in attrs and "cell_size" not in attrs
    # The file says how it was made: its scenario runs again to the same numbers.
    again = Scenario.from_toml(attrs["scenario"])
    assert again == scenario
    xr.testing.assert_equal(run(again), ds)


def test_a_drawn_seed_is_recorded_and_reruns_the_same(tmp_path):
    scenario = write_scenario(tmp_path, BASIC.replace("seed = 21\n", ""))
    first = run(scenario)
    seed = first.attrs["seed"]
    assert Scenario.from_toml(first.attrs["scenario"]).run.seed == seed
    xr.testing.assert_equal(run(scenario, seed=seed), first)


def dated_netcdf_scenario(folder, lat_increasing):
    lat = np.linspace(43.0, 43.13, ROWS)
    if not lat_increasing:
        lat = lat[::-1]
    lon = np.linspace(7.0, 7.17, COLS)
    times = np.array(
        ["2026-07-01T00:00", "2026-07-01T01:00", "2026-07-01T02:00"],
        dtype="datetime64[ns]",
    )
    tide = np.array([0.3, -0.3, 0.3])[:, None, None] * np.ones((3, ROWS, COLS))
    xr.Dataset(
        {
            "mask": (("lat", "lon"), sea()),
            "uo": (("time", "lat", "lon"), tide),
            "vo": (("time", "lat", "lon"), -tide / 2),
        },
        coords={
            "lat": (
                "lat",
                lat,
                {"units": "degrees_north", "standard_name": "latitude"},
            ),
            "lon": ("lon", lon, {"units": "degrees_east"}),
            "time": times,
        },
    ).to_netcdf(folder / "coast.nc")
    path = folder / "tide.toml"
    path.write_text(
        textwrap.dedent("""\
        [run]
        steps = 9
        seed = 8
        seconds_per_step = 750
        start_time = 2026-07-01T00:00:00
        [map]
        file = "coast.nc"
        variable = "mask"
        cell_size = 500
        [engine]
        dt = 1.0
        gamma = 0.3
        flow = 1.5
        fuel = 25
        [sources]
        cells = [[5, 8]]
        [wind]
        time = [0, 7200]
        east = [1.0, -3.0]
        north = [2.0, 0.5]
        [currents]
        kind = "file"
        file = "coast.nc"
        u = "uo"
        v = "vo"
        [output]
        every = 2
        positions = true
        keep_currents = true
    """)
    )
    return Scenario.load(path)


def test_a_dated_run_on_a_netcdf_map(tmp_path):
    scenario = dated_netcdf_scenario(tmp_path, lat_increasing=True)
    ds = run(scenario)
    start = np.datetime64("2026-07-01T00:00", "ns")
    expected = [start + np.timedelta64(750 * s, "s") for s in (0, 2, 4, 6, 8, 9)]
    assert ds["time"].values.tolist() == np.array(expected, dtype="datetime64[ns]").tolist()
    assert ds["step"].values.tolist() == [0, 2, 4, 6, 8, 9]
    assert ds.attrs["north"] == "down" and ds.attrs["seconds_per_step"] == 750.0
    assert ds.attrs["cell_size"] == 500.0
    np.testing.assert_array_equal(ds["lat"].values, np.linspace(43.0, 43.13, ROWS))
    assert ds["lat"].dims == ("row",) and ds["lon"].dims == ("col",)
    # Currents change every step and are kept at each output time: a tide of
    # 0.3 m/s at 0 s, -0.3 at 3600 s; 750 s steps on 500 m cells with dt 1
    # make 1.5 cells per m/s.
    series = ds["current_series"].sel(axis="col").values[:, 5, 8]
    hours = ds["step"].values * 750 / 3600
    tide = np.where(hours <= 1, 0.3 - 0.6 * hours, -0.3 + 0.6 * (hours - 1))
    np.testing.assert_allclose(series, (1.5 * tide).astype(np.float32), rtol=1e-6)
    np.testing.assert_array_equal(ds["current"], ds["current_series"].isel(time=0))


def variants(folder):
    yield "basic", write_scenario(folder, BASIC)
    yield "dated", dated_netcdf_scenario(folder, lat_increasing=False)
    # No sources: nothing on the map, no positions at all.
    yield (
        "empty",
        write_scenario(folder, BASIC.replace("cells = [[6, 1], [7, 9]]", "count = 0")),
    )


def without_history(ds):
    return ds.assign_attrs(history="")


@pytest.mark.parametrize("kind", ["netcdf", "zarr"])
@pytest.mark.parametrize("variant", ["basic", "dated", "empty"])
def test_a_recorded_run_reads_back_identical_to_the_run_in_memory(tmp_path, kind, variant):
    scenario = dict(variants(tmp_path))[variant]
    expected = run(scenario)
    path = tmp_path / ("run.zarr" if kind == "zarr" else "run.nc")
    record(scenario, path, progress=False)
    with open_run(path) as back:
        xr.testing.assert_identical(without_history(back.load()), without_history(expected))


def test_netcdf_files_are_compressed_chunked_by_time_and_growable(tmp_path):
    scenario = write_scenario(tmp_path, BASIC)
    path = tmp_path / "run.nc"
    record(scenario, path, progress=False)
    with netCDF4.Dataset(path) as nc:
        assert nc.dimensions["time"].isunlimited() and nc.dimensions["obs"].isunlimited()
        for name in ("density", "concentration"):
            assert nc[name].chunking() == [1, ROWS, COLS]
            assert nc[name].filters()["zlib"]
        assert nc["time"].dimensions == ("time",)
        assert nc["density"].coordinates == "step"
        assert nc.Conventions == "CF-1.8"


def test_zarr_stores_are_chunked_by_time(tmp_path):
    import zarr

    scenario = write_scenario(tmp_path, BASIC)
    record(scenario, tmp_path / "run.zarr", progress=False)
    group = zarr.open_group(tmp_path / "run.zarr", mode="r")
    assert group["density"].chunks == (1, ROWS, COLS)
    assert group["density"].shape == (4, ROWS, COLS)


def test_a_zarr_run_opens_with_plain_xarray_without_a_warning(tmp_path):
    scenario = write_scenario(tmp_path, BASIC)
    path = tmp_path / "run.zarr"
    record(scenario, path, progress=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with xr.open_dataset(path, engine="zarr") as ds:
            assert ds["step"].values.tolist() == [0, 3, 6, 7]
            assert int((ds["first_arrival"] >= 0).sum()) > 0


def test_a_run_file_is_replaced_not_appended_to(tmp_path):
    scenario = write_scenario(tmp_path, BASIC)
    for kind in ("run.nc", "run.zarr"):
        record(scenario, tmp_path / kind, progress=False, steps=7)
        record(scenario, tmp_path / kind, progress=False, steps=3)
        with open_run(tmp_path / kind) as ds:
            assert ds["step"].values.tolist() == [0, 3]


@pytest.mark.parametrize("name", ["run.nc", "run.zarr"])
def test_commits_at_every_output_time_leave_only_the_run_file(tmp_path, name):
    # Each commit puts a version aside (a Zarr store's is removed on a
    # thread of its own while the next records are written).
    scenario = write_scenario(tmp_path, BASIC).replace(**{"output.checkpoint_every": 1})
    record(scenario, tmp_path / name, progress=False, steps=9)
    assert sorted(p.name for p in tmp_path.iterdir() if "run" in p.name) == [name]
    with open_run(tmp_path / name) as ds:
        assert ds["step"].values.tolist() == [0, 3, 6, 9]
        in_memory = run(scenario, steps=9)
        np.testing.assert_array_equal(ds["density"].values, in_memory["density"].values)


CHILD = """\
import sys
from brinelark_tools import Scenario, record
from brinelark_tools.recording import RunInterrupted
from children import child_environment
scenario = Scenario.load(sys.argv[1])
try:
    record(scenario, sys.argv[2], progress=False)
except RunInterrupted as stop:
    print(stop.summary.records, stop.summary.steps, flush=True)
    sys.exit(3)
sys.exit(0)
"""


def wait_for(path, proc, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, "the child never started writing"
        time.sleep(0.05)


@pytest.mark.not_sanitized
@pytest.mark.parametrize("name", ["run.nc", "run.zarr"])
def test_ctrl_c_leaves_a_closed_file_with_the_records_so_far(tmp_path, name):
    scenario = write_scenario(
        tmp_path,
        BASIC.replace("steps = 7", "steps = 100000000").replace("every = 3", "every = 1"),
    )
    path = tmp_path / name
    proc = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(scenario.origin), str(path)],
        env=child_environment(),
        preexec_fn=as_from_a_terminal,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        wait_for(path, proc)
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 3, err
    records, steps = (int(x) for x in out.split())
    assert records > 2
    with open_run(path) as ds:
        assert ds.sizes["time"] == records
        # One record per step, the last one at the step the run stopped.
        assert ds["step"].values.tolist() == list(range(records))
        assert records - 1 == steps
        assert int(ds["particle_count"].sum()) == ds.sizes["obs"]
        last = ds.isel(time=-1)
        assert int(last["density"].sum()) == int(last["particles"])
        assert int((ds["first_arrival"] >= 0).sum()) > 0
        assert int(ds["first_arrival"].max()) <= steps
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with xr.open_dataset(path) as plain:
            assert plain.sizes["time"] == records


def stopped_by_ctrl_c_after(sim, step):
    """``sim`` as Ctrl-C finds it after ``step`` steps: the handler the run
    put in place is called as the signal would call it, on the step asked
    for rather than wherever a real signal happens to land."""
    advance = sim.advance
    done = [0]

    def advance_then_ctrl_c(steps=1):
        advance(steps)
        done[0] += steps
        if done[0] == step:
            signal.getsignal(signal.SIGINT)(signal.SIGINT, None)

    sim.advance = advance_then_ctrl_c
    return sim


@pytest.mark.parametrize("name", ["run.nc", "run.zarr"])
def test_a_run_stopped_between_output_times_keeps_the_step_it_stopped_at(tmp_path, name):
    scenario = write_scenario(tmp_path, BASIC)  # output every 3 of 7 steps
    path = tmp_path / name
    before = signal.getsignal(signal.SIGINT)
    with pytest.raises(RunInterrupted) as stop:
        record(stopped_by_ctrl_c_after(Simulation(scenario), 5), path, progress=False)
    assert stop.value.summary.steps == 5 and stop.value.summary.records == 3
    # Ctrl-C is answered as before the run once it has ended: the
    # interpreter's handler, or ignored when the tests run as a background job.
    assert signal.getsignal(signal.SIGINT) is before
    sim = by_hand()
    for _ in range(5):
        sim.step()
    with open_run(path) as ds:
        assert ds.attrs["run_status"] == "interrupted"
        assert ds["step"].values.tolist() == [0, 3, 5]
        last = ds.isel(time=-1)
        np.testing.assert_array_equal(last["density"], sim.density)
        assert int(last["particles"]) == sim.contamination_position.shape[1]
        assert int(last["fuel_left"]) == sim.fuel_left
        offset = int(ds["particle_count"][:-1].sum())
        np.testing.assert_array_equal(
            ds["position"].values[offset:], np.asarray(sim.contamination_position).T
        )


def test_a_run_stopped_on_an_output_time_writes_it_once(tmp_path):
    scenario = write_scenario(tmp_path, BASIC)
    with pytest.raises(RunInterrupted) as stop:
        record(stopped_by_ctrl_c_after(Simulation(scenario), 6), tmp_path / "r.nc", progress=False)
    assert stop.value.summary.steps == 6 and stop.value.summary.records == 3
    with open_run(tmp_path / "r.nc") as ds:
        assert ds["step"].values.tolist() == [0, 3, 6]


def decoded_flags(variable):
    """Each cell's flag meaning, read as CF readers read it: the n-th word of
    ``flag_meanings`` names the n-th of ``flag_values``."""
    meanings = variable.attrs["flag_meanings"].split()
    values = np.asarray(variable.attrs["flag_values"]).tolist()
    assert len(meanings) == len(values)
    meaning_of = dict(zip(values, meanings, strict=True))
    return np.vectorize(meaning_of.__getitem__, otypes=[object])(variable.values)


def test_the_land_mask_flags_say_which_cells_are_land(tmp_path):
    scenario = write_scenario(tmp_path, BASIC)
    record(scenario, tmp_path / "run.nc", progress=False)
    with open_run(tmp_path / "run.nc") as ds:
        meaning = decoded_flags(ds["land"])
    np.testing.assert_array_equal(meaning == "land", sea() == 0)
    np.testing.assert_array_equal(meaning == "water", sea() == 1)


@pytest.mark.parametrize("kind", ["netcdf", "zarr"])
def test_concentration_is_left_unsmoothed_when_the_scenario_says_so(tmp_path, kind):
    scenario = write_scenario(tmp_path, BASIC.replace("positions = true", "gaussian = false"))
    assert scenario.output.gaussian is False
    path = tmp_path / ("run.zarr" if kind == "zarr" else "run.nc")
    record(scenario, path, progress=False)
    with open_run(path) as ds:
        density = ds["density"].values
        concentration = ds["concentration"].values
    # Unsmoothed, a cell's concentration is its particles over the capacity, 3.
    np.testing.assert_array_equal(concentration, (density / 3.0).astype(np.float32))
    sim = by_hand()
    smoothed = sim.get_normalized_density(True).astype(np.float32)
    assert not np.array_equal(concentration[0], smoothed)


PROGRESS_CHILD = """\
import sys
from brinelark_tools import Scenario, record
progress = {"auto": None, "on": True, "off": False}[sys.argv[3]]
record(Scenario.load(sys.argv[1]), sys.argv[2], progress=progress)
"""


@pytest.mark.parametrize("mode, shown", [("auto", False), ("on", True), ("off", False)])
def test_progress_bar_only_when_asked_or_on_a_terminal(tmp_path, mode, shown):
    scenario = write_scenario(tmp_path, BASIC)
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            PROGRESS_CHILD,
            str(scenario.origin),
            str(tmp_path / "run.nc"),
            mode,
        ],
        env=child_environment(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert ("7/7" in done.stderr) == shown, done.stderr


def test_interrupt_is_a_keyboard_interrupt_with_a_summary():
    assert issubclass(RunInterrupted, KeyboardInterrupt)


@pytest.mark.parametrize("steps", [-1])
def test_negative_steps_are_refused(tmp_path, steps):
    scenario = write_scenario(tmp_path, BASIC)
    with pytest.raises(ValueError, match="must not be negative"):
        run(scenario, steps=steps)


def test_a_scenario_file_path_stands_for_its_scenario(tmp_path):
    scenario = write_scenario(tmp_path, BASIC)
    expected = run(scenario)
    for given in (scenario.origin, str(scenario.origin)):
        xr.testing.assert_identical(without_history(run(given)), without_history(expected))
    summary = record(str(scenario.origin), tmp_path / "run.nc", progress=False)
    assert summary.records == expected.sizes["time"]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda s, p: run(s, steps=2.5),
            TypeError,
            "steps must be an integer, got 2.5",
        ),
        (
            lambda s, p: run(s, steps="3"),
            TypeError,
            "steps must be an integer, got '3'",
        ),
        (lambda s, p: run(s, seed=1.5), TypeError, "seed must be an integer, got 1.5"),
        (
            lambda s, p: run(s, seed=True),
            TypeError,
            "seed must be an integer, got True",
        ),
        (lambda s, p: run(s, seed=-1), ValueError, "seed must lie in 0..2147483647"),
        (lambda s, p: run(None), TypeError, "expected a Scenario or the path"),
        (
            lambda s, p: record(s, p / "absent" / "run.nc"),
            FileNotFoundError,
            "no folder .*absent to write run.nc into",
        ),
        (
            lambda s, p: Simulation(s).advance(1.5),
            TypeError,
            "steps must be an integer",
        ),
    ],
)
def test_call_mistakes_are_refused_plainly(tmp_path, call, error, message):
    scenario = write_scenario(tmp_path, BASIC)
    with pytest.raises(error, match=message):
        call(scenario, tmp_path)
    assert not (tmp_path / "absent").exists()


def test_open_run_of_a_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError, match="no run file"):
        open_run(tmp_path / "absent.nc")


def test_open_run_refuses_what_is_not_a_run(tmp_path):
    xr.Dataset({"depth": (("y", "x"), np.ones((3, 4)))}).to_netcdf(tmp_path / "map.nc")
    with pytest.raises(ValueError, match="map.nc holds no brinelark run: it has no time"):
        open_run(tmp_path / "map.nc")
    folder = tmp_path / "out"
    folder.mkdir()
    with pytest.raises(ValueError, match="out is a folder, not a Zarr store$"):
        open_run(folder)


def test_a_run_never_replaces_the_file_it_reads(tmp_path):
    scenario = write_scenario(tmp_path, BASIC)
    before = (tmp_path / "sea.npy").read_bytes()
    with pytest.raises(ScenarioError, match="the run file .*sea.npy would replace it"):
        record(scenario, tmp_path / "sea.npy", format="netcdf", progress=False)
    assert (tmp_path / "sea.npy").read_bytes() == before


def test_a_folder_that_is_not_a_run_is_never_replaced(tmp_path):
    scenario = write_scenario(tmp_path, BASIC)
    keep = tmp_path / "results.zarr"
    keep.mkdir()
    (keep / "notes.txt").write_text("mine")
    with pytest.raises(FileExistsError, match="not a Zarr store"):
        record(scenario, keep, progress=False)
    assert (keep / "notes.txt").read_text() == "mine"


def test_engine_notes_are_counted_not_printed(tmp_path, capfd):
    # A source on the map's edge: some releases land off the map.
    text = BASIC.replace("[[6, 1], [7, 9]]", "[[6, 0], [7, 9]]").replace("0.8", "2.0")
    scenario = write_scenario(tmp_path, text)
    summary = record(scenario, tmp_path / "run.nc", progress=False)
    sim = brinelark.brinelark(
        sea(),
        _dt=10.0,
        _kw=0.5,
        _kc=1.0,
        _gamma=2.0,
        _flow=2.0,
        _number_of_sources=2,
        _max_contamination_value=3,
        _source_fuel=30,
        _random_seed=21,
    )
    sim.console = False
    sim.reset(21, _source_points_pos=np.array([[6, 7], [0, 9]], dtype=np.int32))
    sim.advance(7)
    expected = {k: v for k, v in sim.diagnostics.items() if v}
    assert summary.diagnostics == expected
    assert sum(expected.values()) > 0
    assert capfd.readouterr().out == ""


def test_times_near_the_last_date_are_kept_exactly(tmp_path):
    text = BASIC.replace(
        "seed = 21", "seed = 21\nseconds_per_step = 60\nstart_time = 2262-04-11T23:00:00"
    )
    scenario = write_scenario(tmp_path, text)
    expected = np.array(
        ["2262-04-11T23:00", "2262-04-11T23:03", "2262-04-11T23:06", "2262-04-11T23:07"],
        dtype="datetime64[ns]",
    )
    np.testing.assert_array_equal(run(scenario)["time"].values, expected)
    record(scenario, tmp_path / "run.nc", progress=False)
    with open_run(tmp_path / "run.nc") as back:
        np.testing.assert_array_equal(back["time"].values, expected)
    # 55 minutes would pass 2262-04-11T23:47:16, where the times end
    with pytest.raises(ScenarioError, match="run.seconds_per_step: 55 steps of 60 s from"):
        run(scenario, steps=55)


def test_run_and_ensemble_files_are_told_apart(tmp_path):
    from brinelark_tools import ensemble
    from brinelark_tools.recording import open_ensemble

    scenario = write_scenario(tmp_path, BASIC)
    record(scenario, tmp_path / "run.nc", progress=False)
    ensemble(scenario, 2, executor=1, progress=False).to_netcdf(tmp_path / "ensemble.nc")
    with pytest.raises(
        ValueError, match="ensemble.nc is an ensemble file, not a run: open it with open_ensemble"
    ):
        open_run(tmp_path / "ensemble.nc")
    with pytest.raises(
        ValueError, match="run.nc holds no brinelark ensemble: it has no probability"
    ):
        open_ensemble(tmp_path / "run.nc")
    with open_ensemble(tmp_path / "ensemble.nc") as back:
        assert back.attrs["members"] == 2 and back["probability"].dims == ("row", "col")


def test_a_run_dataset_is_checked_before_it_is_described(tmp_path):
    from brinelark_tools.recording import check_run

    ds = run(write_scenario(tmp_path, BASIC))
    assert check_run(ds) is ds
    for damaged, words in (
        (ds.isel(row=slice(0, 0)), "holds a map of 0 x 18 cells"),
        (ds.isel(time=slice(0, 0)), "holds no output times"),
        (ds.assign(step=ds["step"] - 10), "step holds values that are not whole counts"),
        (ds.assign(particles=ds["particles"].astype(str)), "particles holds <U"),
        (ds.assign(wind=ds["wind"].T), None),  # the same dimensions in another order
    ):
        if words is None:
            check_run(damaged, "run.nc")
            continue
        with pytest.raises(ValueError, match=f"^run.nc {words}"):
            check_run(damaged, "run.nc")


def test_the_writer_takes_xarrays_file_locks_once_xarray_is_loaded():
    # A forcing file read through xarray holds xarray's locks around the
    # NetCDF and HDF5 libraries: the writer must hold them too while it
    # writes, or both threads would be in those libraries at once.
    import concurrent.futures

    import xarray  # noqa: F401
    from xarray.backends.locks import HDF5_LOCK, NETCDFC_LOCK

    from brinelark_tools.recording.sinks import _file_lock

    def free(lock):
        with concurrent.futures.ThreadPoolExecutor(1) as other:
            took = other.submit(lock.acquire, blocking=False).result()
            if took:
                other.submit(lock.release).result()
        return took

    lock = _file_lock()
    with lock:
        assert not free(NETCDFC_LOCK) and not free(HDF5_LOCK)
    assert free(NETCDFC_LOCK) and free(HDF5_LOCK)


LARGE = """\
    [run]
    steps = 4
    seed = 8
    [map]
    file = "sea.npy"
    [engine]
    flow = 40000.0
    fuel = 400000
    capacity = 2147483647
    [sources]
    cells = [[100, 100], [500, 600], [300, 350]]
    [output]
    every = 1
    positions = true
    gaussian = {gaussian}
    checkpoint_every = 2
"""


@pytest.mark.parametrize(("name", "gaussian"), [("big.nc", "true"), ("big.zarr", "false")])
def test_a_large_run_reads_back_as_the_engine_had_it(tmp_path, name, gaussian):
    """Fields of several tiles, edge tiles part-filled, and particles over
    several chunks, compressed on threads, the last chunk of particles
    written part-filled at each commit and again once full: every reader
    gets, bit for bit, what the engine's own getters gave at each output
    time."""
    from scenarios import open_sea

    from brinelark_tools.recording import sinks

    scenario = load_scenario(tmp_path, LARGE.format(gaussian=gaussian), grid=open_sea(600, 700))
    record(scenario, tmp_path / name, progress=False)
    sim = Simulation(scenario, console=False, track_arrival=True)
    expected = []
    for step in range(scenario.run.steps + 1):
        if step:
            sim.advance(1)
        engine = sim.engine
        expected.append(
            (
                np.array(engine.density),
                engine.get_normalized_density(scenario.output.gaussian).astype(np.float32),
                np.array(engine.contamination_position).T,
            )
        )
    sim.close()
    assert expected[-1][2].shape[0] > 2 * sinks.POSITION_CHUNK
    for tile in (sinks.TILE, sinks.ZARR_TILE):
        assert 600 > tile and 600 % tile and 700 % tile
    readers = ["zarr"] if name.endswith(".zarr") else ["netcdf4", "h5netcdf"]
    for reader in readers:
        with xr.open_dataset(tmp_path / name, engine=reader) as ds:
            counts = ds["particle_count"].values
            starts = np.concatenate([[0], np.cumsum(counts)])
            for k, (density, concentration, positions) in enumerate(expected):
                np.testing.assert_array_equal(ds["density"].values[k], density)
                got = ds["concentration"].values[k]
                assert got.dtype == np.float32
                assert got.tobytes() == np.ascontiguousarray(concentration).tobytes(), reader
                np.testing.assert_array_equal(
                    ds["position"].values[starts[k] : starts[k + 1]], positions
                )
            np.testing.assert_array_equal(ds["land"].values, (open_sea(600, 700) == 0))


@pytest.mark.parametrize("values", [-0.0, 0.0, [[0.0, -0.0], [0.0, 0.0]]])
def test_a_tile_of_zeros_keeps_the_sign_of_each_zero(tmp_path, values):
    """Tiles that hold nothing share one stored chunk; a tile of -0.0 is not
    one of them. Read back with h5py (HDF5's own filters) and with numcodecs'
    zstd, as zarr reads its chunks."""
    import h5py
    from numcodecs import Zstd

    from brinelark_tools.recording import sinks

    tile = np.broadcast_to(np.asarray(values, dtype=np.float32), (2, 2)).copy()
    with h5py.File(tmp_path / "tiles.h5", "w") as f:
        dataset = f.create_dataset(
            "d", shape=(2, 2), chunks=(2, 2), dtype=np.float32, shuffle=True, compression="gzip"
        )
        dataset.id.write_direct_chunk((0, 0), sinks._encoded_chunk(tile, (2, 2), (True, 1)))
        stored = dataset[...]
    np.testing.assert_array_equal(np.signbit(stored), np.signbit(tile))
    chunks = sinks._ZarrChunks.__new__(sinks._ZarrChunks)
    chunks.chunks, chunks.dtype, chunks.level = (2, 2), np.dtype("<f4"), 1
    decoded = np.frombuffer(Zstd(level=1).decode(chunks.encode(tile)), dtype="<f4")
    np.testing.assert_array_equal(np.signbit(decoded.reshape(2, 2)), np.signbit(tile))
