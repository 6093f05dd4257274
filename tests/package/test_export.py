"""GIS files of runs and ensembles, each read back with the geospatial
libraries (rasterio, geopandas through pyogrio, pandas) and checked against
the run's own values at known coordinates."""

import pathlib

import numpy as np
import pytest
from scenarios import load_scenario

xr = pytest.importorskip("xarray")
rasterio = pytest.importorskip("rasterio")
geopandas = pytest.importorskip("geopandas")
pyogrio = pytest.importorskip("pyogrio")
shapely = pytest.importorskip("shapely")
pandas = pytest.importorskip("pandas")
pyproj = pytest.importorskip("pyproj")
pytest.importorskip("netCDF4")

from brinelark_tools import Scenario, ensemble, record  # noqa: E402
from brinelark_tools.cli import main  # noqa: E402
from brinelark_tools.export import FORMATS, NODATA, ExportError, export, georeference  # noqa: E402
from brinelark_tools.scenario import ScenarioError  # noqa: E402

ROWS, COLS = 12, 16
LON0, DLON = 8.0, 0.02
LAT_SOUTH, DLAT = 54.0, 0.01


def sea():
    water = np.ones((ROWS, COLS), dtype=np.int8)
    water[:, :2] = 0  # a coast to the west
    water[0, 10:] = 0
    return water


def write_map(folder, north, lon_order="east"):
    """A lat/lon map with latitude falling along the rows (north up) or rising."""
    lat = LAT_SOUTH + DLAT * np.arange(ROWS)
    if north == "up":
        lat = lat[::-1]
    lon = LON0 + DLON * np.arange(COLS)
    water = sea()
    if lon_order == "west":
        lon = lon[::-1]
    xr.Dataset(
        {"mask": (("lat", "lon"), water)},
        coords={
            "lat": ("lat", lat, {"units": "degrees_north"}),
            "lon": ("lon", lon, {"units": "degrees_east"}),
        },
    ).to_netcdf(folder / "map.nc")
    return lat, lon


SCENARIO = """
[run]
steps = 12
seed = 5
seconds_per_step = 1800
start_time = 2026-03-01T06:00:00
[map]
file = "map.nc"
variable = "mask"
[engine]
dt = 0.3
capacity = 2
fuel = 60
[wind]
east = 1.0
north = 0.5
[currents]
kind = "uniform"
east = 0.5
north = 0.0
[sources]
cells = [[6, 8]]
[output]
every = 4
positions = true
"""


def recorded(folder, north="up", lon_order="east", extra=""):
    lat, lon = write_map(folder, north, lon_order)
    scenario = load_scenario(folder, SCENARIO + extra, name="spill.toml")
    record(scenario, folder / "run.nc", progress=False)
    return folder / "run.nc", lat, lon


@pytest.fixture(scope="module")
def bay(tmp_path_factory):
    return recorded(tmp_path_factory.mktemp("bay"))


@pytest.mark.parametrize(
    ("north", "lon_order"), [("up", "east"), ("down", "east"), ("up", "west"), ("down", "west")]
)
def test_a_raster_pixel_at_a_cells_latitude_and_longitude_holds_its_value(
    tmp_path, north, lon_order
):
    path, lat, lon = recorded(tmp_path, north, lon_order)
    out = export(path, tmp_path / "oil.tif", time="all")
    with xr.open_dataset(path) as ds:
        density = ds["density"].values
        land = ds["land"].values
    with rasterio.open(out) as raster:
        assert raster.crs.to_epsg() == 4326
        assert raster.count == density.shape[0]
        assert raster.nodata == NODATA
        assert raster.transform.e < 0 < raster.transform.a  # north up, east right
        assert raster.bounds.left == pytest.approx(LON0 - DLON / 2)
        assert raster.bounds.top == pytest.approx(LAT_SOUTH + DLAT * (ROWS - 0.5))
        bands = raster.read()
        assert density[-1].sum() > 0
        for r in range(ROWS):
            for c in range(COLS):
                i, j = raster.index(lon[c], lat[r])
                expected = NODATA if land[r, c] else density[:, r, c]
                np.testing.assert_array_equal(bands[:, i, j], expected)


def test_one_band_per_output_time_only_when_asked_each_named_by_its_time(bay, tmp_path):
    path, _, _ = bay
    with xr.open_dataset(path) as ds:
        density = ds["density"].values
    last = export(path, tmp_path / "last.tif")
    third = export(path, tmp_path / "third.tif", time=2)
    every = export(path, tmp_path / "all.tif", time="all")
    with rasterio.open(last) as raster:
        assert raster.count == 1
        np.testing.assert_array_equal(raster.read(1, masked=True).filled(0), density[-1])
        assert raster.tags()["variable"] == "density"
    with rasterio.open(third) as raster:
        np.testing.assert_array_equal(raster.read(1, masked=True).filled(0), density[2])
    with rasterio.open(every) as raster:
        assert raster.descriptions == (
            "time 2026-03-01T06:00:00, step 0",
            "time 2026-03-01T08:00:00, step 4",
            "time 2026-03-01T10:00:00, step 8",
            "time 2026-03-01T12:00:00, step 12",
        )
        assert raster.tags(4) == {"time": "2026-03-01T12:00:00", "step": "12"}


def test_arrival_is_in_hours_with_never_and_land_as_nodata(bay, tmp_path):
    path, _, _ = bay
    out = export(path, tmp_path / "arrival.tif", variable="arrival")
    with xr.open_dataset(path) as ds:
        steps = ds["first_arrival"].values
        land = ds["land"].values
    with rasterio.open(out) as raster:
        values = raster.read(1)  # north up already: the map is north up
        assert raster.tags()["units"] == "hours after the start"
    reached = steps >= 0
    np.testing.assert_allclose(values[reached], steps[reached] * 0.5)
    assert (values[~reached] == NODATA).all()
    assert (values[land == 1] == NODATA).all()
    assert reached.sum() > 1


def cell_centre(r, c, lat, lon):
    return shapely.Point(lon[c], lat[r])


def hand_made_ensemble(lat, lon):
    """An ensemble Dataset with a probability laid out by hand on the small sea."""
    probability = np.zeros((ROWS, COLS))
    probability[3:6, 4:9] = 0.5  # a block exactly at the level
    probability[4, 5] = 0.75
    probability[8, 12:14] = 0.9  # a second, separate patch
    probability[9, 12] = 0.49  # just below, next to it
    probability[7, 3] = 0.2
    land = 1 - sea()
    probability[land == 1] = 0
    members = 4
    return xr.Dataset(
        {
            "probability": (("row", "col"), probability),
            "arrival": (("quantile", "row", "col"), np.full((3, ROWS, COLS), np.nan)),
            "land": (("row", "col"), land.astype(np.int8)),
            "released": (("member",), np.zeros(members, np.int64)),
        },
        coords={
            "row": np.arange(ROWS),
            "col": np.arange(COLS),
            "member": np.arange(members),
            "quantile": [0.1, 0.5, 0.9],
            "lat": ("row", lat, {"units": "degrees_north"}),
            "lon": ("col", lon, {"units": "degrees_east"}),
        },
        attrs={"members": members, "north": "up"},
    )


@pytest.mark.parametrize("to", ["geojson", "gpkg", "shapefile", "kml"])
def test_a_50_percent_contour_encloses_the_cells_at_or_above_it_and_none_below(tmp_path, to):
    lat = LAT_SOUTH + DLAT * np.arange(ROWS)[::-1]
    lon = LON0 + DLON * np.arange(COLS)
    odds = hand_made_ensemble(lat, lon)
    out = export(odds, tmp_path / f"odds{FORMATS[to]}", levels=[0.1, 0.5, 0.9])
    layers = geopandas.read_file(out)
    assert len(layers) == 3
    assert layers.crs.to_epsg() == 4326
    if to == "kml":  # GDAL's KML driver reads back the name and description alone
        assert layers["Name"].tolist() == [f"probability >= {p} %" for p in (10, 50, 90)]
        assert "cells 17" in layers["Description"][1]
        layers["rule"] = layers["Name"].str.removeprefix("probability ")
    half = layers[layers["rule"] == ">= 50 %"].geometry.iloc[0]
    probability = odds["probability"].values
    inside = {
        (r, c)
        for r in range(ROWS)
        for c in range(COLS)
        if half.contains(cell_centre(r, c, lat, lon))
    }
    # by hand: the 3 x 5 block and the two cells of the second patch
    assert inside == {(r, c) for r in range(3, 6) for c in range(4, 9)} | {(8, 12), (8, 13)}
    assert inside == set(zip(*np.nonzero(probability >= 0.5), strict=True))
    # its edges are the cells' own: 17 cells of 0.02 by 0.01 degrees
    assert half.area == pytest.approx(17 * DLON * DLAT, rel=1e-9)
    assert len(shapely.get_parts(half)) == 2
    rules = set(layers["rule"])
    assert rules == {">= 10 %", ">= 50 %", ">= 90 %"}


def test_kml_opens_with_gdals_kml_driver_in_longitude_and_latitude(bay, tmp_path):
    path, lat, lon = bay
    out = export(path, tmp_path / "particles.kml", variable="particles", time="all")
    assert pyogrio.read_info(out)["driver"] == "KML"
    points = pyogrio.read_dataframe(out, driver="KML")
    with xr.open_dataset(path) as ds:
        positions = ds["position"].values
    assert len(points) == len(positions)
    # particle (row, col) position p: cell floor(p), lat/lon linear between centres
    rows, cols = positions[:, 0], positions[:, 1]
    expected_lon = LON0 + DLON * (cols - 0.5)
    expected_lat = lat[0] - DLAT * (rows - 0.5)
    np.testing.assert_allclose(points.geometry.x, expected_lon, atol=1e-9)
    np.testing.assert_allclose(points.geometry.y, expected_lat, atol=1e-9)
    assert points["Name"].iloc[0] == "particle 0"


def test_particles_at_one_time_to_every_vector_format_and_csv(bay, tmp_path):
    path, lat, _ = bay
    with xr.open_dataset(path) as ds:
        counts = ds["particle_count"].values
        positions = ds["position"].values
    start, end = counts[:2].sum(), counts[:3].sum()
    mine = positions[start:end]
    for to in ("geojson", "gpkg", "shapefile"):
        frame = geopandas.read_file(
            export(path, tmp_path / "p", to=to, variable="particles", time=2)
        )
        assert (frame["step"].astype(int) == 8).all()
        np.testing.assert_allclose(frame.geometry.x, LON0 + DLON * (mine[:, 1] - 0.5))
        np.testing.assert_allclose(frame["row"], mine[:, 0])
    table = pandas.read_csv(export(path, tmp_path / "p.csv", variable="particles", time="all"))
    assert list(table.columns) == ["time", "step", "row", "col", "lon", "lat"]
    assert len(table) == len(positions)
    np.testing.assert_allclose(table["lat"], lat[0] - DLAT * (positions[:, 0] - 0.5))


def test_csv_of_cells_holds_every_water_cell_with_its_coordinates(bay, tmp_path):
    path, lat, lon = bay
    table = pandas.read_csv(export(path, tmp_path / "cells.csv", variable="concentration"))
    with xr.open_dataset(path) as ds:
        concentration = ds["concentration"].values[-1]
    water = sea() == 1
    assert len(table) == water.sum()
    assert (table["step"] == 12).all()
    r, c = table["row"].to_numpy(), table["col"].to_numpy()
    assert water[r, c].all()
    np.testing.assert_allclose(table["lon"], lon[c])
    np.testing.assert_allclose(table["lat"], lat[r])
    np.testing.assert_allclose(table["concentration"], concentration[r, c], rtol=1e-6)


@pytest.mark.not_sanitized
def test_a_real_ensemble_exports_its_probability_and_arrival_percentiles(tmp_path):
    write_map(tmp_path, "down")
    (tmp_path / "spill.toml").write_text(SCENARIO)
    odds = ensemble(Scenario.load(tmp_path / "spill.toml"), 4, seed=3, executor=2)
    odds.to_netcdf(tmp_path / "ensemble.nc")
    lat = odds["lat"].values
    lon = odds["lon"].values
    written = tmp_path / "ensemble-probability.tif"
    assert main(["export", str(tmp_path / "ensemble.nc"), "--to", "geotiff"]) == 0
    with rasterio.open(written) as raster:
        for r, c in [(6, 8), (5, 9), (0, 0), (11, 15)]:
            value = next(raster.sample([(lon[c], lat[r])]))[0]
            if odds["land"].values[r, c]:
                assert value == NODATA
            else:
                assert value == pytest.approx(float(odds["probability"][r, c]))
    arrival = export(tmp_path / "ensemble.nc", tmp_path / "arrival.tif", variable="arrival")
    with rasterio.open(arrival) as raster:
        assert raster.count == 3
        assert [raster.tags(k)["quantile"] for k in (1, 2, 3)] == ["0.1", "0.5", "0.9"]
        i, j = raster.index(lon[8], lat[6])
        assert raster.read(2)[i, j] == pytest.approx(float(odds["arrival"][1, 6, 8]) * 0.5)


def test_a_projected_map_placed_by_its_crs_origin_and_cell_size(tmp_path):
    np.save(tmp_path / "sea.npy", sea().astype(np.int32))
    text = SCENARIO.replace('file = "map.nc"\nvariable = "mask"', 'file = "sea.npy"')
    text = text.replace(
        "[engine]",
        'north = "up"\ncell_size = 250.0\ncrs = "EPSG:32632"\norigin = [440000.0, 6000000.0]\n'
        "[engine]",
    )
    (tmp_path / "spill.toml").write_text(text)
    record(Scenario.load(tmp_path / "spill.toml"), tmp_path / "run.zarr", progress=False)
    out = export(tmp_path / "run.zarr", tmp_path / "oil.tif", time="all")
    with xr.open_zarr(tmp_path / "run.zarr") as ds:
        density = ds["density"].values
    with rasterio.open(out) as raster:
        assert raster.crs.to_epsg() == 32632
        assert tuple(raster.transform)[:6] == (250.0, 0.0, 440000.0, 0.0, -250.0, 6000000.0)
        # cell (6, 8): its centre 8.5 cells east and 6.5 cells south of the corner
        value = raster.read()[:, *raster.index(440000.0 + 8.5 * 250, 6000000.0 - 6.5 * 250)]
        np.testing.assert_array_equal(value, density[:, 6, 8])
    # KML is always longitude and latitude: at step 0 the oil is in the source's cell alone
    frame = geopandas.read_file(export(tmp_path / "run.zarr", tmp_path / "oil.kml", time=0))
    to_degrees = pyproj.Transformer.from_crs("EPSG:32632", "EPSG:4326", always_xy=True)
    centre = shapely.Point(to_degrees.transform(440000.0 + 8.5 * 250, 6000000.0 - 6.5 * 250))
    corner = shapely.Point(to_degrees.transform(440000.0 + 8.0 * 250, 6000000.0 - 6.0 * 250))
    oil = frame.geometry.iloc[0]
    assert oil.contains(centre) and oil.distance(corner) < 1e-9
    assert len(frame) == 1 and frame.crs.to_epsg() == 4326


@pytest.mark.parametrize(
    ("extra", "key"),
    [
        ("", "map.crs"),
        ('crs = "EPSG:32632"\n', "map.origin"),
        ('crs = "EPSG:32632"\norigin = [0.0, 0.0]\n', "map.cell_size"),
    ],
)
def test_a_map_that_cannot_be_placed_is_refused_naming_the_key_to_add(tmp_path, capsys, extra, key):
    np.save(tmp_path / "sea.npy", sea().astype(np.int32))
    text = SCENARIO.replace(
        'file = "map.nc"\nvariable = "mask"', 'file = "sea.npy"\nnorth = "up"\n' + extra
    )
    (tmp_path / "spill.toml").write_text(text)
    record(Scenario.load(tmp_path / "spill.toml"), tmp_path / "run.nc", progress=False)
    with pytest.raises(ExportError, match=key):
        export(tmp_path / "run.nc", tmp_path / "oil.tif")
    assert main(["export", str(tmp_path / "run.nc"), "--to", "kml"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and key in err and str(tmp_path / "run.nc") in err
    assert not (tmp_path / "run-oil-step12.kml").exists()
    # CSV needs no coordinates: rows and columns alone
    table = pandas.read_csv(export(tmp_path / "run.nc", tmp_path / "cells.csv"))
    assert list(table.columns) == ["time", "step", "row", "col", "density"]


@pytest.mark.parametrize(
    ("args", "fragment"),
    [
        (["--to", "zip"], "unknown format 'zip'"),
        (["--variable", "nope", "--to", "tif"], "no variable 'nope'"),
        (["--time", "7", "--to", "tif"], "no output at step 7"),
        (["--time", "2026-03-02", "--to", "tif"], "no output at 2026-03-02"),
        (["--variable", "probability", "--to", "tif"], "no variable 'probability'"),
        (["--levels", "a", "--to", "kml"], "--levels 'a' is not a number"),
        (["--levels", "2", "--to", "tif"], "levels are for contours"),
        (["--variable", "particles", "--to", "tif"], "particles are points"),
        (["--variable", "arrival", "--to", "kml"], "give the contour levels of first_arrival"),
        (["--out", "nowhere/x.tif"], "no folder"),
        (["--out", "x.tif", "--to", "shapefile"], "x.tif does not end in .shp"),
    ],
)
def test_bad_export_requests_exit_2_with_one_line(
    bay, tmp_path, monkeypatch, capsys, args, fragment
):
    path, _, _ = bay
    monkeypatch.chdir(tmp_path)
    assert main(["export", str(path), *args]) == 2
    err = capsys.readouterr().err
    assert fragment in err and err.count("\n") == 1, err


def test_the_command_writes_beside_the_run_and_prints_the_path(bay, capsys):
    path, _, _ = bay
    assert main(["export", str(path), "--to", "geojson", "--levels", "1", "2", "--time", "8"]) == 0
    written = pathlib.Path(capsys.readouterr().out.strip())
    assert written == path.with_name("run-oil-step8.geojson")
    frame = geopandas.read_file(written)
    assert set(frame["rule"]) <= {">= 1", ">= 2"} and (frame["step"].astype(int) == 8).all()


def test_a_probability_level_in_percent_on_the_command_line(tmp_path, capsys):
    lat = LAT_SOUTH + DLAT * np.arange(ROWS)[::-1]
    odds = hand_made_ensemble(lat, LON0 + DLON * np.arange(COLS))
    odds.to_netcdf(tmp_path / "odds.nc")
    out = tmp_path / "half.geojson"
    assert main(["export", str(tmp_path / "odds.nc"), "--levels", "50%", "--out", str(out)]) == 0
    assert geopandas.read_file(out)["cells"].tolist() == [17]
    assert main(["export", str(tmp_path / "odds.nc"), "--levels", "50", "--to", "kml"]) == 2
    assert "lie in 0..1" in capsys.readouterr().err


def test_the_scenario_checks_its_crs_and_origin(tmp_path):
    np.save(tmp_path / "sea.npy", sea().astype(np.int32))
    base = '[map]\nfile = "sea.npy"\n'
    for extra, message in [
        ('crs = "EPSG:999999"', "map.crs: 'EPSG:999999' is no coordinate reference system"),
        ("origin = [1.0]", "map.origin: must be [x, y]"),
        ('origin = [1.0, "a"]', "map.origin: must be a number"),
    ]:
        (tmp_path / "s.toml").write_text(base + extra + "\n")
        with pytest.raises(ScenarioError, match=message.replace("[", r"\[").replace("]", r"\]")):
            Scenario.load(tmp_path / "s.toml")
    (tmp_path / "s.toml").write_text(base + 'crs = "EPSG:3035"\norigin = [1.5, 2.0]\n')
    scenario = Scenario.load(tmp_path / "s.toml")
    assert (scenario.map.crs, scenario.map.origin) == ("EPSG:3035", (1.5, 2.0))
    assert Scenario.from_toml(scenario.to_toml(), base_dir=tmp_path) == scenario


def test_uneven_coordinates_make_no_raster_but_still_contours(tmp_path):
    lat = LAT_SOUTH + np.cumsum(np.linspace(0.01, 0.02, ROWS))[::-1]
    lon = LON0 + DLON * np.arange(COLS)
    odds = hand_made_ensemble(lat, lon)
    with pytest.raises(ExportError, match="not evenly spaced"):
        export(odds, tmp_path / "odds.tif")
    frame = geopandas.read_file(export(odds, tmp_path / "odds.gpkg", levels=[0.5]))
    half = frame.geometry.iloc[0]
    probability = odds["probability"].values
    for r in range(ROWS):
        for c in range(COLS):
            assert half.contains(cell_centre(r, c, lat, lon)) == (probability[r, c] >= 0.5)
    assert georeference(odds).crs == "EPSG:4326"


def test_oil_of_a_spill_with_a_volume_is_its_mass_per_area(tmp_path):
    write_map(tmp_path, "up")
    text = SCENARIO.replace(
        "[sources]\ncells = [[6, 8]]", "[[spill]]\ncell = [6, 8]\nparticles = 40\nvolume = 12.0"
    )
    (tmp_path / "spill.toml").write_text(text)
    record(Scenario.load(tmp_path / "spill.toml"), tmp_path / "run.nc", progress=False)
    out = export(tmp_path / "run.nc", tmp_path / "oil.tif")
    with xr.open_dataset(tmp_path / "run.nc") as ds:
        per_area = ds["oil_mass_per_area"].values[-1]
        units = ds["oil_mass_per_area"].attrs["units"]
        lat, lon = ds["lat"].values, ds["lon"].values
    with rasterio.open(out) as raster:
        assert raster.tags()["variable"] == "oil_mass_per_area"
        assert raster.tags()["units"] == units
        for r, c in np.argwhere(per_area > 0)[:5]:
            value = next(raster.sample([(lon[c], lat[r])]))[0]
            assert value == per_area[r, c]
    frame = geopandas.read_file(export(tmp_path / "run.nc", tmp_path / "oil.gpkg"))
    assert frame["rule"].tolist() == ["> 0"]
    assert frame["cells"].tolist() == [int(((per_area > 0) & (sea() == 1)).sum())]
