"""The study area: one map's grids, mask and smoothing plan made once, and
simulators made on it that run as simulators of the map itself."""

import gc

import numpy as np
import pytest

import brinelark

COEFFICIENTS = {
    "_dt": 1.0,
    "_kw": 0.3,
    "_gamma": 0.6,
    "_flow": 3.0,
    "_number_of_sources": 2,
    "_max_contamination_value": 3,
    "_source_fuel": 150,
    "_random_seed": 21,
}


def coast():
    grid = np.ones((30, 26), dtype=np.int32)
    grid[:, -3:] = 0
    grid[12:15, 8:11] = 0
    grid[4, 4] = 7  # neither land nor water: no particle visits it
    return grid


def test_a_simulator_on_an_area_runs_as_one_of_the_map_itself():
    grid = coast()
    area = brinelark.StudyArea(grid)
    assert area.shape == grid.shape
    water = area.water
    assert water.dtype == np.bool_ and not water.flags.writeable
    np.testing.assert_array_equal(water, grid == 1)
    # The map, the grids, the mask and the plan: more than the grids alone.
    assert area.nbytes > 8 * grid.size
    sims = [area.simulator(**COEFFICIENTS) for _ in range(2)]
    alone = brinelark.brinelark(grid, **COEFFICIENTS)
    for sim in [*sims, alone]:
        assert not sim.initiated
        sim.track_arrival(True)
        sim.reset(_seed=4)
        sim.advance(40)
    for sim in sims:
        mine, theirs = sim.state(), alone.state()
        for name, value in theirs.items():
            if isinstance(value, np.ndarray):
                assert mine[name].tobytes() == value.tobytes(), name
            else:
                assert mine[name] == value, name
        for gaussian in (False, True):
            field = sim.get_normalized_density(gaussian)
            assert field.tobytes() == alone.get_normalized_density(gaussian).tobytes()
    # One copy of the grids between them, which outlives the area object.
    assert np.shares_memory(sims[0].x, sims[1].x)
    assert not np.shares_memory(sims[0].x, alone.x)
    x = sims[0].x
    del area, water, sims
    gc.collect()
    np.testing.assert_array_equal(x, alone.x)


def test_an_area_is_refused_what_the_constructor_refuses():
    with pytest.raises(ValueError, match="base_matrix"):
        brinelark.StudyArea(np.array([[1, np.nan]]))
    with pytest.raises(TypeError):
        brinelark.StudyArea("coast.csv")
    area = brinelark.StudyArea(coast())
    with pytest.raises(RuntimeError, match="number of sources must not be negative"):
        area.simulator(_number_of_sources=-1)
    with pytest.raises(TypeError):
        area.simulator(_dt="fast")
