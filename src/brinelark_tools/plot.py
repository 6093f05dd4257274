"""Pictures of recorded runs: a map of one output time, and the whole run as a GIF.

Both draw from the run's Dataset alone (as ``run`` returns it or ``open_run``
reads it back), so a run saved long ago can be drawn again.

How the map is drawn: cell (r, c) is the unit square x in [c, c + 1],
y in [r, r + 1]; a particle at position (p_row, p_col) is drawn at
(x, y) = (p_col, p_row), inside the square of its cell; arrows go from a
cell's centre the way the current (row component, column component) moves a
particle there. Row 0 is at the top, unless the run's ``north`` attribute is
"down" (row 0 is the southernmost row): then the rows are flipped so that
north is up. Only the direction of the y axis changes; every artist lives in
the same cell coordinates either way.

matplotlib is imported here only, and only the object-oriented interface
(no pyplot), so drawing works under any backend and leaves no figures behind.
"""

from __future__ import annotations

import dataclasses
import math
import os
import pathlib
import tomllib
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._progress import progress_bar
from .errors import missing_extra

if TYPE_CHECKING:
    import xarray as xr
    from matplotlib.axes import Axes
    from matplotlib.collections import PathCollection
    from matplotlib.colorbar import Colorbar
    from matplotlib.figure import Figure
    from matplotlib.image import AxesImage
    from matplotlib.quiver import Quiver
    from matplotlib.text import Annotation, Text

__all__ = ["animate", "plot_arrival", "plot_probability", "plot_time"]

LAND = "#c8b88a"
WATER = "#dcecf5"
PARTICLE = "#1a1a1a"
SOURCE = "#d62728"
CURRENT = "#3a6ea5"
WIND = "#000000"
WIND_LABEL = "#202020"
CONCENTRATION_CMAP = "inferno_r"
PROBABILITY_CMAP = "inferno_r"
ARRIVAL_CMAP = "viridis"
# Cells oil reached in too few members for the arrival percentile drawn.
FEW = "#8c8c8c"
# Cells at or below this concentration are left clear so the water shows.
CLEAR_BELOW = 1e-3
# GIF frame delays are whole hundredths of a second, and viewers slow any
# delay under 2 of them down to about 10.
MAX_FPS = 50.0


def _matplotlib() -> Any:
    try:
        import matplotlib
    except ImportError:
        raise missing_extra("plot", "drawing a run (matplotlib)") from None
    return matplotlib


def _pillow_image() -> Any:
    try:
        from PIL import Image
    except ImportError:
        raise missing_extra("plot", "animating a run (Pillow)") from None
    return Image


# --- Reading the run --------------------------------------------------------


def _require_run(ds: Any) -> None:
    import xarray as xr

    if not isinstance(ds, xr.Dataset):
        raise TypeError(
            f"plot draws a run's Dataset (as run() returns it or open_run() "
            f"reads it), got {type(ds).__name__}"
        )


def _require(ds: xr.Dataset, name: str) -> None:
    if name not in ds.variables:
        raise ValueError(
            f"the Dataset has no {name!r} variable; plot draws recorded runs "
            "(as run() returns them or open_run() reads them)"
        )


def _time_index(ds: xr.Dataset, time: Any) -> int:
    """Position along ``time`` of an index (negative counts from the end) or
    of a label of the time coordinate (a datetime64 or a date string)."""
    count = ds.sizes.get("time", 0)
    if count == 0:
        raise ValueError("the run holds no output times")
    if isinstance(time, (bool, np.bool_)):
        raise TypeError("time must be an output index or a time label, not a bool")
    if isinstance(time, (int, np.integer)):
        index = int(time)
        if not -count <= index < count:
            raise IndexError(
                f"time index {index} is outside the run's {count} output times "
                f"(use 0 to {count - 1}, or -1 for the last)"
            )
        return index % count
    labels = ds.indexes["time"]
    try:
        found = labels.get_loc(time)
    except KeyError, TypeError, ValueError:
        found = None
    if not isinstance(found, (int, np.integer)):
        raise KeyError(
            f"no output time {time!r} in the run; it holds {count} output times "
            f"from {labels[0]} to {labels[-1]} (or give an index, -1 for the last)"
        )
    return int(found)


def _frame_indices(count: int, every: int) -> list[int]:
    """Output times an animation shows: every ``every``-th one from the first,
    and the last one always."""
    indices = list(range(0, count, every))
    if indices[-1] != count - 1:
        indices.append(count - 1)
    return indices


def _north_down(ds: xr.Dataset) -> bool:
    north = str(ds.attrs.get("north", "unknown"))
    if north not in ("up", "down", "unknown"):
        raise ValueError(f"the run's north attribute is {north!r}; expected up, down or unknown")
    return north == "down"


def _position_offsets(ds: xr.Dataset) -> npt.NDArray[np.int64] | None:
    """Start of each output time's positions along ``obs`` (one more entry
    than output times), or None when the run kept no positions."""
    if "position" not in ds.variables:
        return None
    _require(ds, "particle_count")
    counts = np.asarray(ds["particle_count"].values, dtype=np.int64)
    if counts.shape != (ds.sizes["time"],) or np.any(counts < 0):
        raise ValueError("particle_count must hold one non-negative count per output time")
    offsets = np.zeros(counts.size + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    if offsets[-1] != ds.sizes["obs"]:
        raise ValueError(
            f"particle_count adds up to {offsets[-1]} positions but position holds "
            f"{ds.sizes['obs']}"
        )
    return offsets


def _positions(
    ds: xr.Dataset, offsets: npt.NDArray[np.int64] | None, index: int, most: int
) -> tuple[Any, int]:
    """(n, 2) positions (row, column) of one output time, at most ``most`` of
    them: every k-th when there are more. Returns them and k."""
    if offsets is None:
        return np.empty((0, 2)), 1
    start, stop = int(offsets[index]), int(offsets[index + 1])
    every = max(1, -(-(stop - start) // most))
    picked = ds["position"].isel(obs=slice(start, stop, every)).transpose("obs", "axis")
    return np.asarray(picked.values, dtype=float).reshape(-1, 2), every


def _current_at(ds: xr.Dataset, index: int, rows: Any, cols: Any) -> tuple[Any, Any] | None:
    """(row component, column component) of the current at the given cells
    for one output time; None when the run has no currents."""
    if "current_series" in ds.variables:
        field = ds["current_series"].isel(time=index)
    elif "current" in ds.variables:
        field = ds["current"]
    else:
        return None
    field = field.transpose("axis", "row", "col")
    picked = np.asarray(
        field.isel(row=_along_arrows(rows), col=_along_arrows(cols)).values, dtype=float
    )
    return picked[0], picked[1]


def _along_arrows(values: Any) -> Any:
    """An indexer that picks cells pointwise (one per arrow), not as a block."""
    import xarray as xr

    return xr.DataArray(np.asarray(values), dims="arrow")


def _wind_at(ds: xr.Dataset, index: int) -> Any:
    if "wind" not in ds.variables:
        return None
    return np.asarray(ds["wind"].isel(time=index).transpose("axis").values, dtype=float)


def _time_label(ds: xr.Dataset, index: int, particles_every: int) -> str:
    parts = []
    value = ds["time"].values[index]
    if np.issubdtype(np.asarray(value).dtype, np.datetime64):
        parts.append(np.datetime_as_string(value, unit="m").replace("T", " "))
        if "step" in ds.variables:
            parts.append(f"step {int(ds['step'].values[index])}")
    else:
        step = ds["step"].values[index] if "step" in ds.variables else value
        parts.append(f"step {int(step)}")
    if "particles" in ds.variables:
        shown = f" (1 in {particles_every} drawn)" if particles_every > 1 else ""
        parts.append(f"{int(ds['particles'].values[index])} particles{shown}")
    if "spill" in ds.sizes:
        # Spills release on their schedules: no fuel to speak of.
        pass
    elif "fuel_left" in ds.variables:
        parts.append(f"fuel left {int(ds['fuel_left'].values[index])}")
    return ", ".join(parts)


def _metres_per_second(ds: xr.Dataset) -> float | None:
    """m/s of one engine velocity unit (a cell per unit of dt), when the run
    was made in physical units; None otherwise."""
    try:
        seconds = float(ds.attrs["seconds_per_step"])
        cell = float(ds.attrs["cell_size"])
        dt = float(tomllib.loads(str(ds.attrs["scenario"]))["engine"]["dt"])
    except KeyError, TypeError, ValueError, tomllib.TOMLDecodeError:
        return None
    factor = cell * dt / seconds
    return factor if math.isfinite(factor) and factor > 0 else None


def _map_coordinate(ds: xr.Dataset, dim: str) -> tuple[str, Any] | None:
    """A numeric coordinate of the input's own along ``dim`` (lat(row),
    lon(col), ...), to label the axis with."""
    for name, coord in ds.coords.items():
        if name != dim and coord.dims == (dim,) and np.issubdtype(coord.dtype, np.number):
            return str(name), coord
    return None


# --- Drawing ----------------------------------------------------------------


def _label_with_coordinate(axis: Any, values: Any) -> bool:
    """Puts ticks at round values of a monotonic coordinate (lat, lon, ...)
    along a map axis, each at the position of the cell centres it falls
    between. False, and nothing changed, when the coordinate cannot label it."""
    from matplotlib.ticker import FixedFormatter, FixedLocator, MaxNLocator

    values = np.asarray(values, dtype=float)
    if values.size < 2 or not np.all(np.isfinite(values)):
        return False
    steps = np.diff(values)
    centres = np.arange(values.size) + 0.5
    if np.all(steps < 0):
        values, centres = values[::-1], centres[::-1]
    elif not np.all(steps > 0):
        return False
    ticks = MaxNLocator(nbins=6).tick_values(values[0], values[-1])
    ticks = ticks[(ticks >= values[0]) & (ticks <= values[-1])]
    if ticks.size == 0:
        return False
    spacing = float(np.min(np.diff(ticks))) if ticks.size > 1 else abs(float(ticks[0])) or 1.0
    decimals = next(
        (d for d in range(10) if abs(round(spacing, d) - spacing) <= 1e-9 * spacing), 10
    )
    axis.set_major_locator(FixedLocator(np.interp(ticks, values, centres)))
    axis.set_major_formatter(FixedFormatter([f"{tick:.{decimals}f}" for tick in ticks]))
    return True


def _figure_size(rows: int, cols: int) -> tuple[float, float]:
    longest = 7.0
    aspect = rows / cols
    width = longest if aspect <= 1 else longest / aspect
    width = max(width, 3.0)
    return width + 1.4, width * aspect + 1.1


def _quiver_cells(land: Any, step: int) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """Water cells one every ``step`` cells each way, centred in each block."""
    rows, cols = land.shape
    first = step // 2
    rr, cc = np.meshgrid(np.arange(first, rows, step), np.arange(first, cols, step), indexing="ij")
    water = land[rr, cc] == 0
    return rr[water], cc[water]


@dataclass
class _Picture:
    """The artists of one map, and what changes from one output time to the next."""

    ax: Axes
    concentration: AxesImage
    particles: PathCollection | None
    currents: Quiver | None
    current_rows: Any
    current_cols: Any
    current_scale_varies: bool
    wind_anchor: tuple[float, float]
    wind_length: float
    wind_color: str
    wind_arrow: Annotation | None = None
    wind_text: Text | None = None
    # The step whose currents are drawn when the run kept only one field of
    # currents that change; None when the drawn field holds at every time.
    fixed_current_step: int | None = None
    current_note: Text | None = None
    colorbar: Colorbar | None = None
    title: str = ""
    max_particles: int = 1
    wind_metres_per_second: float | None = None
    # The field drawn ("concentration" or "oil_mass_per_area") and the
    # value at or below which a cell is left clear.
    field_name: str = "concentration"
    clear_below: float = CLEAR_BELOW

    def show(self, ds: xr.Dataset, offsets: Any, index: int, vmax: float) -> None:
        field = np.asarray(ds[self.field_name].isel(time=index).transpose("row", "col").values)
        if not np.issubdtype(field.dtype, np.floating):
            field = field.astype(float)
        # Compared in the stored precision, so a stored 0.001 counts as 0.001;
        # NaN is drawn clear.
        clear = ~(field > field.dtype.type(self.clear_below))
        self.concentration.set_data(np.where(clear, np.nan, field))
        particles_every = 1
        if self.particles is not None:
            positions, particles_every = _positions(ds, offsets, index, self.max_particles)
            self.particles.set_offsets(positions[:, ::-1])
        if self.currents is not None and self.current_scale_varies:
            current = _current_at(ds, index, self.current_rows, self.current_cols)
            assert current is not None
            self.currents.set_UVC(current[1], current[0])
        self._note_currents(ds, index)
        self._draw_wind(_wind_at(ds, index))
        heading = f"{self.title}\n" if self.title else ""
        self.ax.set_title(heading + _time_label(ds, index, particles_every), fontsize=9)

    def _note_currents(self, ds: xr.Dataset, index: int) -> None:
        if self.current_note is not None:
            self.current_note.remove()
            self.current_note = None
        if self.currents is None or self.fixed_current_step is None:
            return
        step = int(ds["step"].values[index]) if "step" in ds.variables else index
        if step == self.fixed_current_step:
            return
        self.current_note = self.ax.text(
            0.99,
            0.01,
            f"currents of step {self.fixed_current_step}: "
            "the run did not record the currents of this time",
            transform=self.ax.transAxes,
            ha="right",
            va="bottom",
            fontsize=7,
            color="#202020",
            bbox={"facecolor": "white", "edgecolor": "#808080", "alpha": 0.9, "pad": 2},
            zorder=7,
        )

    def _draw_wind(self, wind: Any) -> None:
        if self.wind_arrow is not None:
            self.wind_arrow.remove()
            self.wind_arrow = None
        if self.wind_text is not None:
            self.wind_text.remove()
            self.wind_text = None
        # No arrow and no label when asked for none, or when no output time
        # of the run has any wind.
        if wind is None or self.wind_length == 0:
            return
        row, col = self.wind_anchor
        speed = float(np.hypot(wind[0], wind[1]))
        tip = (col + wind[1] * self.wind_length, row + wind[0] * self.wind_length)
        if speed > 0:
            self.wind_arrow = self.ax.annotate(
                "",
                xy=tip,
                xytext=(col, row),
                xycoords="data",
                arrowprops={
                    "arrowstyle": "-|>",
                    "color": self.wind_color,
                    "lw": 1.6,
                    "shrinkA": 0,
                    "shrinkB": 0,
                },
                zorder=6,
            )
        label = (
            f"wind {speed * self.wind_metres_per_second:.2g} m/s"
            if self.wind_metres_per_second
            else f"wind {speed:.2g}"
        )
        # The label goes behind the arrow's tail, clear of the arrow, on
        # the screen (after any flip of the rows).
        away = (
            np.asarray(self.ax.transData.transform([(col, row)]))[0]
            - np.asarray(self.ax.transData.transform([tip]))[0]
        )
        if speed == 0 or not np.all(np.isfinite(away)):
            away = np.array([0.0, 1.0])
        if abs(away[0]) > abs(away[1]):
            across, up = ("left" if away[0] > 0 else "right"), "center"
        else:
            across, up = "center", ("bottom" if away[1] > 0 else "top")
        offset = 4.0 * away / np.hypot(*away)
        self.wind_text = self.ax.annotate(
            label,
            xy=(col, row),
            xycoords="data",
            xytext=(float(offset[0]), float(offset[1])),
            textcoords="offset points",
            ha=across,
            va=up,
            fontsize=7,
            color=WIND_LABEL,
            zorder=6,
        )


def _backdrop(ds: xr.Dataset, ax: Axes, land: Any) -> tuple[int, int, int, int]:
    """Land and water in cell coordinates (see the module's notes); returns
    the extent every image of the map uses."""
    from matplotlib.colors import ListedColormap

    rows, cols = land.shape
    extent = (0, cols, rows, 0)
    ax.imshow(
        (land == 0).astype(np.int8),
        cmap=ListedColormap([LAND, WATER]),
        vmin=0,
        vmax=1,
        extent=extent,
        interpolation="nearest",
        origin="upper",
        zorder=0,
    )
    return extent


def _orient(ds: xr.Dataset, ax: Axes, rows: int, cols: int) -> None:
    """North up: the y axis runs down the rows unless row 0 is the south.
    Set after every image, since imshow sets the limits again."""
    ax.set_xlim(0, cols)
    ax.set_ylim((0, rows) if _north_down(ds) else (rows, 0))
    ax.set_aspect("equal")


def _label_axes(ds: xr.Dataset, ax: Axes) -> None:
    """The map's own coordinates (latitude, longitude, ...) on the axes when
    it has them, else rows and columns."""
    for dim, axis_label, set_label, axis in (
        ("col", "column", ax.set_xlabel, ax.xaxis),
        ("row", "row", ax.set_ylabel, ax.yaxis),
    ):
        found = _map_coordinate(ds, dim)
        if found is None:
            set_label(axis_label)
            continue
        name, coord = found
        if not _label_with_coordinate(axis, coord.values):
            set_label(axis_label)
            continue
        units = coord.attrs.get("units")
        set_label(f"{name} ({units})" if units else name)


def _north_arrow(ds: xr.Dataset, ax: Axes) -> None:
    if _north_down(ds) or ds.attrs.get("north") == "up":
        ax.annotate(
            "N",
            xy=(0.965, 0.97),
            xycoords="axes fraction",
            xytext=(0.965, 0.86),
            textcoords="axes fraction",
            ha="center",
            va="top",
            fontsize=9,
            fontweight="bold",
            arrowprops={"arrowstyle": "-|>", "color": "black", "lw": 1.2},
            zorder=6,
        )


@dataclass(frozen=True)
class _Style:
    """How a map of a run is drawn: the options `plot_time` and `animate`
    take (their docstrings say what each does)."""

    vmax: float = 1.0
    cmap: Any = CONCENTRATION_CMAP
    quiver_step: int | None = None
    particle_size: float | None = None
    particle_color: str = PARTICLE
    source_color: str = SOURCE
    current_color: str = CURRENT
    wind_color: str = WIND
    colorbar: bool = True
    legend: bool = True
    title: str | None = None
    currents: bool = True
    wind: bool = True
    max_particles: int = 200_000

    def check(self) -> None:
        if not self.vmax > 0:
            raise ValueError(f"vmax must be positive, got {self.vmax}")
        limit = self.max_particles
        if isinstance(limit, bool) or not isinstance(limit, (int, np.integer)) or limit < 1:
            raise ValueError(f"max_particles must be a whole number, at least 1, got {limit!r}")


def _draw(ds: xr.Dataset, ax: Axes, offsets: Any, style: _Style) -> _Picture:
    """The artists of a run's map on ``ax``, made once; `_Picture.show`
    then fills them for an output time."""
    _require(ds, "land")
    _require(ds, "concentration")
    style.check()
    land = np.asarray(ds["land"].transpose("row", "col").values)
    rows, cols = land.shape
    if rows == 0 or cols == 0:
        raise ValueError("the run's map has no cells")
    extent = _backdrop(ds, ax, land)
    image, field_name, clear_below = _field_image(ds, ax, extent, style)
    _orient(ds, ax, rows, cols)
    step = (
        style.quiver_step if style.quiver_step is not None else max(1, round(min(rows, cols) / 20))
    )
    if step < 1:
        raise ValueError(f"quiver_step must be at least 1, got {step}")
    arrows = _current_arrows(ds, ax, land, step, style)
    particles = _particle_dots(ax, cols, offsets, style)
    _source_stars(ax, _run_sources(ds), style.source_color)
    if "spill_position" in ds.variables:
        # A spill starts at its exact position, not at a cell's corner.
        places = np.asarray(ds["spill_position"].transpose("spill", "axis").values, dtype=float)
        _source_stars(ax, places.reshape(-1, 2), style.source_color, in_cells=False)
    anchor, wind_length = _wind_reach(ds, rows, cols, style.wind)
    _label_map(ds, ax)
    bar = _colour_bar(ds, ax, image, field_name) if style.colorbar else None
    if style.legend:
        _map_legend(
            ax,
            _legend_handles(
                particles is not None,
                arrows.quiver is not None,
                style.particle_color,
                style.source_color,
                style.current_color,
                "spill" if "spill_position" in ds.variables else "source",
            ),
        )
    return _Picture(
        ax=ax,
        concentration=image,
        particles=particles,
        currents=arrows.quiver,
        current_rows=arrows.rows,
        current_cols=arrows.cols,
        current_scale_varies=arrows.varies,
        fixed_current_step=None if arrows.varies else _fixed_current_step(ds),
        wind_anchor=anchor,
        wind_length=wind_length,
        wind_color=style.wind_color,
        colorbar=bar,
        field_name=field_name,
        clear_below=clear_below,
        title=str(ds.attrs.get("title", "")) if style.title is None else style.title,
        max_particles=style.max_particles,
        wind_metres_per_second=_metres_per_second(ds),
    )


def _field_image(
    ds: xr.Dataset, ax: Axes, extent: tuple[int, int, int, int], style: _Style
) -> tuple[AxesImage, str, float]:
    """The image of the field a run's map shows, empty until a time is
    shown; with the field's name and the value at or below which a cell is
    left clear."""
    field_name, top = _field_of(ds, style.vmax)
    scale: dict[str, Any] = {"vmin": 0.0, "vmax": style.vmax}
    clear_below = CLEAR_BELOW
    if field_name == "oil_mass_per_area":
        from matplotlib.colors import LogNorm

        # Oil per area spans orders of magnitude: three of them, up to the
        # run's most (or vmax), on a log scale; less is left clear.
        clear_below = top * OIL_RANGE
        scale = {"norm": LogNorm(vmin=clear_below, vmax=top)}
    rows, cols = ds.sizes["row"], ds.sizes["col"]
    image = ax.imshow(
        np.full((rows, cols), np.nan),
        cmap=style.cmap,
        **scale,
        extent=extent,
        interpolation="nearest",
        origin="upper",
        alpha=0.85,
        zorder=1,
    )
    return image, field_name, clear_below


@dataclass
class _Arrows:
    """The current's arrows of a map: their artist (None when there are
    none to draw), the cells they stand on, and whether the run kept the
    currents of each output time."""

    quiver: Quiver | None
    rows: Any
    cols: Any
    varies: bool


def _current_arrows(ds: xr.Dataset, ax: Axes, land: Any, step: int, style: _Style) -> _Arrows:
    """An arrow of the current every ``step`` water cells, scaled so that
    the run's strongest is most of ``step`` cells long."""
    current_rows, current_cols = _quiver_cells(land, step)
    varies = "current_series" in ds.variables
    if not style.currents or not ("current" in ds.variables or varies):
        return _Arrows(None, current_rows, current_cols, varies)
    if varies:
        series = ds["current_series"].transpose("time", "axis", "row", "col")
        picked = np.asarray(
            series.isel(row=_along_arrows(current_rows), col=_along_arrows(current_cols)).values,
            dtype=float,
        )
        strongest = float(np.max(np.hypot(picked[:, 0], picked[:, 1]), initial=0.0))
        first = picked[0]
    else:
        at_first = _current_at(ds, 0, current_rows, current_cols)
        assert at_first is not None
        first = np.stack(at_first)
        moving = (first[0] != 0) | (first[1] != 0)
        current_rows, current_cols, first = (
            current_rows[moving],
            current_cols[moving],
            first[:, moving],
        )
        strongest = float(np.max(np.hypot(first[0], first[1]), initial=0.0))
    quiver = None
    if current_rows.size and strongest > 0:
        quiver = ax.quiver(
            current_cols + 0.5,
            current_rows + 0.5,
            first[1],
            first[0],
            angles="xy",
            scale_units="xy",
            scale=strongest / (0.9 * step),
            pivot="tail",
            color=style.current_color,
            units="xy",
            width=0.06 * step,
            headwidth=4,
            headlength=4,
            headaxislength=3.5,
            minlength=0,
            alpha=0.7,
            zorder=3,
        )
    return _Arrows(quiver, current_rows, current_cols, varies)


def _particle_dots(ax: Axes, cols: int, offsets: Any, style: _Style) -> PathCollection | None:
    """The particles' dots, empty until a time is shown; None for a run
    that kept no positions. A dot is about a cell wide unless ``style``
    says its size."""
    if offsets is None:
        return None
    size = style.particle_size
    if size is None:
        cell_points = _root_figure(ax).get_figwidth() * 72 * ax.get_position().width / cols
        size = min(20.0, max(1.0, (0.8 * cell_points) ** 2))
    return ax.scatter([], [], s=size, c=style.particle_color, marker=".", linewidths=0, zorder=4)


def _run_sources(ds: xr.Dataset) -> npt.NDArray[np.float64]:
    """A run's source cells (row, column), one a row."""
    if "source_position" not in ds.variables:
        return np.empty((0, 2))
    return np.asarray(ds["source_position"].transpose("source", "axis").values, dtype=float)


def _source_stars(
    ax: Axes,
    places: Any,
    colour: str,
    *,
    in_cells: bool = True,
    halo: bool = False,
    size: float = 180.0,
) -> None:
    """A star at each of ``places`` (row, column): the middle of each cell,
    or with ``in_cells`` false the exact positions. With ``halo`` a white
    ring around each keeps it plain on the darkest colours, as its black
    edge does on the palest."""
    if not np.size(places):
        return
    centre = 0.5 if in_cells else 0.0
    extra: dict[str, Any] = {}
    if halo:
        from matplotlib import patheffects

        extra["path_effects"] = [patheffects.withStroke(linewidth=3.0, foreground="white")]
    ax.scatter(
        places[:, 1] + centre,
        places[:, 0] + centre,
        s=size,
        marker="*",
        c=colour,
        edgecolors="black",
        linewidths=0.8,
        zorder=5,
        **extra,
    )


def _wind_reach(
    ds: xr.Dataset, rows: int, cols: int, wind: bool
) -> tuple[tuple[float, float], float]:
    """Where the wind's arrow starts, in the corner at the top left of the
    picture as drawn, and its length per unit of wind: the run's strongest
    wind is a tenth of the map's shorter side long (0 with no arrow)."""
    reach = min(rows, cols) / 10
    anchor_row = 1.6 * reach if not _north_down(ds) else rows - 1.6 * reach
    length = 0.0
    if wind and "wind" in ds.variables:
        winds = np.asarray(ds["wind"].transpose("time", "axis").values, dtype=float)
        strongest = float(np.max(np.hypot(winds[:, 0], winds[:, 1]), initial=0.0))
        length = reach / strongest if strongest > 0 else 0.0
    return (anchor_row, 1.6 * reach), length


def _label_map(ds: xr.Dataset, ax: Axes) -> None:
    """What every map ends with, of a run or of an ensemble: north up, the
    axes in the map's own coordinates and the north arrow."""
    _orient(ds, ax, ds.sizes["row"], ds.sizes["col"])
    _label_axes(ds, ax)
    _north_arrow(ds, ax)


def _colour_bar(ds: xr.Dataset, ax: Axes, image: AxesImage, field_name: str) -> Colorbar:
    bar = _root_figure(ax).colorbar(image, ax=ax, shrink=0.85, pad=0.01, extend="max")
    if field_name == "oil_mass_per_area":
        bar.set_label("oil (kg m-2)")
    else:
        long_name = ds["concentration"].attrs.get("long_name")
        bar.set_label(str(long_name) if long_name else "concentration (particles / cell capacity)")
    return bar


def _map_legend(ax: Axes, handles: list[Any], face: str | None = None) -> None:
    box = ax.legend(handles=handles, loc="lower left", fontsize=7, framealpha=0.85)
    if face is not None:
        box.get_frame().set_facecolor(face)


# The oil drawn spans this fraction of its greatest value to it.
OIL_RANGE = 1e-3


def _field_of(ds: xr.Dataset, vmax: float) -> tuple[str, float]:
    """The field a map of the run draws: the oil per area (kg m-2) when the
    run holds it, else the concentration; and the top of its colour scale."""
    if "oil_mass_per_area" not in ds.variables:
        return "concentration", vmax
    if vmax != 1.0:
        return "oil_mass_per_area", vmax
    most = float(np.nanmax(np.asarray(ds["oil_mass_per_area"].values), initial=0.0))
    return "oil_mass_per_area", most if most > 0 else 1.0


def _fixed_current_step(ds: xr.Dataset) -> int | None:
    """The step of the one current field a run kept of currents that change
    during it (the first step's, unless replaced); None when they never
    change. Runs that do not say whether they change are taken to, when
    their currents' kind is one that may vary."""
    vary = ds.attrs.get("currents_vary")
    if vary is None:
        try:
            kind = tomllib.loads(str(ds.attrs["scenario"]))["currents"]["kind"]
        except KeyError, TypeError, tomllib.TOMLDecodeError:
            return None
        # Imported here: drawing a picture does not need the forcing kinds.
        from .readers import ROLES

        found = ROLES["currents"].kinds.get(kind)
        vary = found is not None and found.may_vary
    try:
        return int(ds.attrs.get("current_step", 0)) if int(vary) else None
    except TypeError, ValueError:
        return None


def _legend_handles(
    particles: bool,
    currents: bool,
    particle_color: str,
    source_color: str,
    current_color: str,
    source_label: str = "source",
) -> list[Any]:
    from matplotlib.lines import Line2D

    handles = []
    if particles:
        handles.append(Line2D([], [], ls="", marker=".", color=particle_color, label="particle"))
    handles.append(_source_handle(source_color, source_label))
    if currents:
        handles.append(
            Line2D([], [], color=current_color, marker=">", markevery=[1], label="current")
        )
    return handles


def _source_handle(colour: str, label: str) -> Any:
    """The legend's entry for the source stars."""
    from matplotlib.lines import Line2D

    return Line2D(
        [],
        [],
        ls="",
        marker="*",
        markersize=11,
        markerfacecolor=colour,
        markeredgecolor="black",
        label=label,
    )


def _axes_for(ds: xr.Dataset, ax: Axes | None) -> tuple[Figure, Axes]:
    """The figure and axes a map is drawn into: ``ax``'s, or a new figure's
    sized to the map."""
    fig = _new_figure(ds) if ax is None else _root_figure(ax)
    if ax is None:
        ax = fig.add_subplot()
    return fig, ax


def _root_figure(ax: Axes) -> Figure:
    fig = ax.get_figure(root=True)
    if fig is None:
        raise ValueError("the axes belong to no figure")
    return fig


def _new_figure(ds: xr.Dataset) -> Figure:
    _matplotlib()
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    _require(ds, "land")
    rows, cols = ds.sizes["row"], ds.sizes["col"]
    fig = Figure(figsize=_figure_size(max(rows, 1), max(cols, 1)), layout="constrained")
    FigureCanvasAgg(fig)
    return fig


def plot_time(
    ds: xr.Dataset,
    time: Any = -1,
    *,
    ax: Axes | None = None,
    vmax: float = 1.0,
    cmap: Any = CONCENTRATION_CMAP,
    quiver_step: int | None = None,
    particle_size: float | None = None,
    particle_color: str = PARTICLE,
    source_color: str = SOURCE,
    current_color: str = CURRENT,
    wind_color: str = WIND,
    currents: bool = True,
    wind: bool = True,
    colorbar: bool = True,
    legend: bool = True,
    title: str | None = None,
    max_particles: int = 200_000,
) -> Figure:
    """A map of one output time of a recorded run.

    Shows the land, the concentration (clear where it is at most 0.001) or,
    for a run whose spills carry amounts, the oil per area in kg m-2 on a
    log scale over three orders of magnitude up to the run's most (or
    ``vmax`` when given other than 1), the
    particles when the run kept their positions, the sources, an arrow of
    the current every ``quiver_step`` cells (default: about 20 across the
    shorter side) and the wind as an arrow in the top-left corner, with a
    colour bar and a title naming the time, the step, the particles alive
    and the fuel left.

    ``time`` is an index along the run's output times (-1, the default, is
    the last) or, for a run with dates, a date (a datetime64 or a string
    such as "2024-03-01T06:00"). ``ax`` draws into existing
    axes; by default a new figure is made. ``title`` replaces the run's own
    title line (the time line stays). Of more than ``max_particles``
    particles every k-th is drawn (the title says so): the concentration
    shows where the rest are. Returns the figure; save it with
    ``fig.savefig("final.png")``.
    """
    _matplotlib()
    style = _Style(
        vmax=vmax,
        cmap=cmap,
        quiver_step=quiver_step,
        particle_size=particle_size,
        particle_color=particle_color,
        source_color=source_color,
        current_color=current_color,
        wind_color=wind_color,
        colorbar=colorbar,
        legend=legend,
        title=title,
        currents=currents,
        wind=wind,
        max_particles=max_particles,
    )
    if not vmax > 0:
        raise ValueError(f"vmax must be positive, got {vmax}")
    _require_run(ds)
    index = _time_index(ds, time)
    offsets = _position_offsets(ds)
    fig, ax = _axes_for(ds, ax)
    picture = _draw(ds, ax, offsets, style)
    picture.show(ds, offsets, index, vmax)
    return fig


# --- Ensembles --------------------------------------------------------------


def _require_ensemble(ds: Any) -> None:
    import xarray as xr

    if not isinstance(ds, xr.Dataset):
        raise TypeError(
            "draws an ensemble's Dataset (as ensemble() returns it or "
            f"open_ensemble() reads it), got {type(ds).__name__}"
        )
    for name in ("probability", "arrival", "land"):
        if name not in ds.variables:
            raise ValueError(
                f"the Dataset has no {name!r} variable; this draws ensembles "
                "(as ensemble() returns them or open_ensemble() reads them)"
            )


def _start_and_step(ds: xr.Dataset) -> tuple[np.datetime64 | None, float | None]:
    """The run's start date and seconds per step, when its scenario gives them."""
    seconds: float | None
    try:
        seconds = float(ds.attrs["seconds_per_step"])
    except KeyError, TypeError, ValueError:
        seconds = None
    if seconds is not None and not (math.isfinite(seconds) and seconds > 0):
        seconds = None
    try:
        start = tomllib.loads(str(ds.attrs["scenario"]))["run"]["start_time"]
        when = np.datetime64(start.replace(tzinfo=None), "ns")
    except KeyError, TypeError, ValueError, AttributeError, tomllib.TOMLDecodeError:
        when = None
    return when, seconds


def _step_date(ds: xr.Dataset, step: float) -> np.datetime64 | None:
    start, seconds = _start_and_step(ds)
    if start is None or seconds is None or not math.isfinite(step):
        return None
    return start + np.timedelta64(int(round(step * seconds * 1e9)), "ns")


def _moment(ds: xr.Dataset, step: int) -> str:
    """``step`` as the title says it: its date and step, or the step alone."""
    when = _step_date(ds, step)
    if when is None:
        return f"step {step}"
    return f"{np.datetime_as_string(when, unit='m').replace('T', ' ')} (step {step})"


def _ensemble_sources(ds: xr.Dataset) -> npt.NDArray[np.float64]:
    """(n, 2) source cells (row, column): the scenario's, else every
    member's own."""
    try:
        given = tomllib.loads(str(ds.attrs.get("scenario", ""))).get("sources", {}).get("cells")
    except tomllib.TOMLDecodeError:
        given = None
    if given:
        return np.array(given, dtype=float).reshape(-1, 2)
    if "source_position" not in ds.variables:
        return np.empty((0, 2))
    cells = np.asarray(ds["source_position"].values, dtype=float).reshape(-1, 2)
    return np.unique(cells[cells[:, 0] >= 0], axis=0)


def _ensemble_axes(ds: xr.Dataset, ax: Axes | None) -> tuple[Figure, Axes, Any]:
    _matplotlib()
    _require_ensemble(ds)
    land = np.asarray(ds["land"].transpose("row", "col").values)
    if land.size == 0:
        raise ValueError("the ensemble's map has no cells")
    fig, ax = _axes_for(ds, ax)
    extent = _backdrop(ds, ax, land)
    return fig, ax, extent


def _finish_ensemble_map(
    ds: xr.Dataset, ax: Axes, source_color: str, legend: bool, extra: list[Any]
) -> None:
    _source_stars(ax, _ensemble_sources(ds), source_color, halo=True, size=200.0)
    _label_map(ds, ax)
    if legend:
        _map_legend(ax, [_source_handle(source_color, "source"), *extra], face="#f0f0f0")


def plot_probability(
    ds: xr.Dataset,
    time: Any = None,
    *,
    ax: Axes | None = None,
    cmap: Any = PROBABILITY_CMAP,
    source_color: str = SOURCE,
    colorbar: bool = True,
    legend: bool = True,
    title: str | None = None,
) -> Figure:
    """A map of an ensemble's probability of oil: the fraction of members in
    which each cell ever held oil (cells no member oiled are left clear),
    over the land, with the sources as stars, north up (row 0 at the bottom
    when the ensemble's ``north`` is "down") and the map's own latitude and
    longitude on the axes when it has them.

    ``time`` None (the default) draws the whole run; an index or a label of
    the ensemble's output times (kept with ``output_every``) draws the
    fraction oiled by that time. ``ax`` draws into existing axes; ``title``
    replaces the first title line. Returns the figure.
    """
    fig, ax, extent = _ensemble_axes(ds, ax)
    steps = int(ds.attrs.get("steps", -1))
    if time is None:
        field = ds["probability"]
        moment = f"by the end, {_moment(ds, steps)}" if steps >= 0 else "over the run"
    else:
        if "probability_by_time" not in ds.variables:
            raise ValueError(
                "the ensemble kept no output times (run it with output_every); "
                "time=None draws the whole run"
            )
        index = _time_index(ds, time)
        field = ds["probability_by_time"].isel(time=index)
        step = int(ds["step"].values[index]) if "step" in ds.variables else index
        moment = f"by {_moment(ds, step)}"
    values = np.asarray(field.transpose("row", "col").values, dtype=float)
    shown = np.where(values > 0, values, np.nan)
    image = ax.imshow(
        shown,
        cmap=cmap,
        vmin=0.0,
        vmax=1.0,
        extent=extent,
        interpolation="nearest",
        origin="upper",
        zorder=1,
    )
    members = ds.attrs.get("members", "?")
    heading = f"probability of oil, {members} members" if title is None else title
    ax.set_title(f"{heading}\n{moment}", fontsize=9)
    if colorbar:
        fig.colorbar(image, ax=ax, shrink=0.85, pad=0.01, label="fraction of members oiled")
    _finish_ensemble_map(ds, ax, source_color, legend, [])
    return fig


def plot_arrival(
    ds: xr.Dataset,
    quantile: float = 0.1,
    *,
    ax: Axes | None = None,
    cmap: Any = ARRIVAL_CMAP,
    few_color: str = FEW,
    source_color: str = SOURCE,
    colorbar: bool = True,
    legend: bool = True,
    title: str | None = None,
) -> Figure:
    """A map of when oil could arrive: for each cell, the first arrival of
    oil by which the ``quantile`` fraction of the members had oiled it (the
    default 0.1: the earliest tenth of the members, a time by which arrival
    is already a plain risk). The colours are dates when the ensemble has
    a start time and ``seconds_per_step``, hours with ``seconds_per_step``
    alone, else steps. Cells oil reached in fewer members than that
    quantile needs are drawn in ``few_color``; cells no member reached are
    left clear. North up, sources and axes as in `plot_probability`.
    ``quantile`` is one of the ensemble's (0.1, 0.5, 0.9). Returns the
    figure.
    """
    from matplotlib.patches import Patch
    from matplotlib.ticker import FuncFormatter, MaxNLocator

    fig, ax, extent = _ensemble_axes(ds, ax)
    known = [float(q) for q in np.asarray(ds["quantile"].values)]
    matches = [q for q in known if math.isclose(q, float(quantile))]
    if not matches:
        raise ValueError(
            f"the ensemble has no arrival quantile {quantile!r}; it has "
            f"{', '.join(f'{q:g}' for q in known)}"
        )
    arrival = np.asarray(
        ds["arrival"].sel(quantile=matches[0]).transpose("row", "col").values, dtype=float
    )
    probability = np.asarray(ds["probability"].transpose("row", "col").values, dtype=float)
    members = int(ds.attrs.get("members", 0))
    needed = max(1, math.ceil(round(matches[0] * members, 9))) if members else 1
    few = np.isnan(arrival) & (probability > 0)
    start, seconds = _start_and_step(ds)
    if few.any():
        ax.imshow(
            np.where(few, 1.0, np.nan),
            cmap=_one_colour(few_color),
            vmin=0.0,
            vmax=1.0,
            extent=extent,
            interpolation="nearest",
            origin="upper",
            zorder=1,
        )
    # Hours read better than steps when the step's length is known.
    scale = seconds / 3600.0 if seconds is not None else 1.0
    image = ax.imshow(
        arrival * scale,
        cmap=cmap,
        extent=extent,
        interpolation="nearest",
        origin="upper",
        zorder=2,
    )
    share = f"{matches[0]:.0%}"
    heading = "when oil could arrive" if title is None else title
    ax.set_title(f"{heading}\nfirst oil in {share} of the {members} members by then", fontsize=9)
    if colorbar:
        bar = fig.colorbar(image, ax=ax, shrink=0.85, pad=0.01)
        if seconds is not None:
            # whole hours, in steps of a day's divisions
            bar.locator = MaxNLocator(nbins=6, steps=[1, 2, 3, 6, 10])
        if start is not None and seconds is not None:
            origin = start

            def as_date(value: float, _: Any) -> str:
                if not math.isfinite(value):
                    return ""
                when = origin + np.timedelta64(int(round(value * 3600e9)), "ns")
                return np.datetime_as_string(when, unit="m").replace("T", " ")

            bar.formatter = FuncFormatter(as_date)
            bar.update_ticks()
            bar.set_label("date of first arrival (UTC)")
        elif seconds is not None:
            bar.set_label("hours from the start to first arrival")
        else:
            bar.set_label("step of first arrival")
    extra = []
    if few.any():
        extra.append(
            Patch(
                facecolor=few_color,
                label=f"oiled in fewer than {needed} of {members} members",
            )
        )
    _finish_ensemble_map(ds, ax, source_color, legend, extra)
    return fig


def _one_colour(colour: str) -> Any:
    from matplotlib.colors import ListedColormap

    return ListedColormap([colour])


# --- Animation --------------------------------------------------------------


class _GifWriter:
    """Writes a GIF one frame at a time, so a long run never holds more than
    the frame being written. Each frame has its own palette of up to 256
    colours, chosen from that frame, so the colours stay true as the oil
    spreads."""

    def __init__(self, file: Any, fps: float) -> None:
        self._file = file
        self._delay_ms = round(100.0 / fps) * 10
        self._started = False

    def add(self, rgba: Any) -> None:
        from PIL import GifImagePlugin

        Image = _pillow_image()
        frame = Image.fromarray(np.ascontiguousarray(rgba[..., :3])).quantize(
            colors=256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE
        )
        if not self._started:
            header, _ = GifImagePlugin.getheader(
                frame, info={"loop": 0, "duration": self._delay_ms}
            )
            for part in header:
                self._file.write(part)
            self._started = True
        for part in GifImagePlugin.getdata(
            frame, duration=self._delay_ms, include_color_table=True
        ):
            self._file.write(part)

    def close(self) -> None:
        self._file.write(b";")


def animate(
    ds: xr.Dataset,
    path: str | os.PathLike[str],
    *,
    fps: float = 10.0,
    every: int = 1,
    progress: bool | None = None,
    dpi: float = 80.0,
    **style: Any,
) -> pathlib.Path:
    """Draws a recorded run as an animated GIF at ``path`` and returns the path.

    One frame per ``every``-th output time, from the first, and always the
    last one; ``fps`` frames a second (at most 50: a GIF counts its delays in
    hundredths of a second). Frames are drawn one at a time from the Dataset
    and written as they are made, so a run opened from a file is read one
    output time at a time and memory stays flat however long the run is.
    ``progress`` shows a bar (default: when stderr is a terminal). ``dpi``
    sets the frame size; ``style`` takes the drawing options of
    :func:`plot_time` (``vmax``, ``cmap``, ``quiver_step``, colours, ...).
    The file appears whole or not at all: it is written beside its final
    name and renamed when complete.
    """
    _matplotlib()
    _pillow_image()
    target = pathlib.Path(path)
    if target.suffix.lower() != ".gif":
        raise ValueError(
            f"animate writes GIF files; give a path ending in .gif, not {str(target)!r}"
        )
    if isinstance(every, (bool, np.bool_)) or not isinstance(every, (int, np.integer)) or every < 1:
        raise ValueError(f"every must be a whole number of output times, at least 1, got {every!r}")
    if not (isinstance(fps, (int, float, np.integer, np.floating)) and 0 < fps <= MAX_FPS):
        raise ValueError(f"fps must be above 0 and at most {MAX_FPS:g}, got {fps!r}")
    if not dpi > 0:
        raise ValueError(f"dpi must be positive, got {dpi}")
    unknown = set(style) - _STYLE_OPTIONS
    if unknown:
        raise TypeError(f"animate() got unexpected keyword arguments: {', '.join(sorted(unknown))}")
    drawing = _Style(**{**style, "vmax": float(style.get("vmax", 1.0))})
    vmax = drawing.vmax
    if not vmax > 0:
        raise ValueError(f"vmax must be positive, got {vmax}")
    _require_run(ds)
    count = ds.sizes.get("time", 0)
    if count == 0:
        raise ValueError("the run holds no output times")
    indices = _frame_indices(count, int(every))
    offsets = _position_offsets(ds)

    fig, ax = _axes_for(ds, None)
    picture = _draw(ds, ax, offsets, drawing)
    # The layout is worked out once, on the first frame, and then kept, so
    # the map does not jump about as the title's numbers change.
    picture.show(ds, offsets, indices[0], vmax)
    fig.set_dpi(dpi)
    fig.canvas.draw()
    fig.set_layout_engine("none")

    target.parent.mkdir(parents=True, exist_ok=True)
    # Beside the target, so the rename is atomic; opened like any new file,
    # so the GIF gets the permissions the umask gives.
    partial = target.with_name(f".{target.name}.{os.getpid()}.part")
    bar = progress_bar(len(indices), progress, "frame", desc="drawing", delay=0.0)
    try:
        with open(partial, "wb") as file:
            writer = _GifWriter(file, float(fps))
            for rgba in _frames(picture, ds, offsets, indices, vmax):
                writer.add(rgba)
                if bar is not None:
                    bar.update(1)
            writer.close()
        os.replace(partial, target)
    except BaseException:
        partial.unlink(missing_ok=True)
        raise
    finally:
        if bar is not None:
            bar.close()
    return target


def _frames(
    picture: _Picture, ds: xr.Dataset, offsets: Any, indices: list[int], vmax: float
) -> Iterator[Any]:
    """The RGBA pixels of each frame in turn, one frame's worth at a time."""
    # an Agg canvas (see _new_figure), whose methods carry no annotations
    canvas: Any = _root_figure(picture.ax).canvas
    for index in indices:
        picture.show(ds, offsets, index, vmax)
        canvas.draw()
        yield np.asarray(canvas.buffer_rgba())


_STYLE_OPTIONS = {field.name for field in dataclasses.fields(_Style)}
