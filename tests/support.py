"""What several test modules share: whether this run is against a sanitized
build, and the check that a simulator's scenario is sound."""

import os

import numpy as np

# ./dev test sets this for its runs against the sanitized builds.
SANITIZED = os.environ.get("BRINELARK_SANITIZED") == "1"


def assert_sound(sim, grid, *, currents_supplied=None):
    """Fails unless the initiated scenario of `sim` on the map `grid` is sound:
    every array shaped and typed as documented, every particle inside the
    map, the per-cell counts equal to the particles in each cell, every
    source on water. `currents_supplied` (True, False, or None for either)
    says which orientation u and v must have."""
    grid = np.asarray(grid)
    rows, cols = grid.shape
    positions = np.array(sim.contamination_position)
    density = np.array(sim.density)
    assert positions.dtype == np.float64 and positions.ndim == 2 and positions.shape[0] == 2
    assert density.dtype == np.int32 and density.shape == (rows, cols)
    cell_rows = np.trunc(positions[0])
    cell_cols = np.trunc(positions[1])
    inside = (cell_rows >= 0) & (cell_rows < rows) & (cell_cols >= 0) & (cell_cols < cols)
    assert inside.all(), f"particles outside the map: {positions[:, ~inside]}"
    counts = np.zeros((rows, cols), dtype=np.int32)
    np.add.at(counts, (cell_rows.astype(np.intp), cell_cols.astype(np.intp)), 1)
    np.testing.assert_array_equal(density, counts, strict=True)

    sources = np.array(sim.source_points)
    assert sources.dtype == np.int32 and sources.shape == (2, sim.number_of_sources)
    for r, c in sources.T:
        assert grid[r, c] == 1, f"source on ({r}, {c}), which is no water"
    wind = np.array(sim.wind_speed)
    assert wind.dtype == np.float64 and wind.shape == (2,)
    assert sim.x.shape == sim.y.shape == (cols, rows)
    shapes = {True: [(rows, cols)], False: [(cols, rows)], None: [(rows, cols), (cols, rows)]}
    assert sim.u.shape == sim.v.shape and sim.u.shape in shapes[currents_supplied]
    assert sim.u.dtype == sim.v.dtype == np.float64
