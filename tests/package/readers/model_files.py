"""Small NetCDF files shaped like an ocean model's currents, a weather
model's winds and a land mask, for the tests of forcing as models deliver
it. Fields are given as functions of (hours, latitude, longitude) in m/s."""

import numpy as np
import xarray as xr

PACKED = {"dtype": "int16", "scale_factor": 0.001, "add_offset": 0.0, "_FillValue": -32767}


def ocean(
    path,
    lat,
    lon,
    hours,
    east,
    north,
    *,
    depth=(0.494,),
    land=None,
    packed=True,
    units="m s-1",
    names=("uo", "vo"),
    standard=True,
    time_units="hours since 1950-01-01",
    calendar="standard",
    start_hours=0.0,
    extra=None,
):
    """Currents as an operational ocean model writes them: uo/vo with CF
    standard names on (time, depth, latitude, longitude), int16 with scale,
    offset and fill, time in hours since 1950. ``land(lat, lon)`` is True
    where the model has no sea (written as fill values); ``hours`` are from
    ``start_hours`` after the epoch of ``time_units``; ``extra`` more
    variables."""
    lat = np.asarray(lat, dtype=np.float64)
    lon = np.asarray(lon, dtype=np.float64)
    hours = np.asarray(hours, dtype=np.float64)
    grid_lat, grid_lon = np.meshgrid(lat, lon, indexing="ij")
    shape = (hours.size, len(depth), lat.size, lon.size)
    fields = []
    for function in (east, north):
        values = np.empty(shape)
        for k, hour in enumerate(hours):
            for level in range(len(depth)):
                values[k, level] = function(hour, grid_lat, grid_lon) * (1.0 + 0.5 * level)
        if land is not None:
            values[:, :, land(grid_lat, grid_lon)] = np.nan
        fields.append(values)
    dims = ("time", "depth", "latitude", "longitude")
    standard_names = ("eastward_sea_water_velocity", "northward_sea_water_velocity")
    data = {}
    for name, values, standard_name in zip(names, fields, standard_names, strict=True):
        attrs = {"units": units}
        if standard:
            attrs["standard_name"] = standard_name
        data[name] = (dims, values, attrs)
    data.update(extra or {})
    coords = {
        "time": (
            "time",
            hours + start_hours,
            {"units": time_units, "calendar": calendar, "standard_name": "time"},
        ),
        "depth": ("depth", np.asarray(depth), {"units": "m", "positive": "down"}),
        "latitude": ("latitude", lat, {"units": "degrees_north", "standard_name": "latitude"}),
        "longitude": ("longitude", lon, {"units": "degrees_east", "standard_name": "longitude"}),
    }
    encoding = {name: dict(PACKED) for name in names} if packed else {}
    for name in coords:
        encoding.setdefault(name, {})
    encoding["time"] = {"dtype": "float64"}
    xr.Dataset(data, coords=coords).to_netcdf(path, encoding=encoding)


def weather(path, lat, lon, hours, east, north, *, time_units="hours since 1900-01-01 00:00:00.0"):
    """Winds as a weather model writes them: u10/v10 with CF standard names
    on (time, latitude, longitude), packed, latitude as given (often
    falling), longitude as given (often 0..360)."""
    lat = np.asarray(lat, dtype=np.float64)
    lon = np.asarray(lon, dtype=np.float64)
    grid_lat, grid_lon = np.meshgrid(lat, lon, indexing="ij")
    hours = np.asarray(hours, dtype=np.float64)
    u = np.stack([east(h, grid_lat, grid_lon) for h in hours])
    v = np.stack([north(h, grid_lat, grid_lon) for h in hours])
    dims = ("time", "latitude", "longitude")
    data = {
        "u10": (dims, u, {"units": "m s**-1", "standard_name": "eastward_wind"}),
        "v10": (dims, v, {"units": "m s**-1", "standard_name": "northward_wind"}),
    }
    coords = {
        "time": ("time", hours, {"units": time_units, "calendar": "gregorian"}),
        "latitude": ("latitude", lat, {"units": "degrees_north"}),
        "longitude": ("longitude", lon, {"units": "degrees_east"}),
    }
    encoding = {name: dict(PACKED, scale_factor=0.002) for name in ("u10", "v10")}
    encoding["time"] = {"dtype": "float64"}
    xr.Dataset(data, coords=coords).to_netcdf(path, encoding=encoding)


def land_mask(path, lat, lon, land, *, flags=False, name="lsm"):
    """A land mask with 1 = land and 0 = sea; with ``flags``, CF
    flag_values and flag_meanings say so."""
    lat = np.asarray(lat, dtype=np.float64)
    lon = np.asarray(lon, dtype=np.float64)
    grid_lat, grid_lon = np.meshgrid(lat, lon, indexing="ij")
    attrs = {"long_name": "land-sea mask"}
    if flags:
        attrs.update(flag_values=np.array([0, 1], dtype=np.int8), flag_meanings="sea land")
    values = land(grid_lat, grid_lon).astype(np.int8)
    xr.Dataset(
        {name: (("lat", "lon"), values, attrs)},
        coords={
            "lat": ("lat", lat, {"units": "degrees_north"}),
            "lon": ("lon", lon, {"units": "degrees_east"}),
        },
    ).to_netcdf(path)
