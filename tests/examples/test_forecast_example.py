"""The forecast example: three product-shaped files its script writes, and
its scenario run on them as they are."""

import pathlib
import sys

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")
pytest.importorskip("pint")

from brinelark_tools import Scenario, Simulation  # noqa: E402

FORECAST = pathlib.Path(__file__).resolve().parents[2] / "examples" / "forecast"
sys.path.insert(0, str(FORECAST))

import make_forecast  # noqa: E402

NAMES = ("ocean.nc", "wind.nc", "mask.nc")


def test_the_committed_files_are_what_the_script_writes_and_are_small(tmp_path):
    make_forecast.main(["--out", str(tmp_path)])
    for name in NAMES:
        with xr.open_dataset(FORECAST / name) as kept, xr.open_dataset(tmp_path / name) as new:
            xr.testing.assert_identical(kept.load(), new.load())
    assert sum((FORECAST / name).stat().st_size for name in NAMES) < 2_000_000


def test_the_files_are_shaped_as_products_and_on_grids_of_their_own():
    with xr.open_dataset(FORECAST / "ocean.nc", decode_times=False, mask_and_scale=False) as ocean:
        assert ocean["uo"].dims == ("time", "depth", "latitude", "longitude")
        assert ocean["uo"].dtype == np.int16 and "scale_factor" in ocean["uo"].attrs
        assert np.all(np.diff(ocean["latitude"].values) < 0)
        assert ocean["time"].attrs["units"] == "hours since 1950-01-01"
    with xr.open_dataset(FORECAST / "wind.nc") as wind:
        assert wind["longitude"].values.min() >= 180.0  # 0..360
        assert np.diff(wind["latitude"].values)[0] == -0.25
    with xr.open_dataset(FORECAST / "mask.nc") as mask:
        assert mask["lsm"].attrs["flag_meanings"] == "sea land"
        assert mask.sizes["lat"] not in (30, 17)  # a third resolution


def test_the_scenario_runs_on_them_as_they_are():
    scenario = Scenario.load(FORECAST / "forecast.toml").with_overrides(["run.steps=36"])
    assert scenario.currents.u == "uo" and scenario.wind.u == "u10"
    assert scenario.map.water == "flags"
    sim = Simulation(scenario, console=False)
    assert sim.folded and sim.currents_forcing.pair.regrid is not None
    sim.advance(36)
    positions = sim.engine.contamination_position
    assert positions.shape[1] > 100
    rows, cols = positions.astype(int)
    assert sim.water[rows, cols].all()
    # Six hours of an eastward slope current and a westerly: the cloud's
    # centre has gone east of the source.
    assert positions[1].mean() > 60.5
    sim.close()
