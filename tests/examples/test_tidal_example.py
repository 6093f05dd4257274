"""The tidal example: the NetCDF its script writes, and a run of its scenario."""

import pathlib
import sys

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")

TIDAL = pathlib.Path(__file__).resolve().parents[2] / "examples" / "tidal"
sys.path.insert(0, str(TIDAL))

import make_tidal  # noqa: E402


def test_committed_file_is_what_the_script_writes(tmp_path):
    fresh = tmp_path / "tidal.nc"
    make_tidal.write(fresh)
    with (
        xr.open_dataset(TIDAL / "tidal.nc") as committed,
        xr.open_dataset(fresh) as written,
    ):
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


def test_the_scenario_runs_through_the_command_and_draws_north_up(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    from PIL import Image

    from brinelark_tools import open_run
    from brinelark_tools.cli import main

    out = tmp_path / "tidal"
    # No releases and no random jumps: the one particle the source starts
    # with drifts with the tide and the wind alone.
    status = main(
        [
            "run",
            str(TIDAL / "tidal.toml"),
            "--steps",
            "6",
            "--out",
            str(out),
            "--set",
            "engine.flow=0.0",
            "--set",
            "engine.gamma=0.0",
            "--no-progress",
        ]
    )
    assert status == 0, capsys.readouterr().err
    with open_run(out / "run.nc") as ds:
        assert ds.attrs["north"] == "down"  # latitude rises with the row
        assert np.all(np.diff(ds["lat"].values) > 0)
        assert ds["time"].values[0] == np.datetime64("2024-03-01T00:00")
        assert list(ds["step"].values) == [0, 3, 6]
        # The first hour is flood tide. At the source's column the tide runs
        # 0.3124 cos(2 pi h / 12.42) - 0.0278 m/s eastward; over the six
        # 600 s steps (h = 0, 1/6, ... 5/6) that averages 0.2745 m/s, which
        # is 0.2745 x 3600 / 278 = 3.56 cells east. 3 % of the 1 m/s eastward
        # wind adds 0.03 x 2.158 cells a step, 0.39 cells: 3.94 in all. The
        # channel bends south there (0.44 rows a column), so the tide also
        # carries it 1.69 rows south, less 0.78 rows of northward wind: 0.92
        # rows, less as the bend eases to the east.
        assert list(ds["particle_count"].values) == [1, 1, 1]
        (start_row, start_col), (end_row, end_col) = ds["position"].values[[0, -1]]
        assert end_col - start_col == pytest.approx(3.94, abs=0.25)
        assert -1.0 < end_row - start_row < -0.5
        from brinelark_tools import plot

        bottom, top = plot.plot_time(ds).axes[0].get_ylim()
        assert bottom < top  # row 0, the southernmost, at the bottom
    with Image.open(out / "final.png") as png:
        assert png.format == "PNG"
    with Image.open(out / "run.gif") as gif:
        assert gif.n_frames == 3
    # Another output time drawn from the file, by step or by date.
    capsys.readouterr()
    for when, name in [("3", "run-step3.png"), ("2024-03-01T01:00", "run-step6.png")]:
        assert main(["show", str(out / "run.nc"), "--time", when]) == 0
        assert capsys.readouterr().out.strip() == str(out / name)
        with Image.open(out / name) as png:
            assert png.format == "PNG"
