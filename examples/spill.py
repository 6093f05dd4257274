"""Runs a scenario from Python and draws it: the example coast by default.

    python3 examples/spill.py                                # examples/coast.toml
    python3 examples/spill.py --set run.steps=100 --set run.seed=3 --out /tmp/run
    python3 examples/spill.py examples/tidal/tidal.toml --out /tmp/tidal

`brinelark run` does the same from the command line; this is what it comes
to with the package's functions: a scenario, a run held in memory, and the
pictures drawn from the run's Dataset. Writes spill.png (the last output
time) and spill.gif (the run) into the output folder and prints a summary.
"""

import argparse
import pathlib
import sys

import numpy as np

import brinelark_tools
from brinelark_tools import plot

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_SCENARIO = HERE / "coast.toml"
DEFAULT_OUT = HERE.parent / "build" / "spill"


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument(
        "scenario",
        nargs="?",
        default=str(DEFAULT_SCENARIO),
        help="scenario file (default: %(default)s)",
    )
    p.add_argument(
        "--set",
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help="change a scenario value, e.g. --set engine.kw=0.3; repeatable",
    )
    p.add_argument("--out", default=str(DEFAULT_OUT), help="output folder (default: %(default)s)")
    p.add_argument("--no-gif", action="store_true", help="draw only the last output time")
    p.add_argument("--no-progress", action="store_true", help="no progress bars")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    try:
        scenario = brinelark_tools.Scenario.load(args.scenario).with_overrides(args.set)
    except brinelark_tools.ScenarioError as error:
        sys.exit(f"spill.py: {error}")
    progress = False if args.no_progress else None
    ds = brinelark_tools.run(scenario, progress=progress)

    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    png = out / "spill.png"
    plot.plot_time(ds).savefig(png, dpi=100)
    gif = None if args.no_gif else plot.animate(ds, out / "spill.gif", progress=progress)

    last = ds.isel(time=-1)
    print(f"output times      {ds.sizes['time']} (steps 0 to {int(last['step'])})")
    print(f"particles alive   {int(last['particles'])}")
    print(f"fuel left         {int(last['fuel_left'])}")
    print(f"cells ever oiled  {int(np.count_nonzero(ds['first_arrival'].values >= 0))}")
    print(f"pictures          {png}" + (f", {gif}" if gif is not None else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
