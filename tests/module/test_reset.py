"""Scenario set-up through the module: the draws behind it against numpy's
own Mersenne Twister, the generated current fields against values worked out
by hand, and what a failed set-up leaves behind. Every draw and field bit for
bit, and every refusal's message, are C++ tests (tests/cpp/test_reset.cpp)."""

import numpy as np
import pytest

import brinelark

# The first outputs of MT19937 seeded with 5489.
MT_5489 = [
    3499211612,
    581869302,
    3890346734,
    3586334585,
    545404204,
    4161255391,
    3922919429,
    949333985,
    2715962298,
    1323567403,
]


def land_and_water():
    """4 rows, 6 columns; (1, 1) is land and (2, 4) holds a 2."""
    grid = np.ones((4, 6), dtype=np.int32)
    grid[1, 1] = 0
    grid[2, 4] = 2
    return grid


def engine_outputs(seed, count):
    """The first outputs of std::mt19937(seed): numpy's legacy generator seeds
    its Mersenne Twister the same way (init_genrand), and a draw of the whole
    32-bit range hands one output over as it is."""
    outputs = np.random.RandomState(seed).randint(0, 2**32, size=count, dtype=np.uint32)
    return [int(w) for w in outputs]


def wind_of(outputs):
    """The wind a reset without sources draws from the engine's first outputs:
    two canonicals of two outputs each, scaled to [-1, 1)."""
    w = outputs
    return [
        ((w[0] + w[1] * 2.0**32) * 2.0**-64) * 2.0 - 1.0,
        ((w[2] + w[3] * 2.0**32) * 2.0**-64) * 2.0 - 1.0,
    ]


def state(sim):
    names = ("source_points", "contamination_position", "density", "x", "y", "u", "v", "wind_speed")
    return {name: np.array(getattr(sim, name)) for name in names}


def assert_same_state(a, b):
    for name, value in state(a).items():
        np.testing.assert_array_equal(value, state(b)[name], strict=True, err_msg=name)


def test_the_oracle_is_the_standard_mersenne_twister():
    assert engine_outputs(5489, len(MT_5489)) == MT_5489


def test_wind_from_the_first_engine_outputs():
    """No sources: the wind is the first draw, two canonicals of two outputs each."""
    sim = brinelark.brinelark(
        np.ones((3, 3), dtype=np.int32), _number_of_sources=0, _random_seed=5489
    )
    sim.reset()
    np.testing.assert_array_equal(sim.wind_speed, wind_of(MT_5489), strict=True)


def test_negative_seed_is_taken_modulo_two_to_the_32():
    grid = np.ones((3, 3), dtype=np.int32)
    first = brinelark.brinelark(grid, _number_of_sources=0, _random_seed=-2)
    first.reset()
    np.testing.assert_array_equal(
        first.wind_speed, wind_of(engine_outputs(2**32 - 2, 4)), strict=True
    )
    second = brinelark.brinelark(grid, _number_of_sources=0, _random_seed=1)
    second.reset(_seed=-2)
    assert_same_state(first, second)


# ---------------------------------------------------------------- successful set-ups


def positions(*pairs):
    return np.array(pairs, dtype=float).T.reshape(2, -1)


def test_same_seed_same_scenario_and_minus_one_moves_on():
    sim = brinelark.brinelark(land_and_water(), _random_seed=1)
    sim.reset(_seed=7)
    first = {
        name: getattr(sim, name).copy()
        for name in ("source_points", "wind_speed", "u", "v", "density")
    }
    sim.reset(_seed=-1)
    assert not np.array_equal(sim.wind_speed, first["wind_speed"])
    sim.reset(_seed=7)
    for name, value in first.items():
        np.testing.assert_array_equal(getattr(sim, name), value, strict=True)


def test_refuel_then_reset_runs_as_a_new_simulator():
    # reset alone keeps the fuel the first run spent; after refuel the reused
    # simulator steps as a new one does, and its first releases are the
    # ones a whole budget gives.
    made = {"_flow": 0.8, "_dt": 2.0, "_number_of_sources": 2, "_source_fuel": 30}
    used = brinelark.brinelark(land_and_water(), **made, _random_seed=3)
    used.console = False
    used.reset(_seed=3)
    used.advance(40)
    assert used.fuel_left == 0
    used.reset(_seed=9)
    assert used.fuel_left == 0  # what reset keeps
    used.refuel(30)
    used.reset(_seed=9)
    new = brinelark.brinelark(land_and_water(), **made, _random_seed=9)
    new.console = False
    new.reset(_seed=9)
    # The accumulator starts at 0: flow 0.8 at dt 2 releases one particle
    # from each source in the first step (0.8 * 2 > 1, then -0.2 * 2 < 1).
    for sim in (used, new):
        sim.advance(1)
    assert used.fuel_left == new.fuel_left == 28
    for _ in range(3):
        for sim in (used, new):
            sim.advance(7)
        assert_same_state(used, new)
        assert used.fuel_left == new.fuel_left
        assert used.state()["release_accumulator"] == new.state()["release_accumulator"]
        np.testing.assert_array_equal(used.state()["random_stream"], new.state()["random_stream"])


@pytest.mark.parametrize("triangular", [False, True])
def test_currents_scaled_in_the_engine_are_numpys_products(triangular):
    made = {"_number_of_sources": 2, "_triangular": triangular, "_random_seed": 6}
    scaled, handed = (brinelark.brinelark(land_and_water(), **made) for _ in range(2))
    for sim in (scaled, handed):
        sim.console = False
        sim.reset(_seed=6)
    u, v = handed.currents()
    handed.set_currents(u * 1.23456789, v * 1.23456789)
    scaled.scale_currents(1.23456789)
    for mine, theirs in zip(scaled.currents(), handed.currents(), strict=True):
        np.testing.assert_array_equal(mine, theirs, strict=True)
    for sim in (scaled, handed):
        sim.advance(25)
    assert_same_state(scaled, handed)
    with pytest.raises(RuntimeError, match="bad u or v value") as refused:
        scaled.scale_currents(float("inf"))
    assert refused.value.refusal == "currents"


def test_particle_counts_per_cell(sound):
    sim = brinelark.brinelark(land_and_water(), _number_of_sources=2, _random_seed=2)
    sim.reset(
        _source_points_pos=[[0, 0], [0, 0]],
        _contamination_position=positions(
            (0.5, 0.5), (0.9, 0.2), (-0.7, 5.99), (1.2, 1.7), (3.0, 4.0)
        ),
    )
    expected = np.zeros((4, 6), dtype=np.int32)
    expected[0, 0] = 2
    expected[0, 5] = 1  # -0.7 lies in row 0
    expected[1, 1] = 1  # supplied particles may sit on land
    expected[3, 4] = 1
    np.testing.assert_array_equal(sim.density, expected, strict=True)
    sound(sim, land_and_water(), currents_supplied=False)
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
    sim = brinelark.brinelark(
        np.ones((5, 6), dtype=np.int32), _triangular=True, _number_of_sources=1, _random_seed=8
    )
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
    sim = brinelark.brinelark(np.ones((7, 11), dtype=np.int32), _random_seed=30)
    sim.reset()
    assert sim.u.shape == sim.v.shape == (11, 7)
    assert (np.abs(sim.u) <= 1).all() and (np.abs(sim.v) <= 1).all()


# ---------------------------------------------------------------- failures


def no_water():
    return np.zeros((3, 3), dtype=np.int32)


def test_failed_reset_on_fresh_simulator_keeps_members_empty(capfd):
    grid = land_and_water()
    sim = brinelark.brinelark(grid, _random_seed=5489)
    with pytest.raises(RuntimeError, match="out of bounds"):
        sim.reset(_contamination_position=positions((5.0, 0.0)))
    # The sources and the wind were drawn before the refusal; the rest is as
    # construction left it.
    fresh = brinelark.brinelark(grid, _random_seed=5489)
    for name in ("contamination_position", "density", "x", "y", "u", "v"):
        np.testing.assert_array_equal(getattr(sim, name), getattr(fresh, name), strict=True)
    assert sim.source_points.shape == (2, 3) and sim.wind_speed.shape == (2,)
    assert sim.contamination_position.shape == (0, 0) and sim.density.shape == (0, 0)
    assert sim.u.shape == (0, 0)


def test_no_water_without_sources_is_a_scenario():
    sim = brinelark.brinelark(no_water(), _number_of_sources=0, _random_seed=5489)
    sim.reset()
    np.testing.assert_array_equal(sim.wind_speed, wind_of(MT_5489), strict=True)
    sim.step()
    assert sim.source_points.shape == (2, 0) and sim.contamination_position.shape == (2, 0)
    np.testing.assert_array_equal(sim.density, np.zeros((3, 3), dtype=np.int32), strict=True)
    assert not sim.get_normalized_density().any()
