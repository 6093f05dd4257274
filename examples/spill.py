"""Runs an oil spill on the example coast and draws it.

    python3 examples/spill.py                 # the default scenario
    python3 examples/spill.py --steps 100 --seed 3 --sources 4 --out /tmp/run

Writes spill.png (the final state) and spill.gif (the run) into the output
folder and prints a short summary.
"""

import argparse
import pathlib
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

DEFAULT_MAP = HERE / "coast.csv"
DEFAULT_OUT = HERE.parent / "build" / "demo"
# Spill sites of the default scenario, (row, column) cells of the example
# coast: a tanker leaking in the bay off the inlet's mouth, and another
# further out, south-west of the island.
DEFAULT_SITES = [(96, 250), (168, 128)]


def cell_pair(text):
    try:
        first, second = (int(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected ROW,COLUMN, got {text!r}") from None
    return first, second


def float_pair(text):
    try:
        first, second = (float(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected two numbers A,B, got {text!r}") from None
    return first, second


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--map", default=str(DEFAULT_MAP), help="map file (default: %(default)s)")
    p.add_argument("--steps", type=int, default=250, help="time steps to run (default: %(default)s)")
    p.add_argument("--seed", type=int, default=2, help="random seed; -1 draws one (default: %(default)s)")
    p.add_argument("--dt", type=float, default=2.0, help="time step (default: %(default)s)")
    p.add_argument("--kw", type=float, default=0.6, help="wind coefficient (default: %(default)s)")
    p.add_argument("--kc", type=float, default=1.0, help="current coefficient (default: %(default)s)")
    p.add_argument("--gamma", type=float, default=0.5,
                   help="random jump amplitude; a jump is up to 2*gamma cells per axis (default: %(default)s)")
    p.add_argument("--flow", type=float, default=6.0,
                   help="release rate: about this many particles per source and step (default: %(default)s)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--sources", type=int, metavar="N",
                       help="draw N sources at random water cells (seeded)")
    where.add_argument("--at", type=cell_pair, action="append", metavar="ROW,COL",
                       help="put a source at this cell; repeat for more "
                            f"(default: {' '.join(f'{r},{c}' for r, c in DEFAULT_SITES)})")
    p.add_argument("--capacity", type=int, default=6, help="particles one cell holds (default: %(default)s)")
    p.add_argument("--fuel", type=int, default=3000,
                   help="particles all sources together may release (default: %(default)s)")
    p.add_argument("--wind", type=float_pair, metavar="ROW,COL",
                   help="wind as (row, column) components, e.g. --wind=-0.5,1 (default: drawn)")
    p.add_argument("--triangular", action="store_true",
                   help="generate the triangular current field instead of the cellular one")
    p.add_argument("--currents", metavar="FILE.npz",
                   help="use these currents instead of generated ones: arrays u (along columns) "
                        "and v (along rows), each shaped like the map, (rows, columns)")
    p.add_argument("--out", default=str(DEFAULT_OUT), help="output folder (default: %(default)s)")
    p.add_argument("--frames", type=int, default=60, help="frames in the GIF (default: %(default)s)")
    p.add_argument("--no-gif", action="store_true", help="draw only the final picture")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    args = p.parse_args(argv)
    if args.sources is None and args.at is None:
        args.at = list(DEFAULT_SITES)
    if args.steps < 0:
        p.error("--steps must not be negative")
    return args


class ReleaseCounter:
    """Counts the particles the sources release, step by step.

    The simulator does not expose its remaining fuel, so this replays its
    release schedule: every step each source in turn (while fuel is left)
    adds ``flow`` to an accumulator held in single precision, then releases
    one particle per whole unit while accumulator * dt > 1. The count is
    exact as long as no release lands off the map, which cannot happen while
    every source lies more than 2 * gamma cells inside the map's edges
    (``exact_for``).
    """

    def __init__(self, flow, dt, fuel, sources):
        self.flow = float(flow)
        self.dt = float(dt)
        self.fuel = int(fuel)
        self.sources = int(sources)
        self.accumulator = np.float32(0.0)

    def step(self):
        released = 0
        for _ in range(self.sources):
            if self.fuel <= 0:
                break
            self.accumulator = np.float32(np.float64(self.accumulator) + self.flow)
            while np.float64(self.accumulator) * self.dt > 1.0 and self.fuel > 0:
                self.accumulator = np.float32(np.float64(self.accumulator) - 1.0)
                self.fuel -= 1
                released += 1
        return released

    @staticmethod
    def exact_for(sources, shape, gamma):
        sources = np.asarray(sources).reshape(2, -1)
        reach = 2.0 * abs(gamma)
        rows, cols = shape
        return bool(
            np.all(sources[0] - reach > -1) and np.all(sources[0] + reach <= rows)
            and np.all(sources[1] - reach > -1) and np.all(sources[1] + reach <= cols)
        )


def read_map(path):
    """The map as a (rows, columns) array, for drawing. Like the simulator,
    takes the separator (',', ';' or ' ') that follows the first value."""
    with open(path) as f:
        first = f.readline().lstrip()
    value = first.lstrip("+-")
    rest = value.lstrip("0123456789")
    separator = rest[:1] if rest[:1] in (",", ";") else None
    return np.loadtxt(path, delimiter=separator, dtype=np.int32, ndmin=2)


def progress(steps, enabled):
    if not enabled:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=steps, unit="step", dynamic_ncols=True)


def run(args):
    import brinelark

    water = read_map(args.map)
    n_sources = len(args.at) if args.at is not None else args.sources
    sim = brinelark.brinelark(
        args.map,
        _dt=args.dt,
        _kw=args.kw,
        _kc=args.kc,
        _gamma=args.gamma,
        _flow=args.flow,
        _number_of_sources=n_sources,
        _max_contamination_value=args.capacity,
        _source_fuel=args.fuel,
        _random_seed=args.seed,
        _triangular=args.triangular,
    )
    reset_args = {"_seed": args.seed}
    if args.at is not None:
        reset_args["_source_points_pos"] = np.array(args.at, dtype=np.int32).T
    if args.wind is not None:
        reset_args["_wind_speed"] = np.array(args.wind, dtype=float)
    supplied = args.currents is not None
    if supplied:
        with np.load(args.currents) as fields:
            reset_args["_u"] = np.asarray(fields["u"], dtype=float)
            reset_args["_v"] = np.asarray(fields["v"], dtype=float)
    try:
        sim.reset(**reset_args)
    except RuntimeError as error:  # the simulator has printed why, too
        sys.exit(f"spill.py: the scenario was refused: {error}")

    sources = np.array(sim.source_points)
    counter = ReleaseCounter(args.flow, args.dt, args.fuel, n_sources)
    exact = ReleaseCounter.exact_for(sources, water.shape, args.gamma)
    every = max(1, args.steps // max(1, args.frames))
    frames = [(0, sim.get_normalized_density(), np.array(sim.contamination_position))]

    alive = sim.contamination_position.shape[1]
    released = lost = moved = 0
    bar = progress(args.steps, not args.no_progress)
    sim_time = 0.0
    for k in range(1, args.steps + 1):
        t0 = time.perf_counter()
        sim.step()
        sim_time += time.perf_counter() - t0
        after = sim.contamination_position.shape[1]
        out = counter.step()
        moved += alive
        released += out
        lost += alive + out - after
        alive = after
        if bar is not None:
            bar.set_postfix(alive=alive, fuel_left=counter.fuel, refresh=False)
            bar.update(1)
        if k % every == 0 or k == args.steps:
            frames.append((k, sim.get_normalized_density(), np.array(sim.contamination_position)))
    if bar is not None:
        bar.close()

    density = np.array(sim.density)
    summary = {
        "alive": alive,
        "released": released,
        "lost": lost,
        "at_capacity": int(np.count_nonzero(density >= args.capacity)),
        "fuel_left": counter.fuel,
        "exact": exact,
        "sim_time": sim_time,
        "particle_steps": moved,
    }
    state = {
        "water": water,
        "sources": sources,
        # Generated currents are stored transposed, (column, row); supplied
        # ones keep the map's (row, column).
        "u": np.array(sim.u),
        "v": np.array(sim.v),
        "transposed": not supplied,
        "wind": np.array(sim.wind_speed),
        "frames": frames,
    }
    return summary, state


def scenario_params(args, wind):
    params = {
        "steps": args.steps,
        "seed": args.seed,
        "dt": args.dt,
        "kw": args.kw,
        "kc": args.kc,
        "gamma": args.gamma,
        "flow": args.flow,
        "capacity": args.capacity,
        "fuel": args.fuel,
        "wind": f"({wind[0]:.2f}, {wind[1]:.2f})",
    }
    if args.currents is not None:
        params["currents"] = pathlib.Path(args.currents).name
    else:
        params["currents"] = "triangular" if args.triangular else "cellular"
    return params


def draw(args, state, summary, out_dir):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.animation import PillowWriter

    from spill_plot import SpillPicture, draw_wind, legend_handles, scenario_title

    water = state["water"]
    rows, cols = water.shape
    title = scenario_title(scenario_params(args, state["wind"]))
    width = 8.0
    height = width * rows / cols * 0.92 + 0.9

    def figure():
        fig, ax = plt.subplots(figsize=(width, height), layout="constrained")
        step, density, positions = state["frames"][0]
        picture = SpillPicture(
            ax, water, density, positions, state["sources"],
            u=state["u"], v=state["v"], transposed=state["transposed"],
            quiver_step=max(4, min(rows, cols) // 20),
        )
        # The wind, drawn over land in the top-left corner.
        reach = min(rows, cols) / 10
        draw_wind(ax, state["wind"], at=(1.6 * reach, 1.6 * reach), length=reach)
        bar = fig.colorbar(picture.density, ax=ax, shrink=0.85, pad=0.01)
        bar.set_label("smoothed density / capacity")
        ax.set_xlabel("column")
        ax.set_ylabel("row")
        ax.legend(handles=legend_handles(), loc="lower left", fontsize=8, framealpha=0.85)
        return fig, ax, picture

    # Final state.
    fig, ax, picture = figure()
    step, density, positions = state["frames"][-1]
    picture.update(density, positions)
    ax.set_title(f"{title}\nstep {step}: {summary['alive']} particles, "
                 f"{summary['at_capacity']} cells at capacity", fontsize=9)
    png = out_dir / "spill.png"
    fig.savefig(png, dpi=100)
    plt.close(fig)

    if args.no_gif:
        return png, None
    # The run, one frame per captured step.
    fig, ax, picture = figure()
    gif = out_dir / "spill.gif"
    writer = PillowWriter(fps=10)
    with writer.saving(fig, str(gif), dpi=60):
        for step, density, positions in state["frames"]:
            picture.update(density, positions)
            ax.set_title(f"{title}\nstep {step}: {positions.shape[1]} particles", fontsize=9)
            writer.grab_frame()
    plt.close(fig)
    return png, gif


def print_summary(summary, png, gif):
    rate = summary["particle_steps"] / summary["sim_time"] if summary["sim_time"] > 0 else float("inf")
    mark = "" if summary["exact"] else "~"
    print(f"particles alive      {summary['alive']}")
    print(f"released             {mark}{summary['released']} (fuel left {mark}{summary['fuel_left']})")
    print(f"lost off the map     {mark}{summary['lost']}")
    print(f"cells at capacity    {summary['at_capacity']}")
    print(f"simulation time      {summary['sim_time']:.3f} s, "
          f"{rate:,.0f} particle-steps/s ({summary['particle_steps']} particle-steps)")
    if not summary["exact"]:
        print("(~: a source lies within reach of the map's edge, so releases that landed "
              "off the map may be counted as released and lost)")
    print(f"pictures             {png}")
    if gif is not None:
        print(f"                     {gif}")


def main(argv=None):
    args = parse_args(argv)
    out_dir = pathlib.Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    t0 = time.perf_counter()
    summary, state = run(args)
    png, gif = draw(args, state, summary, out_dir)
    print_summary(summary, png, gif)
    print(f"wall time            {time.perf_counter() - t0:.1f} s")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
