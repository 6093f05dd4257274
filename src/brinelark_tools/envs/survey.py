"""The survey's own rules, shared by the single and the vector environment.

Everything here works on batches: arrays whose first axis is the
environment, so that one environment (a batch of one) and many go through the
same arithmetic in the same order and give the same numbers bit for bit.
Nothing here touches the engine or Gymnasium.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
from numpy.typing import NDArray

__all__ = ["MOVES", "MOVE_NAMES"]

#: The (row, column) step of each of the nine actions of a drone, shape
#: (9, 2): stay, then the eight neighbours clockwise from north (row - 1 is
#: one row up the map as drawn).
MOVES: NDArray[np.int64] = np.array(
    [[0, 0], [-1, 0], [-1, 1], [0, 1], [1, 1], [1, 0], [1, -1], [0, -1], [-1, -1]],
    dtype=np.int64,
)
#: The names of the nine actions, in the order of `MOVES`.
MOVE_NAMES = ("stay", "N", "NE", "E", "SE", "S", "SW", "W", "NW")


def footprint_offsets(radius: float) -> NDArray[np.int64]:
    """(row, column) offsets of the cells a drone sees: within `radius` cells
    of its own cell, centre to centre (0 sees only its own cell)."""
    reach = math.floor(radius)
    rows, cols = np.mgrid[-reach : reach + 1, -reach : reach + 1]
    inside = rows**2 + cols**2 <= radius * radius
    return np.stack([rows[inside], cols[inside]], axis=1).astype(np.int64)


def block_edges(length: int, blocks: int) -> NDArray[np.intp]:
    """First index of each of `blocks` nearly equal runs covering `length`."""
    return (np.arange(blocks, dtype=np.int64) * length // blocks).astype(np.intp)


def _positive_int(name: str, value: object, minimum: int = 1) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return int(value)


def _cell(name: str, value: object, shape: tuple[int, int]) -> tuple[int, int]:
    try:
        row, col = (int(v) for v in value)  # type: ignore[attr-defined]
    except TypeError, ValueError:
        raise TypeError(f"{name} must be a (row, column) pair, got {value!r}") from None
    if not (0 <= row < shape[0] and 0 <= col < shape[1]):
        raise ValueError(
            f"{name} {(row, col)} is off the map of {shape[0]} rows and {shape[1]} columns"
        )
    return row, col


class Survey:
    """Drones over a map of `shape` (rows, columns): how they move, what they
    see and how their observations are averaged.

    `base` defaults to the middle cell and `obs_shape` to the map's shape.
    Checks its settings and raises `ValueError`/`TypeError` naming the one
    that is wrong.
    """

    def __init__(
        self,
        shape: tuple[int, int],
        n_drones: int = 1,
        sensor_radius: float = 3.0,
        speed: int = 1,
        base: tuple[int, int] | None = None,
        obs_shape: tuple[int, int] | None = None,
    ) -> None:
        rows, cols = (_positive_int("map extent", v) for v in shape)
        self.shape = (rows, cols)
        self.n_drones = _positive_int("n_drones", n_drones)
        self.speed = _positive_int("speed", speed)
        if isinstance(sensor_radius, bool) or not isinstance(
            sensor_radius, (int, float, np.number)
        ):
            raise TypeError(f"sensor_radius must be a number, got {sensor_radius!r}")
        if not (0 <= sensor_radius < math.inf):
            raise ValueError(f"sensor_radius must be finite and not negative, got {sensor_radius}")
        # Past rows + columns (more than the map's diagonal) a drone sees no
        # more of the map from anywhere on it, and its footprint (every cell
        # within the radius, on the map or not) would only grow.
        widest = rows + cols
        if sensor_radius > widest:
            raise ValueError(
                f"sensor_radius must be at most {widest} cells (the map's rows and columns "
                f"added: a drone anywhere then sees all of it), got {sensor_radius}"
            )
        self.sensor_radius = float(sensor_radius)
        self.base = _cell("base", (rows // 2, cols // 2) if base is None else base, self.shape)
        obs = self.shape if obs_shape is None else obs_shape
        try:
            obs_rows, obs_cols = obs
        except TypeError, ValueError:
            raise TypeError(f"obs_shape must be a (rows, columns) pair, got {obs!r}") from None
        obs_rows = _positive_int("obs_shape rows", obs_rows)
        obs_cols = _positive_int("obs_shape columns", obs_cols)
        if obs_rows > rows or obs_cols > cols:
            raise ValueError(
                f"obs_shape {(obs_rows, obs_cols)} is larger than the map "
                f"({rows} rows, {cols} columns); observations only average cells"
            )
        self.obs_shape = (obs_rows, obs_cols)
        self.offsets = footprint_offsets(self.sensor_radius)
        # Each drone's sensor is shown on a square of this side centred on it.
        self.sensor_side = 2 * math.floor(self.sensor_radius) + 1
        self.row_edges = block_edges(rows, obs_rows)
        self.col_edges = block_edges(cols, obs_cols)
        heights = np.diff(np.append(self.row_edges, rows)).astype(np.float64)
        widths = np.diff(np.append(self.col_edges, cols)).astype(np.float64)
        self.block_area = np.outer(heights, widths)
        self._buffers: dict[tuple[str, tuple[int, ...]], NDArray[np.float64]] = {}
        self._offset_rows = np.ascontiguousarray(self.offsets[:, 0])
        self._offset_cols = np.ascontiguousarray(self.offsets[:, 1])
        self._strides = MOVES * self.speed
        self._last_cell = np.array([rows - 1, cols - 1], dtype=np.int64)

    def __repr__(self) -> str:
        return (
            f"Survey(shape={self.shape}, n_drones={self.n_drones}, "
            f"sensor_radius={self.sensor_radius}, speed={self.speed}, base={self.base}, "
            f"obs_shape={self.obs_shape})"
        )

    @property
    def averages(self) -> bool:
        """Whether observations average blocks of cells (obs_shape < map)."""
        return self.obs_shape != self.shape

    @property
    def equal_blocks(self) -> bool:
        """Whether obs_shape divides the map into blocks of one size."""
        return self.shape[0] % self.obs_shape[0] == 0 and self.shape[1] % self.obs_shape[1] == 0

    def start(self, batch: int) -> NDArray[np.int64]:
        """Drone cells at the start of an episode: all at the base."""
        base = np.asarray(self.base, dtype=np.int64)
        return np.broadcast_to(base, (batch, self.n_drones, 2)).copy()

    def check_actions(self, actions: object, batch: int | None) -> NDArray[np.int64]:
        """`actions` as an int array of shape (batch, n_drones); `batch` None
        takes one environment's action (a scalar for one drone)."""
        array = np.asarray(actions)
        if array.dtype.kind not in "iu":
            raise TypeError(f"actions must be integers 0..{len(MOVES) - 1}, got {actions!r}")
        wanted: tuple[int, ...]
        if batch is None:
            wanted = () if self.n_drones == 1 else (self.n_drones,)
        else:
            wanted = (batch,) if self.n_drones == 1 else (batch, self.n_drones)
        if array.shape != wanted:
            raise ValueError(f"actions must have shape {wanted}, got shape {array.shape}")
        if array.size and (array.min() < 0 or array.max() >= len(MOVES)):
            raise ValueError(f"actions must be in 0..{len(MOVES) - 1}, got {actions!r}")
        return array.astype(np.int64, copy=False).reshape(-1, self.n_drones)

    def move(self, drones: NDArray[np.int64], actions: NDArray[np.int64]) -> None:
        """Moves `drones` (batch, n_drones, 2) in place by `actions`
        (batch, n_drones), `speed` cells along each axis of the move, stopping
        at the map's edge."""
        drones += self._strides[actions]
        # Both axes at once: np.clip costs several times as much per call.
        np.maximum(drones, 0, out=drones)
        np.minimum(drones, self._last_cell, out=drones)

    def seen(self, drones: NDArray[np.int64]) -> tuple[NDArray[np.intp], NDArray[np.bool_]]:
        """The cells seen by any drone of each environment: flat cell indices
        (batch, n_drones * footprint) in ascending order, and a mask that is
        False for cells off the map and for repeats (a cell seen by two drones
        counts once)."""
        rows, cols = self.shape
        # Row and column apart: numpy adds along a short last axis of two
        # several times slower than along the footprint.
        row = drones[:, :, 0, None] + self._offset_rows
        col = drones[:, :, 1, None] + self._offset_cols
        # Seen as unsigned, a cell off the map on the low side is past the
        # high side too: one comparison an axis.
        on_map = (row.view(np.uint64) < rows) & (col.view(np.uint64) < cols)
        flat = row
        flat *= cols
        flat += col
        flat[~on_map] = rows * cols
        flat = flat.reshape(len(drones), -1)
        flat.sort(axis=1)
        counted = flat < rows * cols
        counted[:, 1:] &= flat[:, 1:] != flat[:, :-1]
        np.minimum(flat, rows * cols - 1, out=flat)
        return flat.astype(np.intp, copy=False), counted

    def seen_mask(self, drones: NDArray[np.int64]) -> NDArray[np.bool_]:
        """The cells one environment's `drones` (n_drones, 2) see, as a map."""
        cells, counted = self.seen(drones[None])
        mask = np.zeros(self.shape, dtype=np.bool_)
        mask.flat[cells[counted]] = True
        return mask

    def observe(self, density: NDArray[np.float64], out: NDArray[np.float32]) -> None:
        """Writes the concentration observation of `density` (batch, rows,
        cols) into `out` (batch, *obs_shape): the field itself, or the mean of
        each block of cells when obs_shape is smaller than the map (blocks
        summed down their columns, then across)."""
        if not self.averages:
            np.copyto(out, density, casting="same_kind")
            return
        (rows, cols), (obs_rows, obs_cols) = self.shape, self.obs_shape
        batch = len(density)
        if not self.equal_blocks:
            sums = np.add.reduceat(density, self.row_edges, axis=1)
            sums = np.add.reduceat(sums, self.col_edges, axis=2)
        else:
            # Equal blocks: whole-array additions, one per row then one per
            # column of a block, beat reduceat's short runs many times over
            # and add in the same order whatever the batch.
            high, wide = rows // obs_rows, cols // obs_cols
            slabs = density.reshape(batch, obs_rows, high, cols)
            down = _sum_of(slabs, 2, self._scratch("down", (batch, obs_rows, cols)))
            strips = down.reshape(batch, obs_rows, obs_cols, wide)
            sums = _sum_of(strips, 3, self._scratch("across", (batch, obs_rows, obs_cols)))
        np.divide(sums, self.block_area, out=out, casting="same_kind")

    def _scratch(self, name: str, shape: tuple[int, ...]) -> NDArray[np.float64]:
        """A float64 work array of `shape`, kept for the next call."""
        key = (name, shape)
        if key not in self._buffers:
            self._buffers[key] = np.empty(shape, dtype=np.float64)
        return self._buffers[key]


def _sum_of(array: NDArray[np.float64], axis: int, out: NDArray[np.float64]) -> NDArray[np.float64]:
    """The sum over `axis`, added up from its first entry to its last."""
    index: list[Any] = [slice(None)] * array.ndim
    length = array.shape[axis]
    if length == 1:
        index[axis] = 0
        np.copyto(out, array[tuple(index)])
        return out
    index[axis] = 0
    first = array[tuple(index)]
    index[axis] = 1
    np.add(first, array[tuple(index)], out=out)
    for k in range(2, length):
        index[axis] = k
        np.add(out, array[tuple(index)], out=out)
    return out


def coverage(surveyed: int | np.integer[Any], water: int) -> float:
    """Share of the `water` cells that are `surveyed`."""
    return float(surveyed) / water if water else 0.0
