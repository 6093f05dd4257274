"""
The coast scenario
==================

Two tankers leaking for 250 steps in the bay of ``examples/coast.csv``, with
the engine's cellular currents and a wind drawn from the seed: the scenario
``./dev demo`` runs, from Python. ``Scenario.load`` reads and checks the
file, `brinelark_tools.run` runs it in memory and returns its output times
as an ``xarray.Dataset``, and `brinelark_tools.plot.plot_time` draws one of
them.
"""

import pathlib

import numpy as np

import brinelark_tools
from brinelark_tools import plot

# The examples' folder holds this script's: the gallery runs it from its
# own folder, without __file__.
HERE = pathlib.Path(__file__).parent if "__file__" in globals() else pathlib.Path.cwd()
EXAMPLES = HERE.resolve().parent

coast = brinelark_tools.Scenario.load(EXAMPLES / "coast.toml")
print(coast.title)
print(f"{coast.run.steps} steps, seed {coast.run.seed}, sources at {coast.sources.cells}")
ds = brinelark_tools.run(coast, progress=False)
print(ds)

# %%
# Half way, after 125 steps: ``time`` is an index into the output times
# (every 5 steps here, as ``[output]`` says), so step 125 is index 25. The
# colours are the smoothed density per cell capacity, the dots the
# particles, the stars the sources, the blue arrows the currents and the
# black one the wind.

half_way = plot.plot_time(ds, time=25)

# %%
# The last step. The summary below counts what happened to the particles.

last = plot.plot_time(ds)
end = ds.isel(time=-1)
released = int(end["particles"]) + int(coast.engine.fuel) - int(end["fuel_left"])
print(f"particles on the map: {int(end['particles'])}, fuel left: {int(end['fuel_left'])}")
print(f"cells ever oiled: {int(np.count_nonzero(ds['first_arrival'].values >= 0))}")
