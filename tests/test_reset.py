"""Scenario set-up: the draws behind it, the generated current fields, the
error reports and what a failed set-up leaves behind, against the Python
model and against values worked out by hand."""

from fractions import Fraction

import numpy as np
import pytest

import brinelark
from model import MT19937, PI_LONG_DOUBLE, Model, assert_same_state, pi_over_long_double

# The first outputs of MT19937 seeded with 5489.
MT_5489 = [3499211612, 581869302, 3890346734, 3586334585, 545404204, 4161255391,
           3922919429, 949333985, 2715962298, 1323567403]


def land_and_water():
    """4 rows, 6 columns; (1, 1) is land and (2, 4) holds a 2."""
    grid = np.ones((4, 6), dtype=np.int32)
    grid[1, 1] = 0
    grid[2, 4] = 2
    return grid


def both(grid, **ctor):
    ctor.setdefault("_random_seed", 5489)
    return brinelark.brinelark(grid, **ctor), Model(grid, **ctor)


# ---------------------------------------------------------------- the oracle's own draws


def test_model_mersenne_twister_known_outputs():
    gen = MT19937(5489)
    assert [gen() for _ in MT_5489] == MT_5489
    gen = MT19937()
    assert [gen() for _ in range(10000)][-1] == 4123659995


def test_model_extended_pi():
    # pi to 64 significant bits, as the x87 holds it
    assert PI_LONG_DOUBLE == Fraction(0xC90FDAA22168C235, 2**62)
    # the frequency of a clamped canonical draw
    assert pi_over_long_double((1 - 2**-53) * 97 + 3) == 0.031415926535897934


def test_wind_from_the_first_engine_outputs():
    """No sources: the wind is the first draw, two canonicals of two outputs each."""
    sim = brinelark.brinelark(np.ones((3, 3), dtype=np.int32), _number_of_sources=0,
                              _random_seed=5489)
    sim.reset()
    w = MT_5489
    expected = [((w[0] + w[1] * 2.0**32) * 2.0**-64) * 2.0 - 1.0,
                ((w[2] + w[3] * 2.0**32) * 2.0**-64) * 2.0 - 1.0]
    np.testing.assert_array_equal(sim.wind_speed, expected, strict=True)


def test_negative_seed_is_taken_modulo_two_to_the_32():
    grid = land_and_water()
    first, model = both(grid, _random_seed=-2)
    assert model.gen.mt[0] == 4294967294
    first.reset()
    model.reset()
    assert_same_state(first, model)
    second = brinelark.brinelark(grid, _random_seed=1)
    second.reset(_seed=-2)
    assert_same_state(first, second)


# ---------------------------------------------------------------- successful set-ups


def positions(*pairs):
    return np.array(pairs, dtype=float).T.reshape(2, -1)


RESETS = [
    # id, map, constructor arguments, successive reset arguments
    ("all-drawn-cellular", land_and_water(), dict(), [dict(), dict(), dict(_seed=7)]),
    ("all-drawn-triangular", land_and_water(), dict(_triangular=True),
     [dict(), dict(_seed=-1), dict(_seed=99)]),
    ("tall-cellular", np.ones((9, 4), dtype=np.int32), dict(_number_of_sources=4),
     [dict(_seed=3), dict()]),
    ("wide-triangular", np.ones((4, 9), dtype=np.int32), dict(_triangular=True),
     [dict(_seed=3), dict(_source_points_pos=[[1, 2, 2], [7, 1, 4]])]),
    ("triangular-source-on-border", np.ones((5, 6), dtype=np.int32),
     dict(_triangular=True, _number_of_sources=1),
     [dict(_source_points_pos=[[0], [3]]), dict(_source_points_pos=[[2], [5]]), dict()]),
    ("triangular-two-rows", np.ones((2, 6), dtype=np.int32), dict(_triangular=True), [dict()]),
    ("triangular-no-sources", np.ones((5, 5), dtype=np.int32),
     dict(_triangular=True, _number_of_sources=0), [dict(), dict()]),
    ("cellular-one-cell", np.ones((1, 1), dtype=np.int32), dict(_number_of_sources=2),
     [dict(), dict()]),
    ("cellular-no-rows", np.ones((0, 3), dtype=np.int32), dict(_number_of_sources=0),
     [dict(), dict()]),
    ("cellular-no-columns", np.ones((3, 0), dtype=np.int32), dict(_number_of_sources=0),
     [dict(), dict()]),
    ("cellular-two-columns", np.ones((5, 2), dtype=np.int32), dict(), [dict(), dict()]),
    ("everything-supplied", land_and_water(), dict(_number_of_sources=2),
     [dict(_seed=4, _source_points_pos=[[0, 3], [0, 5]], _v=np.full((4, 6), 0.25),
           _u=np.arange(24.0).reshape(4, 6), _wind_speed=[0.5, -0.5],
           _contamination_position=positions((0.5, 0.5), (3.9, 5.9), (-0.7, 2.0),
                                             (1.5, 1.5)))]),
    ("empty-particle-matrix-means-sources", land_and_water(), dict(),
     [dict(_contamination_position=np.zeros((2, 0))), dict(_contamination_position=np.zeros((0, 4)))]),
    ("drawn-then-given", land_and_water(), dict(_number_of_sources=1),
     [dict(_wind_speed=np.array([[0.1], [0.2]])), dict(_source_points_pos=[[3], [5]]), dict()]),
    ("float-source-points-truncate", land_and_water(), dict(_number_of_sources=1),
     [dict(_source_points_pos=np.array([[2.9], [5.7]]))]),
]


@pytest.mark.parametrize("grid, ctor, resets", [c[1:] for c in RESETS], ids=[c[0] for c in RESETS])
def test_reset_matches_model(capfd, grid, ctor, resets):
    sim, model = both(grid, **ctor)
    assert_same_state(sim, model)
    for arguments in resets:
        sim.reset(**arguments)
        model.reset(**arguments)
        assert_same_state(sim, model)
    assert capfd.readouterr().out == ""


def test_same_seed_same_scenario_and_minus_one_moves_on():
    sim = brinelark.brinelark(land_and_water(), _random_seed=1)
    sim.reset(_seed=7)
    first = {name: getattr(sim, name).copy() for name in ("source_points", "wind_speed", "u", "v",
                                                          "density")}
    sim.reset(_seed=-1)
    assert not np.array_equal(sim.wind_speed, first["wind_speed"])
    sim.reset(_seed=7)
    for name, value in first.items():
        np.testing.assert_array_equal(getattr(sim, name), value, strict=True)


def test_particle_counts_per_cell():
    sim = brinelark.brinelark(land_and_water(), _number_of_sources=2, _random_seed=2)
    sim.reset(_source_points_pos=[[0, 0], [0, 0]],
              _contamination_position=positions((0.5, 0.5), (0.9, 0.2), (-0.7, 5.99),
                                                (1.2, 1.7), (3.0, 4.0)))
    expected = np.zeros((4, 6), dtype=np.int32)
    expected[0, 0] = 2
    expected[0, 5] = 1   # -0.7 lies in row 0
    expected[1, 1] = 1   # supplied particles may sit on land
    expected[3, 4] = 1
    np.testing.assert_array_equal(sim.density, expected, strict=True)
    # without supplied particles there is one on each source, two where they coincide
    sim.reset(_source_points_pos=[[0, 0], [0, 0]])
    expected = np.zeros((4, 6), dtype=np.int32)
    expected[0, 0] = 2
    np.testing.assert_array_equal(sim.density, expected, strict=True)


def test_v_is_the_third_argument_and_u_the_fourth():
    sim = brinelark.brinelark(land_and_water(), _random_seed=2)
    first, second = np.full((4, 6), 1.0), np.full((4, 6), 2.0)
    sim.reset(3, np.zeros((0, 0), dtype=np.int32), first, second)
    assert (sim.v == 1.0).all() and (sim.u == 2.0).all()
    sim.reset(_u=first, _v=second)
    assert (sim.u == 1.0).all() and (sim.v == 2.0).all()
    assert sim.u.shape == (4, 6)


def test_triangular_field_by_hand():
    """5 rows, 6 columns, source at first 2, second 3: the field is stored with
    the column first."""
    sim = brinelark.brinelark(np.ones((5, 6), dtype=np.int32), _triangular=True,
                              _number_of_sources=1, _random_seed=8)
    sim.reset(_source_points_pos=[[2], [3]])
    u, v = sim.u, sim.v
    assert u.shape == v.shape == (6, 5)
    assert u[3, 2] in (-1.0, 0.0, 1.0) and v[3, 2] in (-1.0, 0.0, 1.0)
    assert (u[4, 2], v[4, 2]) == (1.0, 0.0)
    assert (u[3, 3], v[3, 3]) == (0.0, 1.0)
    assert (u[4, 3], v[4, 3]) == (1.0, 0.0)
    assert (u[1, 2], v[1, 2]) == (-0.8705505632961242, 0.0)
    # the border stays zero
    for field in (u, v):
        assert not field[[0, -1], :].any() and not field[:, [0, -1]].any()


def test_cellular_field_range_and_centre():
    sim, model = both(np.ones((7, 11), dtype=np.int32), _random_seed=30)
    sim.reset()
    model.reset()
    assert_same_state(sim, model)
    assert sim.u.shape == (11, 7)
    assert (np.abs(sim.u) <= 1).all() and (np.abs(sim.v) <= 1).all()


# ---------------------------------------------------------------- failures


def no_water():
    return np.zeros((3, 3), dtype=np.int32)


def test_failed_reset_on_fresh_simulator_keeps_members_empty(capfd):
    grid = land_and_water()
    sim, model = both(grid)
    with pytest.raises(RuntimeError, match="out of bounds"):
        sim.reset(_contamination_position=positions((5.0, 0.0)))
    with pytest.raises(RuntimeError):
        model.reset(_contamination_position=positions((5.0, 0.0)))
    assert_same_state(sim, model)
    assert sim.contamination_position.shape == (0, 0) and sim.density.shape == (0, 0)
    assert sim.u.shape == (0, 0)


def test_no_water_without_sources_is_a_scenario():
    sim, model = both(no_water(), _number_of_sources=0)
    sim.reset()
    model.reset()
    assert_same_state(sim, model)
    sim.step()
    model.step()
    assert_same_state(sim, model)
    assert sim.contamination_position.shape == (2, 0)
