"""The survey environments: drones, footprints, rewards, observations and
their bounds, seeds, episode ends, rendering, and many environments at once
against the same environments one by one."""

import numpy as np
import pytest

from brinelark_tools.envs import render
from brinelark_tools.envs.survey import MOVES, Survey, concentration_bound, footprint_offsets

# --- Drones and what they see ------------------------------------------------


@pytest.mark.parametrize(
    ("radius", "cells"),
    # Lattice points in a disc: 1, 5, 9 (the 3 x 3 square), 13, 29.
    [(0, 1), (0.5, 1), (1, 5), (1.5, 9), (2, 13), (3, 29)],
)
def test_footprint_is_the_cells_within_the_radius(radius, cells):
    offsets = footprint_offsets(radius)
    assert len(offsets) == cells
    assert len({tuple(o) for o in offsets}) == cells
    assert ((offsets**2).sum(axis=1) <= radius**2).all()


@pytest.mark.parametrize(
    ("start", "action", "speed", "end"),
    [
        ((4, 5), 0, 1, (4, 5)),  # stay
        ((4, 5), 1, 1, (3, 5)),  # N: one row up
        ((4, 5), 2, 2, (2, 7)),  # NE
        ((4, 5), 3, 1, (4, 6)),  # E
        ((4, 5), 4, 1, (5, 6)),  # SE
        ((4, 5), 5, 3, (7, 5)),  # S
        ((4, 5), 6, 1, (5, 4)),  # SW
        ((4, 5), 7, 1, (4, 4)),  # W
        ((4, 5), 8, 1, (3, 4)),  # NW
        ((0, 0), 8, 1, (0, 0)),  # into the corner: stays on the map
        ((1, 8), 2, 3, (0, 9)),  # NE near the corner: each axis stops at the edge
        ((7, 2), 6, 5, (7, 0)),  # SW from the bottom row: slides along it
    ],
)
def test_moves_stop_at_the_edge(start, action, speed, end):
    survey = Survey((8, 10), speed=speed)
    drones = np.array([[start]], dtype=np.int64)
    survey.move(drones, np.array([[action]]))
    assert tuple(drones[0, 0]) == end


def test_moves_of_a_batch_are_each_their_own():
    survey = Survey((8, 10), n_drones=2, speed=1)
    drones = np.array([[[0, 0], [4, 4]], [[7, 9], [3, 3]]], dtype=np.int64)
    survey.move(drones, np.array([[4, 1], [4, 0]]))
    assert drones.tolist() == [[[1, 1], [3, 4]], [[7, 9], [3, 3]]]


def hand_reward(field, drones, radius):
    """The reward worked out cell by cell: every cell within the radius of
    any drone, on the map, once."""
    rows, cols = field.shape
    seen = {
        (r, c)
        for dr, dc in drones
        for r in range(rows)
        for c in range(cols)
        if (r - dr) ** 2 + (c - dc) ** 2 <= radius**2
    }
    return sum(field[r, c] for r, c in seen), seen


@pytest.mark.parametrize(
    "drones",
    [
        [(2, 2)],  # inside
        [(0, 0)],  # a corner: most of the footprint is off the map
        [(2, 2), (2, 3)],  # overlapping footprints count their shared cells once
        [(3, 4), (3, 4)],  # two drones on one cell see what one sees
        [(0, 5), (4, 0)],  # apart, both at edges
    ],
)
def test_reward_sums_each_seen_cell_once(drones):
    # Distinct powers of two: every set of cells has its own exact sum.
    field = 2.0 ** np.arange(30, dtype=np.float64).reshape(5, 6)
    survey = Survey((5, 6), n_drones=len(drones), sensor_radius=1.5)
    positions = np.array([drones], dtype=np.int64)
    cells, counted = survey.seen(positions)
    expected, seen = hand_reward(field, drones, 1.5)
    assert survey.reward(field[None], cells, counted)[0] == expected
    assert {tuple(c) for c in np.argwhere(survey.seen_mask(positions[0]))} == seen


def test_surveyed_water_is_counted_once_per_cell():
    survey = Survey((5, 6), n_drones=2, sensor_radius=1)
    water = np.ones((5, 6), dtype=bool)
    water[:, 0] = False
    surveyed = np.zeros((2, 30), dtype=bool)
    # Environment 0: two drones side by side; environment 1: one cell apart.
    drones = np.array([[[1, 1], [1, 2]], [[3, 3], [3, 5]]])
    new = survey.mark_seen(surveyed, water.ravel(), *survey.seen(drones))
    # 0: the plus-shapes around (1,1) and (1,2) cover 8 cells, (1,0) of them
    # on land; 1: around (3,3) 5 cells, around (3,5) 4 on the map, sharing (3,4).
    assert new.tolist() == [7, 8]
    assert surveyed.sum(axis=1).tolist() == [8, 8]
    # Seen again, and one step on: only the cells not seen before count.
    drones[0] += [1, 0]
    again = survey.mark_seen(surveyed, water.ravel(), *survey.seen(drones))
    assert again.tolist() == [3, 0]  # (3,1), (3,2), (2,3); (2,0) is land


# --- Observations ------------------------------------------------------------


@pytest.mark.parametrize(
    ("shape", "obs_shape", "row_blocks", "col_blocks"),
    [
        # Unequal blocks: rows 0-1 | 2-4, columns 0-1 | 2-3 | 4-6.
        ((5, 7), (2, 3), [(0, 2), (2, 5)], [(0, 2), (2, 4), (4, 7)]),
        # Equal blocks.
        ((4, 6), (2, 3), [(0, 2), (2, 4)], [(0, 2), (2, 4), (4, 6)]),
        ((6, 8), (1, 1), [(0, 6)], [(0, 8)]),
        ((3, 8), (3, 2), [(0, 1), (1, 2), (2, 3)], [(0, 4), (4, 8)]),
    ],
)
def test_block_average_is_the_mean_of_each_block(shape, obs_shape, row_blocks, col_blocks):
    fields = np.random.default_rng(4).random((3, *shape)) ** 3
    survey = Survey(shape, obs_shape=obs_shape)
    out = np.empty((3, *obs_shape), dtype=np.float32)
    survey.observe(fields, out)
    expected = [
        [[f[a:b, c:d].mean() for c, d in col_blocks] for a, b in row_blocks] for f in fields
    ]
    np.testing.assert_allclose(out, expected, rtol=1e-6)
    # Each environment of a batch gets what it would get alone.
    for k, field in enumerate(fields):
        alone = np.empty((1, *obs_shape), dtype=np.float32)
        survey.observe(field[None], alone)
        np.testing.assert_array_equal(alone[0], out[k])


def test_full_size_observation_is_the_field_in_single_precision():
    field = np.random.default_rng(3).random((2, 4, 6))
    survey = Survey((4, 6))
    out = np.empty((2, 4, 6), dtype=np.float32)
    survey.observe(field, out)
    np.testing.assert_array_equal(out, field.astype(np.float32))


@pytest.mark.parametrize(
    ("particles", "fuel", "capacity"),
    [(2, 1000, 5), (3, 1000, 3), (1, 0, 7), (0, 2**24 + 1, 1), (5, 123456789, 9)],
)
def test_concentration_bound_is_never_below_the_most_a_cell_can_hold(particles, fuel, capacity):
    bound = concentration_bound(particles, fuel, capacity)
    most = (particles + fuel) / capacity
    assert np.float32(bound) == bound  # single precision, as the Box holds it
    assert bound >= most
    assert np.float32(most) <= bound  # the field at its most, stored as float32
    assert bound <= np.nextafter(np.float32(most), np.float32(np.inf))  # and no looser


def test_concentration_bound_refuses_a_capacity_below_one():
    with pytest.raises(ValueError, match="capacity"):
        concentration_bound(1, 10, 0)


@pytest.mark.parametrize(
    ("settings", "error", "words"),
    [
        ({"n_drones": 0}, ValueError, "n_drones"),
        ({"n_drones": 1.5}, TypeError, "n_drones"),
        ({"speed": 0}, ValueError, "speed"),
        ({"sensor_radius": -1}, ValueError, "sensor_radius"),
        ({"sensor_radius": float("nan")}, ValueError, "sensor_radius"),
        ({"sensor_radius": "3"}, TypeError, "sensor_radius"),
        ({"base": (8, 0)}, ValueError, "base"),
        ({"base": (0, -1)}, ValueError, "base"),
        ({"base": 3}, TypeError, "base"),
        ({"obs_shape": (9, 4)}, ValueError, "larger than the map"),
        ({"obs_shape": (0, 4)}, ValueError, "obs_shape rows"),
        ({"obs_shape": 4}, TypeError, "obs_shape"),
    ],
)
def test_bad_settings_name_themselves(settings, error, words):
    with pytest.raises(error, match=words):
        Survey((8, 10), **settings)


@pytest.mark.parametrize(
    ("n_drones", "batch", "actions", "error"),
    [
        (1, None, 9, ValueError),
        (1, None, -1, ValueError),
        (1, None, 1.0, TypeError),
        (1, None, [1], ValueError),
        (2, None, 3, ValueError),
        (2, None, [3, 4, 5], ValueError),
        (1, 3, [1, 2], ValueError),
        (2, 3, [[1, 2], [3, 4], [5, 9]], ValueError),
        (1, 2, ["a", "b"], TypeError),
    ],
)
def test_bad_actions_are_refused(n_drones, batch, actions, error):
    with pytest.raises(error, match="actions"):
        Survey((8, 10), n_drones=n_drones).check_actions(actions, batch)


def test_all_nine_moves_are_distinct_and_a_step_apart():
    assert len({tuple(m) for m in MOVES}) == 9
    assert np.abs(MOVES).max() == 1


# --- Frames ------------------------------------------------------------------


def test_frame_shows_land_water_oil_footprint_and_drone():
    water = np.ones((4, 6), dtype=bool)
    water[:, 0] = False
    density = np.zeros((4, 6))
    density[3, 5] = 1.0  # a full cell
    density[3, 4] = 0.25
    drones = np.array([[1, 2]])
    seen = np.zeros((4, 6), dtype=bool)
    seen[0:3, 1:4] = True
    frame = render.draw(water, density, drones, seen, pixels=3)
    assert frame.shape == (12, 18, 3) and frame.dtype == np.uint8

    def cell(r, c):
        block = frame[3 * r : 3 * r + 3, 3 * c : 3 * c + 3]
        assert (block == block[0, 0]).all()  # one colour per cell
        return block[0, 0].astype(int)

    assert cell(1, 2).tolist() == render.DRONE.tolist()
    assert cell(3, 0).tolist() == render.LAND.tolist()
    assert cell(3, 1).tolist() == render.WATER.tolist()
    assert cell(3, 5).tolist() == render.OIL.tolist()
    # Some oil darkens the water, a footprint lightens it.
    assert cell(3, 4).sum() < cell(3, 1).sum()
    assert cell(0, 1).sum() > cell(3, 1).sum()


@pytest.mark.parametrize(("shape", "pixels"), [((128, 128), 2), ((40, 60), 5), ((300, 20), 1)])
def test_frames_are_at_least_a_few_hundred_pixels(shape, pixels):
    assert render.cell_pixels(shape) == pixels
