"""Frames of a survey as RGB arrays, drawn with numpy alone."""

from __future__ import annotations

import math

import numpy as np
from numpy.typing import NDArray

# A part of the environments: what users reach is in brinelark_tools.envs.
__all__: list[str] = []

LAND = np.array([196, 182, 140], dtype=np.float64)
WATER = np.array([40, 112, 170], dtype=np.float64)
OIL = np.array([24, 16, 8], dtype=np.float64)
SEEN = np.array([255, 255, 255], dtype=np.float64)
DRONE = np.array([228, 36, 36], dtype=np.uint8)
SEEN_ALPHA = 0.4
# Frames are drawn at least this many pixels along the map's longer side.
FRAME_PIXELS = 256


def cell_pixels(shape: tuple[int, int]) -> int:
    """Pixels per cell side so that the longer side has FRAME_PIXELS or more."""
    return max(1, math.ceil(FRAME_PIXELS / max(shape)))


def draw(
    water: NDArray[np.bool_],
    density: NDArray[np.float64],
    drones: NDArray[np.int64],
    seen: NDArray[np.bool_],
    pixels: int,
) -> NDArray[np.uint8]:
    """One frame (rows * pixels, cols * pixels, 3) of uint8: land and water,
    oil darkening the water as its normalised density goes to 1 (a full
    cell), the cells the drones see lightened, and the drones in red."""
    colour = np.where(water[..., None], WATER, LAND)
    oil = np.sqrt(np.clip(np.nan_to_num(density), 0.0, 1.0))[..., None]
    colour = colour * (1.0 - oil) + OIL * oil
    colour = np.where(seen[..., None], colour * (1.0 - SEEN_ALPHA) + SEEN * SEEN_ALPHA, colour)
    cells = np.rint(colour).astype(np.uint8)
    cells[drones[:, 0], drones[:, 1]] = DRONE
    return np.repeat(np.repeat(cells, pixels, axis=0), pixels, axis=1)
