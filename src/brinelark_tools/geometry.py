"""Metric sizes of the cells of a latitude/longitude grid, on a spherical
Earth of radius `EARTH_RADIUS`. Imports nothing of this package.

A cell's north-south size is the latitude spacing at its row (in radians)
times the radius; its east-west size is the longitude spacing at its column
times the radius times cos(latitude) of its row. Spacings are those of the
cell centres: centred differences inside the grid, one-sided at its edges,
so a regular grid has one spacing everywhere."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

__all__ = ["EARTH_RADIUS", "cell_areas", "cell_sizes", "wrap_order"]

EARTH_RADIUS = 6_371_000.0
"""The Earth's mean radius (IUGG), in metres."""

Array = npt.NDArray[np.float64]


def _spacing(values: Array) -> Array:
    values = np.asarray(values, dtype=np.float64)
    if values.ndim != 1 or values.size < 2:
        raise ValueError(
            f"a coordinate needs at least two values along one axis, got {values.shape}"
        )
    return np.abs(np.gradient(values))


def cell_sizes(latitude: npt.ArrayLike, longitude: npt.ArrayLike) -> tuple[Array, Array]:
    """(north-south, east-west) sizes in metres of the cells of a grid with
    these cell-centre ``latitude`` (degrees north, one per row) and
    ``longitude`` (degrees east, one per column) values: two rows x cols
    arrays. Longitudes may cross 180 (they are unwrapped first)."""
    lat = np.asarray(latitude, dtype=np.float64)
    lon = np.unwrap(np.asarray(longitude, dtype=np.float64), period=360.0)
    north_south = np.radians(_spacing(lat)) * EARTH_RADIUS
    east_west = np.radians(_spacing(lon))[None, :] * EARTH_RADIUS * np.cos(np.radians(lat))[:, None]
    return np.broadcast_to(north_south[:, None], east_west.shape).copy(), east_west


def cell_areas(latitude: npt.ArrayLike, longitude: npt.ArrayLike) -> Array:
    """Areas in square metres of the cells of the grid (rows x cols), the
    product of the two sizes of `cell_sizes`."""
    north_south, east_west = cell_sizes(latitude, longitude)
    return north_south * east_west


def wrap_order(longitude: npt.ArrayLike) -> npt.NDArray[np.intp] | None:
    """The order of the points that makes a regional longitude axis (in
    degrees) stored across its own wrap one steady run: 0...2, 358...359.9
    (sorted in 0..360 across 0) is read as 358...359.9, 0...2, and the like
    across 180. None for an axis that is steady already, or is not one run
    around the circle broken once.

    Parameters
    ----------
    longitude : array_like, shape (n,)
        The axis's longitudes, degrees east.

    Returns
    -------
    numpy.ndarray of intp, shape (n,), or None
        Indices into ``longitude`` in the steady order.
    """
    values = np.asarray(longitude, dtype=np.float64)
    if values.size < 3 or not np.all(np.isfinite(values)):
        return None
    steps = np.diff(np.unwrap(values, period=360.0))
    if np.all(steps > 0) or np.all(steps < 0):
        return None
    circle = values % 360.0
    for sign in (1.0, -1.0):
        gaps = (sign * (np.roll(circle, -1) - circle)) % 360.0
        # In order around the circle once, no point repeated: the largest
        # gap is the stretch the grid does not cover.
        if np.all(gaps > 0) and abs(float(gaps.sum()) - 360.0) < 1e-9 * 360.0:
            start = (int(np.argmax(gaps)) + 1) % values.size
            turn = np.roll(np.arange(values.size, dtype=np.intp), -start)
            steps = np.diff(np.unwrap(values[turn], period=360.0))
            if np.all(sign * steps > 0):
                return turn
    return None
