"""Draws the example study area and writes it as a map file.

The area is a bay open to the south: land along the top and two headlands
down the sides, an island in the middle of the bay, a harbour basin behind
two breakwaters at the head of the bay, and a narrow winding inlet that runs
from the east shore into a small lagoon. 1 is water, 0 is land.

Everything is built from fixed formulas (no random numbers), so running

    python3 examples/make_coast.py

always writes the same examples/coast.csv.
"""

import argparse
import pathlib

import numpy as np

ROWS = 240
COLS = 320

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_OUT = HERE / "coast.csv"


def coast_row(col):
    """Row of the shoreline at each column: land lies above it."""
    t = 2.0 * col / (COLS - 1) - 1.0  # -1 at the west edge, 1 at the east edge
    bay = 52.0 + 150.0 * t**4  # flat bay head, headlands reaching south
    wiggle = 5.0 * np.sin(col / 9.0) + 3.0 * np.sin(col / 4.3 + 1.0) + 1.5 * np.sin(col / 1.9 + 2.0)
    return bay + wiggle


def carve_disc(water, row, col, radius, value):
    rr, cc = np.ogrid[:ROWS, :COLS]
    water[(rr - row) ** 2 + (cc - col) ** 2 <= radius**2] = value


def make_coast():
    rr, cc = np.mgrid[:ROWS, :COLS].astype(float)
    water = (rr >= coast_row(cc)).astype(np.int32)

    # Island: an ellipse with a ragged shore, a bit south-east of the centre.
    dr, dc = rr - 132.0, cc - 178.0
    angle = np.arctan2(dr, dc)
    ragged = 1.0 + 0.12 * np.sin(3 * angle) + 0.07 * np.sin(7 * angle + 0.5)
    water[(dr / 20.0) ** 2 + (dc / 34.0) ** 2 <= ragged**2] = 0
    # A small rock off its western tip.
    carve_disc(water, 126, 132, 3.5, 0)

    # Harbour: a basin dug into the bay head and closed towards the bay by
    # a breakwater with a gap in the middle and a mole at each end.
    water[30:72, 90:146] = 1
    water[72:76, 86:150] = 0  # breakwater
    water[72:76, 114:122] = 1  # harbour mouth
    water[40:76, 86:90] = 0  # west mole
    water[40:76, 146:150] = 0  # east mole
    water[:36, 90:146] = 0  # quay wall at the back of the basin
    for col in (102, 116, 130):  # piers
        water[36:52, col : col + 3] = 0

    # Inlet: a narrow channel from the east shore winding north-east into a
    # lagoon.
    s = np.linspace(0.0, 1.0, 400)
    path_row = 126.0 - 86.0 * s + 9.0 * np.sin(7.0 * s)
    path_col = 238.0 + 44.0 * s + 12.0 * np.sin(11.0 * s)
    for row, col in zip(path_row, path_col, strict=True):
        carve_disc(water, row, col, 2.2, 1)
    carve_disc(water, path_row[-1] - 6.0, path_col[-1] + 3.0, 9.0, 1)  # lagoon

    # Keep the top rows land so the harbour and lagoon do not open onto the
    # map's edge.
    water[:6, :] = 0
    return water


def write_map(water, path):
    lines = [",".join(str(int(v)) for v in row) for row in water]
    pathlib.Path(path).write_text("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=str(DEFAULT_OUT), help="map file to write")
    args = parser.parse_args()
    water = make_coast()
    write_map(water, args.out)
    print(f"wrote {args.out}: {ROWS} rows x {COLS} columns, {int(water.sum())} water cells")


if __name__ == "__main__":
    main()
