"""Pictures of a recorded run (a plain first version: land, concentration and
sources; the full drawing comes with the plotting work)."""

from __future__ import annotations

import pathlib
from typing import TYPE_CHECKING, Any

import numpy as np

from .forcing import missing_extra

if TYPE_CHECKING:
    import xarray as xr
    from matplotlib.figure import Figure


def _figure_module() -> Any:
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise missing_extra("plot", "drawing a run") from None
    return Figure


def plot_time(ds: xr.Dataset, time: Any) -> Figure:
    """The map at one output time (a value of ``ds.time``)."""
    figure_class = _figure_module()
    frame = ds.sel(time=time)
    fig: Figure = figure_class(
        figsize=(6, 6 * ds.sizes["row"] / max(ds.sizes["col"], 1) + 0.5)
    )
    ax = fig.add_subplot()
    ax.imshow(
        np.asarray(ds["land"]), cmap="Greys", vmin=0, vmax=2, interpolation="nearest"
    )
    shown = np.ma.masked_less_equal(
        np.asarray(frame["concentration"], dtype=float), 1e-3
    )
    ax.imshow(
        shown, cmap="inferno_r", vmin=0, vmax=1, interpolation="nearest", alpha=0.85
    )
    sources = np.asarray(ds["source_position"])
    if sources.size:
        ax.scatter(sources[:, 1], sources[:, 0], marker="*", c="red", s=80)
    ax.set_title(f"step {int(frame['step'])}: {int(frame['particles'])} particles")
    return fig


def animate(ds: xr.Dataset, path: str | pathlib.Path) -> None:
    """A GIF of every output time of ``ds``."""
    figure_class = _figure_module()
    from matplotlib.animation import PillowWriter
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    fig = figure_class(figsize=(5, 5 * ds.sizes["row"] / max(ds.sizes["col"], 1) + 0.5))
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    ax.imshow(
        np.asarray(ds["land"]), cmap="Greys", vmin=0, vmax=2, interpolation="nearest"
    )
    image = ax.imshow(
        np.zeros((ds.sizes["row"], ds.sizes["col"])),
        cmap="inferno_r",
        vmin=0,
        vmax=1,
        interpolation="nearest",
        alpha=0.85,
    )
    writer = PillowWriter(fps=10)
    with writer.saving(fig, str(path), dpi=60):
        for k in range(ds.sizes["time"]):
            frame = ds.isel(time=k)
            image.set_data(
                np.ma.masked_less_equal(
                    np.asarray(frame["concentration"], dtype=float), 1e-3
                )
            )
            ax.set_title(f"step {int(frame['step'])}")
            writer.grab_frame()
