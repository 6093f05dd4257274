"""Steps through the module: release counts worked out by hand, what a step
before any scenario leaves, a particle whose every move targets land, and a
sequence of scenarios on one simulator. The scenario table is shared with
the tests of whole runs (test_runs.py). Bit-for-bit whole runs against a
plain model of the step are C++ tests (tests/cpp/test_step.cpp)."""

import numpy as np
import pytest

import brinelark


def coast():
    """12 rows, 9 columns: a land block, a short jetty and two cells of value 2."""
    grid = np.ones((12, 9), dtype=np.int32)
    grid[3:6, 2:5] = 0
    grid[9, 1:3] = 0
    grid[8, 6] = 2
    grid[0, 8] = 2
    return grid


def bay():
    """7 rows, 13 columns, land along the top and an island."""
    grid = np.ones((7, 13), dtype=np.int32)
    grid[0, :] = 0
    grid[1, :4] = 0
    grid[3:5, 7:9] = 0
    return grid


def water(rows, cols):
    return np.ones((rows, cols), dtype=np.int32)


def ring_of_two():
    """Water cells of value 1 next to cells of value 2: releases onto a 2 stay there."""
    grid = np.ones((8, 8), dtype=np.int32)
    grid[2:6, 2:6] = 2
    grid[3:5, 3:5] = 1
    return grid


def pond():
    """7 by 7 of land with a 3 by 3 pond in the middle."""
    grid = np.zeros((7, 7), dtype=np.int32)
    grid[2:5, 2:5] = 1
    return grid


def fields(rows, cols, seed):
    rng = np.random.default_rng(seed)
    return rng.uniform(-1, 1, (rows, cols)), rng.uniform(-1, 1, (rows, cols))


def supplied(rows, cols, seed, particles):
    """Reset arguments with every part of the scenario given."""
    v, u = fields(rows, cols, seed)
    rng = np.random.default_rng(seed + 1)
    positions = np.vstack([rng.uniform(0, rows, particles), rng.uniform(0, cols, particles)])
    return dict(_v=v, _u=u, _wind_speed=np.array([0.3, -0.2]), _contamination_position=positions)


SCENARIOS = [
    # id, map, constructor arguments, reset arguments, steps
    (
        "coast-cellular",
        coast(),
        dict(
            _dt=1.0,
            _kc=0.3,
            _gamma=0.7,
            _flow=3.0,
            _max_contamination_value=3,
            _source_fuel=400,
            _random_seed=11,
        ),
        dict(),
        25,
    ),
    (
        "coast-triangular",
        coast(),
        dict(
            _dt=1.0,
            _kc=0.3,
            _gamma=0.7,
            _flow=3.0,
            _max_contamination_value=3,
            _source_fuel=400,
            _random_seed=12,
            _triangular=True,
        ),
        dict(),
        25,
    ),
    (
        "bay-triangular-sources-given",
        bay(),
        dict(
            _dt=1.0,
            _kc=0.5,
            _kw=0.2,
            _gamma=0.5,
            _flow=2.0,
            _number_of_sources=2,
            _max_contamination_value=2,
            _source_fuel=200,
            _random_seed=5,
            _triangular=True,
        ),
        dict(_seed=21, _source_points_pos=np.array([[3, 5], [5, 10]])),
        25,
    ),
    (
        "bay-cellular-full-cells",
        bay(),
        dict(
            _dt=1.0,
            _kc=0.2,
            _gamma=0.4,
            _flow=6.0,
            _number_of_sources=2,
            _max_contamination_value=1,
            _source_fuel=300,
            _random_seed=6,
        ),
        dict(),
        15,
    ),
    (
        "tall-supplied-currents",
        water(10, 6),
        dict(
            _dt=2.0,
            _kc=0.8,
            _gamma=0.3,
            _flow=1.5,
            _number_of_sources=2,
            _max_contamination_value=2,
            _source_fuel=100,
            _random_seed=7,
        ),
        dict(_source_points_pos=np.array([[2, 8], [1, 4]]), **supplied(10, 6, 70, 12)),
        20,
    ),
    (
        "wide-supplied-currents",
        water(6, 10),
        dict(
            _dt=2.0,
            _kc=0.8,
            _gamma=0.3,
            _flow=1.5,
            _number_of_sources=2,
            _max_contamination_value=2,
            _source_fuel=100,
            _random_seed=8,
        ),
        dict(_source_points_pos=np.array([[1, 4], [2, 8]]), **supplied(6, 10, 80, 12)),
        20,
    ),
    (
        "tall-supplied-currents-land",
        coast(),
        dict(
            _dt=1.5,
            _kc=1.0,
            _gamma=0.2,
            _flow=1.0,
            _number_of_sources=1,
            _max_contamination_value=2,
            _source_fuel=60,
            _random_seed=9,
        ),
        dict(_source_points_pos=np.array([[10], [7]]), **supplied(12, 9, 90, 0)),
        20,
    ),
    (
        "heavy-emission-limited-fuel",
        water(10, 10),
        dict(
            _dt=10.0,
            _kc=0.1,
            _kw=0.1,
            _gamma=1.0,
            _flow=50.0,
            _number_of_sources=3,
            _max_contamination_value=4,
            _source_fuel=120,
            _random_seed=13,
        ),
        dict(),
        6,
    ),
    (
        "heavy-emission-ample-fuel",
        bay(),
        dict(
            _dt=10.0,
            _kc=0.05,
            _kw=0.05,
            _gamma=1.0,
            _flow=50.0,
            _number_of_sources=2,
            _max_contamination_value=3,
            _source_fuel=1000,
            _random_seed=14,
        ),
        dict(),
        4,
    ),
    (
        "particles-leave",
        water(9, 7),
        dict(
            _dt=3.0,
            _kw=1.0,
            _kc=0.0,
            _gamma=0.5,
            _number_of_sources=0,
            _source_fuel=0,
            _random_seed=15,
        ),
        dict(
            _wind_speed=np.array([0.4, -0.3]),
            _contamination_position=np.array(
                [[0.5, 8.9, 4.2, 4.2, 0.0, 7.5, 3.3], [0.5, 6.9, 3.1, 3.1, 6.0, 0.2, 5.5]]
            ),
        ),
        8,
    ),
    (
        "releases-outside",
        water(6, 6),
        dict(
            _dt=1.0,
            _kc=0.0,
            _kw=0.0,
            _gamma=3.0,
            _flow=4.0,
            _number_of_sources=2,
            _max_contamination_value=3,
            _source_fuel=80,
            _random_seed=16,
        ),
        dict(_source_points_pos=np.array([[0, 5], [5, 0]])),
        10,
    ),
    (
        "releases-onto-value-2",
        ring_of_two(),
        dict(
            _dt=1.0,
            _kc=0.0,
            _kw=0.0,
            _gamma=1.5,
            _flow=3.0,
            _number_of_sources=1,
            _max_contamination_value=2,
            _source_fuel=60,
            _random_seed=17,
        ),
        dict(_source_points_pos=np.array([[3], [4]])),
        10,
    ),
    (
        "releases-onto-land",
        pond(),
        dict(
            _dt=1.0,
            _kc=0.0,
            _kw=0.0,
            _gamma=1.5,
            _flow=8.0,
            _number_of_sources=1,
            _max_contamination_value=2,
            _source_fuel=40,
            _random_seed=29,
        ),
        dict(_source_points_pos=np.array([[3], [3]])),
        6,
    ),
    # crowded cells along row 0 and column 0: diversions from there reach the
    # same cell through offsets -1 and 0, and may return coordinates in (-1, 0)
    (
        "edge-diversions",
        water(5, 8),
        dict(
            _dt=1.0,
            _kc=0.0,
            _kw=0.0,
            _gamma=0.01,
            _number_of_sources=0,
            _max_contamination_value=1,
            _source_fuel=0,
            _random_seed=30,
        ),
        dict(
            _contamination_position=np.array(
                [[0.5] * 6 + [0.3] * 4 + [2.6] * 3, [3.5] * 6 + [0.4] * 4 + [0.2] * 3]
            )
        ),
        4,
    ),
    (
        "no-room-2x2",
        water(2, 2),
        dict(
            _dt=1.0,
            _kc=0.0,
            _kw=0.0,
            _gamma=0.2,
            _flow=2.0,
            _number_of_sources=1,
            _max_contamination_value=1,
            _source_fuel=12,
            _random_seed=18,
        ),
        dict(),
        8,
    ),
    (
        "ring-one-only-2x5",
        water(2, 5),
        dict(
            _dt=1.0,
            _kc=0.1,
            _kw=0.0,
            _gamma=0.4,
            _flow=2.0,
            _number_of_sources=1,
            _max_contamination_value=1,
            _source_fuel=20,
            _random_seed=19,
        ),
        dict(),
        10,
    ),
    (
        "capacity-zero",
        water(6, 7),
        dict(
            _dt=1.0,
            _kc=0.2,
            _gamma=0.5,
            _flow=1.5,
            _number_of_sources=2,
            _max_contamination_value=0,
            _source_fuel=10,
            _random_seed=20,
        ),
        dict(),
        8,
    ),
    (
        "one-row",
        water(1, 7),
        dict(
            _dt=1.0,
            _kc=0.5,
            _gamma=0.3,
            _flow=1.5,
            _number_of_sources=1,
            _max_contamination_value=2,
            _source_fuel=30,
            _random_seed=22,
        ),
        dict(),
        10,
    ),
    (
        "one-column",
        water(7, 1),
        dict(
            _dt=1.0,
            _kc=0.5,
            _gamma=0.3,
            _flow=1.5,
            _number_of_sources=1,
            _max_contamination_value=2,
            _source_fuel=30,
            _random_seed=23,
        ),
        dict(),
        10,
    ),
    (
        "two-by-six-triangular",
        water(2, 6),
        dict(
            _dt=1.0,
            _gamma=0.3,
            _flow=1.5,
            _number_of_sources=1,
            _source_fuel=30,
            _random_seed=24,
            _triangular=True,
        ),
        dict(),
        10,
    ),
    ("nothing-to-move", water(4, 4), dict(_number_of_sources=0, _random_seed=25), dict(), 5),
    (
        "slow-release",
        water(8, 8),
        dict(
            _dt=10.0,
            _kc=0.01,
            _kw=0.01,
            _gamma=0.2,
            _flow=0.5,
            _number_of_sources=1,
            _random_seed=26,
        ),
        dict(),
        12,
    ),
    (
        "single-precision-accumulator",
        water(8, 8),
        dict(
            _dt=10.0,
            _kc=0.05,
            _kw=0.05,
            _gamma=0.3,
            _flow=0.1,
            _number_of_sources=2,
            _random_seed=28,
        ),
        dict(),
        40,
    ),
    (
        "fine-time-step",
        water(8, 8),
        dict(
            _dt=0.1,
            _gamma=0.2,
            _flow=50.0,
            _number_of_sources=1,
            _max_contamination_value=20,
            _source_fuel=200,
            _random_seed=27,
        ),
        dict(),
        4,
    ),
]


def snapshot(sim):
    names = ("source_points", "contamination_position", "density", "u", "v", "wind_speed")
    return {name: np.array(getattr(sim, name)) for name in names} | {
        "fuel": sim.fuel_left,
        "steps": sim.step_count,
    }


def assert_same_snapshot(a, b):
    assert a.keys() == b.keys()
    for name in a:
        np.testing.assert_array_equal(a[name], b[name], strict=True, err_msg=name)


def test_scenarios_in_sequence_on_one_simulator(capfd):
    """Fuel and the release accumulator carry over from one scenario to the
    next and run out; a reset with seed -1 continues the engine where it
    stands, so the sequence is the same on a twin, and differs from one whose
    seed -1 reset is given its own seed."""
    grid = coast()
    ctor = dict(
        _dt=1.0,
        _kc=0.3,
        _gamma=0.7,
        _flow=2.5,
        _number_of_sources=2,
        _max_contamination_value=3,
        _source_fuel=90,
        _random_seed=31,
    )
    resets = [
        dict(),
        dict(_seed=-1),
        dict(_seed=44, _source_points_pos=np.array([[0, 11], [0, 8]])),
        dict(_seed=-1, _wind_speed=[0.1, 0.9]),
    ]

    def run(resets):
        sim = brinelark.brinelark(grid, **ctor)
        states = []
        for reset in resets:
            sim.reset(**reset)
            states.append(snapshot(sim))
            for _ in range(12):
                sim.step()
                states.append(snapshot(sim))
        return states

    states = run(resets)
    for a, b in zip(states, run(resets), strict=True):
        assert_same_snapshot(a, b)
    assert states[-1]["fuel"] == 0
    assert [state["fuel"] for state in states] == sorted(
        (state["fuel"] for state in states), reverse=True
    )
    reseeded = run([resets[0], dict(_seed=31)] + resets[2:])
    assert not np.array_equal(states[13]["wind_speed"], reseeded[13]["wind_speed"])
    capfd.readouterr()


def released_per_step(ctor, steps, reset_each_step):
    """Particles released by each step on a large still sea, where nothing
    leaves and nothing is diverted."""
    base = dict(
        _kc=0.0,
        _kw=0.0,
        _gamma=0.05,
        _max_contamination_value=10**6,
        _number_of_sources=1,
        _random_seed=3,
    )
    sim = brinelark.brinelark(water(40, 40), **{**base, **ctor})
    sources = np.full((2, sim.source_points.shape[1]), 20)
    released = []
    for k in range(steps):
        if k == 0 or reset_each_step:
            sim.reset(_source_points_pos=sources)
        before = sim.contamination_position.shape[1]
        sim.step()
        released.append(sim.contamination_position.shape[1] - before)
    return released


@pytest.mark.parametrize(
    "ctor, reset_each_step, expected",
    [
        (dict(_flow=50.0, _dt=10.0), False, [50, 50, 50]),
        (dict(_flow=50.0, _dt=0.1), False, [40, 50, 50]),
        (dict(_flow=0.5, _dt=10.0), False, [1, 0, 1, 0, 1]),
        # single precision: 0.1f * 10 is just above 1 (the double 0.1 * 10 is 1 exactly)
        (dict(_flow=0.1, _dt=10.0), False, [1]),
        (dict(_flow=50.0, _dt=10.0, _number_of_sources=3, _source_fuel=3), False, [3, 0, 0]),
        # the fuel budget is shared by every scenario of the simulator
        (dict(_flow=50.0, _dt=10.0, _source_fuel=70), True, [50, 20, 0]),
        # so is the accumulator: -0.5 left after the first release is not cleared by reset
        (dict(_flow=0.5, _dt=10.0), True, [1, 0, 1, 0]),
    ],
    ids=[
        "flow50-dt10",
        "flow50-dt0.1",
        "flow0.5-dt10",
        "flow0.1-dt10",
        "fuel3-three-sources",
        "fuel-across-resets",
        "accumulator-across-resets",
    ],
)
def test_release_counts(ctor, reset_each_step, expected):
    assert released_per_step(ctor, len(expected), reset_each_step) == expected


def test_step_before_reset_changes_nothing():
    grid = coast()
    sim = brinelark.brinelark(grid, _random_seed=4)
    fresh = brinelark.brinelark(grid, _random_seed=4)
    with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
        sim.step()
    assert_same_snapshot(snapshot(sim), snapshot(fresh))
    # the engine drew nothing: the first scenario is the one a fresh engine draws
    sim.reset()
    fresh.reset()
    assert_same_snapshot(snapshot(sim), snapshot(fresh))


def test_particle_on_land_target_keeps_position(sound):
    """A lone water cell in a sea of land: every jump that does not stay in the
    cell targets land, and the particle keeps its exact position; staying in
    the cell moves it."""
    grid = np.zeros((5, 5), dtype=np.int32)
    grid[2, 2] = 1
    ctor = dict(_number_of_sources=0, _source_fuel=0, _kc=0.0, _kw=0.0, _gamma=0.6, _random_seed=41)
    sim = brinelark.brinelark(grid, **ctor)
    start = np.array([[2.5], [2.5]])
    sim.reset(_contamination_position=start)
    moved = stayed = 0
    for _ in range(30):
        before = sim.contamination_position.copy()
        sim.step()
        after = sim.contamination_position
        assert after.shape == (2, 1) and sim.density[2, 2] == 1
        sound(sim, grid, currents_supplied=False)
        if np.array_equal(before, after):
            stayed += 1
        else:
            assert (after >= 2).all() and (after < 3).all()
            moved += 1
    assert moved and stayed
