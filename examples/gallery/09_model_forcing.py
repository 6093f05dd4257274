"""
Forcing from model files
========================

A spill in a bay forced by files shaped as an ocean and a weather model
deliver them, each read as it is: the currents as ``uo``/``vo`` on a grid
of their own, packed as int16, with a depth axis, latitude descending and
time in hours since 1950; the wind as ``u10``/``v10`` on a coarser grid
with longitude 0..360; the land mask with CF flags. The currents and the
wind are regridded onto the map's cells, bilinearly, once per record, and
interpolated linearly in time to each step.
(``examples/forecast/make_forecast.py`` writes the files from analytic
fields.)
"""

import pathlib

import xarray as xr

import brinelark_tools
from brinelark_tools import plot

# The examples' folder holds this script's: the gallery runs it from its
# own folder, without __file__.
HERE = pathlib.Path(__file__).parent if "__file__" in globals() else pathlib.Path.cwd()
FORECAST = HERE.resolve().parent / "forecast"

# %%
# The files, as a model delivers them: each on its own grid.

for name in ("ocean.nc", "wind.nc", "mask.nc"):
    with xr.open_dataset(FORECAST / name, decode_times=False) as ds:
        sizes = ", ".join(f"{dim} {size}" for dim, size in ds.sizes.items())
        names = ", ".join(str(v) for v in ds.data_vars)
        print(f"{name}: {names} over {sizes}")
with xr.open_dataset(FORECAST / "ocean.nc", mask_and_scale=False, decode_times=False) as ocean:
    uo = ocean["uo"]
    print(f"uo: {uo.dtype}, scale_factor {uo.attrs.get('scale_factor')}, {uo.attrs['units']}")
    print(f"time: {ocean['time'].attrs['units']}")

# %%
# The scenario names the files and nothing about their grids, their names'
# packing or their calendars.

text = (FORECAST / "forecast.toml").read_text()
print("\n".join(line for line in text.splitlines() if line and not line.startswith("#")))
forecast = brinelark_tools.Scenario.load(FORECAST / "forecast.toml")
ds = brinelark_tools.run(forecast, progress=False)

# %%
# After a day.

after_a_day = plot.plot_time(ds, time=ds["time"].values[24])

# %%
# After two days.

after_two = plot.plot_time(ds)
