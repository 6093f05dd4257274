"""Drawing helpers for the spill example.

Conventions of the arrays the simulator hands out:

- the map, ``density`` and ``get_normalized_density()`` are (row, column),
  shape (size_y, size_x); row 0 is drawn at the top;
- particle k is column k of ``contamination_position``: (row, column);
- source k is column k of ``source_points``: (row, column) of a cell;
- ``v`` moves a particle along the row coordinate and ``u`` along the column
  coordinate. Fields the simulator generates are transposed, shape
  (size_x, size_y), entry (i, j) belonging to cell (row j, column i); fields
  given to ``reset`` keep the map orientation.

Cell (r, c) is drawn as the unit square x in [c, c + 1], y in [r, r + 1]
with the y axis pointing down, so a particle at real position (p0, p1),
whose cell is (trunc(p0), trunc(p1)), is drawn at (x, y) = (p1, p0) inside
the square of its cell.
"""

import numpy as np
from matplotlib.colors import ListedColormap

LAND = "#c8b88a"
WATER = "#dcecf5"
PARTICLE = "#1a1a1a"
SOURCE = "#d62728"
ARROW = "#3a6ea5"

TERRAIN_CMAP = ListedColormap([LAND, WATER])


def currents_in_map_orientation(u, v, transposed):
    """Returns (u, v) as (size_y, size_x) arrays indexed (row, column).

    ``transposed`` says whether the fields are stored (column, row), as the
    fields the simulator generates are.
    """
    u = np.asarray(u, dtype=float)
    v = np.asarray(v, dtype=float)
    if transposed:
        return u.T, v.T
    return u, v


def extent_of(shape):
    """imshow extent that puts cell (r, c) on the square [c, c+1] x [r, r+1]."""
    rows, cols = shape
    return (0, cols, rows, 0)


def draw_terrain(ax, water):
    water = np.asarray(water)
    image = ax.imshow(
        (water == 1).astype(int),
        cmap=TERRAIN_CMAP,
        vmin=0,
        vmax=1,
        extent=extent_of(water.shape),
        interpolation="nearest",
        origin="upper",
    )
    ax.set_xlim(0, water.shape[1])
    ax.set_ylim(water.shape[0], 0)
    ax.set_aspect("equal")
    return image


def masked_density(density, threshold):
    density = np.asarray(density, dtype=float)
    return np.ma.masked_less_equal(density, threshold)


def draw_density(ax, density, vmax=1.0, cmap="inferno_r", threshold=1e-3):
    """The normalised density as a colour map; cells at or below
    ``threshold`` are left transparent so the terrain shows through."""
    density = np.asarray(density, dtype=float)
    return ax.imshow(
        masked_density(density, threshold),
        cmap=cmap,
        vmin=0.0,
        vmax=vmax,
        extent=extent_of(density.shape),
        interpolation="nearest",
        origin="upper",
        alpha=0.85,
    )


def particle_xy(positions):
    """(x, y) plot coordinates of particle positions given as (2, n)."""
    positions = np.asarray(positions, dtype=float).reshape(2, -1)
    return np.column_stack([positions[1], positions[0]])


def draw_particles(ax, positions, size=1.0, color=PARTICLE):
    return ax.scatter(
        *particle_xy(positions).T, s=size, c=color, marker=".", linewidths=0, zorder=4,
        label="particle",
    )


def draw_sources(ax, sources, size=180.0, color=SOURCE):
    sources = np.asarray(sources).reshape(2, -1)
    return ax.scatter(
        sources[1] + 0.5,
        sources[0] + 0.5,
        s=size,
        marker="*",
        c=color,
        edgecolors="black",
        linewidths=0.8,
        zorder=5,
        label="source",
    )


def draw_currents(
    ax, u, v, transposed, water=None, step=12, color=ARROW, length=0.9, width=None
):
    """Arrows of the current field, one every ``step`` cells in each direction.

    Each arrow starts at the centre of its cell and points the way the
    current moves a particle there: +u to increasing columns (right), +v to
    increasing rows (down). The strongest arrow is ``length`` * ``step``
    cells long and its shaft ``width`` cells wide (default 0.06 * step).
    Cells with no current, and land cells when ``water`` is given, get no
    arrow.
    """
    U, V = currents_in_map_orientation(u, v, transposed)
    rows, cols = U.shape
    first = step // 2
    r = np.arange(first, rows, step)
    c = np.arange(first, cols, step)
    rr, cc = np.meshgrid(r, c, indexing="ij")
    us, vs = U[rr, cc], V[rr, cc]
    keep = (us != 0) | (vs != 0)
    if water is not None:
        keep &= np.asarray(water)[rr, cc] == 1
    us, vs, rr, cc = us[keep], vs[keep], rr[keep], cc[keep]
    if us.size == 0:
        return None
    strongest = float(np.max(np.hypot(us, vs)))
    return ax.quiver(
        cc + 0.5,
        rr + 0.5,
        us,
        vs,
        angles="xy",
        scale_units="xy",
        scale=strongest / (length * step),
        pivot="tail",
        color=color,
        units="xy",
        width=0.06 * step if width is None else width,
        headwidth=4,
        headlength=4,
        headaxislength=3.5,
        alpha=0.7,
        zorder=3,
    )


def draw_wind(ax, wind, at, length, color="black", label="wind"):
    """An arrow for the wind (row component, column component), from the
    cell position ``at`` = (row, column); the wind's magnitude times
    ``length`` cells long."""
    wind = np.asarray(wind, dtype=float).reshape(2)
    row, col = at
    tip = (col + wind[1] * length, row + wind[0] * length)
    arrow = ax.annotate(
        "", xy=tip, xytext=(col, row), xycoords="data",
        arrowprops=dict(arrowstyle="-|>", color=color, lw=1.6, shrinkA=0, shrinkB=0),
        zorder=6,
    )
    text = None
    if label:
        text = ax.text(col, row - 0.15 * length, label, ha="center", va="bottom",
                       fontsize=8, color=color, zorder=6)
    return arrow, text


class SpillPicture:
    """One axes showing a spill: terrain, density, currents, particles,
    sources. ``update`` swaps in a new density and particle cloud, which is
    what an animation frame needs."""

    def __init__(
        self,
        ax,
        water,
        density,
        positions,
        sources,
        u=None,
        v=None,
        transposed=True,
        quiver_step=12,
        vmax=1.0,
        particle_size=1.0,
    ):
        self.ax = ax
        self.terrain = draw_terrain(ax, water)
        self.density = draw_density(ax, density, vmax=vmax)
        self.currents = None
        if u is not None and v is not None:
            self.currents = draw_currents(ax, u, v, transposed, water=water, step=quiver_step)
        self.particles = draw_particles(ax, positions, size=particle_size)
        self.sources = draw_sources(ax, sources)

    def update(self, density, positions):
        self.density.set_data(masked_density(density, 1e-3))
        self.particles.set_offsets(particle_xy(positions))
        return self.density, self.particles


def legend_handles():
    """Legend entries for the particles, the sources and the currents."""
    from matplotlib.lines import Line2D

    return [
        Line2D([], [], ls="", marker=".", color=PARTICLE, label="particle"),
        Line2D([], [], ls="", marker="*", markersize=11, markerfacecolor=SOURCE,
               markeredgecolor="black", label="source"),
        Line2D([], [], color=ARROW, marker=">", markevery=[1], label="current"),
    ]


def scenario_title(params):
    """Two-line title from a dict of scenario parameters."""
    first = ", ".join(f"{k} {params[k]}" for k in ("steps", "seed") if k in params)
    rest = ", ".join(f"{k} {v}" for k, v in params.items() if k not in ("steps", "seed"))
    return f"Oil spill: {first}\n{rest}"
