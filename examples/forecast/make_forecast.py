"""Writes the forecast example's three files, shaped as the products a
responder downloads, each on a grid of its own:

- ``ocean.nc``: hourly currents as an operational ocean model delivers them,
  ``uo``/``vo`` with CF standard names on (time, depth, latitude,
  longitude), one depth level, latitude falling, 1/12 degree, int16 with
  scale_factor, add_offset and _FillValue (fill on the model's land), time
  in hours since 1950-01-01;
- ``wind.nc``: 3-hourly 10 m winds as a weather model delivers them,
  ``u10``/``v10`` at 0.25 degree, latitude falling, longitude 0..360, packed,
  time in hours since 1900-01-01;
- ``mask.nc``: a land mask at 0.02 degree, 1 for land and 0 for sea, with CF
  flag_values and flag_meanings.

The sea is a bay in the Bay of Biscay's south-east corner (a made-up coast):
a slope current running east along the coast, an eddy off it and a tide
turning every 12.42 hours; a wind turning from west to north-west over the
two days. Everything comes from fixed formulas, so

    python3 examples/forecast/make_forecast.py

writes the same files each time (about 0.5 MB in all).
"""

import argparse
import pathlib

import numpy as np
import xarray as xr

START = np.datetime64("2024-03-01T00:00")
HOURS = 49  # hourly records over the 48 hours the scenario runs
M2_HOURS = 12.42


def coast(lat, lon):
    """Latitude of the coast at each longitude: land south of it."""
    return 43.25 + 0.12 * np.sin((lon + 5.5) * 2.2) + 0.05 * (lon + 4.0)


def land(lat, lon):
    island = (lat - 43.75) ** 2 / 0.006 + (lon + 3.6) ** 2 / 0.02 < 1.0
    return (lat < coast(lat, lon)) | island


def currents(hour, lat, lon):
    """(east, north) in m/s: a slope current along the coast, an eddy and
    a tide."""
    offshore = lat - coast(lat, lon)
    jet = 0.35 * np.exp(-((offshore - 0.15) ** 2) / 0.02)
    dx, dy = (lon + 4.6) * np.cos(np.radians(43.6)), lat - 43.9
    swirl = 0.25 * np.exp(-(dx**2 + dy**2) / 0.03)
    tide = 0.15 * np.cos(2 * np.pi * hour / M2_HOURS)
    east = jet + swirl * dy / 0.17 + tide
    north = -swirl * dx / 0.17 + 0.3 * tide * np.sin(lon * 3.0)
    return east, north


def wind(hour, lat, lon):
    """(east, north) in m/s at 10 m: 7 m/s from the west turning to the
    north-west, a little stronger offshore."""
    turn = np.radians(45.0 * hour / 48.0)
    speed = 7.0 + 1.5 * (lat - 43.5)
    return speed * np.cos(turn), -speed * np.sin(turn)


def packed(scale):
    return {
        "dtype": "int16",
        "scale_factor": scale,
        "add_offset": 0.0,
        "_FillValue": np.int16(-32767),
        "zlib": True,
    }


def write_ocean(path):
    lat = np.round(np.arange(45.0, 42.49, -1 / 12), 6)
    lon = np.round(np.arange(-6.25, -2.49, 1 / 12), 6)
    grid_lat, grid_lon = np.meshgrid(lat, lon, indexing="ij")
    hours = np.arange(HOURS, dtype=np.float64)
    east = np.empty((HOURS, 1, lat.size, lon.size))
    north = np.empty_like(east)
    for k, hour in enumerate(hours):
        east[k, 0], north[k, 0] = currents(hour, grid_lat, grid_lon)
    # The model's own coast is coarser than the mask's: its land is where
    # the centre of its cell is land.
    dry = land(grid_lat, grid_lon)
    east[:, :, dry] = np.nan
    north[:, :, dry] = np.nan
    since_1950 = (START - np.datetime64("1950-01-01T00:00")) / np.timedelta64(1, "h")
    dims = ("time", "depth", "latitude", "longitude")
    xr.Dataset(
        {
            "uo": (dims, east, {"units": "m s-1", "standard_name": "eastward_sea_water_velocity"}),
            "vo": (
                dims,
                north,
                {"units": "m s-1", "standard_name": "northward_sea_water_velocity"},
            ),
        },
        coords={
            "time": (
                "time",
                since_1950 + hours,
                {"units": "hours since 1950-01-01", "calendar": "gregorian"},
            ),
            "depth": ("depth", [0.494], {"units": "m", "positive": "down"}),
            "latitude": ("latitude", lat, {"units": "degrees_north"}),
            "longitude": ("longitude", lon, {"units": "degrees_east"}),
        },
        attrs={"title": "synthetic currents shaped as an ocean model's"},
    ).to_netcdf(
        path, encoding={"uo": packed(0.001), "vo": packed(0.001), "time": {"dtype": "float64"}}
    )


def write_wind(path):
    lat = np.arange(46.0, 41.99, -0.25)
    lon = np.arange(350.0, 359.99, 0.25)  # 0..360, as weather models write it
    grid_lat, grid_lon = np.meshgrid(lat, lon, indexing="ij")
    hours = np.arange(0.0, 49.0, 3.0)
    east = np.stack([wind(h, grid_lat, grid_lon)[0] for h in hours])
    north = np.stack([wind(h, grid_lat, grid_lon)[1] for h in hours])
    since_1900 = (START - np.datetime64("1900-01-01T00:00")) / np.timedelta64(1, "h")
    dims = ("time", "latitude", "longitude")
    xr.Dataset(
        {
            "u10": (dims, east, {"units": "m s**-1", "long_name": "10 metre U wind component"}),
            "v10": (dims, north, {"units": "m s**-1", "long_name": "10 metre V wind component"}),
        },
        coords={
            "time": (
                "time",
                since_1900 + hours,
                {"units": "hours since 1900-01-01 00:00:00.0", "calendar": "gregorian"},
            ),
            "latitude": ("latitude", lat, {"units": "degrees_north"}),
            "longitude": ("longitude", lon, {"units": "degrees_east"}),
        },
        attrs={"title": "synthetic winds shaped as a weather model's"},
    ).to_netcdf(
        path, encoding={"u10": packed(0.002), "v10": packed(0.002), "time": {"dtype": "float64"}}
    )


def write_mask(path):
    lat = np.round(np.arange(44.5, 43.0, -0.02), 6)
    lon = np.round(np.arange(-5.5, -3.0, 0.02), 6)
    grid_lat, grid_lon = np.meshgrid(lat, lon, indexing="ij")
    xr.Dataset(
        {
            "lsm": (
                ("lat", "lon"),
                land(grid_lat, grid_lon).astype(np.int8),
                {
                    "long_name": "land-sea mask",
                    "flag_values": np.array([0, 1], dtype=np.int8),
                    "flag_meanings": "sea land",
                },
            )
        },
        coords={
            "lat": ("lat", lat, {"units": "degrees_north"}),
            "lon": ("lon", lon, {"units": "degrees_east"}),
        },
    ).to_netcdf(path, encoding={"lsm": {"zlib": True}})


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = pathlib.Path(__file__).resolve().parent
    parser.add_argument(
        "--out",
        type=pathlib.Path,
        default=here,
        help="the folder to write into (default: beside this script)",
    )
    folder = parser.parse_args(argv).out
    folder.mkdir(parents=True, exist_ok=True)
    write_ocean(folder / "ocean.nc")
    write_wind(folder / "wind.nc")
    write_mask(folder / "mask.nc")
    for name in ("ocean.nc", "wind.nc", "mask.nc"):
        print(f"wrote {folder / name} ({(folder / name).stat().st_size / 1e3:.0f} kB)")


if __name__ == "__main__":
    main()
