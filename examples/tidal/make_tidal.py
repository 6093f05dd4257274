"""Writes the tidal example's forcing: a strait with a land mask and hourly
tidal currents, as NetCDF.

The strait runs from the open sea in the west to a narrowing estuary in the
east, with an island off its mouth. Latitude increases with the row, as many
ocean models store it, so row 0 is the southernmost row. The current is an
analytic M2 tide (period 12.42 hours): rotary out at sea, turning into a
flood and ebb along the channel that fades towards the estuary's head, plus
a weak seaward residual that a river would give. Currents are eastward (u)
and northward (v) in m/s, NaN on land like an ocean model's output; the
water depth in metres is 0 on land.

Everything comes from fixed formulas, so running

    python3 examples/tidal/make_tidal.py

always writes the same examples/tidal/tidal.nc.
"""

import argparse
import pathlib

import numpy as np

ROWS = 60
COLS = 100
HOURS = 25  # hourly records, enough for the scenario's 24 hours
M2_PERIOD_HOURS = 12.42
START = np.datetime64("2024-03-01T00:00", "ns")

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_OUT = HERE / "tidal.nc"


def coordinates():
    lat = 50.0 + 0.0025 * np.arange(ROWS)  # about 280 m a row
    lon = -4.2 + 0.0039 * np.arange(COLS)  # about 279 m a column at 50 N
    return lat, lon


def channel():
    """Distance along the strait (0 at the sea, 1 at the estuary's head) of
    each column, its centre row and its half width in rows."""
    t = np.arange(COLS) / (COLS - 1)
    centre = 30.0 + 6.0 * np.sin(3.0 * np.pi * t)
    half_width = np.where(t < 0.35, 20.0, 20.0 - 15.0 * (t - 0.35) / 0.65)
    return t, centre, half_width


def depth():
    """Water depth (m), 0 on land."""
    t, centre, half_width = channel()
    rows, cols = np.mgrid[:ROWS, :COLS].astype(float)
    across = np.abs(rows - centre) / half_width
    water = across < 1.0
    # the island off the mouth
    water &= ((rows - 36.0) / 4.0) ** 2 + ((cols - 22.0) / 8.0) ** 2 > 1.0
    # a small harbour cut into the south shore
    water |= (rows >= 5) & (rows < 16) & (np.abs(cols - 58.0) < 3.5)
    return np.where(
        water,
        np.round(4.0 + 36.0 * (1.0 - np.minimum(across, 1.0) ** 2) * (1.0 - 0.7 * t), 1),
        0.0,
    )


def tidal_currents(hours):
    """u, v (hours, rows, cols) in m/s: NaN on land."""
    t, centre, half_width = channel()
    phase = 2.0 * np.pi * np.asarray(hours, float)[:, None, None] / M2_PERIOD_HOURS
    # Flood and ebb along the channel, faster where it narrows, dying out at
    # the head; a rotary tide out at sea; a weak seaward river residual.
    along = 0.35 * (20.0 / half_width) * (1.0 - t**2)
    sea = np.exp(-((t / 0.25) ** 2))
    # the flow follows the bend of the channel's centre line
    slope = np.gradient(centre)
    u = along * np.cos(phase) - 0.03 * (1.0 - sea)
    v = along * np.cos(phase) * slope + 0.15 * sea * np.sin(phase)
    shape = (phase.shape[0], ROWS, COLS)
    land = depth() == 0
    u = np.where(land, np.nan, np.broadcast_to(u, shape))
    v = np.where(land, np.nan, np.broadcast_to(v, shape))
    return u.astype(np.float32), v.astype(np.float32)


def make_dataset():
    import xarray as xr

    lat, lon = coordinates()
    hours = np.arange(HOURS)
    u, v = tidal_currents(hours)
    coords = {
        "time": (
            "time",
            START + hours * np.timedelta64(3600, "s"),
            {"standard_name": "time"},
        ),
        "lat": ("lat", lat, {"standard_name": "latitude", "units": "degrees_north"}),
        "lon": ("lon", lon, {"standard_name": "longitude", "units": "degrees_east"}),
    }
    dims = ("time", "lat", "lon")
    return xr.Dataset(
        {
            "depth": (
                ("lat", "lon"),
                depth().astype(np.float32),
                {"long_name": "water depth", "units": "m"},
            ),
            "u": (
                dims,
                u,
                {"standard_name": "eastward_sea_water_velocity", "units": "m s-1"},
            ),
            "v": (
                dims,
                v,
                {"standard_name": "northward_sea_water_velocity", "units": "m s-1"},
            ),
        },
        coords=coords,
        attrs={
            "Conventions": "CF-1.8",
            "title": "Analytic M2 tide in a strait (brinelark tidal example)",
            "source": "examples/tidal/make_tidal.py",
        },
    )


def write(path):
    ds = make_dataset()
    # Three decimals (1 mm/s) are plenty and keep the file small.
    encoding = {
        name: {"zlib": True, "complevel": 9, "least_significant_digit": 3}
        for name in ("u", "v", "depth")
    }
    ds.to_netcdf(path, engine="netcdf4", encoding=encoding)
    return ds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=str(DEFAULT_OUT), help="NetCDF file to write")
    args = parser.parse_args()
    ds = write(args.out)
    size = pathlib.Path(args.out).stat().st_size
    water = int((ds["depth"] > 0).sum())
    print(
        f"wrote {args.out}: {ROWS} x {COLS} cells ({water} water), "
        f"{HOURS} hourly records, {size / 1e3:.0f} kB"
    )


if __name__ == "__main__":
    main()
