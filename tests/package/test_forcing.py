"""Forcing from scenarios and files: units, orientation on the map, time
interpolation, the ends of a series, NaN, and the Simulation that applies it.
Displacements and fields are checked against values worked out by hand."""

import textwrap

import numpy as np
import pytest
import scenarios
from scenarios import load_scenario, merge_tables

import brinelark
from brinelark_tools import ScenarioError, Simulation, forcing
from brinelark_tools.scenario import MapSettings

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")

ROWS, COLS = 12, 16


def open_sea(rows=ROWS, cols=COLS):
    return scenarios.open_sea(rows, cols)


def scenario(folder, text, map_text='file = "sea.npy"\nnorth = "up"'):
    """A scenario on an open sea with a land border: no jump, no release, no
    windage unless the text says otherwise."""
    grid = None if (folder / "sea.npy").exists() else open_sea()
    base = f"[map]\n{map_text}\n[engine]\ngamma = 0.0\nflow = 0.0\nfuel = 0\nkw = 0.0\n"
    return load_scenario(folder, merge_tables(base, textwrap.dedent(text)), grid=grid)


def position_after(sim, steps):
    sim.advance(steps)
    return tuple(float(x) for x in sim.engine.contamination_position[:, 0])


# --- Units and orientation --------------------------------------------------

# A current or wind in m/s moves (speed * seconds_per_step / cell_size) cells
# per step, times kc or kw. With 600 s steps and 100 m cells: 6 cells per m/s.
UNITS = [
    # currents (east, north), wind (east, north), north, kc, kw -> (drow, dcol) per step
    ((0.5, 0.0), (0.0, 0.0), "up", 1.0, 0.0, (0.0, 3.0)),
    ((0.0, 0.25), (0.0, 0.0), "up", 1.0, 0.0, (-1.5, 0.0)),
    ((0.0, 0.25), (0.0, 0.0), "down", 1.0, 0.0, (1.5, 0.0)),
    ((-0.5, -0.25), (0.0, 0.0), "up", 0.5, 0.0, (0.75, -1.5)),
    ((0.0, 0.0), (2.0, 0.0), "up", 1.0, 0.125, (0.0, 1.5)),
    ((0.0, 0.0), (0.0, -4.0), "down", 1.0, 0.0625, (-1.5, 0.0)),
    ((0.25, 0.0), (0.0, 4.0), "up", 1.0, 0.0625, (-1.5, 1.5)),
]


@pytest.mark.parametrize("current, wind, north, kc, kw, per_step", UNITS)
@pytest.mark.parametrize("dt", [1.0, 2.0, 0.5])
def test_metres_per_second_become_the_displacement_worked_out_by_hand(
    tmp_path, current, wind, north, kc, kw, per_step, dt
):
    s = scenario(
        tmp_path,
        f"""
        [run]
        seconds_per_step = 600
        seed = 1
        [map]
        cell_size = 100
        north = "{north}"
        [engine]
        dt = {dt}
        kc = {kc}
        kw = {kw}
        [sources]
        cells = [[6, 8]]
        [currents]
        kind = "uniform"
        east = {current[0]}
        north = {current[1]}
        [wind]
        east = {wind[0]}
        north = {wind[1]}
    """,
    )
    sim = Simulation(s, console=False)
    assert position_after(sim, 1) == (6.0 + per_step[0], 8.0 + per_step[1])
    assert position_after(sim, 1) == (6.0 + 2 * per_step[0], 8.0 + 2 * per_step[1])


def test_engine_units_without_cell_size_go_straight_to_the_engine(tmp_path):
    s = scenario(
        tmp_path,
        """
        [engine]
        dt = 2.0
        [sources]
        cells = [[6, 3]]
        [currents]
        kind = "uniform"
        row = 0.25
        col = 0.5
        [wind]
        row = 0.0
        col = 0.0
    """,
    )
    sim = Simulation(s, console=False)
    assert sim.engine.wind_speed.tolist() == [0.0, 0.0]
    u, v = sim.engine.currents()
    assert u[6, 3] == 0.5 and v[6, 3] == 0.25
    assert u[0, 0] == 0.0  # land reads no current
    assert position_after(sim, 2) == (7.0, 5.0)


def grid_file(path, lat, lon, u=None, v=None, times=None, mask=None):
    """A NetCDF file with a land mask and, when given, currents on its grid."""
    rows, cols = len(lat), len(lon)
    data = {"mask": (("y", "x"), open_sea(rows, cols) if mask is None else mask)}
    coords = {
        "lat": ("y", lat, {"units": "degrees_north"}),
        "lon": ("x", lon, {"units": "degrees_east"}),
    }
    if u is not None:
        dims = ("time", "y", "x") if times is not None else ("y", "x")
        data["u"] = (dims, u)
        data["v"] = (dims, v)
    if times is not None:
        coords["time"] = ("time", times)
    xr.Dataset(data, coords=coords).to_netcdf(path)


@pytest.mark.parametrize("lat_order", ["increasing", "decreasing"])
@pytest.mark.parametrize("lon_order", ["increasing", "decreasing"])
@pytest.mark.parametrize("towards", ["north", "south", "east", "west"])
def test_currents_from_netcdf_move_the_oil_the_right_way(tmp_path, lat_order, lon_order, towards):
    lat = np.linspace(40.0, 40.11, ROWS)
    lon = np.linspace(3.0, 3.15, COLS)
    if lat_order == "decreasing":
        lat = lat[::-1]
    if lon_order == "decreasing":
        lon = lon[::-1]
    east, north = {
        "north": (0.0, 0.2),
        "south": (0.0, -0.2),
        "east": (0.2, 0.0),
        "west": (-0.2, 0.0),
    }[towards]
    shape = (2, ROWS, COLS)
    grid_file(
        tmp_path / "grid.nc",
        lat,
        lon,
        np.full(shape, east),
        np.full(shape, north),
        times=np.array([0.0, 7200.0]),
    )
    s = scenario(
        tmp_path,
        """
        [run]
        seconds_per_step = 600
        seed = 2
        steps = 2
        [map]
        cell_size = 100
        [sources]
        cells = [[6, 7]]
        [currents]
        kind = "file"
        file = "grid.nc"
        [wind]
        row = 0.0
        col = 0.0
    """,
        map_text='file = "grid.nc"\nvariable = "mask"',
    )
    sim = Simulation(s, console=False)
    assert sim.north == ("down" if lat_order == "increasing" else "up")
    row, col = position_after(sim, 2)  # 0.2 m/s for 1200 s: 2.4 cells
    moved_lat = lat[int(row)] - lat[6]
    moved_lon = lon[int(col)] - lon[7]
    expected = {"north": (1, 0), "south": (-1, 0), "east": (0, 1), "west": (0, -1)}[towards]
    assert (np.sign(moved_lat), np.sign(moved_lon)) == expected
    assert abs(row - 6) + abs(col - 7) == pytest.approx(2.4)


def test_a_currents_file_stored_the_other_way_round_is_turned_to_the_map(tmp_path):
    lat = np.linspace(50.0, 50.11, ROWS)
    lon = np.linspace(1.0, 1.15, COLS)
    grid_file(tmp_path / "map.nc", lat, lon)
    # Eastward speed = the cell's row in the map, so a row flipped the wrong
    # way shows up as the wrong speed.
    rows = np.arange(ROWS, dtype=float)[:, None] * np.ones((1, COLS))
    flipped = rows[::-1]
    grid_file(tmp_path / "flow.nc", lat[::-1], lon, flipped, np.zeros((ROWS, COLS)))
    s = scenario(
        tmp_path,
        """
        [run]
        seconds_per_step = 100
        [map]
        cell_size = 100
        [engine]
        dt = 1.0
        [sources]
        count = 1
        [currents]
        kind = "file"
        file = "flow.nc"
    """,
        map_text='file = "map.nc"\nvariable = "mask"',
    )
    sim = Simulation(s, console=False)
    u, v = sim.engine.currents()
    water = open_sea().astype(bool)
    np.testing.assert_array_equal(u[water], rows[water])
    np.testing.assert_array_equal(v, 0.0)


def test_a_currents_grid_that_does_not_cover_the_map_is_refused(tmp_path):
    lat = np.linspace(50.0, 50.11, ROWS)
    lon = np.linspace(1.0, 1.15, COLS)
    grid_file(tmp_path / "map.nc", lat, lon)
    grid_file(
        tmp_path / "flow.nc",
        lat + 1.0,
        lon,
        np.zeros((ROWS, COLS)),
        np.zeros((ROWS, COLS)),
    )
    s = scenario(
        tmp_path,
        '[currents]\nkind = "file"\nfile = "flow.nc"\n',
        map_text='file = "map.nc"\nvariable = "mask"',
    )
    with pytest.raises(ScenarioError, match="its south edge lies 1 degrees") as caught:
        Simulation(s, console=False)
    assert caught.value.key == "currents.file"


@pytest.mark.parametrize(
    "rotation, north, expected",
    [
        (90.0, "up", (-2.0, 0.0)),  # east turned a quarter left is north: towards row 0
        (90.0, "down", (2.0, 0.0)),
        (180.0, "up", (0.0, -2.0)),
        (-90.0, "up", (2.0, 0.0)),
    ],
)
def test_wind_rotation_turns_counter_clockwise_on_the_map_with_north_up(
    tmp_path, rotation, north, expected
):
    s = scenario(
        tmp_path,
        f"""
        [map]
        north = "{north}"
        [sources]
        count = 1
        [wind]
        row = 0.0
        col = 1.0
    """,
    )
    sim = Simulation(s, console=False, wind_scale=2.0, wind_rotation=rotation)
    np.testing.assert_allclose(sim.engine.wind_speed, expected, atol=1e-12)


def test_scales_apply_to_generated_and_drawn_forcing(tmp_path):
    s = scenario(tmp_path, "[run]\nseed = 5\n[sources]\ncount = 2\n")
    plain = Simulation(s, console=False)
    scaled = Simulation(s, console=False, current_scale=0.5, wind_scale=3.0)
    u0, v0 = plain.engine.currents()
    u1, v1 = scaled.engine.currents()
    np.testing.assert_array_equal(u1, u0 * 0.5)
    np.testing.assert_array_equal(v1, v0 * 0.5)
    np.testing.assert_array_equal(scaled.engine.wind_speed, plain.engine.wind_speed * 3.0)
    np.testing.assert_array_equal(scaled.engine.source_points, plain.engine.source_points)


def test_sources_given_to_the_simulation_replace_the_scenarios(tmp_path):
    s = scenario(tmp_path, "[sources]\ncells = [[6, 3]]\n")
    sim = Simulation(s, console=False, sources=np.array([[2, 4], [5, 9]]))
    assert sim.engine.source_points.tolist() == [[2, 4], [5, 9]]
    with pytest.raises(ValueError, match="2 x n integer array"):
        Simulation(s, console=False, sources=np.array([1.5, 2.0]))


def test_a_simulation_is_the_engine_it_describes(tmp_path):
    """Constant forcing: the same numbers as the engine built by hand."""
    s = scenario(
        tmp_path,
        """
        [run]
        seed = 17
        [engine]
        gamma = 0.7
        flow = 3.0
        fuel = 200
        kw = 0.5
        capacity = 3
        [sources]
        count = 2
        [currents]
        kind = "triangular"
    """,
    )
    sim = Simulation(s, console=False)
    sim.advance(25)
    by_hand = brinelark.brinelark(
        open_sea(),
        _dt=10.0,
        _kw=0.5,
        _kc=1.0,
        _gamma=0.7,
        _flow=3.0,
        _number_of_sources=2,
        _max_contamination_value=3,
        _source_fuel=200,
        _random_seed=17,
        _triangular=True,
    )
    by_hand.console = False
    by_hand.reset(17)
    for _ in range(25):
        by_hand.step()
    np.testing.assert_array_equal(sim.engine.contamination_position, by_hand.contamination_position)
    assert sim.steps_done == 25 and sim.engine.fuel_left == by_hand.fuel_left


# --- Time -------------------------------------------------------------------


def series(times, east, north=None):
    """Currents the same over the map at each time: eastward ``east``,
    northward ``north`` (none when not given)."""
    shape = (len(times), ROWS, COLS)
    u = np.broadcast_to(np.asarray(east, dtype=float)[:, None, None], shape).copy()
    v = (
        np.zeros(shape)
        if north is None
        else np.broadcast_to(np.asarray(north, dtype=float)[:, None, None], shape).copy()
    )
    return u, v


def flow_file(folder, u, v, times):
    """``u`` and ``v`` at ``times`` in flow.nc, on a grid the size of the map."""
    grid_file(
        folder / "flow.nc",
        np.arange(ROWS) * 0.01,
        np.arange(COLS) * 0.01,
        u,
        v,
        times=times,
    )


def read_at_each_step(sim, count, read):
    """What ``read`` finds on the engine as each of ``count`` steps starts,
    with the step's forcing in place."""
    seen = []
    for _ in range(count):
        sim.prepare_step()
        seen.append(read(sim.engine))
        sim.advance(1)
    return seen


def test_currents_are_interpolated_linearly_to_the_start_of_each_step(tmp_path):
    # Eastward 0 m/s at 0 s and 1 m/s at 3600 s; 900 s steps on 100 m cells
    # with dt 1: 9 cells per step per m/s, so steps 0..4 read 0, 2.25, 4.5,
    # 6.75 and 9.
    u, v = series([0, 3600], [0.0, 1.0])
    flow_file(tmp_path, u, v, times=np.array([0.0, 3600.0]))
    s = scenario(
        tmp_path,
        """
        [run]
        seconds_per_step = 900
        steps = 4
        [map]
        cell_size = 100
        [engine]
        dt = 1.0
        [sources]
        count = 1
        [currents]
        kind = "file"
        file = "flow.nc"
    """,
    )
    sim = Simulation(s, console=False)
    seen = read_at_each_step(sim, 5, lambda engine: float(engine.currents()[0][5, 5]))
    assert seen == [0.0, 2.25, 4.5, 6.75, 9.0]
    # The run's last step ends at the series' last time.
    with pytest.raises(ScenarioError, match="the run needs 4500 s"):
        Simulation(s.replace(**{"run.steps": 5}), console=False)


def test_wind_given_inline_is_interpolated_at_dates(tmp_path):
    s = scenario(
        tmp_path,
        """
        [run]
        seconds_per_step = 600
        start_time = 2026-06-01T12:00:00
        steps = 4
        [sources]
        count = 1
        [wind]
        time = [2026-06-01T12:00:00, 2026-06-01T12:40:00]
        row = [0.0, 4.0]
        col = [1.0, -1.0]
    """,
    )
    sim = Simulation(s, console=False)
    seen = read_at_each_step(sim, 5, lambda engine: engine.wind_speed.tolist())
    assert seen == [[0.0, 1.0], [1.0, 0.5], [2.0, 0.0], [3.0, -0.5], [4.0, -1.0]]


def test_wind_from_a_file_with_dated_times(tmp_path):
    times = np.array(["2026-02-01T00:00", "2026-02-01T01:00"], dtype="datetime64[ns]")
    xr.Dataset(
        {"u10": ("time", [2.0, 6.0]), "v10": ("time", [0.0, -4.0])},
        coords={"time": times},
    ).to_netcdf(tmp_path / "wind.nc")
    s = scenario(
        tmp_path,
        """
        [run]
        seconds_per_step = 900
        start_time = 2026-02-01T00:00:00
        steps = 4
        [sources]
        count = 1
        [wind]
        file = "wind.nc"
        u = "u10"
        v = "v10"
    """,
    )
    sim = Simulation(s, console=False)
    seen = read_at_each_step(sim, 5, lambda engine: engine.wind_speed.tolist())
    # north up: northward wind is towards row 0
    assert seen == [[-0.0, 2.0], [1.0, 3.0], [2.0, 4.0], [3.0, 5.0], [4.0, 6.0]]


@pytest.mark.parametrize(
    "steps, start, fragment",
    [
        (5, 0.0, "the run needs 4500 s from the start"),
        (3, 600.0, "the run needs 0 s from the start"),
    ],
)
def test_a_run_past_the_forcing_is_refused_before_it_starts(tmp_path, steps, start, fragment):
    u, v = series([start, 3600], [0.0, 1.0])
    flow_file(tmp_path, u, v, times=np.array([start, 3600.0]))
    s = scenario(
        tmp_path,
        f"""
        [run]
        seconds_per_step = 900
        steps = {steps}
        [sources]
        count = 1
        [currents]
        kind = "file"
        file = "flow.nc"
    """,
    )
    with pytest.raises(ScenarioError, match=fragment) as caught:
        Simulation(s, console=False)
    assert caught.value.key == "currents.file"


def test_advancing_past_the_forcing_is_an_error_not_an_extrapolation(tmp_path):
    s = scenario(
        tmp_path,
        """
        [run]
        seconds_per_step = 60
        steps = 2
        [sources]
        count = 1
        [wind]
        time = [0, 120]
        row = [0.0, 1.0]
        col = [0.0, 0.0]
    """,
    )
    sim = Simulation(s, console=False)
    sim.advance(3)
    with pytest.raises(ScenarioError, match="wind series covers 0 s from the start to 120 s"):
        sim.advance(1)
    assert sim.steps_done == 3
    assert sim.engine.wind_speed.tolist() == [1.0, 0.0]


def test_nan_on_land_reads_zero_and_nan_on_water_is_refused_naming_time_and_cell(
    tmp_path,
):
    u, v = series([0, 3600], [0.5, 0.5])
    mask = open_sea()
    u[:, mask == 0] = np.nan
    v[:, mask == 0] = np.nan
    times = np.array(["2026-03-01T00:00", "2026-03-01T01:00"], dtype="datetime64[ns]")
    flow_file(tmp_path, u, v, times=times)
    text = """
        [run]
        seconds_per_step = 1800
        start_time = 2026-03-01T00:00:00
        steps = 2
        [sources]
        count = 1
        [currents]
        kind = "file"
        file = "flow.nc"
    """
    sim = Simulation(scenario(tmp_path, text), console=False)
    u_engine, v_engine = sim.engine.currents()
    assert np.all(u_engine[mask == 0] == 0.0) and np.all(v_engine[mask == 0] == 0.0)
    assert np.all(u_engine[mask == 1] == 0.5)
    sim.close()
    # A NaN on water at the second time is found before the first step.
    u[1, 3, 4] = np.nan
    flow_file(tmp_path, u, v, times=times)
    with pytest.raises(ScenarioError, match=r"water cell \(row 3, col 4\) at 2026-03-01T01:00:00"):
        Simulation(scenario(tmp_path, text), console=False)


def test_dated_forcing_needs_a_start_time(tmp_path):
    u, v = series([0, 3600], [0.0, 1.0])
    times = np.array(["2026-03-01T00:00", "2026-03-01T01:00"], dtype="datetime64[ns]")
    flow_file(tmp_path, u, v, times=times)
    s = scenario(
        tmp_path,
        """
        [run]
        seconds_per_step = 60
        [sources]
        count = 1
        [currents]
        kind = "file"
        file = "flow.nc"
    """,
    )
    with pytest.raises(ScenarioError, match="need run.start_time"):
        Simulation(s, console=False)


# --- Maps ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "rule, expected",
    [
        ("one", [[False, True, False, False], [False, False, False, False]]),
        ("positive", [[False, True, True, False], [False, True, False, False]]),
    ],
)
def test_water_rules(tmp_path, rule, expected):
    depth = np.array([[0.0, 1.0, 2.0, np.nan], [-3.0, 0.5, 0.0, -0.0]])
    xr.Dataset({"depth": (("y", "x"), depth)}).to_netcdf(tmp_path / "depth.nc")
    grid = forcing.load_map(MapSettings(file=tmp_path / "depth.nc", variable="depth", water=rule))
    assert grid.water.tolist() == expected
    assert grid.north == "unknown"


@pytest.mark.parametrize("separator", [",", ";", " "])
def test_csv_maps_read_with_their_own_separator(tmp_path, separator):
    cells = np.array([[0, 1, 1], [1, 1, 0]])
    path = tmp_path / "map.csv"
    path.write_text("\n".join(separator.join(map(str, row)) for row in cells) + "\n")
    grid = forcing.load_map(MapSettings(file=path))
    assert grid.water.tolist() == (cells == 1).tolist()


@pytest.mark.parametrize(
    "content, expected",
    [
        # A separator ending a line opens no field, as in the engine's reader.
        ("0,1,1,\n1,1,0,\n", [[0, 1, 1], [1, 1, 0]]),
        ("1;\n0;\n1;\n", [[1], [0], [1]]),
        ("1,0\n\n0,1\n", [[1, 0], [0, 1]]),
        ("1,0\r\n0,1\r\n", [[1, 0], [0, 1]]),
    ],
)
def test_csv_maps_in_the_engines_other_forms(tmp_path, content, expected):
    path = tmp_path / "map.csv"
    path.write_bytes(content.encode())
    grid = forcing.load_map(MapSettings(file=path))
    assert grid.water.tolist() == (np.array(expected) == 1).tolist()
    engine = brinelark.brinelark(str(path), _number_of_sources=0, _random_seed=1)
    engine.reset(1)
    assert engine.density.shape == grid.water.shape


@pytest.mark.parametrize(
    "content, fragment",
    [
        ("1,1\n1\n", "cannot read the map"),
        # Without warnings as errors numpy only warned here, and the map
        # was refused as a 0 x 1 array.
        ("", "cannot read the map .*: the file is empty"),
        ("\n  \n", "cannot read the map .*: the file is empty"),
    ],
)
def test_unreadable_maps_are_scenario_errors(tmp_path, content, fragment):
    path = tmp_path / "map.csv"
    path.write_text(content)
    with pytest.raises(ScenarioError, match=fragment) as caught:
        forcing.load_map(MapSettings(file=path))
    assert caught.value.key == "map.file"


def test_a_map_whose_latitude_contradicts_map_north_is_refused(tmp_path):
    grid_file(tmp_path / "map.nc", np.linspace(10, 11, ROWS), np.linspace(0, 1, COLS))
    with pytest.raises(ScenarioError, match="latitude puts north 'down'"):
        forcing.load_map(MapSettings(file=tmp_path / "map.nc", variable="mask", north="up"))


@pytest.mark.parametrize(
    "times, t, expected",
    [
        ([0.0, 10.0], 0.0, (0, 0.0)),
        ([0.0, 10.0], 2.5, (0, 0.25)),
        ([0.0, 10.0, 30.0], 10.0, (1, 0.0)),
        ([0.0, 10.0, 30.0], 25.0, (1, 0.75)),
        ([0.0, 10.0, 30.0], 30.0, (2, 0.0)),
        ([0.0, 10.0], 10.5, None),
        ([0.0, 10.0], -0.5, None),
        ([5.0], 5.0, (0, 0.0)),
    ],
)
def test_bracket(times, t, expected):
    found = forcing.bracket(np.array(times), t)
    assert (found if found is None else (found.index, found.weight)) == expected


def test_constant_currents_from_an_npz_of_east_and_north(tmp_path):
    east = np.arange(ROWS * COLS, dtype=float).reshape(ROWS, COLS) / 8.0
    north = -east / 2.0
    np.savez(tmp_path / "flow.npz", u=east, v=north)
    s = scenario(
        tmp_path,
        """
        [map]
        north = "down"
        [sources]
        count = 1
        [currents]
        kind = "file"
        file = "flow.npz"
    """,
    )
    sim = Simulation(s, console=False)
    u, v = sim.engine.currents()
    water = open_sea() == 1
    # Engine units (no cell size): east along the columns, north along rising rows.
    np.testing.assert_array_equal(u[water], east[water])
    np.testing.assert_array_equal(v[water], north[water])
    np.testing.assert_array_equal(u[~water], 0.0)


def _text_field(shape):
    return np.full(shape, "calm")


@pytest.mark.parametrize(
    "write, table, key",
    [
        (
            lambda folder: xr.Dataset(
                {
                    "u": (("y", "x"), _text_field((ROWS, COLS))),
                    "v": (("y", "x"), np.zeros((ROWS, COLS))),
                }
            ).to_netcdf(folder / "flow.nc"),
            '[currents]\nkind = "file"\nfile = "flow.nc"\n',
            "currents.u",
        ),
        (
            lambda folder: np.savez(
                folder / "flow.npz",
                u=np.zeros((ROWS, COLS)),
                v=_text_field((ROWS, COLS)),
            ),
            '[currents]\nkind = "file"\nfile = "flow.npz"\n',
            "currents.v",
        ),
        (
            lambda folder: xr.Dataset(
                {"u": ("time", [1.0, 2.0]), "v": ("time", _text_field(2))},
                coords={"time": [0.0, 3600.0]},
            ).to_netcdf(folder / "wind.nc"),
            '[run]\nseconds_per_step = 600\nsteps = 2\n[wind]\nfile = "wind.nc"\n',
            "wind.v",
        ),
    ],
)
def test_forcing_of_text_is_refused_by_its_key(tmp_path, write, table, key):
    # Once read as float this was a ValueError naming no key, and the command's
    # exit status said a failure rather than a bad scenario.
    write(tmp_path)
    s = scenario(tmp_path, "[sources]\ncount = 1\n" + table)
    with pytest.raises(ScenarioError, match="must hold numbers, holds <U4") as caught:
        Simulation(s, console=False)
    assert caught.value.key == key
