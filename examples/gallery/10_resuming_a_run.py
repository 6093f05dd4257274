"""
A stopped run resumed from its file
===================================

A recorded run keeps a checkpoint in its own file: the engine's whole state
at the file's last output time. Here the coast's run stops after 125 of its
250 steps (as a killed process or Ctrl-C would leave it), and `resume` goes
on from the checkpoint in the same file. The file it ends with holds what a
run that never stopped holds, bit for bit.
"""

import pathlib
import tempfile

import numpy as np
from matplotlib.figure import Figure

import brinelark_tools
from brinelark_tools import plot

# The examples' folder holds this script's: the gallery runs it from its
# own folder, without __file__.
HERE = pathlib.Path(__file__).parent if "__file__" in globals() else pathlib.Path.cwd()
EXAMPLES = HERE.resolve().parent

out = pathlib.Path(tempfile.mkdtemp())
coast = brinelark_tools.Scenario.load(EXAMPLES / "coast.toml")

stopped = brinelark_tools.record(coast, out / "run.nc", steps=125, progress=False)
print(f"stopped at step {stopped.steps} with {stopped.records} output times")
with brinelark_tools.open_run(out / "run.nc") as half:
    half_way = plot.plot_time(half)

# %%
# On from the checkpoint, 125 steps further in the same file (a run stopped
# by ``steps=`` keeps that many steps in its scenario; one that was killed
# goes on with ``resume(path)`` to its scenario's end); and the whole run
# without a stop, for comparison.

resumed = brinelark_tools.resume(out / "run.nc", steps=125, progress=False)
whole = brinelark_tools.record(coast, out / "whole.nc", progress=False)
print(f"resumed to step {resumed.steps}: {resumed.records} output times")
with (
    brinelark_tools.open_run(out / "run.nc") as a,
    brinelark_tools.open_run(out / "whole.nc") as b,
):
    same = [name for name in b.variables if np.array_equal(a[name].values, b[name].values)]
    print(f"{len(same)} of {len(b.variables)} variables the same, bit for bit")
    end = plot.plot_time(a)

# %%
# The particles on the map at each output time, of the resumed file and of
# the run that never stopped: one line over the other.

with (
    brinelark_tools.open_run(out / "run.nc") as a,
    brinelark_tools.open_run(out / "whole.nc") as b,
):
    counts = Figure(figsize=(8, 3.2), layout="constrained")
    ax = counts.add_subplot()
    ax.plot(b["step"], b["particles"], lw=4, alpha=0.4, label="never stopped")
    ax.plot(a["step"], a["particles"], "k--", label="stopped at 125, resumed")
    ax.axvline(125, color="grey", lw=0.8)
    ax.set_xlabel("step")
    ax.set_ylabel("particles on the map")
    ax.legend()
