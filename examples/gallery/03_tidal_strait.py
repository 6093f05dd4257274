"""
A tidal strait
==============

A day of an M2 tide at the mouth of a strait, in metres, seconds and dates:
the map (depths, water where the depth is above 0) and the hourly currents
come from ``examples/tidal/tidal.nc``, the wind is 1 m/s east and 2 m/s
north, and oil drifts at 3% of the wind speed. The file's latitude rises
with the row, so north is "down" in the map's rows and the pictures flip
them to put north up.
"""

import pathlib

import brinelark_tools
from brinelark_tools import plot

# The examples' folder holds this script's: the gallery runs it from its
# own folder, without __file__.
HERE = pathlib.Path(__file__).parent if "__file__" in globals() else pathlib.Path.cwd()
EXAMPLES = HERE.resolve().parent

tidal = brinelark_tools.Scenario.load(EXAMPLES / "tidal" / "tidal.toml")
ds = brinelark_tools.run(tidal, progress=False)
print(f"{ds.sizes['time']} output times from {ds['time'].values[0]} to {ds['time'].values[-1]}")
print(f"north is {ds.attrs['north']} the rows; cell size {ds.attrs['cell_size']} m")

# %%
# Six hours in, as the tide turns. A dated run takes a date for ``time``.

turning = plot.plot_time(ds, time=ds["time"].values[12])

# %%
# After the whole day: the oil has gone in and out with the tide and been
# pushed north by the wind.

day = plot.plot_time(ds)
