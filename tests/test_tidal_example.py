"""The tidal example: the NetCDF its script writes, and a run of its scenario."""

import pathlib
import sys

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")

TIDAL = pathlib.Path(__file__).resolve().parent.parent / "examples" / "tidal"
sys.path.insert(0, str(TIDAL))

import make_tidal  # noqa: E402


def test_committed_file_is_what_the_script_writes(tmp_path):
    fresh = tmp_path / "tidal.nc"
    make_tidal.write(fresh)
    with xr.open_dataset(TIDAL / "tidal.nc") as committed, xr.open_dataset(fresh) as written:
        xr.testing.assert_identical(committed.load(), written.load())
    assert (TIDAL / "tidal.nc").stat().st_size < 1_000_000


def test_forcing_file_is_hourly_cf_with_nan_only_on_land():
    with xr.open_dataset(TIDAL / "tidal.nc") as ds:
        times = ds["time"].values
        assert times.dtype.kind == "M"
        np.testing.assert_array_equal(np.diff(times), np.timedelta64(3600, "s"))
        assert np.all(np.diff(ds["lat"].values) > 0)  # row 0 is the southernmost
        assert ds["u"].dims == ds["v"].dims == ("time", "lat", "lon")
        assert ds["u"].attrs["units"] == ds["v"].attrs["units"] == "m s-1"
        land = ds["depth"].values == 0
        assert 0.2 < land.mean() < 0.7
        for name in ("u", "v"):
            values = ds[name].values
            np.testing.assert_array_equal(np.isnan(values), np.broadcast_to(land, values.shape))
        # The tide turns: the along-channel current at the mouth floods and
        # ebbs within a tidal cycle, and at 0.35 m/s it floods at hour 0.
        mouth = ds["u"].isel(lon=0, lat=30).values
        assert mouth[0] == pytest.approx(0.35, abs=1e-3)
        assert mouth[:13].max() > 0.3 and mouth[:13].min() < -0.3
