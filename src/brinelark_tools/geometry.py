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

__all__ = ["EARTH_RADIUS", "cell_areas", "cell_sizes"]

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
