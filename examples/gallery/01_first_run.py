"""
A first run
===========

One simulator on a small sea with a strip of coast: two sources drawn on the
water, a wind and currents drawn from the seed, 60 steps. The engine works
in cells and steps; its arrays come back as numpy arrays, row 0 at the top.
"""

import numpy as np
from matplotlib.colors import ListedColormap
from matplotlib.figure import Figure

import brinelark

sea = np.ones((60, 90), dtype=np.int32)  # 1 is water, 0 is land
sea[:, :8] = 0  # a strip of coast along the west
sea[40:, :20] = 0  # and a headland
sim = brinelark.brinelark(sea, _dt=1.0, _flow=4.0, _number_of_sources=2, _random_seed=7)
sim.reset()
sim.advance(60)
print(f"{sim.contamination_position.shape[1]} particles after {sim.step_count} steps")
print(f"fuel left: {sim.fuel_left}, wind (row, column): {sim.wind_speed.tolist()}")

# %%
# The smoothed density, particles per cell capacity, with the particles and
# the sources on top. ``contamination_position`` holds (row, column) per
# particle, so the column is the picture's x.

field = sim.get_normalized_density()
figure = Figure(figsize=(7, 4.6), layout="constrained")
ax = figure.add_subplot()
ax.imshow(sea == 1, cmap=ListedColormap(["tan", "aliceblue"]))  # land, water
oiled = np.ma.masked_where((sea != 1) | (field == 0), field)
shown = ax.imshow(oiled, cmap="YlOrBr", vmin=0)
rows, cols = sim.contamination_position
ax.scatter(cols, rows, s=1, c="k", alpha=0.3)
ax.scatter(sim.source_points[1], sim.source_points[0], marker="*", s=150, c="crimson")
ax.set_title(f"step {sim.step_count}: smoothed density")
figure.colorbar(shown, ax=ax, label="particles per cell capacity")
