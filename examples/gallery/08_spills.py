"""
Spills as responders report them
================================

Two spills in the tidal strait, each given as a place in degrees, a start,
a duration and an amount: a tanker losing 40 m³ over six hours from an hour
after the start, spread over 400 m, and 10 m³ from a pipeline all at once.
The random walk comes from a horizontal diffusivity in m² s-1 and the cells'
capacity from a greatest oil thickness, so the run's numbers keep their
meaning whatever the step, the cells or the number of particles.
"""

import pathlib

import numpy as np
from matplotlib.figure import Figure

import brinelark_tools
from brinelark_tools import plot

# The examples' folder holds this script's: the gallery runs it from its
# own folder, without __file__.
HERE = pathlib.Path(__file__).parent if "__file__" in globals() else pathlib.Path.cwd()
EXAMPLES = HERE.resolve().parent

scenario = brinelark_tools.Scenario.from_toml(
    """
title = "Two spills in the tidal strait"

[run]
steps = 144                  # a day of 10-minute steps
seconds_per_step = 600.0
start_time = 2024-03-01T00:00:00
seed = 11

[map]
file = "tidal.nc"            # depths, with latitude and longitude
variable = "depth"
water = "positive"
cell_size = 278.0

[engine]
kw = 0.03
diffusivity = 2.0            # m2/s: sets the random jump
max_thickness = 0.002        # m: sets how many particles a cell holds

[[spill]]
name = "tanker"
lat = 50.09
lon = -4.06
radius = 400.0               # m
start = 3600                 # s after the start
duration = 21600             # s
particles = 1500
volume = 40.0                # m3

[[spill]]
name = "pipeline"
lat = 50.07
lon = -3.98
particles = 400
volume = 10.0

[wind]
east = 1.0
north = 2.0

[currents]
kind = "file"
file = "tidal.nc"

[output]
every = 3
positions = true
""",
    base_dir=EXAMPLES / "tidal",
)
ds = brinelark_tools.run(scenario, progress=False)
# The run file says what the physical values made of the engine's own.
print(f"gamma {ds.attrs['gamma']:.3f} cells: {ds.attrs['gamma_reason']}")
print(f"capacity {ds.attrs['capacity']} particles: {ds.attrs['capacity_reason']}")
print(ds["oil_thickness"].attrs["long_name"], "in", ds["oil_thickness"].attrs["units"])

# %%
# Four hours in: the tanker is still leaking.

leaking = plot.plot_time(ds, time=ds["time"].values[8])

# %%
# The particles each spill has released, and how many are still afloat on
# the map, by the hour.

hours = (ds["time"] - ds["time"][0]) / np.timedelta64(1, "h")
figure = Figure(figsize=(8, 3.4), layout="constrained")
ax = figure.add_subplot()
for k, name in enumerate(["tanker", "pipeline"]):
    (line,) = ax.plot(hours, ds["spill_released"][:, k], label=f"{name}: released")
    ax.plot(hours, ds["spill_afloat"][:, k], "--", color=line.get_color(), label=f"{name}: afloat")
ax.set_xlabel("hours after the start")
ax.set_ylabel("particles")
ax.legend()

# %%
# After the day.

day = plot.plot_time(ds)
