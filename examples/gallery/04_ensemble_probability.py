"""
An ensemble's probability map
=============================

One run says where the oil goes under one wind; an ensemble says how likely
each cell is to be oiled, and how soon. Here 32 members of the coast
scenario, each with its own seed (and so its own wind, which the engine
draws), its wind a third stronger or weaker and turned by some 20 degrees,
its currents within a fifth and each leak a cell or two from where it was
reported, as the ``[perturb]`` table of ``examples/coast.toml`` says. The
members run on a pool of threads; the Dataset is the same, bit for bit,
on however many.
"""

import pathlib

import numpy as np
from matplotlib.figure import Figure

import brinelark_tools

# The examples' folder holds this script's: the gallery runs it from its
# own folder, without __file__.
HERE = pathlib.Path(__file__).parent if "__file__" in globals() else pathlib.Path.cwd()
EXAMPLES = HERE.resolve().parent

coast = brinelark_tools.Scenario.load(EXAMPLES / "coast.toml")
print(dict(coast.perturb))
odds = brinelark_tools.ensemble(coast, 32, seed=5, executor=8, progress=False)
print(odds["probability"])

# %%
# ``probability(row, col)`` is the fraction of members in which the cell ever
# held oil. Land is drawn from the ``land`` variable, the sources from
# ``source_position`` (member, source, axis), one dot per member.

land = odds["land"].values == 1
figure = Figure(figsize=(8, 5.6), layout="constrained")
ax = figure.add_subplot()
ax.imshow(np.where(land, 1.0, np.nan), cmap="Greys", vmin=0, vmax=3, interpolation="nearest")
probability = np.ma.masked_where(land | (odds["probability"].values == 0), odds["probability"])
shown = ax.imshow(probability, cmap="inferno_r", vmin=0, vmax=1, interpolation="nearest")
sources = odds["source_position"].values  # (member, source, (row, col))
ax.scatter(sources[..., 1], sources[..., 0], s=6, c="tab:cyan", label="a member's source")
ax.set_title(f"probability of oiling over {odds.attrs['members']} members")
ax.set_xlabel("column")
ax.set_ylabel("row")
ax.legend(loc="lower left")
figure.colorbar(shown, ax=ax, shrink=0.8, label="fraction of members")

# %%
# ``arrival(quantile, row, col)`` holds the 10th, 50th and 90th percentile of
# the step at which oil first reached each cell; NaN where fewer members
# than the percentile needs ever reached it.

arrival = Figure(figsize=(12, 3.6), layout="constrained")
axes = arrival.subplots(1, 3, sharey=True)
for ax, quantile in zip(axes, odds["quantile"].values, strict=True):
    ax.imshow(np.where(land, 1.0, np.nan), cmap="Greys", vmin=0, vmax=3)
    steps = odds["arrival"].sel(quantile=quantile)
    shown = ax.imshow(steps, cmap="viridis", vmin=0, vmax=coast.run.steps)
    ax.set_title(f"{int(quantile * 100)}th percentile of first arrival")
arrival.colorbar(shown, ax=axes, shrink=0.9, label="step")
print(f"cells oiled in every member: {int((odds['probability'] == 1).sum())}")
