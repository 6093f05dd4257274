"""
Saving and resuming a simulator
===============================

A simulator's whole state (its particles, counts, fuel, arrival times and
its place in the random stream) is one value: ``sim.state()``, and pickling
goes through it. Here the coast's simulator is saved to a file half way,
the process could stop there, and a simulator read back from the file goes
on to the end. It ends where a simulator that was never stopped ends, bit
for bit.
"""

import pathlib
import pickle
import tempfile

import numpy as np
from matplotlib.colors import ListedColormap
from matplotlib.figure import Figure

import brinelark

# The examples' folder holds this script's: the gallery runs it from its
# own folder, without __file__.
HERE = pathlib.Path(__file__).parent if "__file__" in globals() else pathlib.Path.cwd()
EXAMPLES = HERE.resolve().parent


def coast():
    """The coast's map and engine coefficients, with its two sources."""
    sim = brinelark.brinelark(
        str(EXAMPLES / "coast.csv"),
        _dt=2.0, _kw=0.6, _gamma=0.5, _flow=6.0, _number_of_sources=2,
        _max_contamination_value=6, _source_fuel=3000, _random_seed=2,
    )  # fmt: skip
    sim.console = False
    sim.reset(_source_points_pos=[[96, 168], [250, 128]])
    return sim


# Saved half way through 250 steps, to a file.
saved = pathlib.Path(tempfile.mkdtemp()) / "half-way.pickle"
first = coast()
first.advance(125)
saved.write_bytes(pickle.dumps(first))
print(f"saved after {first.step_count} steps: {saved.stat().st_size / 1e6:.1f} MB")
del first

# Read back (in this process or another), and on to the end.
resumed = pickle.loads(saved.read_bytes())
resumed.advance(125)

# The same 250 steps without a stop.
never_stopped = coast()
never_stopped.advance(250)

same = np.array_equal(resumed.contamination_position, never_stopped.contamination_position)
print(f"after {resumed.step_count} steps, the same particles bit for bit: {same}")
streams = [sim.state()["random_stream"] for sim in (resumed, never_stopped)]
print(f"and the same place in the random stream: {np.array_equal(*streams)}")

# %%
# The two clouds at the end, and where they differ (nowhere).

figure = Figure(figsize=(12, 3.6), layout="constrained")
land = ListedColormap(["aliceblue", "tan"])
water = np.array(resumed.state()["map"]) == 1
fields = {
    "resumed from the file": resumed.get_normalized_density(),
    "never stopped": never_stopped.get_normalized_density(),
}
axes = figure.subplots(1, 3, sharey=True)
for ax, (title, field) in zip(axes, fields.items(), strict=False):
    ax.imshow(~water, cmap=land)
    ax.imshow(np.ma.masked_equal(field, 0), cmap="YlOrBr", vmin=0, vmax=1)
    ax.set_title(title)
difference = fields["resumed from the file"] - fields["never stopped"]
axes[2].imshow(~water, cmap=land)
shown = axes[2].imshow(np.ma.masked_where(~water, difference), cmap="RdBu", vmin=-1, vmax=1)
axes[2].set_title(f"difference: largest {np.abs(difference).max()}")
figure.colorbar(shown, ax=axes, shrink=0.8, label="concentration")
