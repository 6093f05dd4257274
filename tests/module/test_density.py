"""The normalised density field, plain and smoothed, through the module,
against what can be said of it by hand. The field bit for bit on random maps
is a C++ test (tests/cpp/test_simulator.cpp, NormalizedDensity)."""

import numpy as np
import pytest

import brinelark


def scenario(grid, particles, capacity=5):
    """A simulator holding the given particles, no sources."""
    ctor = dict(_number_of_sources=0, _max_contamination_value=capacity, _random_seed=1)
    sim = brinelark.brinelark(grid, **ctor)
    sim.reset(_contamination_position=np.asarray(particles, dtype=float).reshape(2, -1))
    return sim


def fill(grid, count):
    """`count` particles at the centre of every cell of the map."""
    rows, cols = grid.shape
    cells = [(r + 0.5, c + 0.5) for c in range(cols) for r in range(rows)] * count
    return np.array(cells).T


def test_plain_values():
    grid = np.ones((4, 5), dtype=np.int32)
    grid[2, 2] = 0
    grid[3, 4] = 2
    # three particles in (0, 0), one in (1, 3), two on land at (2, 2), one on the 2 at (3, 4)
    particles = [[0.1, 0.5, 0.9, 1.5, 2.2, 2.7, 3.5], [0.1, 0.5, 0.9, 3.5, 2.2, 2.7, 4.5]]
    sim = scenario(grid, particles, capacity=3)
    result = sim.get_normalized_density(False)
    expected = np.zeros((4, 5))
    expected[0, 0] = 1.0
    expected[1, 3] = 1.0 / 3.0
    np.testing.assert_array_equal(result, expected, strict=True)


def test_smoothed_full_open_water_is_one():
    grid = np.ones((9, 9), dtype=np.int32)
    sim = scenario(grid, fill(grid, 5), capacity=5)
    result = sim.get_normalized_density()
    # (4, 4) sees all 25 neighbours in rows 2..6 and columns 2..7
    assert result[4, 4] == pytest.approx(1.0, abs=1e-15)


@pytest.mark.parametrize("shape", [(4, 9), (9, 3), (3, 3)])
def test_smoothed_zero_on_small_maps(shape):
    grid = np.ones(shape, dtype=np.int32)
    sim = scenario(grid, fill(grid, 3))
    assert not sim.get_normalized_density(True).any()
    assert sim.get_normalized_density(False).all()


def test_smoothing_margins():
    """On 10 columns column 8 still counts for its neighbours, column 9 does not;
    on 10 rows, rows 8 and 9 both do not; rows and columns 0 and 1 never do."""
    grid = np.ones((10, 10), dtype=np.int32)

    def seen_from(cell, particle):
        sim = scenario(grid, np.array(particle, dtype=float).reshape(2, 1) + 0.5)
        return sim.get_normalized_density()[cell] > 0

    assert seen_from((5, 7), (5, 8))
    assert not seen_from((5, 8), (5, 9))
    assert seen_from((7, 5), (7, 5))
    assert not seen_from((7, 5), (8, 5))
    assert not seen_from((7, 5), (9, 5))
    assert not seen_from((2, 2), (1, 2))
    assert not seen_from((2, 2), (2, 1))
    assert seen_from((3, 3), (2, 2))


def test_smoothing_includes_value_two_but_not_land():
    grid = np.ones((9, 9), dtype=np.int32)
    grid[4, 5] = 2
    grid[4, 3] = 0
    sim = scenario(grid, [[4.5, 4.5], [5.5, 3.5]])
    result = sim.get_normalized_density()
    assert result[4, 5] == 0.0 and result[4, 3] == 0.0  # not visitable
    assert result[4, 6] > 0  # the 2 counts for its neighbours
    assert result[4, 2] == 0.0  # the particle on land does not


def test_isolated_cell_gets_zero():
    grid = np.zeros((9, 9), dtype=np.int32)
    grid[0, 0] = 1
    grid[8, 8] = 1
    sim = scenario(grid, [[0.5, 8.5], [0.5, 8.5]])
    result = sim.get_normalized_density()
    np.testing.assert_array_equal(result, np.zeros((9, 9)), strict=True)
    assert not np.signbit(result).any()


def test_capacity_zero_gives_nan_and_infinity():
    grid = np.ones((3, 4), dtype=np.int32)
    grid[0, 3] = 0
    sim = scenario(grid, [[0.5, 0.5], [0.5, 3.5]], capacity=0)
    result = sim.get_normalized_density(False)
    assert result[0, 0] == np.inf
    assert result[0, 3] == 0.0  # land stays 0, occupied or not
    empty_water = np.ones((3, 4), dtype=bool)
    empty_water[0, 0] = empty_water[0, 3] = False
    assert np.isnan(result[empty_water]).all()


def test_not_before_reset():
    sim = brinelark.brinelark(np.ones((5, 5), dtype=np.int32), _random_seed=1)
    for gaussian in (False, True):
        with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
            sim.get_normalized_density(gaussian)


def test_result_is_a_new_array():
    grid = np.ones((7, 8), dtype=np.int32)
    ctor = dict(_number_of_sources=2, _random_seed=3, _dt=1.0, _flow=2.0, _gamma=0.5)
    sim = brinelark.brinelark(grid, **ctor)
    sim.reset()
    result = sim.get_normalized_density()
    kept = result.copy()
    assert result.flags.f_contiguous and result.flags.writeable and result.dtype == np.float64
    result[...] = -1.0
    np.testing.assert_array_equal(sim.get_normalized_density(), kept)
    for _ in range(3):
        sim.step()
    assert (result == -1.0).all()
