"""Forcing as ocean and weather models deliver it: grids of their own,
packed values, CF names, units and calendars, depth, many files, maps from
the currents or from land masks. Files are small real NetCDF files shaped
like products (model_files.py beside them); fields and displacements are checked
against values worked out by hand on the sphere."""

import math
import subprocess
import sys

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")
pytest.importorskip("pint")

import model_files  # noqa: E402
from scenarios import load_scenario  # noqa: E402

from brinelark_tools import Scenario, ScenarioError, Simulation, forcing  # noqa: E402
from brinelark_tools.geometry import EARTH_RADIUS, cell_sizes  # noqa: E402

DEGREE = EARTH_RADIUS * math.pi / 180


def load(folder, text):
    return load_scenario(folder, text)


def sea_map(folder, lat, lon, name="map.nc"):
    lat, lon = np.asarray(lat, float), np.asarray(lon, float)
    xr.Dataset(
        {"mask": (("lat", "lon"), np.ones((lat.size, lon.size), dtype=np.int8))},
        coords={
            "lat": ("lat", lat, {"units": "degrees_north"}),
            "lon": ("lon", lon, {"units": "degrees_east"}),
        },
    ).to_netcdf(folder / name)


QUIET = """
[engine]
dt = 1.0
gamma = 0.0
flow = 0.0
fuel = 0
kw = 0.0
"""


def engine_fields(sim):
    """(row, col) fields the engine reads, in cells per step."""
    u, v = sim.currents()
    return np.asarray(v), np.asarray(u)


def expected_cells(lat, lon, east, north, seconds):
    """(row, col) cells per step of (east, north) m/s on a map whose
    latitude falls along the rows, by the sphere's cell sizes."""
    north_south, east_west = cell_sizes(lat, lon)
    return -north * seconds / north_south, east * seconds / east_west


# --- Regridding ------------------------------------------------------------------------


def linear(a, b, c, wrap):
    return lambda hour, la, lo: a + b * (la - 40.0) + c * ((lo - wrap) % 360.0)


CASES = {
    # forcing latitude, forcing longitude, map longitude, where the field's
    # longitude is continuous
    "falling latitude, 0..360 against -180..180": (
        np.arange(45.0, 34.9, -0.5),
        np.arange(340.0, 360.01, 0.5),
        np.linspace(-18.0, -1.0, 23),
        180.0,
    ),
    "across 180": (
        np.arange(35.0, 45.01, 0.25),
        np.concatenate([np.arange(170.0, 180.0, 0.5), np.arange(-180.0, -169.9, 0.5)]),
        np.linspace(172.3, 188.1, 31),
        100.0,
    ),
    "a whole turn, the map across 0": (
        np.arange(46.0, 33.9, -1.0),
        np.arange(0.0, 360.0, 1.5),
        np.linspace(-4.2, 4.4, 19),
        180.0,
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_field_linear_in_latitude_and_longitude_is_regridded_exactly(tmp_path, case):
    lat_f, lon_f, lon_map, wrap = CASES[case]
    lat_map = np.linspace(43.9, 36.1, 17)  # falling: north up
    sea_map(tmp_path, lat_map, lon_map)
    east = linear(0.3, 0.02, -0.01, wrap)
    north = linear(-0.2, -0.015, 0.005, wrap)
    model_files.ocean(tmp_path / "ocean.nc", lat_f, lon_f, [0.0], east, north, packed=False)
    s = load(
        tmp_path,
        f"""
        [run]
        seconds_per_step = 600
        [map]
        file = "map.nc"
        variable = "mask"
        [currents]
        kind = "file"
        file = "ocean.nc"
        {QUIET}
        """,
    )
    assert (s.currents.u, s.currents.v) == ("uo", "vo")  # by standard name
    sim = Simulation(s, console=False)
    grid_lat, grid_lon = np.meshgrid(lat_map, lon_map, indexing="ij")
    row, col = expected_cells(
        lat_map, lon_map, east(0, grid_lat, grid_lon), north(0, grid_lat, grid_lon), 600.0
    )
    got_row, got_col = engine_fields(sim)
    np.testing.assert_allclose(got_row, row, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(got_col, col, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize(
    "map_lon",
    [np.linspace(-1.7, 1.3, 13), np.arange(-2.0, 2.01, 0.5), None],
    ids=["regridded", "the map's own points", "the map from the currents"],
)
@pytest.mark.parametrize(
    "stored",
    [
        # 0..360 sorted across 0, and -180..180 sorted across 180 (shifted).
        np.concatenate([np.arange(0.0, 2.01, 0.5), np.arange(358.0, 359.6, 0.5)]),
        np.concatenate([np.arange(-180.0, -177.99, 0.5), np.arange(178.0, 179.6, 0.5)]),
    ],
    ids=["0..360 across 0", "-180..180 across 180"],
)
def test_a_regional_grid_stored_across_its_wrap_reads_as_the_rolled_grid(tmp_path, stored, map_lon):
    shift = 180.0 if stored[0] < 0 else 0.0
    lat = np.arange(44.0, 35.9, -1.0)
    if map_lon is not None:
        sea_map(tmp_path, np.linspace(43.5, 36.5, 8), map_lon + shift)
    rolled = np.roll(stored, -int(np.argmax(np.diff(stored)) + 1))
    assert np.all(np.diff(np.unwrap(rolled, period=360.0)) > 0)

    def east(hour, la, lo):
        return 0.3 + 0.01 * la**2 + 0.2 * np.sin(np.radians(lo) * 40.0) + 0.05 * hour

    def north(hour, la, lo):
        return -0.1 + 0.03 * la * np.cos(np.radians(lo) * 30.0)

    for name, lon in (("stored.nc", stored), ("rolled.nc", rolled)):
        model_files.ocean(tmp_path / name, lat, lon, [0.0, 1.0], east, north)
    text = f"""
        [run]
        steps = 4
        seed = 5
        seconds_per_step = 600
        start_time = 1950-01-01T00:00:00
        [map]
        MAP
        [currents]
        kind = "file"
        file = "NAME"
        {QUIET}
        """
    fields = []
    text = text.replace(
        "MAP", 'from = "currents"' if map_lon is None else 'file = "map.nc"\nvariable = "mask"'
    )
    for name in ("stored.nc", "rolled.nc"):
        sim = Simulation(load(tmp_path, text.replace("NAME", name)), console=False)
        sim.advance(4)
        fields.append(
            [*engine_fields(sim), sim.water, np.asarray(sim.engine.contamination_position)]
        )
    for got, want in zip(*fields, strict=True):
        assert np.array_equal(got, want)


@pytest.mark.parametrize(
    "lat, lon, side, by",
    [
        (np.arange(44.0, 36.9, -0.5), np.arange(340.0, 360.01, 0.5), "south", 1.1),
        (np.arange(35.5, 43.51, 0.5), np.arange(340.0, 360.01, 0.5), "north", 0.4),
        (np.arange(35.5, 45.0, 0.5), np.arange(345.0, 360.01, 0.5), "west", 2.0),
        (np.arange(35.5, 45.0, 0.5), np.arange(340.0, 357.51, 0.5), "east", 1.5),
    ],
)
def test_a_grid_that_does_not_cover_the_map_is_refused_naming_side_and_amount(
    tmp_path, lat, lon, side, by
):
    sea_map(tmp_path, np.linspace(43.9, 35.9, 9), np.linspace(-17.0, -1.0, 9))
    model_files.ocean(
        tmp_path / "ocean.nc", lat, lon, [0.0], linear(0, 0, 0, 0), linear(0, 0, 0, 0)
    )
    s = load(
        tmp_path,
        f"""
        [run]
        seconds_per_step = 600
        [map]
        file = "map.nc"
        variable = "mask"
        [currents]
        kind = "file"
        file = "ocean.nc"
        {QUIET}
        """,
    )
    with pytest.raises(ScenarioError) as caught:
        Simulation(s, console=False)
    assert caught.value.key == "currents.file"
    assert f"its {side} edge lies {by:g} degrees ({by / 0.5:g} currents cells)" in str(caught.value)


def test_the_map_s_own_grid_within_a_small_fraction_of_a_cell_is_read_as_it_is(tmp_path):
    lat = np.linspace(44.0, 36.0, 9)
    lon = np.linspace(-17.0, -1.0, 9)
    sea_map(tmp_path, lat, lon)
    rng = np.random.default_rng(4)
    east_values = rng.uniform(-0.5, 0.5, (9, 9))
    field = lambda hour, la, lo: east_values  # noqa: E731
    # A millionth of a degree off, and longitude in 0..360: the same grid.
    model_files.ocean(
        tmp_path / "ocean.nc", lat[::-1] + 1e-6, lon % 360.0, [0.0], field, field, packed=False
    )
    s = load(
        tmp_path,
        f"""
        [run]
        seconds_per_step = 600
        [map]
        file = "map.nc"
        variable = "mask"
        [currents]
        kind = "file"
        file = "ocean.nc"
        {QUIET}
        """,
    )
    sim = Simulation(s, console=False)
    assert sim.currents_forcing.pair.regrid is None
    row, col = expected_cells(lat, lon, east_values[::-1], east_values[::-1], 600.0)
    got_row, got_col = engine_fields(sim)
    np.testing.assert_allclose(got_col, col, rtol=1e-12)
    np.testing.assert_allclose(got_row, row, rtol=1e-12)


def test_land_and_fill_values_around_a_water_cell_follow_the_rule(tmp_path):
    # The forcing has land west of 10.5 E; the map's water reaches 10.2 E,
    # within one forcing cell of valid points, and 10.05 E, beyond them.
    lat = np.arange(40.0, 41.01, 0.5)
    lon = np.arange(10.0, 12.01, 0.5)
    model_files.ocean(
        tmp_path / "ocean.nc",
        lat,
        lon,
        [0.0],
        lambda h, la, lo: 0.1 + 0.0 * la + 0.2 * (lo - 10.0),
        lambda h, la, lo: 0.0 * la,
        land=lambda la, lo: lo < 10.25,
        packed=False,
    )
    text = f"""
        [run]
        seconds_per_step = 600
        [map]
        file = "map.nc"
        variable = "mask"
        [currents]
        kind = "file"
        file = "ocean.nc"
        {QUIET}
        """
    lat_map = np.linspace(40.9, 40.1, 5)
    # 10.6 E lies between 10.5 and 11.0, both valid: the bilinear value.
    # 10.2 E lies between 10.0 (land) and 10.5: the valid one's value.
    lon_map = np.array([10.2, 10.6, 11.0, 11.4])
    sea_map(tmp_path, lat_map, lon_map)
    sim = Simulation(load(tmp_path, text), console=False)
    speeds = np.array([0.1 + 0.2 * 0.5, 0.1 + 0.2 * 0.6, 0.1 + 0.2 * 1.0, 0.1 + 0.2 * 1.4])
    _, col = expected_cells(lat_map, lon_map, speeds[None, :] + 0 * lat_map[:, None], 0.0, 600.0)
    np.testing.assert_allclose(engine_fields(sim)[1], col, rtol=1e-9)
    sim.close()
    # Beyond the rule: a water cell whose four forcing points are all land.
    model_files.ocean(
        tmp_path / "ocean.nc",
        lat,
        lon,
        [0.0],
        lambda h, la, lo: 0.1 + 0.0 * la,
        lambda h, la, lo: 0.0 * la,
        land=lambda la, lo: lo < 10.75,
        packed=False,
    )
    with pytest.raises(ScenarioError, match=r"no current reaches water cell \(row 0, col 0\)"):
        Simulation(load(tmp_path, text.replace("ocean.nc", "ocean.nc")), console=False)


# --- Names, dimensions, units -------------------------------------------------------------


def test_two_candidates_for_one_component_are_refused_listing_them(tmp_path):
    lat, lon = np.arange(36.0, 44.1, 1.0), np.arange(0.0, 10.1, 1.0)
    extra = {
        "uo_tide": (
            ("latitude", "longitude"),
            np.zeros((lat.size, lon.size)),
            {"standard_name": "eastward_sea_water_velocity", "units": "m s-1"},
        )
    }
    model_files.ocean(
        tmp_path / "ocean.nc", lat, lon, [0.0], linear(0, 0, 0, 0), linear(0, 0, 0, 0), extra=extra
    )
    sea_map(tmp_path, lat, lon)
    text = """
        [map]
        file = "map.nc"
        variable = "mask"
        [currents]
        kind = "file"
        file = "ocean.nc"
        """
    with pytest.raises(ScenarioError, match=r"2 candidates .*\(uo, uo_tide\); name one") as caught:
        load(tmp_path, text)
    assert caught.value.key == "currents.u"
    # Named, it is used.
    assert load(tmp_path, text + 'u = "uo"\n').currents.v == "vo"


def _grid_axis_file(path, lat, lon, mapping, names, extra=()):
    """Currents along the grid's axes (x_/y_sea_water_velocity, 0.2 and
    0.0 m/s) as ``names``, on a grid whose mapping variable is ``mapping``
    (a grid_mapping_name, or None for none); ``extra`` plain variables."""
    shape = (lat.size, lon.size)
    dims = ("latitude", "longitude")
    attrs = {"grid_mapping": "crs"} if mapping else {}
    data = {
        names[0]: (
            dims,
            np.full(shape, 0.2),
            {"standard_name": "x_sea_water_velocity", "units": "m s-1", **attrs},
        ),
        names[1]: (
            dims,
            np.zeros(shape),
            {"standard_name": "y_sea_water_velocity", "units": "m s-1", **attrs},
        ),
    }
    for name in extra:
        data[name] = (dims, np.full(shape, 0.1), {"units": "m s-1"})
    if mapping:
        data["crs"] = ((), 0, {"grid_mapping_name": mapping, "grid_north_pole_latitude": 30.0})
    coords = {
        "latitude": ("latitude", lat, {"units": "degrees_north"}),
        "longitude": ("longitude", lon, {"units": "degrees_east"}),
    }
    xr.Dataset(data, coords=coords).to_netcdf(path)


@pytest.mark.parametrize(
    "mapping, names, extra, outcome",
    [
        # Not rotated: along the axes is east and north.
        (None, ("ux", "vy"), (), ("ux", "vy")),
        ("latitude_longitude", ("ux", "vy"), (), ("ux", "vy")),
        # Rotated: passed over for what else the file holds, by short name too.
        ("rotated_latitude_longitude", ("ux", "vy"), ("uo", "vo"), ("uo", "vo")),
        ("rotated_latitude_longitude", ("u", "v"), ("uo", "vo"), ("uo", "vo")),
        # Nothing else: refused, naming the variable and its grid mapping.
        (
            "rotated_latitude_longitude",
            ("ux", "vy"),
            (),
            "'ux' in ocean.nc is along the axes of the rotated grid of 'crs'",
        ),
        (
            "rotated_latitude_longitude",
            ("u", "v"),
            (),
            "'u' in ocean.nc is along the axes of the rotated grid of 'crs'",
        ),
    ],
)
def test_components_along_a_rotated_grid_s_axes_are_not_taken_as_east_and_north(
    tmp_path, mapping, names, extra, outcome
):
    lat, lon = np.arange(36.0, 44.1, 1.0), np.arange(0.0, 10.1, 1.0)
    sea_map(tmp_path, lat, lon)
    _grid_axis_file(tmp_path / "ocean.nc", lat, lon, mapping, names, extra)
    text = """
        [map]
        file = "map.nc"
        variable = "mask"
        [currents]
        kind = "file"
        file = "ocean.nc"
        """
    if isinstance(outcome, str):
        with pytest.raises(ScenarioError, match=outcome) as caught:
            load(tmp_path, text)
        assert caught.value.key == "currents.u"
    else:
        s = load(tmp_path, text)
        assert (s.currents.u, s.currents.v) == outcome


def _brinelark(*arguments):
    from children import child_environment

    return subprocess.run(
        [sys.executable, "-m", "brinelark_tools.cli", *map(str, arguments)],
        capture_output=True,
        text=True,
        env=child_environment(MPLBACKEND="Agg"),
        timeout=300,
    )


def _names_fixture(folder):
    """A scenario reading ocean.nc (uo/vo found) and a wind.nc (u10/v10
    found), beside other.nc (eastward a, northward b), two.nc (two eastward
    candidates) and gust.nc (the wind as gu/gv)."""
    lat, lon = np.arange(36.0, 44.1, 1.0), np.arange(0.0, 10.1, 1.0)
    sea_map(folder, lat, lon)
    still = linear(0, 0, 0, 0)
    model_files.ocean(folder / "ocean.nc", lat, lon, [0.0], still, still, packed=False)
    model_files.ocean(
        folder / "other.nc", lat, lon, [0.0], still, still, names=("a", "b"), packed=False
    )
    extra = {
        "uo2": (
            ("latitude", "longitude"),
            np.zeros((lat.size, lon.size)),
            {"standard_name": "eastward_sea_water_velocity", "units": "m s-1"},
        )
    }
    model_files.ocean(folder / "two.nc", lat, lon, [0.0], still, still, extra=extra)
    for name, hours in (("wind.nc", [0.0, 1.0]), ("gust.nc", [0.0, 2.0])):
        model_files.weather(folder / name, lat, lon, hours, still, still)
    with xr.open_dataset(folder / "gust.nc") as gust:
        gust.load().rename({"u10": "gu", "v10": "gv"}).to_netcdf(folder / "gust2.nc")
    text = f"""
        [run]
        steps = 2
        seconds_per_step = 600
        start_time = 1900-01-01T00:00:00
        [map]
        file = "map.nc"
        variable = "mask"
        [currents]
        kind = "file"
        file = "ocean.nc"
        [wind]
        file = "wind.nc"
        {QUIET}
        """
    return load(folder, text)


def test_an_override_of_the_file_finds_the_new_file_s_variables_again(tmp_path):
    s = _names_fixture(tmp_path)
    assert (s.currents.u, s.currents.v, s.wind.u, s.wind.v) == ("uo", "vo", "u10", "v10")
    moved = s.with_overrides(['currents.file="other.nc"', 'wind.file="gust2.nc"'])
    assert (moved.currents.u, moved.currents.v) == ("a", "b")
    assert (moved.wind.u, moved.wind.v) == ("gu", "gv")
    assert s.replace(**{"currents.file": "other.nc"}).currents.u == "a"
    # Found in the new file as from the file itself: two candidates are refused.
    with pytest.raises(ScenarioError, match=r"2 candidates .*\(uo, uo2\)") as caught:
        s.with_overrides('currents.file="two.nc"')
    assert caught.value.key == "currents.u"
    # What the override gives is kept, in either order; the other is found.
    for given in (
        ['currents.u="uo"', 'currents.file="two.nc"'],
        ['currents.file="two.nc"', 'currents.u="uo"'],
    ):
        both = s.with_overrides(given)
        assert (both.currents.u, both.currents.v) == ("uo", "vo")
    # Overrides of other keys keep the names found.
    assert s.with_overrides("run.steps=3").currents.u == "uo"
    # A saved scenario names what was found, and reads back the same
    # names whatever its files hold now (a resumed run finds what it ran).
    saved = Scenario.from_toml(s.to_toml(), base_dir=tmp_path)
    assert saved == s and saved.currents.found == () and s.currents.found == ("u", "v")
    with pytest.raises(ScenarioError, match=r"no variable 'uo' in other.nc"):
        saved.with_overrides('currents.file="other.nc"')


@pytest.mark.parametrize(
    "file, status, fragment",
    [
        ("other.nc", 0, ""),
        ("two.nc", 2, "currents.u: two.nc holds 2 candidates"),
    ],
)
def test_the_command_s_set_of_a_file_finds_its_variables(tmp_path, file, status, fragment):
    _names_fixture(tmp_path)
    (tmp_path / "s.toml").write_text(
        "[run]\nsteps = 2\nseconds_per_step = 600\nstart_time = 1900-01-01T00:00:00\n"
        '[map]\nfile = "map.nc"\nvariable = "mask"\n'
        '[currents]\nkind = "file"\nfile = "ocean.nc"\n'
    )
    done = _brinelark(
        "run", tmp_path / "s.toml", "--set", f"currents.file={file}", "--out", tmp_path / "out"
    )
    assert done.returncode == status, done.stderr
    if status:
        assert len(done.stderr.strip().splitlines()) == 1 and fragment in done.stderr, done.stderr


@pytest.mark.parametrize(
    "units, metres_per_second",
    [
        ("m s-1", 1.0),
        ("m/s", 1.0),
        ("cm s-1", 0.01),
        ("cm/s", 0.01),
        ("knots", 1852.0 / 3600.0),
        ("km h-1", 1000.0 / 3600.0),
        ("meters per second", 1.0),
    ],
)
def test_units_of_speed_give_the_displacement_worked_out_by_hand(
    tmp_path, units, metres_per_second
):
    # 0.4 units eastward at 60 N on a grid of 0.01 degree: a cell is
    # 0.01 * pi / 180 * 6371 km * cos 60 wide.
    lat = np.linspace(60.05, 59.95, 11)
    lon = np.linspace(5.0, 5.2, 21)
    sea_map(tmp_path, lat, lon)
    model_files.ocean(
        tmp_path / "ocean.nc",
        lat,
        lon,
        [0.0],
        lambda h, la, lo: 0.4 + 0.0 * la,
        lambda h, la, lo: 0.0 * la,
        units=units,
        packed=False,
    )
    s = load(
        tmp_path,
        f"""
        [run]
        seconds_per_step = 60
        steps = 3
        [map]
        file = "map.nc"
        variable = "mask"
        [sources]
        cells = [[5, 2]]
        [currents]
        kind = "file"
        file = "ocean.nc"
        {QUIET}
        """,
    )
    sim = Simulation(s, console=False)
    start = np.array(sim.engine.contamination_position[:, 0])
    sim.advance(3)
    moved = sim.engine.contamination_position[1, 0] - start[1]
    width = 0.01 * DEGREE * math.cos(math.radians(60.0))
    assert moved == pytest.approx(0.4 * metres_per_second * 180.0 / width, rel=1e-9)


def test_units_that_are_no_speed_and_speeds_without_cell_sizes_are_refused(tmp_path):
    lat, lon = np.arange(36.0, 44.1, 1.0), np.arange(0.0, 10.1, 1.0)
    sea_map(tmp_path, lat, lon)
    text = f"""
        [map]
        file = "map.nc"
        variable = "mask"
        [currents]
        kind = "file"
        file = "ocean.nc"
        {QUIET}
        """
    model_files.ocean(
        tmp_path / "ocean.nc", lat, lon, [0.0], linear(0, 0, 0, 0), linear(0, 0, 0, 0), units="K"
    )
    with pytest.raises(
        ScenarioError, match=r"'uo' in ocean.nc has units 'K', which are not a speed"
    ):
        Simulation(load(tmp_path, "[run]\nseconds_per_step = 60\n" + text), console=False)
    model_files.ocean(
        tmp_path / "ocean.nc", lat, lon, [0.0], linear(0, 0, 0, 0), linear(0, 0, 0, 0)
    )
    # No seconds_per_step: no metric speed, and m s-1 cannot be read as cells.
    with pytest.raises(
        ScenarioError, match=r"'uo' is in 'm s-1' but the map has no size in metres"
    ):
        Simulation(load(tmp_path, text), console=False)
    # A file that says its values are cells is read as cells.
    model_files.ocean(
        tmp_path / "ocean.nc",
        lat,
        lon,
        [0.0],
        lambda h, la, lo: 0.25 + 0 * la,
        linear(0, 0, 0, 0),
        units="cells",
        packed=False,
    )
    sim = Simulation(load(tmp_path, text), console=False)
    np.testing.assert_allclose(engine_fields(sim)[1], 0.25)


def test_depth_the_level_nearest_the_surface_or_the_one_asked_for(tmp_path):
    lat, lon = np.arange(40.0, 38.9, -0.5), np.arange(0.0, 1.01, 0.5)
    sea_map(tmp_path, lat, lon)
    # Level k holds 0.2 * (1 + k / 2) m/s eastward.
    model_files.ocean(
        tmp_path / "ocean.nc",
        lat,
        lon,
        [0.0],
        lambda h, la, lo: 0.2 + 0 * la,
        linear(0, 0, 0, 0),
        depth=(10.0, 0.5, 50.0),
        packed=False,
    )
    text = f"""
        [run]
        seconds_per_step = 600
        [map]
        file = "map.nc"
        variable = "mask"
        {QUIET}
        [currents]
        kind = "file"
        file = "ocean.nc"
        """
    for extra, speed in (("", 0.2 * 1.5), ("depth = 12.0\n", 0.2), ("depth = 40\n", 0.2 * 2.0)):
        sim = Simulation(load(tmp_path, text + extra), console=False)
        _, col = expected_cells(lat, lon, np.full((3, 3), speed), 0.0, 600.0)
        np.testing.assert_allclose(engine_fields(sim)[1], col, rtol=1e-12)


@pytest.mark.parametrize(
    "dims",
    [
        ("time", "depth", "member", "latitude", "longitude"),
        ("member", "time", "depth", "latitude", "longitude"),
        ("time", "latitude", "longitude", "depth", "member"),
        ("time", "depth", "latitude", "member", "longitude"),
        ("longitude", "member", "latitude"),
    ],
)
def test_a_variable_with_more_dimensions_than_it_can_use_is_refused_naming_them(tmp_path, dims):
    lat, lon = np.arange(36.0, 44.1, 1.0), np.arange(0.0, 10.1, 1.0)
    sea_map(tmp_path, lat, lon)
    sizes = {"time": 2, "depth": 1, "member": 3, "latitude": lat.size, "longitude": lon.size}
    shape = tuple(sizes[d] for d in dims)
    coords = {
        "time": ("time", [0.0, 1.0], {"units": "hours since 2024-01-01"}),
        "depth": ("depth", [0.5], {"positive": "down"}),
        "latitude": ("latitude", lat, {"units": "degrees_north"}),
        "longitude": ("longitude", lon, {"units": "degrees_east"}),
    }
    xr.Dataset(
        {
            "uo": (dims, np.zeros(shape), {"units": "m s-1"}),
            "vo": (dims, np.zeros(shape), {"units": "m s-1"}),
        },
        coords={name: coords[name] for name in dims if name in coords},
    ).to_netcdf(tmp_path / "ocean.nc")
    s = load(
        tmp_path,
        f"""
        [run]
        seconds_per_step = 600
        start_time = 2024-01-01T00:00:00
        [map]
        file = "map.nc"
        variable = "mask"
        [currents]
        kind = "file"
        file = "ocean.nc"
        {QUIET}
        """,
    )
    with pytest.raises(ScenarioError, match=r"\(cannot use member\)$") as caught:
        Simulation(s, console=False)
    assert caught.value.key == "currents.u"
    # A map made from the same currents is refused alike.
    with pytest.raises(ScenarioError, match=r"\(cannot use member\)$") as caught:
        Simulation(
            load(
                tmp_path,
                QUIET + '[map]\nfrom = "currents"\n[currents]\nkind = "file"\nfile = "ocean.nc"\n',
            ),
            console=False,
        )


def test_a_map_from_currents_with_the_level_after_the_map_s_dimensions(tmp_path):
    lat, lon = np.arange(36.0, 40.1, 1.0), np.arange(0.0, 6.1, 1.0)
    dims = ("latitude", "longitude", "depth")
    east = np.zeros((lat.size, lon.size, 3))
    east[..., 0] = 0.3  # the surface
    east[0, 0, :] = np.nan  # land
    xr.Dataset(
        {
            "uo": (dims, east, {"units": "m s-1"}),
            "vo": (dims, np.zeros_like(east), {"units": "m s-1"}),
        },
        coords={
            "depth": ("depth", [0.5, 10.0, 30.0], {"positive": "down"}),
            "latitude": ("latitude", lat, {"units": "degrees_north"}),
            "longitude": ("longitude", lon, {"units": "degrees_east"}),
        },
    ).to_netcdf(tmp_path / "ocean.nc")
    s = load(
        tmp_path,
        f"""
        [run]
        seconds_per_step = 600
        [map]
        from = "currents"
        [currents]
        kind = "file"
        file = "ocean.nc"
        {QUIET}
        """,
    )
    sim = Simulation(s, console=False)
    assert sim.water.shape == (lat.size, lon.size)
    assert sim.water.sum() == lat.size * lon.size - 1 and not sim.water[0, 0]


# --- Time ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "units, calendar, values, start, hours",
    [
        ("hours", "standard", [0.0, 1.0, 2.0], None, [0.0, 1.0, 2.0]),
        ("hours after 2024-02-28", "noleap", [24.0, 48.0], "2024-03-01", [0.0, 24.0]),
        ("days since 2000-01-01", "360_day", [0.0, 0.5], "2000-01-01", [0.0, 12.0]),
        ("days since 2000-02-28", "julian", [1.0, 2.0], "2000-02-29", [0.0, 24.0]),
        ("hours since 2023-02-28", "all_leap", [48.0, 72.0], "2023-03-01", [0.0, 24.0]),
        ("hours since 1950-01-01", "standard", [649392.0, 649393.0], "2024-01-31", [0.0, 1.0]),
    ],
)
def test_cf_time_units_and_calendars(tmp_path, units, calendar, values, start, hours):
    lat, lon = np.arange(40.0, 38.9, -0.5), np.arange(0.0, 1.01, 0.5)
    sea_map(tmp_path, lat, lon)
    model_files.ocean(
        tmp_path / "ocean.nc",
        lat,
        lon,
        np.asarray(values),
        lambda h, la, lo: 0.1 + 0 * la,
        linear(0, 0, 0, 0),
        time_units=units,
        calendar=calendar,
        packed=False,
    )
    start_line = f"start_time = {start}T00:00:00" if start else ""
    s = load(
        tmp_path,
        f"""
        [run]
        seconds_per_step = 600
        steps = 1
        {start_line}
        [map]
        file = "map.nc"
        variable = "mask"
        [currents]
        kind = "file"
        file = "ocean.nc"
        {QUIET}
        """,
    )
    sim = Simulation(s, console=False)
    np.testing.assert_array_equal(sim.currents_forcing.times, np.asarray(hours) * 3600.0)


@pytest.mark.parametrize(
    "units, fragment",
    [
        ("kelvin", "the times of 'time' have units 'kelvin', which are not a time"),
        ("fortnights since the flood", "cannot read the times of 'time'"),
        ("hours since 2024-13-45", "cannot read the times of 'time'"),
    ],
)
def test_time_units_not_understood_are_refused(tmp_path, units, fragment):
    lat, lon = np.arange(40.0, 38.9, -0.5), np.arange(0.0, 1.01, 0.5)
    sea_map(tmp_path, lat, lon)
    model_files.ocean(
        tmp_path / "ocean.nc",
        lat,
        lon,
        [0.0, 1.0],
        linear(0, 0, 0, 0),
        linear(0, 0, 0, 0),
        time_units=units,
    )
    s = load(
        tmp_path,
        f"""
        [run]
        seconds_per_step = 600
        [map]
        file = "map.nc"
        variable = "mask"
        [currents]
        kind = "file"
        file = "ocean.nc"
        {QUIET}
        """,
    )
    with pytest.raises(ScenarioError, match=fragment) as caught:
        Simulation(s, console=False)
    assert caught.value.key == "currents.time"


def test_nat_among_the_times_is_refused_before_the_run(tmp_path):
    lat, lon = np.arange(40.0, 38.9, -0.5), np.arange(0.0, 1.01, 0.5)
    sea_map(tmp_path, lat, lon)
    times = np.array(["2024-01-01T00", "NaT", "2024-01-01T02"], dtype="datetime64[ns]")
    zeros = np.zeros((3, 3, 3))
    xr.Dataset(
        {"u": (("time", "lat", "lon"), zeros), "v": (("time", "lat", "lon"), zeros)},
        coords={
            "time": times,
            "lat": ("lat", lat, {"units": "degrees_north"}),
            "lon": ("lon", lon, {"units": "degrees_east"}),
        },
    ).to_netcdf(tmp_path / "ocean.nc")
    s = load(
        tmp_path,
        f"""
        [run]
        seconds_per_step = 600
        start_time = 2024-01-01T00:00:00
        [map]
        file = "map.nc"
        variable = "mask"
        [currents]
        kind = "file"
        file = "ocean.nc"
        {QUIET}
        """,
    )
    with pytest.raises(ScenarioError, match=r"time 1 of 'time' is not a time \(NaT\)"):
        Simulation(s, console=False)


# --- Many files, and records in memory -------------------------------------------------


def test_a_series_over_many_files_reads_as_one_and_keeps_few_records(tmp_path):
    lat, lon = np.arange(40.0, 38.9, -0.25), np.arange(0.0, 1.01, 0.25)
    sea_map(tmp_path, np.linspace(39.9, 39.1, 5), np.linspace(0.1, 0.9, 5))
    east = lambda h, la, lo: 0.1 + 0.01 * h + 0 * la  # noqa: E731
    (tmp_path / "currents").mkdir()
    for day in range(3):
        model_files.ocean(
            tmp_path / "currents" / f"day{day}.nc",
            lat,
            lon,
            np.arange(24.0 * day, 24.0 * day + 24.0, 6.0),
            east,
            linear(0, 0, 0, 0),
            start_hours=0.0,
            time_units="hours since 2024-01-01",
        )
    s = load(
        tmp_path,
        f"""
        [run]
        seconds_per_step = 3600
        start_time = 2024-01-01T00:00:00
        steps = 66
        [map]
        file = "map.nc"
        variable = "mask"
        [sources]
        cells = [[2, 2]]
        [currents]
        kind = "file"
        file = "currents/day*.nc"
        {QUIET}
        """,
    )
    assert len(s.currents.files) == 3
    assert Scenario.from_toml(s.to_toml(), base_dir=tmp_path) == s
    sim = Simulation(s, console=False)
    assert sim.currents_forcing.times.size == 12
    for step in range(0, 66, 5):
        sim.advance(5 if step + 5 <= 66 else 66 - step)
        assert len(sim.currents_forcing.records.done) <= sim.currents_forcing.records.keep
        sim.prepare_step()
        hour = sim.steps_done
        _, col = engine_fields(sim)
        # Linear in time, so the blend of two records is the value at the hour.
        _, expected = expected_cells(
            np.linspace(39.9, 39.1, 5), np.linspace(0.1, 0.9, 5), 0.1 + 0.01 * hour, 0.0, 3600.0
        )
        np.testing.assert_allclose(col, expected, rtol=2e-3)


# --- Wind -------------------------------------------------------------------------------


def test_a_gridded_wind_moves_each_particle_with_the_wind_at_its_cell(tmp_path):
    # Eastward wind of 2 m/s at 50 N rising by 1 m/s per degree north; two
    # particles a degree apart in latitude drift by their own winds.
    lat_map = np.linspace(51.5, 48.5, 7)
    lon_map = np.linspace(-2.0, 2.0, 9)
    sea_map(tmp_path, lat_map, lon_map)
    model_files.weather(
        tmp_path / "wind.nc",
        np.arange(53.0, 46.9, -0.25),
        np.arange(0.0, 360.0, 0.25),
        [0.0, 6.0],
        lambda h, la, lo: 2.0 + (la - 50.0),
        lambda h, la, lo: 0.0 * la,
    )
    s = load(
        tmp_path,
        """
        [run]
        seconds_per_step = 60
        steps = 1
        start_time = 1900-01-01T00:00:00
        [map]
        file = "map.nc"
        variable = "mask"
        [sources]
        cells = [[1, 4], [3, 4], [5, 4]]
        [engine]
        dt = 1.0
        gamma = 0.0
        flow = 0.0
        fuel = 0
        kw = 0.03
        kc = 1.0
        [currents]
        kind = "uniform"
        east = 0.0
        north = 0.0
        [wind]
        file = "wind.nc"
        """,
    )
    assert (s.wind.u, s.wind.v) == ("u10", "v10")
    sim = Simulation(s, console=False)
    start = np.array(sim.engine.contamination_position)
    sim.advance(1)
    moved = sim.engine.contamination_position[1] - start[1]
    for k, row in enumerate((1, 3, 5)):
        lat = lat_map[row]
        width = 0.5 * DEGREE * math.cos(math.radians(lat))
        wind = 2.0 + (lat - 50.0)
        assert moved[k] == pytest.approx(0.03 * wind * 60.0 / width, rel=2e-3)


def test_the_engine_blends_records_as_the_package_interpolated_them(tmp_path):
    """Two records and a weight per step give the bits of a field
    interpolated in numpy and handed over at every step."""
    lat, lon = np.linspace(40.0, 39.0, 9), np.linspace(0.0, 1.0, 9)
    sea_map(tmp_path, lat, lon)
    rng = np.random.default_rng(9)
    fields = [rng.uniform(-0.3, 0.3, (9, 9)) for _ in range(8)]
    hours = np.arange(4.0)
    data = lambda k: lambda h, la, lo: fields[int(h) + k]  # noqa: E731
    model_files.ocean(tmp_path / "ocean.nc", lat, lon, hours, data(0), data(4), packed=False)
    s = load(
        tmp_path,
        """
        [run]
        seconds_per_step = 600
        steps = 18
        seed = 5
        start_time = 1950-01-01T00:00:00
        [map]
        file = "map.nc"
        variable = "mask"
        [sources]
        cells = [[4, 4]]
        [engine]
        dt = 1.0
        gamma = 0.2
        flow = 1.0
        kw = 0.0
        [currents]
        kind = "file"
        file = "ocean.nc"
        """,
    )
    import brinelark

    sim = Simulation(s, console=False, current_scale=0.75)
    twin = brinelark.brinelark(
        sim.water.astype(np.int32),
        _dt=1.0,
        _kw=0.0,
        _kc=1.0,
        _gamma=0.2,
        _flow=1.0,
        _number_of_sources=1,
        _max_contamination_value=5,
        _source_fuel=1000,
        _random_seed=5,
    )
    twin.console = False
    frame = forcing.Frame.of(s, sim.grid, speeds=True)
    records = [frame.engine(fields[h], fields[h + 4]) for h in range(4)]

    def at(step):
        k = min(step // 6, 2)
        w = (step * 600.0 - k * 3600.0) / 3600.0
        first, second = records[k], records[k + 1]
        if w == 0.0:
            return first[0] * 0.75, first[1] * 0.75
        return (
            ((1.0 - w) * first[0] + w * second[0]) * 0.75,
            ((1.0 - w) * first[1] + w * second[1]) * 0.75,
        )

    row, col = at(0)
    twin.reset(_seed=5, _source_points_pos=[[4], [4]], _v=row, _u=col)
    for step in range(18):
        if step:
            row, col = at(step)
            twin.set_currents(col, row)
        sim.advance(1)
        twin.step()
        np.testing.assert_array_equal(
            sim.engine.contamination_position, twin.contamination_position, err_msg=f"step {step}"
        )


# --- Maps as they come ------------------------------------------------------------------


def test_a_map_from_the_currents_is_water_where_they_are_defined(tmp_path):
    lat, lon = np.arange(41.0, 39.9, -0.25), np.arange(2.0, 3.01, 0.25)
    model_files.ocean(
        tmp_path / "ocean.nc",
        lat,
        lon,
        [0.0, 1.0],
        lambda h, la, lo: 0.1 + 0 * la,
        linear(0, 0, 0, 0),
        land=lambda la, lo: (la > 40.8) & (lo < 2.3),
        time_units="hours since 2024-05-01",
    )
    s = load(
        tmp_path,
        f"""
        [run]
        seconds_per_step = 600
        steps = 6
        start_time = 2024-05-01T00:00:00
        [map]
        from = "currents"
        {QUIET}
        [currents]
        kind = "file"
        file = "ocean.nc"
        """,
    )
    assert s.map.source == "currents" and s.map.file == tmp_path / "ocean.nc"
    assert Scenario.from_toml(s.to_toml(), base_dir=tmp_path) == s
    sim = Simulation(s, console=False)
    expected = ~((lat[:, None] > 40.8) & (lon[None, :] < 2.3))
    np.testing.assert_array_equal(sim.water, expected)
    assert sim.north == "up"
    with pytest.raises(
        ScenarioError, match="map.from: a map from the currents needs currents.kind"
    ):
        Scenario.from_toml('[map]\nfrom = "currents"\n', base_dir=tmp_path)


@pytest.mark.parametrize(
    "flags, water_line, outcome",
    [
        (False, 'water = "zero"', "ok"),
        (True, "", "ok"),  # read by its meanings
        (True, 'water = "zero"', "ok"),
        (
            True,
            'water = "one"',
            "map.water = 'one' makes 0 land, but the flags of 'lsm' say 0 is 'sea'",
        ),
    ],
)
def test_land_masks_with_one_for_land_and_with_flags(tmp_path, flags, water_line, outcome):
    lat, lon = np.linspace(41.0, 40.0, 6), np.linspace(2.0, 3.0, 6)
    model_files.land_mask(tmp_path / "mask.nc", lat, lon, lambda la, lo: lo < 2.3, flags=flags)
    text = f"""
        [map]
        file = "mask.nc"
        variable = "lsm"
        {water_line}
        """
    if outcome != "ok":
        with pytest.raises(ScenarioError, match=outcome):
            load(tmp_path, text)
        return
    s = load(tmp_path, text)
    grid = forcing.load_map(s.map, s.origin)
    np.testing.assert_array_equal(grid.water, np.broadcast_to(lon >= 2.3, (6, 6)))


# --- The goal: three files as they come, one scenario ------------------------------------


def test_product_shaped_currents_and_wind_on_a_third_map_drift_as_on_the_sphere(tmp_path):
    """Currents of 0.2 m/s east and 0.1 m/s north at 1/12 degree, a wind of
    5 m/s east at 0.25 degree (3 % of it moving the oil) and a land mask at
    0.02 degree: 48 hours of drift against the path on the sphere worked out
    by hand."""
    epoch = np.datetime64("2024-03-01T00:00") - np.datetime64("1950-01-01T00:00")
    start_hours = epoch / np.timedelta64(1, "h")
    model_files.ocean(
        tmp_path / "ocean.nc",
        np.arange(44.5, 42.49, -1 / 12),
        np.arange(-6.0, -2.49, 1 / 12),
        np.arange(0.0, 50.0),
        lambda h, la, lo: 0.2 + 0 * la,
        lambda h, la, lo: 0.1 + 0 * la,
        land=lambda la, lo: la < 42.9,
        start_hours=start_hours,
    )
    lat = np.arange(44.0, 42.99, -0.02)
    lon = np.arange(-5.0, -3.49, 0.02)
    model_files.land_mask(tmp_path / "mask.nc", lat, lon, lambda la, lo: la < 43.1, flags=True)
    # A dozen lines, the files as they are.
    text = """
        [run]
        steps = 288
        seconds_per_step = 600
        start_time = 2024-03-01T00:00:00
        [map]
        file = "mask.nc"
        variable = "lsm"
        [sources]
        cells = [[30, 10]]
        [currents]
        kind = "file"
        file = "ocean.nc"
        [wind]
        file = "wind.nc"
        [engine]
        dt = 1.0
        kw = 0.03
        gamma = 0.0
        fuel = 0
        """
    wind_hours = (np.datetime64("2024-03-01T00:00") - np.datetime64("1900-01-01T00:00")) / (
        np.timedelta64(1, "h")
    )
    model_files.weather(
        tmp_path / "wind.nc",
        np.arange(46.0, 41.9, -0.25),
        np.arange(0.0, 360.0, 0.25),
        np.arange(0.0, 54.0, 3.0) + wind_hours,
        lambda h, la, lo: 5.0 + 0 * la,
        lambda h, la, lo: 0.0 * la,
    )
    s = load(tmp_path, text)
    sim = Simulation(s, console=False)
    start = np.array(sim.engine.contamination_position[:, 0])
    sim.advance(288)
    end = np.array(sim.engine.contamination_position[:, 0])
    # By hand: latitude rises at v / R; longitude at u / (R cos lat), so
    # lon(T) - lon(0) = u / v * [ln(sec + tan)] from lat(0) to lat(T).
    east, north, seconds = 0.2 + 0.03 * 5.0, 0.1, 48 * 3600.0
    step = 0.02
    lat0 = math.radians(lat[0] - (start[0] - 0.5) * step)
    lat1 = lat0 + north * seconds / EARTH_RADIUS
    dlon = (
        east
        / north
        * (
            math.log(1 / math.cos(lat1) + math.tan(lat1))
            - math.log(1 / math.cos(lat0) + math.tan(lat0))
        )
    )
    expected_rows = -math.degrees(lat1 - lat0) / step
    expected_cols = math.degrees(dlon) / step
    assert end[0] - start[0] == pytest.approx(expected_rows, abs=0.1)
    assert end[1] - start[1] == pytest.approx(expected_cols, abs=0.1)
    assert abs(expected_cols) > 30 and abs(expected_rows) > 7


@pytest.mark.parametrize(
    "change, fragment",
    [
        ("uncovered", "ocean.nc: its east edge lies"),
        ("units", "currents.file: 'uo' is in 'm s-1' but the map has no size in metres"),
        ("candidates", "currents.u: ocean.nc holds 2 candidates"),
        ("not a speed", "currents.u: 'uo' in ocean.nc has units 'K', which are not a speed"),
        (
            "dimensions",
            "currents.u: 'uo' in ocean.nc has dimensions "
            "('time', 'member', 'latitude', 'longitude')",
        ),
    ],
)
def test_the_command_refuses_unusable_forcing_with_one_line_and_status_2(
    tmp_path, change, fragment
):
    from children import child_environment

    lat, lon = np.arange(44.0, 35.9, -0.5), np.arange(340.0, 358.01, 0.5)
    extra = {}
    if change == "candidates":
        extra = {
            "u_total": (
                ("latitude", "longitude"),
                np.zeros((lat.size, lon.size)),
                {"standard_name": "eastward_sea_water_velocity"},
            )
        }
    model_files.ocean(
        tmp_path / "ocean.nc",
        lat,
        lon,
        [0.0],
        linear(0, 0, 0, 0),
        linear(0, 0, 0, 0),
        extra=extra,
        units="K" if change == "not a speed" else "m s-1",
    )
    if change == "dimensions":
        # Three members where one field is wanted: the depth becomes them.
        with xr.open_dataset(tmp_path / "ocean.nc") as held:
            members = held.load().isel(depth=0, drop=True)
        members = xr.concat([members] * 3, dim="member").transpose("time", "member", ...)
        members.to_netcdf(tmp_path / "ocean.nc")
    map_lon = np.linspace(-17.0, -1.0, 9) if change == "uncovered" else np.linspace(-17, -3, 8)
    sea_map(tmp_path, np.linspace(43.5, 36.5, 8), map_lon)
    seconds = "" if change == "units" else "seconds_per_step = 600"
    (tmp_path / "s.toml").write_text(
        f'[run]\nsteps = 2\n{seconds}\n[map]\nfile = "map.nc"\nvariable = "mask"\n'
        '[currents]\nkind = "file"\nfile = "ocean.nc"\n'
    )
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "brinelark_tools.cli",
            "run",
            str(tmp_path / "s.toml"),
            "--out",
            str(tmp_path / "out"),
        ],
        capture_output=True,
        text=True,
        env=child_environment(MPLBACKEND="Agg"),
        timeout=300,
    )
    assert done.returncode == 2, done.stderr
    assert len(done.stderr.strip().splitlines()) == 1, done.stderr
    assert fragment.replace("ocean.nc: ", "") in done.stderr
    assert "ocean.nc" in done.stderr or "currents" in done.stderr
    if change == "dimensions":
        assert done.stderr.strip().endswith("(cannot use member)"), done.stderr


@pytest.mark.parametrize("wind", ["constant", "gridded", "gridded, factors shared"])
def test_an_ensemble_opens_and_regrids_its_forcing_once_for_all_members(
    tmp_path, monkeypatch, wind
):
    from brinelark_tools import ensemble
    from brinelark_tools.readers import folded, gridded

    lat, lon = np.arange(41.0, 39.9, -0.25), np.arange(2.0, 3.01, 0.25)
    sea_map(tmp_path, np.linspace(40.9, 40.1, 9), np.linspace(2.1, 2.9, 9))
    model_files.ocean(
        tmp_path / "ocean.nc",
        lat,
        lon,
        np.arange(5.0),
        lambda h, la, lo: 0.1 + 0.02 * h + 0 * la,
        lambda h, la, lo: 0.05 + 0 * la,
        time_units="hours since 2024-05-01",
    )
    model_files.weather(
        tmp_path / "wind.nc",
        np.arange(41.5, 39.4, -0.5),
        np.arange(1.5, 3.6, 0.5),
        np.arange(5.0),
        lambda h, la, lo: 4.0 + h + (la - 40.0),
        lambda h, la, lo: 1.0 - 0.5 * h + 0 * lo,
        time_units="hours since 2024-05-01",
    )
    winds = {
        "constant": "east = 1.0\nnorth = 0.0",
        "gridded": 'file = "wind.nc"',
        "gridded, factors shared": 'file = "wind.nc"',
    }
    # Members whose factors are all the same share one fold of each pair.
    perturb = (
        "current_scale = 1.0"
        if wind == "gridded, factors shared"
        else "current_scale = {normal = [1.0, 0.2]}\nwind_speed = {normal = [1.0, 0.2]}"
    )
    s = load(
        tmp_path,
        f"""
        [run]
        seconds_per_step = 600
        steps = 24
        seed = 2
        start_time = 2024-05-01T00:00:00
        [map]
        file = "map.nc"
        variable = "mask"
        [sources]
        cells = [[4, 4]]
        [engine]
        dt = 1.0
        gamma = 0.3
        flow = 2.0
        fuel = 40
        kw = 0.03
        [currents]
        kind = "file"
        file = "ocean.nc"
        [wind]
        {winds[wind]}
        [perturb]
        {perturb}
        """,
    )
    opened, regridded, folds = [], [], []
    original_open, original_record = gridded.GriddedPair._open, gridded.Regrid.record
    monkeypatch.setattr(
        gridded.GriddedPair, "_open", lambda self, *a: opened.append(1) or original_open(self, *a)
    )
    monkeypatch.setattr(
        gridded.Regrid,
        "record",
        lambda self, *a: regridded.append(1) or original_record(self, *a),
    )
    original_fold = folded.Folds._make
    monkeypatch.setattr(
        folded.Folds, "_make", lambda self, *a: folds.append(1) or original_fold(self, *a)
    )
    files = 1 if wind == "constant" else 2
    one = ensemble(s, 12, executor=1, progress=False)
    # Each file opened once, each of its five records regridded once.
    assert len(opened) == files and len(regridded) == 5 * files
    four = ensemble(s, 12, executor=4, progress=False)
    assert len(opened) == files and len(regridded) == 5 * files
    if wind == "gridded, factors shared":
        # The pair that starts at each of the five records, folded once for
        # all the members of each ensemble.
        assert len(folds) == 2 * 5
    assert one["probability"].equals(four["probability"])
