"""The survey environments: drones, footprints, rewards, observations and
their bounds, seeds, episode ends, rendering, and many environments at once
against the same environments one by one."""

import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest
import survey_reference as reference

from brinelark_tools.envs import render
from brinelark_tools.envs.survey import MOVE_NAMES, MOVES, Survey, footprint_offsets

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
    assert reference.reward(survey, field[None], cells, counted)[0] == expected
    assert {tuple(c) for c in np.argwhere(survey.seen_mask(positions[0]))} == seen


def test_surveyed_water_is_counted_once_per_cell():
    survey = Survey((5, 6), n_drones=2, sensor_radius=1)
    water = np.ones((5, 6), dtype=bool)
    water[:, 0] = False
    surveyed = np.zeros((2, 30), dtype=bool)
    # Environment 0: two drones side by side; environment 1: one cell apart.
    drones = np.array([[[1, 1], [1, 2]], [[3, 3], [3, 5]]])
    new = reference.mark_seen(survey, surveyed, water.ravel(), *survey.seen(drones))
    # 0: the plus-shapes around (1,1) and (1,2) cover 8 cells, (1,0) of them
    # on land; 1: around (3,3) 5 cells, around (3,5) 4 on the map, sharing (3,4).
    assert new.tolist() == [7, 8]
    assert surveyed.sum(axis=1).tolist() == [8, 8]
    # Seen again, and one step on: only the cells not seen before count.
    drones[0] += [1, 0]
    again = reference.mark_seen(survey, surveyed, water.ravel(), *survey.seen(drones))
    assert again.tolist() == [3, 0]  # (3,1), (3,2), (2,3); (2,0) is land


def numpy_look(survey, fields, drones, surveyed, water):
    """Rewards, new cells and marks as the survey's numpy arithmetic makes them."""
    cells, counted = survey.seen(drones)
    rewards = reference.reward(survey, fields, cells, counted)
    marks = surveyed.copy()
    new = reference.mark_seen(survey, marks, water.ravel(), cells, counted)
    return rewards, new, marks


@pytest.mark.parametrize(
    ("shape", "n_drones", "radius", "drones"),
    [
        ((9, 11), 1, 0, [[4, 5]]),  # one cell: fewer than eight terms
        ((9, 11), 3, 0, [[0, 0], [0, 0], [8, 10]]),  # repeats stand for 0.0 in place
        ((9, 11), 2, 1.5, [[0, 0], [1, 1]]),  # a corner, overlapping footprints
        ((9, 11), 2, 3, [[4, 5], [4, 7]]),  # 58 terms, in eight running sums
        ((12, 10), 2, 5, [[6, 5], [2, 8]]),  # 162 terms: halves added pairwise
        ((30, 40), 4, 2.5, [[0, 39], [29, 0], [15, 20], [15, 21]]),
        ((5, 4), 2, 9, [[2, 1], [4, 3]]),  # footprints wider than the map
    ],
)
def test_compiled_look_gives_the_surveys_own_numbers(shape, n_drones, radius, drones):
    # Values over many orders of magnitude: any other order of addition
    # rounds differently somewhere. Fields column by column, as the vector
    # environment keeps them, and row by row.
    from brinelark_tools.envs.engine import Looking

    survey = Survey(shape, n_drones=n_drones, sensor_radius=radius)
    rng = np.random.default_rng(len(drones) + shape[0])
    batch = 3
    rows, cols = shape
    fields = rng.random((batch, rows, cols)) * 10.0 ** rng.integers(-8, 9, (batch, rows, cols))
    fields[1, ::3] = 0.0
    by_columns = np.asfortranarray(fields.transpose(1, 2, 0)).transpose(2, 0, 1)
    water = rng.random(shape) < 0.7
    positions = np.array([drones, drones[::-1], [[rows - 1, cols - 1]] * n_drones], np.int64)
    surveyed = rng.random((batch, rows * cols)) < 0.3
    expected = numpy_look(survey, fields, positions, surveyed, water)
    for layout in (fields, by_columns):
        marks = surveyed.copy()
        new = np.full(batch, -1, dtype=np.int64)
        rewards = np.full(batch, np.nan)
        Looking(survey, positions, marks, water, new, rewards).look(layout)
        np.testing.assert_array_equal(rewards, expected[0], strict=True)
        np.testing.assert_array_equal(new, expected[1], strict=True)
        np.testing.assert_array_equal(marks, expected[2], strict=True)
    # Offsets in any order: the same cells, the same sums.
    shuffled = Survey(shape, n_drones=n_drones, sensor_radius=radius)
    shuffled.offsets = survey.offsets[rng.permutation(len(survey.offsets))]
    marks = surveyed.copy()
    new = np.zeros(batch, dtype=np.int64)
    rewards = np.zeros(batch)
    Looking(shuffled, positions, marks, water, new, rewards).look(fields)
    np.testing.assert_array_equal(rewards, expected[0], strict=True)
    np.testing.assert_array_equal(marks, expected[2], strict=True)


def test_compiled_look_refuses_what_it_cannot_read():
    import brinelark

    offsets = footprint_offsets(1)
    good = {
        "drones": np.zeros((2, 1, 2), dtype=np.int64),
        "footprint": offsets,
        "surveyed": np.zeros((2, 3, 4), dtype=bool),
        "water": np.ones((3, 4), dtype=bool),
        "new_cells": np.zeros(2, dtype=np.int64),
    }
    cases = [
        ({"surveyed": np.zeros((2, 12), dtype=bool)}, ValueError, "surveyed must have 3 dim"),
        ({"surveyed": np.zeros((2, 3, 4))}, TypeError, "surveyed must be a numpy array of bool"),
        ({"drones": np.zeros((2, 1, 3), dtype=np.int64)}, ValueError, r"\(2, any, 2\)"),
        ({"drones": np.zeros((2, 1, 2), dtype=np.int32)}, TypeError, "drones must be .* int64"),
        ({"footprint": offsets.T.copy()}, ValueError, r"footprint must have shape \(any, 2\)"),
        ({"water": np.ones((4, 3), dtype=bool)}, ValueError, r"water must have shape \(3, 4\)"),
        ({"new_cells": np.zeros(3, dtype=np.int64)}, ValueError, r"new_cells must have shape"),
        (
            {"surveyed": np.broadcast_to(np.zeros((1, 3, 4), dtype=bool), (2, 3, 4))},
            ValueError,
            "surveyed is read-only",
        ),
        ({"fields": np.zeros((2, 3, 4))}, ValueError, "fields and rewards go together"),
        (
            {"fields": np.zeros((2, 4, 3)), "rewards": np.zeros(2)},
            ValueError,
            r"fields must have shape \(2, 3, 4\)",
        ),
        (
            {"fields": np.zeros((2, 3, 4)), "rewards": np.zeros(2, dtype=np.float32)},
            TypeError,
            "rewards must be a numpy array of float64",
        ),
    ]
    brinelark.survey_footprints(**good)
    for change, error, message in cases:
        arguments = {**good, **change}
        with pytest.raises(error, match=message):
            brinelark.survey_footprints(**arguments)


def memory_arguments(survey, batch, never, forget_after):
    from brinelark_tools.envs.engine import TeamMemory

    return TeamMemory(survey, batch, never, forget_after)


@pytest.mark.parametrize(
    ("shape", "obs_shape", "radius", "tracks"),
    [
        # One drone crossing a map, blocks of one cell.
        ((6, 7), (6, 7), 1.5, [[[0, 0]], [[1, 1]], [[2, 2]], [[2, 3]], [[5, 6]]]),
        # Two drones sharing cells, then one cell, then apart; unequal blocks.
        ((9, 11), (4, 3), 2, [[[4, 4], [4, 5]], [[4, 5], [4, 5]], [[0, 0], [8, 10]]] * 2),
        # Three drones off the map's edges, equal blocks.
        ((8, 8), (4, 2), 2.5, [[[0, 7], [7, 0], [3, 3]], [[1, 6], [6, 1], [3, 4]]] * 3),
    ],
)
def test_compiled_memory_and_terms_follow_their_definitions(shape, obs_shape, radius, tracks):
    # Fields beyond 1 in places (held at 1), a few steps apart so that the
    # sightings of `forget_after` expire; each survey of the batch its own.
    from brinelark_tools.envs.engine import Looking

    rows, cols = shape
    survey = Survey(shape, n_drones=len(tracks[0]), sensor_radius=radius, obs_shape=obs_shape)
    rng = np.random.default_rng(rows * cols)
    batch, never, forget_after = 2, 50, 2
    water = rng.random(shape) < 0.8
    surveyed = np.zeros((batch, rows * cols), dtype=bool)
    memory = memory_arguments(survey, batch, never, forget_after)
    references = [reference.Memory(survey, never) for _ in range(batch)]
    for step, track in enumerate(tracks):
        fields = rng.random((batch, rows, cols)) * 1.3 * 10.0 ** rng.integers(-6, 1, (batch, 1, 1))
        drones = np.array([track, track[::-1]], dtype=np.int64)
        before = surveyed.reshape(batch, rows, cols).copy()
        memory.now[:] = 3 * step
        new, rewards = np.zeros(batch, np.int64), np.zeros(batch)
        Looking(survey, drones, surveyed, water, new, rewards, memory).look(fields)
        for i, kept in enumerate(references):
            terms, sensor, blocks, ages = kept.look(
                fields[i], drones[i].tolist(), before[i], water, 3 * step, forget_after
            )
            np.testing.assert_array_equal(memory.drone_terms[i], terms, strict=True)
            np.testing.assert_array_equal(memory.sensor[i], sensor, strict=True)
            np.testing.assert_array_equal(memory.memory[i], blocks, strict=True)
            np.testing.assert_array_equal(memory.age[i], ages, strict=True)
            np.testing.assert_array_equal(memory.seen_at[i], kept.seen_at)
        # Shared cells split: the drones' coverage adds up to the new cells.
        np.testing.assert_allclose(memory.drone_terms[:, :, 2].sum(axis=1), new)


def test_compiled_memory_refuses_what_it_cannot_read():
    import brinelark

    survey = Survey((3, 4), n_drones=1, sensor_radius=1, obs_shape=(3, 2))
    memory = memory_arguments(survey, 2, 10, 0)
    good = {
        "drones": np.zeros((2, 1, 2), dtype=np.int64),
        "footprint": survey.offsets,
        "surveyed": np.zeros((2, 3, 4), dtype=bool),
        "water": np.ones((3, 4), dtype=bool),
        "new_cells": np.zeros(2, dtype=np.int64),
        "fields": np.zeros((2, 3, 4)),
        "rewards": np.zeros(2),
        **memory.arguments(),
    }
    cases = [
        ({"age": None}, ValueError, "the team's memory needs .*; age is missing"),
        ({"fields": None, "rewards": None}, ValueError, "keeps what the fields show"),
        ({"seen_at": np.zeros((2, 3, 4), np.int32)}, TypeError, "seen_at must be .* int64"),
        ({"memory": np.zeros((2, 4, 2), np.float32)}, ValueError, "memory's blocks"),
        ({"age": np.zeros((2, 2, 2), np.float32)}, ValueError, r"age must have shape \(2, 3, 2\)"),
        ({"sensor": np.zeros((2, 1, 2, 2), np.float32)}, ValueError, "one odd side"),
        ({"sensor": np.zeros((2, 1, 1, 1), np.float32)}, ValueError, "outside sensor's side"),
        ({"drone_terms": np.zeros((2, 1, 2))}, ValueError, r"drone_terms must have shape"),
        ({"never": -1}, ValueError, "never must not be negative"),
        ({"forget_after": -1}, ValueError, "forget_after must not be negative"),
    ]
    brinelark.survey_footprints(**good)
    for change, error, message in cases:
        with pytest.raises(error, match=message):
            brinelark.survey_footprints(**{**good, **change})


def test_compiled_look_takes_what_it_only_reads_read_only():
    # The drones, the footprint, the water, the fields and the step of the
    # look are only read: read-only views of them give the same numbers.
    import brinelark

    survey = Survey((5, 6), n_drones=2, sensor_radius=1.5, obs_shape=(5, 3))
    rng = np.random.default_rng(4)
    inputs = {
        "drones": np.array([[[1, 1], [3, 4]], [[0, 5], [4, 0]]], dtype=np.int64),
        "footprint": survey.offsets,
        "water": rng.random((5, 6)) < 0.8,
        "fields": rng.random((2, 5, 6)) * 1.5,
        "now": np.array([3, 7], dtype=np.int64),
    }

    def look(given):
        memory = memory_arguments(survey, 2, 10, 1).arguments()
        del memory["now"]
        written = {
            "surveyed": np.zeros((2, 5, 6), dtype=bool),
            "new_cells": np.zeros(2, dtype=np.int64),
            "rewards": np.zeros(2),
            **memory,
        }
        brinelark.survey_footprints(**given, **written)
        return written

    read_only = {}
    for name, value in inputs.items():
        read_only[name] = value.copy()
        read_only[name].flags.writeable = False
    expected, got = look(inputs), look(read_only)
    assert expected["new_cells"].sum() > 0 and expected["rewards"].sum() > 0
    for name, value in expected.items():
        np.testing.assert_array_equal(got[name], value, strict=True, err_msg=name)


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
    ("settings", "error", "words"),
    [
        ({"n_drones": 0}, ValueError, "n_drones"),
        ({"n_drones": 1.5}, TypeError, "n_drones"),
        ({"speed": 0}, ValueError, "speed"),
        ({"sensor_radius": -1}, ValueError, "sensor_radius"),
        ({"sensor_radius": float("nan")}, ValueError, "sensor_radius"),
        ({"sensor_radius": "3"}, TypeError, "sensor_radius"),
        # Past the map's diagonal a footprint only grows: 1e6 would ask for
        # terabytes of offsets.
        ({"sensor_radius": 1e6}, ValueError, "sensor_radius must be at most 18 cells"),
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


# --- The environments on the engine ------------------------------------------

gym = pytest.importorskip("gymnasium")

from gymnasium.utils.env_checker import check_env, data_equivalence  # noqa: E402

from brinelark_tools.envs import (  # noqa: E402
    ENV_ID,
    SpillSurveyEnv,
    SpillSurveyParallelEnv,
    SpillSurveyVectorEnv,
)
from brinelark_tools.envs.rewards import DEFAULT_WEIGHTS  # noqa: E402
from brinelark_tools.scenario import Scenario, ScenarioError  # noqa: E402


@pytest.fixture(scope="module", autouse=True)
def maps(tmp_path_factory):
    """Where the scenarios below keep their map files."""
    global MAPS
    MAPS = tmp_path_factory.mktemp("maps")
    return MAPS


def scenario_of(grid, **tables):
    path = MAPS / f"map{len(list(MAPS.iterdir()))}.npy"
    np.save(path, grid)
    return Scenario.from_dict({"map": {"file": str(path)}, **tables})


def open_sea(rows=24, cols=30, *, steps=40, **engine):
    """A scenario on a sea with a strip of coast down its west side."""
    grid = np.ones((rows, cols), dtype=np.int32)
    grid[:, :3] = 0
    settings = {"dt": 1.0, "flow": 6.0, "gamma": 0.5, "fuel": 200, "capacity": 4}
    settings.update(engine)
    return scenario_of(grid, run={"steps": steps}, engine=settings, sources={"count": 2})


def lone_cell(fuel):
    """One water cell amid land, one source on it and nothing moving: every
    particle piles into that cell."""
    grid = np.zeros((3, 3), dtype=np.int32)
    grid[1, 1] = 1
    return scenario_of(
        grid,
        run={"steps": 60},
        engine={
            "dt": 1.0,
            "kw": 0.0,
            "kc": 0.0,
            "gamma": 0.0,
            "flow": 1.5,
            "fuel": fuel,
            "capacity": 1,
        },
        sources={"cells": [[1, 1]]},
    )


def rollout(env, seed, actions):
    """(observation, reward, terminated, truncated, info) of a reset and then
    each action, stopping where the episode ends."""
    observation, info = env.reset(seed=seed)
    record = [(observation, 0.0, False, False, info)]
    for action in actions:
        result = env.step(action)
        record.append(result)
        if result[2] or result[3]:
            break
    return record


@pytest.fixture
def agg():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    yield plt
    plt.close("all")


@pytest.mark.parametrize(
    "settings",
    [
        {},
        {"n_drones": 3, "sensor_radius": 2.5, "speed": 2, "obs_shape": (7, 9)},
        {"n_drones": 2, "gaussian": False, "obs_shape": (12, 15), "base": (0, 29)},
    ],
)
def test_gymnasiums_checker_passes(settings, agg):
    # Made by id, so the checker also makes it in every render mode; any
    # warning it gives fails the test.
    env = gym.make(ENV_ID, scenario=open_sea(), **settings)
    check_env(env.unwrapped)
    env.close()


def test_spaces_and_what_they_hold():
    env = SpillSurveyEnv(open_sea(), n_drones=3, obs_shape=(8, 10), sensor_radius=2.5)
    assert env.action_space == gym.spaces.MultiDiscrete([9, 9, 9])
    assert SpillSurveyEnv(open_sea()).action_space == gym.spaces.Discrete(9)
    space = env.observation_space
    assert set(space) == {"sensor", "memory", "age", "drones"}
    assert space["sensor"].shape == (3, 5, 5) and space["sensor"].dtype == np.float32
    for key, high in (("sensor", 1.0), ("memory", 1.0), ("age", 40.0)):
        assert space[key].low.min() == space[key].low.max() == 0.0
        assert space[key].high.min() == space[key].high.max() == high
    assert space["memory"].shape == space["age"].shape == (8, 10)
    assert space["drones"].nvec.tolist() == [[24, 30]] * 3
    observation, info = env.reset(seed=3)
    assert observation["drones"].tolist() == [[12, 15]] * 3  # the base: the middle
    assert set(info) == {
        "particles",
        "fuel_left",
        "coverage",
        "reward_terms",
        "drone_rewards",
        "drone_reward_terms",
    }
    assert info["particles"] == 2 and info["fuel_left"] == 200
    # Seen at the start: the blocks under the drones are 0 steps old, the
    # others never seen.
    assert observation["age"].min() == 0.0 and observation["age"].max() == 40.0
    full = SpillSurveyEnv(open_sea(), observe="full", obs_shape=(8, 10)).observation_space
    assert set(full) == {"concentration", "drones"}
    assert full["concentration"].high.max() == 1.0 and full["concentration"].shape == (8, 10)


def test_observations_stay_within_their_declared_bounds():
    for observe in ("partial", "full"):
        env = SpillSurveyEnv(
            open_sea(steps=60), n_drones=2, obs_shape=(5, 7), speed=3, observe=observe
        )
        env.action_space.seed(0)
        for seed in range(3):
            observation, _ = env.reset(seed=seed)
            terminated = truncated = False
            while not (terminated or truncated):
                assert observation in env.observation_space
                action = env.action_space.sample()
                observation, reward, terminated, truncated, info = env.step(action)
                assert 0.0 <= info["coverage"] <= 1.0
            assert observation in env.observation_space


def test_observed_values_fill_the_range_their_spaces_declare():
    # Random and greedy drones on the packaged survey: the sensor shows clean
    # water and cells at or near their capacity, ages run from 0 (in view)
    # to max_steps (never seen), memory reaches what the sensor showed.
    sys.path.insert(0, str(AGENTS))
    from policies import GreedyAgent, RandomAgent

    env = SpillSurveyEnv(n_drones=2, gaussian=False, max_steps=100)
    lows, highs = {}, {}
    for agent_type in (RandomAgent, GreedyAgent):
        for seed in range(2):
            agent = agent_type(env, seed=seed)
            observation, _ = env.reset(seed=seed)
            done = False
            while not done:
                observation, _, terminated, truncated, _ = env.step(agent.act(observation))
                done = terminated or truncated
                for key in ("sensor", "memory", "age"):
                    lows[key] = min(lows.get(key, np.inf), observation[key].min())
                    highs[key] = max(highs.get(key, -np.inf), observation[key].max())
    space = env.observation_space
    for key in ("sensor", "memory", "age"):
        assert lows[key] == space[key].low.min(), key
        assert highs[key] >= 0.9 * space[key].high.max(), key
    assert highs["sensor"] == 1.0 and highs["age"] == 100.0


def test_concentration_is_held_at_one_where_the_engine_overfills_a_cell(capfd):
    # All the fuel ends up in one cell of capacity 1: 13 particles, shown as
    # 1, the bound of the space, seen by the sensor and in full sight alike.
    for observe, key in (("full", "concentration"), ("partial", "sensor")):
        env = SpillSurveyEnv(lone_cell(fuel=12), gaussian=False, base=(1, 1), observe=observe)
        observation, _ = env.reset(seed=1)
        while env.unwrapped._spill.fuel_left:
            observation, *_ = env.step(0)
            assert observation in env.observation_space
        assert env.unwrapped._spill.particles == 13
        assert observation[key].max() == 1.0
        # The full cell made the engine look for room and give up: counted, not printed.
        assert env.diagnostics.get("looked for too long", 0) > 0
    assert capfd.readouterr().out == ""


def test_a_seed_repeats_its_episode_whatever_came_before():
    scenario = open_sea()
    actions = [int(a) for a in np.random.default_rng(9).integers(0, 9, size=30)]
    env = SpillSurveyEnv(scenario)
    first = rollout(env, 17, actions)
    # Other episodes in between, one of them using up fuel the engine would
    # otherwise carry over.
    rollout(env, None, actions)
    rollout(env, 4, actions[::-1])
    again = rollout(env, 17, actions)
    fresh = rollout(SpillSurveyEnv(scenario), 17, actions)
    assert data_equivalence(first, again, exact=True)
    assert data_equivalence(first, fresh, exact=True)
    assert first[0][4]["fuel_left"] == again[0][4]["fuel_left"] == 200
    assert first[-1][4]["fuel_left"] < 200


def test_reset_without_a_seed_goes_on_with_the_environments_own_stream():
    scenario = open_sea()
    # In full sight, where episodes differ from their first observation.
    one, other = SpillSurveyEnv(scenario, observe="full"), SpillSurveyEnv(scenario, observe="full")
    one.reset(seed=8)
    other.reset(seed=8)
    following = [one.reset()[0] for _ in range(2)]
    assert data_equivalence(following, [other.reset()[0] for _ in range(2)], exact=True)
    # Each continues: new episodes, not the seeded one again.
    seeded = SpillSurveyEnv(scenario, observe="full").reset(seed=8)[0]
    assert not data_equivalence(following[0], seeded)
    assert not data_equivalence(following[0], following[1])


def test_truncated_after_max_steps_and_then_a_reset_is_needed():
    env = SpillSurveyEnv(open_sea(), max_steps=5)
    env.reset(seed=2)
    flags = [env.step(3)[2:4] for _ in range(5)]
    assert flags == [(False, False)] * 4 + [(False, True)]
    with pytest.raises(gym.error.ResetNeeded, match="reset"):
        env.step(0)
    env.reset()
    assert env.step(0)[3] is False


def test_terminated_once_no_particle_is_left_and_the_fuel_is_spent():
    # Huge random jumps: most releases land off the map and cost nothing, the
    # few that land leave at their next move; a little fuel runs out soon.
    env = SpillSurveyEnv(open_sea(12, 12, steps=500, gamma=30.0, fuel=3, flow=20.0))
    _, info = env.reset(seed=5)
    infos = [info]
    terminated = truncated = False
    while not (terminated or truncated):
        _, _, terminated, truncated, info = env.step(0)
        infos.append(info)
    assert terminated and not truncated
    assert infos[-1]["particles"] == 0 and infos[-1]["fuel_left"] == 0
    assert all(i["particles"] > 0 or i["fuel_left"] > 0 for i in infos[:-1])


def test_bad_arguments_are_refused_with_their_name():
    scenario = open_sea(steps=40)
    with pytest.raises(ValueError, match="max_steps"):
        SpillSurveyEnv(scenario, max_steps=41)
    with pytest.raises(ValueError, match="max_steps"):
        SpillSurveyEnv(scenario, max_steps=0)
    with pytest.raises(TypeError, match="max_steps"):
        SpillSurveyEnv(scenario, max_steps=5.0)
    with pytest.raises(ValueError, match="runs no step"):
        SpillSurveyEnv(open_sea(steps=0))
    with pytest.raises(ValueError, match="render_mode"):
        SpillSurveyEnv(scenario, render_mode="ansi")
    with pytest.raises(ValueError, match="obs_shape"):
        SpillSurveyEnv(scenario, obs_shape=(25, 30))
    with pytest.raises(TypeError, match="scenario"):
        SpillSurveyEnv(42)
    env = SpillSurveyEnv(scenario, n_drones=2)
    with pytest.raises(gym.error.ResetNeeded):
        env.step([0, 0])
    env.reset(seed=1)
    with pytest.raises(ValueError, match="actions"):
        env.step([0, 9])
    with pytest.raises(ValueError, match="actions"):
        env.step(0)


def test_rgb_array_frames_show_the_drones():
    env = SpillSurveyEnv(open_sea(), n_drones=2, render_mode="rgb_array", base=(5, 5))
    env.reset(seed=1)
    env.step([3, 5])  # one east, one south
    frame = env.render()
    pixels = render.cell_pixels((24, 30))
    assert frame.shape == (24 * pixels, 30 * pixels, 3) and frame.dtype == np.uint8
    for row, col in [(5, 6), (6, 5)]:
        assert frame[row * pixels, col * pixels].tolist() == render.DRONE.tolist()
    assert frame[0, 0].tolist() == render.LAND.tolist()  # the coast strip


def test_human_mode_draws_into_one_figure_and_close_removes_it(agg):
    env = SpillSurveyEnv(open_sea(), render_mode="human")
    env.reset(seed=1)
    for _ in range(3):
        env.step(1)
    assert len(agg.get_fignums()) == 1
    env.close()
    assert agg.get_fignums() == []
    env.close()  # twice is fine


# --- Many environments at once -----------------------------------------------

VECTOR_CASES = {
    "one drone, whole map, episodes of 6 steps": (lambda: open_sea(), {"max_steps": 6}),
    "three drones, unequal blocks": (
        lambda: open_sea(steps=20),
        {"n_drones": 3, "obs_shape": (7, 9), "sensor_radius": 2},
    ),
    "two drones, equal blocks, plain field": (
        lambda: open_sea(),
        {"n_drones": 2, "obs_shape": (12, 10), "gaussian": False, "max_steps": 9},
    ),
    "episodes that terminate at different steps": (
        lambda: open_sea(12, 12, steps=500, gamma=30.0, fuel=3, flow=20.0),
        {},
    ),
    "wind turning as the episode goes": (lambda: turning_wind(), {"n_drones": 2, "max_steps": 11}),
    "full sight, equal blocks": (
        lambda: open_sea(),
        {"n_drones": 2, "obs_shape": (12, 10), "observe": "full", "max_steps": 7},
    ),
    "full sight, unequal blocks, every term weighed": (
        lambda: open_sea(steps=20),
        {
            "n_drones": 3,
            "obs_shape": (7, 9),
            "observe": "full",
            "rewards": {"oil_in_view": 0.5, "distance": -0.01, "coverage": 0.2},
            "forget_after": 3,
        },
    ),
}


def turning_wind():
    """open_sea with a wind series, handed to the engine before each step."""
    grid = np.ones((24, 30), dtype=np.int32)
    grid[:, :3] = 0
    return scenario_of(
        grid,
        run={"steps": 40, "seconds_per_step": 1.0},
        engine={"dt": 1.0, "kw": 1.0, "flow": 6.0, "gamma": 0.3, "fuel": 200, "capacity": 4},
        sources={"count": 2},
        wind={
            "time": [0.0, 5.0, 12.0, 40.0],
            "row": [1.0, 0.0, -1.0, 0.5],
            "col": [0.0, 1.0, 0.5, -1.0],
        },
    )


def vector_pair(case, num_envs, threads):
    make_scenario, settings = VECTOR_CASES[case]
    scenario = make_scenario()
    one_by_one = gym.vector.SyncVectorEnv([lambda: SpillSurveyEnv(scenario, **settings)] * num_envs)
    together = SpillSurveyVectorEnv(num_envs, threads, scenario, **settings)
    return one_by_one, together


@pytest.mark.parametrize("threads", [1, 3, None])
@pytest.mark.parametrize("case", VECTOR_CASES)
def test_vector_env_steps_exactly_like_the_same_envs_one_by_one(case, threads):
    # Gymnasium's own SyncVectorEnv of lone environments is the reference,
    # autoresets and all.
    one_by_one, together = vector_pair(case, 5, threads)
    assert together.observation_space == one_by_one.observation_space
    assert together.action_space == one_by_one.action_space
    rng = np.random.default_rng(21)
    ended = 0
    for seed in (40, [7, 8, 9, 10, 11]):
        assert data_equivalence(one_by_one.reset(seed=seed), together.reset(seed=seed), exact=True)
        for step in range(25):
            actions = rng.integers(0, 9, size=together.action_space.shape)
            expected, got = one_by_one.step(actions), together.step(actions)
            assert data_equivalence(expected, got, exact=True), f"step {step}"
            ended += int(got[2].sum() + got[3].sum())
    assert ended > 0  # the autoreset was exercised


def test_a_reset_mask_resets_only_those_environments():
    one_by_one, together = vector_pair("one drone, whole map, episodes of 6 steps", 4, 2)
    rng = np.random.default_rng(5)
    for envs in (one_by_one, together):
        envs.reset(seed=3)
    for _ in range(3):
        actions = rng.integers(0, 9, size=4)
        assert data_equivalence(one_by_one.step(actions), together.step(actions), exact=True)
    mask = np.array([False, True, False, True])
    assert data_equivalence(
        one_by_one.reset(seed=[None, 50, None, 51], options={"reset_mask": mask}),
        together.reset(seed=[None, 50, None, 51], options={"reset_mask": mask}),
        exact=True,
    )
    for _ in range(8):
        actions = rng.integers(0, 9, size=4)
        assert data_equivalence(one_by_one.step(actions), together.step(actions), exact=True)


def test_vector_env_writes_into_its_own_arrays_unless_asked_for_copies():
    scenario = open_sea()
    shared = SpillSurveyVectorEnv(3, 1, scenario, copy=False)
    first, _ = shared.reset(seed=1)
    second, *_ = shared.step(np.zeros(3, dtype=np.int64))
    assert all(first[key] is second[key] for key in first)
    copied = SpillSurveyVectorEnv(3, 1, scenario)
    first, _ = copied.reset(seed=1)
    kept = {key: value.copy() for key, value in first.items()}
    copied.step(np.full(3, 3, dtype=np.int64))
    assert data_equivalence(first, kept, exact=True)


def test_vector_env_is_what_make_vec_gives(agg):
    envs = gym.make_vec(ENV_ID, num_envs=3, scenario=open_sea(), n_drones=2)
    assert isinstance(envs, SpillSurveyVectorEnv)
    assert envs.metadata["autoreset_mode"] == gym.vector.AutoresetMode.NEXT_STEP
    observations, _ = envs.reset(seed=0)
    assert observations["drones"].shape == (3, 2, 2)
    assert observations in envs.observation_space
    envs.close()


def test_vector_env_frames_are_one_per_environment():
    envs = SpillSurveyVectorEnv(2, 1, open_sea(), render_mode="rgb_array")
    envs.reset(seed=[1, 2])
    frames = envs.render()
    lone = SpillSurveyEnv(open_sea(), render_mode="rgb_array")
    lone.reset(seed=2)
    assert len(frames) == 2
    np.testing.assert_array_equal(frames[1], lone.render())


@pytest.mark.parametrize(
    ("arguments", "error", "words"),
    [
        ({"num_envs": 0}, ValueError, "num_envs"),
        ({"num_envs": 2.0}, TypeError, "num_envs"),
        ({"num_envs": 2, "threads": -1}, ValueError, "threads"),
        # Beyond what the engine's pool takes: refused here, by name, not at
        # the first step with the binding's list of signatures.
        ({"num_envs": 2, "threads": 2**40}, ValueError, r"threads must be in 0\.\.2147483647"),
        ({"num_envs": 2, "max_episode_steps": 0}, ValueError, "max_episode_steps"),
        ({"num_envs": 2, "render_mode": "human"}, ValueError, "render_mode"),
    ],
)
def test_vector_env_refuses_bad_arguments(arguments, error, words):
    with pytest.raises(error, match=words):
        SpillSurveyVectorEnv(scenario=open_sea(), **arguments)


def test_vector_env_refuses_bad_calls():
    envs = SpillSurveyVectorEnv(3, 1, open_sea())
    with pytest.raises(gym.error.ResetNeeded):
        envs.step(np.zeros(3, dtype=np.int64))
    with pytest.raises(ValueError, match="seeds"):
        envs.reset(seed=[1, 2])
    with pytest.raises(ValueError, match="reset_mask"):
        envs.reset(options={"reset_mask": np.zeros(3, dtype=bool)})
    with pytest.raises(ValueError, match="options"):
        envs.reset(options={"colour": "red"})
    envs.reset(seed=1)
    with pytest.raises(ValueError, match="actions"):
        envs.step(np.zeros(4, dtype=np.int64))
    with pytest.raises(ValueError, match="actions"):
        envs.step(np.array([0, 1, 9]))


def test_a_scenario_survives_the_copies_gymnasium_makes():
    import copy
    import pickle

    scenario = open_sea().replace(perturb={"wind": {"scale": 0.1}})
    for copied in (copy.deepcopy(scenario), pickle.loads(pickle.dumps(scenario))):
        assert copied == scenario
        assert dict(copied.perturb) == {"wind": {"scale": 0.1}}


# --- The agents example ------------------------------------------------------

AGENTS = pathlib.Path(__file__).resolve().parents[2] / "examples" / "agents"


def test_greedy_drones_head_for_the_oil_and_spread_over_it():
    sys.path.insert(0, str(AGENTS))
    try:
        from policies import GreedyAgent
    finally:
        sys.path.remove(str(AGENTS))
    env = SpillSurveyEnv(open_sea(), n_drones=2, sensor_radius=1)
    agent = GreedyAgent(env, seed=0)
    concentration = np.zeros((24, 30), dtype=np.float32)
    concentration[4, 20] = 0.9  # the most, up and to the right of both
    concentration[20, 6] = 0.5  # another patch, down and to the left
    drones = np.array([[12, 15], [12, 14]])
    moves = agent.act({"concentration": concentration, "drones": drones})
    # The first takes the highest (NE); the second leaves it and takes the next (SW).
    assert [MOVES[m].tolist() for m in moves] == [[-1, 1], [1, -1]]
    drones = np.array([[4, 20], [20, 6]])
    assert agent.act({"concentration": concentration, "drones": drones}).tolist() == [0, 0]


@pytest.mark.not_sanitized
def test_agents_example_prints_rewards_and_draws_a_greedy_episode(tmp_path):
    done = subprocess.run(
        [
            sys.executable,
            str(AGENTS / "run.py"),
            "--episodes",
            "2",
            "--steps",
            "12",
            "--out",
            str(tmp_path),
        ],
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, "MPLBACKEND": "Agg"},
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert re.match(r"\s*random agent: mean reward +-?[\d.]+ over 2 episodes", lines[0])
    assert re.match(r"\s*greedy agent: mean reward +-?[\d.]+ over 2 episodes", lines[1])
    from PIL import Image

    with Image.open(tmp_path / "greedy.gif") as gif:
        assert gif.n_frames == 13  # the reset and 12 steps
        assert gif.size == (80 * 4, 64 * 4)


def test_ppo_drone_reads_what_each_move_leads_to():
    # One drone in open water, two patches of remembered oil: one four cells
    # north, not seen for longer than forget_after (news if seen again), and
    # one four cells east, seen a moment ago. Only the move north brings the
    # first into the footprint (radius 3), only the move east the second;
    # only the northern sector holds oil not seen lately, and only the
    # eastern one counts it as remembered but not news.
    sys.path.insert(0, str(AGENTS))
    try:
        import ppo
    finally:
        sys.path.remove(str(AGENTS))
    env = SpillSurveyEnv(open_sea(), sensor_radius=3)
    forget = env.rewards.forget_after
    encoder = ppo.Encoder(env.survey, env.water, env.max_steps, forget)
    rows, cols = env.survey.shape
    memory = np.zeros((1, rows, cols), dtype=np.float32)
    age = np.full((1, rows, cols), float(env.max_steps), dtype=np.float32)
    age[0, 10:15, 13:18] = 0.0  # seen around the drone just now
    memory[0, 8, 15] = 0.5  # north, seen long ago
    age[0, 8, 15] = forget
    memory[0, 12, 19] = 0.25  # east, seen lately
    age[0, 12, 19] = forget - 1
    observation = {"memory": memory, "age": age, "drones": np.array([[[12, 15]]])}
    per_move, context = encoder(observation)
    assert per_move.shape == (1, encoder.per_move, 9)
    assert context.shape == (1, encoder.context)
    north, east = MOVE_NAMES.index("N"), MOVE_NAMES.index("E")
    footprint = len(footprint_offsets(3))
    stale, unseen, remembered = per_move[0, 0], per_move[0, 1], per_move[0, 2]
    assert np.flatnonzero(stale).tolist() == [north]
    assert stale[north] == pytest.approx(ppo.OIL * 0.5 / footprint)
    assert np.flatnonzero(remembered).tolist() == [north, east]
    assert remembered[east] == pytest.approx(ppo.OIL * 0.25 / footprint)
    # Sector features: index 0 is staying (the sectors' mean), then N, NE, ...
    near_stale = per_move[0, 3]
    assert np.flatnonzero(near_stale[1:]).tolist() == [north - 1]
    assert near_stale[0] == pytest.approx(near_stale[north] / 8)
    # Never-seen water lies past the strip seen around the drone, all round;
    # the map's west edge is land, which is never unseen water.
    assert (unseen > 0).all()
    # Every move goes somewhere from the middle; at the map's north-east
    # corner those that would leave the map on both axes do not (SE and NW
    # slide along the edge, as the drones do).
    assert per_move[0, -1].tolist() == [1.0] * 9
    corner = {**observation, "drones": np.array([[[0, cols - 1]]])}
    goes = encoder(corner)[0][0, -1]
    assert [MOVE_NAMES[m] for m in np.flatnonzero(goes == 0)] == ["N", "NE", "E"]
    with pytest.raises(ValueError, match="obs_shape"):
        ppo.Encoder(
            SpillSurveyEnv(open_sea(), obs_shape=(12, 15)).survey, env.water, env.max_steps, forget
        )


@pytest.mark.not_sanitized
def test_ppo_example_trains_repeatably_and_draws_its_curve(tmp_path):
    # A smoke run: two updates of a few steps, twice with one seed, the
    # environments on 1 thread and then on 3; the same printout (returns to
    # the last digit), the same curve, the same weights.
    pytest.importorskip("torch")
    runs = []
    for name, threads in (("one", "1"), ("two", "3")):
        out = tmp_path / name
        done = subprocess.run(
            [
                sys.executable,
                str(AGENTS / "ppo.py"),
                *("--updates", "2", "--envs", "3", "--rollout", "80", "--eval-seeds", "2"),
                *("--seed", "3", "--env-threads", threads, "--out", str(out)),
            ],
            capture_output=True,
            text=True,
            timeout=600,
            env={**os.environ, "MPLBACKEND": "Agg"},
        )
        assert done.returncode == 0, done.stderr
        printed = re.sub(
            r"\(\d+ s\)|in \d+ s|environments on \d", "", done.stdout.replace(str(out), "OUT")
        )
        runs.append((printed, out))
    (first, one), (second, two) = runs
    assert first == second
    for agent in ("PPO", "PPO, sampled", "greedy", "random"):
        assert re.search(rf"^{agent}: +mean return +-?[\d.]+ ± +[\d.]+ over 2 seeds", first, re.M)
    for table in ("curve.csv", "evaluation.csv"):
        assert (one / table).read_text() == (two / table).read_text()
    curve = (one / "curve.csv").read_text().splitlines()
    assert curve[0] == "steps,mean_return" and len(curve) == 3
    # 3 environments of 80 steps an update: the first 150-step episodes end
    # in the second update.
    assert curve[1] == "240,nan" and float(curve[2].split(",")[1]) > 0
    evaluation = (one / "evaluation.csv").read_text().splitlines()
    assert evaluation[0] == 'seed,PPO,"PPO, sampled",greedy,random'
    assert [row.split(",")[0] for row in evaluation[1:]] == ["1000", "1001"]
    import torch

    weights = [torch.load(out / "policy.pt") for out in (one, two)]
    assert weights[0].keys() == weights[1].keys()
    assert all(torch.equal(weights[0][k], weights[1][k]) for k in weights[0])
    from PIL import Image

    with Image.open(one / "learning_curve.png") as picture:
        assert picture.size[0] > 400


# --- Registration ------------------------------------------------------------

IMPORT_WITHOUT_GYMNASIUM = """
import sys
sys.modules["gymnasium"] = None  # as if it were not installed
import brinelark_tools
from brinelark_tools import envs
try:
    envs.SpillSurveyEnv
except ImportError as error:
    print(error)
"""

IMPORT_BEFORE_GYMNASIUM = """
import sys
import brinelark_tools
print("gymnasium" in sys.modules)
import gymnasium
print("brinelark_tools.envs.env" in sys.modules, "brinelark/SpillSurvey-v0" in gymnasium.registry)
env = gymnasium.make("brinelark/SpillSurvey-v0")
print(type(env.unwrapped).__name__)
"""

IMPORT_AFTER_GYMNASIUM = """
import gymnasium
import brinelark_tools
print("brinelark/SpillSurvey-v0" in gymnasium.registry)
"""

MADE_BY_MODULE_AND_ID = """
import gymnasium
env = gymnasium.make("brinelark_tools.envs:brinelark/SpillSurvey-v0", n_drones=2)
print(env.action_space)
"""


FRAMES_WITHOUT_MATPLOTLIB = """
import sys
sys.modules["matplotlib"] = None
import gymnasium
import brinelark_tools
env = gymnasium.make("brinelark/SpillSurvey-v0", render_mode="rgb_array")
env.reset(seed=0)
env.step(0)
print(env.render().shape)
"""


@pytest.mark.parametrize(
    ("script", "printed"),
    [
        (FRAMES_WITHOUT_MATPLOTLIB, "(256, 320, 3)\n"),
        (
            IMPORT_WITHOUT_GYMNASIUM,
            'the brinelark environments need Gymnasium: install brinelark with the "gym" extra\n',
        ),
        (IMPORT_BEFORE_GYMNASIUM, "False\nFalse True\nSpillSurveyEnv\n"),
        (IMPORT_AFTER_GYMNASIUM, "True\n"),
        (MADE_BY_MODULE_AND_ID, "MultiDiscrete([9 9])\n"),
    ],
)
def test_import_registers_by_name_and_frames_need_only_numpy(script, printed):
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == printed


def test_a_scenario_file_makes_the_same_environment(tmp_path):
    scenario = open_sea()
    path = tmp_path / "survey.toml"
    scenario.save(path)
    actions = [1, 2, 3, 4, 5, 6, 7, 8, 0]
    from_file = rollout(SpillSurveyEnv(str(path)), 3, actions)
    assert data_equivalence(from_file, rollout(SpillSurveyEnv(scenario), 3, actions), exact=True)


# --- Rewards -------------------------------------------------------------------


def test_rewards_are_the_weighted_terms_of_each_drone_added_up():
    weights = {"newly_detected": 2.0, "oil_in_view": 0.5, "coverage": 0.1, "distance": -0.05}
    seen = []

    def bonus(terms, drones, steps):
        seen.append((set(terms), drones.shape, steps.tolist()))
        return drones[:, :, 1] * 0.001  # per drone: its column

    env = SpillSurveyEnv(open_sea(), n_drones=2, sensor_radius=2, rewards=weights, reward_fn=bonus)
    env.reset(seed=4)
    for step, action in enumerate([[3, 7], [3, 7], [7, 3], [7, 3], [2, 2]], start=1):
        _, reward, _, _, info = env.step(action)
        terms = info["drone_reward_terms"]
        assert set(terms) == {*DEFAULT_WEIGHTS, "custom"}
        expected = sum(weights.get(t, DEFAULT_WEIGHTS[t]) * terms[t] for t in DEFAULT_WEIGHTS)
        expected = expected + terms["custom"]
        np.testing.assert_allclose(info["drone_rewards"], expected, rtol=1e-12)
        assert reward == info["drone_rewards"][0] + info["drone_rewards"][1]
        for name, values in terms.items():
            assert info["reward_terms"][name] == values[0] + values[1]
        np.testing.assert_array_equal(terms["custom"], 0.001 * info_columns(env))
        assert seen[-1][1:] == ((1, 2, 2), [step])
    # Moves of one cell: 1 straight, the square root of 2 diagonally; the two
    # drones met in one cell at the fourth step and flew on together.
    assert info["drone_reward_terms"]["distance"].tolist() == [np.sqrt(2)] * 2
    assert info["drone_reward_terms"]["collision"].tolist() == [1.0, 1.0]


def info_columns(env):
    return env.unwrapped._drones[0][:, 1]


def test_the_default_reward_pays_for_finding_oil_not_for_hovering_over_it():
    # A drone that sees only its own cell: parked on the one full cell it
    # earns nothing, oil in view or not; flown off to land and back after
    # more than forget_after steps, it finds the oil anew.
    env = SpillSurveyEnv(
        lone_cell(fuel=30), gaussian=False, base=(1, 1), sensor_radius=0, forget_after=5
    )
    env.reset(seed=0)
    rewards, in_view = [], []
    for action in [0, 0, 0, 1, 0, 0, 0, 0, 0, 5, 0, 1, 5]:
        _, reward, *_, info = env.step(action)
        rewards.append(reward)
        in_view.append(info["reward_terms"]["oil_in_view"])
    assert in_view == [1.0] * 3 + [0.0] * 6 + [1.0] * 2 + [0.0, 1.0]
    # Last seen at step 3, back at step 10: news; away for one step: not.
    assert rewards == [0.0] * 9 + [1.0] + [0.0] * 3


def test_weights_come_from_arguments_over_the_scenarios_env_table():
    env_table = {
        "rewards": {"coverage": 0.5, "distance": -1.0},
        "forget_after": 7,
        "observe": "full",
    }
    table = Scenario.from_dict({**open_sea().to_dict(), "env": env_table})
    env = SpillSurveyEnv(table, rewards={"distance": -2.0})
    assert env.rewards.weights == {**DEFAULT_WEIGHTS, "coverage": 0.5, "distance": -2.0}
    assert env.rewards.forget_after == 7 and env.observe == "full"
    other = SpillSurveyEnv(table, forget_after=3, observe="partial")
    assert other.rewards.forget_after == 3 and other.observe == "partial"
    # The table survives the scenario's TOML form.
    assert Scenario.from_toml(table.to_toml()).env == table.env


@pytest.mark.parametrize(
    ("env_table", "words"),
    [
        ({"rewards": {"speed": 1.0}}, "env.rewards: rewards has no term 'speed'"),
        ({"rewards": {"coverage": "much"}}, r"env.rewards: rewards\['coverage'\] must be a number"),
        ({"rewards": 3}, "env.rewards: rewards must be a mapping"),
        ({"forget_after": -2}, "env.forget_after: forget_after must not be negative"),
        ({"observe": "some"}, "env.observe: must be one of"),
        ({"drones": 2}, "env.drones: unknown key"),
    ],
)
def test_a_bad_env_table_is_refused_naming_its_key(env_table, words):
    table = Scenario.from_dict({**open_sea().to_dict(), "env": env_table})
    with pytest.raises(ScenarioError, match=words):
        SpillSurveyEnv(table)


@pytest.mark.parametrize(
    ("settings", "error", "words"),
    [
        ({"rewards": {"hover": 1.0}}, ValueError, "rewards has no term 'hover'"),
        ({"rewards": {"coverage": float("inf")}}, ValueError, "must be finite"),
        ({"rewards": [1.0]}, TypeError, "rewards must be a mapping"),
        ({"reward_fn": 3}, TypeError, "reward_fn must be callable"),
        ({"observe": "half"}, ValueError, "observe must be one of"),
        ({"forget_after": 1.5}, TypeError, "forget_after must be an integer"),
    ],
)
def test_bad_reward_settings_name_themselves(settings, error, words):
    with pytest.raises(error, match=words):
        SpillSurveyEnv(open_sea(), **settings)


def test_a_reward_fn_of_the_wrong_shape_is_refused():
    env = SpillSurveyEnv(open_sea(), n_drones=2, reward_fn=lambda t, d, s: np.zeros(3))
    env.reset(seed=0)
    with pytest.raises(ValueError, match=r"one value per drone, shape \(1, 2\)"):
        env.step([0, 0])


@pytest.mark.parametrize(
    "settings",
    [
        {"observe": "full"},
        {"observe": "full", "n_drones": 2, "obs_shape": (7, 9), "gaussian": False},
        {"n_drones": 3, "sensor_radius": 0, "obs_shape": (8, 10), "forget_after": 0},
        {"rewards": {"oil_in_view": 1.0}, "reward_fn": lambda t, d, s: -0.5},
        {"scenario": None},  # the packaged survey, as gym.make(ENV_ID) makes it
    ],
)
def test_gymnasiums_checker_passes_every_form(settings, agg):
    env = gym.make(ENV_ID, **{"scenario": open_sea(), **settings})
    check_env(env.unwrapped)
    env.close()


def test_registered_with_the_packaged_surveys_episode():
    assert gym.registry[ENV_ID].max_episode_steps == 150
    env = gym.make(ENV_ID)
    assert isinstance(env, gym.wrappers.TimeLimit) and env._max_episode_steps == 150
    assert env.unwrapped.max_steps == 150
    envs = gym.make_vec(ENV_ID, num_envs=2, scenario=open_sea(steps=40))
    assert envs.max_steps == 40  # the scenario ends first
    envs = gym.make_vec(ENV_ID, num_envs=2, max_episode_steps=12)
    assert envs.max_steps == 12


def test_the_map_file_is_read_once_per_environment(monkeypatch):
    from brinelark_tools import forcing

    reads = []
    original = forcing.load_map
    monkeypatch.setattr(forcing, "load_map", lambda *a, **k: reads.append(1) or original(*a, **k))
    env = SpillSurveyEnv(open_sea())
    envs = SpillSurveyVectorEnv(3, 1, open_sea(), max_steps=2)
    assert len(reads) == 2
    for seed in range(4):
        env.reset(seed=seed)
        envs.reset(seed=seed)
        for _ in range(3):
            envs.step(np.zeros(3, dtype=np.int64))  # and an autoreset
    assert len(reads) == 2


# --- One drone, one agent ------------------------------------------------------


def parallel_api_check(env, seed, steps):
    """What the parallel multi-agent API promises, checked as its own test
    suite checks it: dicts keyed by the live agents, observations in their
    agent's space, spaces that are the same objects call after call, agents
    emptied at the episode's end and possible_agents unchanged."""
    possible = list(env.possible_agents)
    for agent in possible:
        assert env.observation_space(agent) is env.observation_space(agent)
        assert env.action_space(agent) is env.action_space(agent)
    observations, infos = env.reset(seed=seed)
    assert env.agents == possible and env.num_agents == env.max_num_agents == len(possible)
    assert set(observations) == set(infos) == set(possible)
    for agent, observation in observations.items():
        assert observation in env.observation_space(agent)
    last = -1
    for step in range(steps):
        last = step
        live = list(env.agents)
        actions = {agent: env.action_space(agent).sample() for agent in live}
        result = env.step(actions)
        observations, rewards, terminations, truncations, infos = result
        for part in result:
            assert set(part) == set(live)
        for agent in live:
            assert observations[agent] in env.observation_space(agent)
            assert isinstance(rewards[agent], float)
            assert isinstance(terminations[agent], bool) and isinstance(truncations[agent], bool)
        if all(terminations.values()) or all(truncations.values()):
            assert env.agents == []
            break
        assert env.agents == live
    assert list(env.possible_agents) == possible
    return last


@pytest.mark.parametrize(
    "settings",
    [
        {},
        {"n_drones": 3, "obs_shape": (8, 10), "sensor_radius": 1.5},
        {"n_drones": 1, "observe": "full", "gaussian": False},
        {"rewards": {"oil_in_view": 1.0}, "reward_fn": lambda t, d, s: d[:, :, 0] * 0.01},
    ],
)
def test_parallel_env_keeps_the_parallel_api(settings):
    env = SpillSurveyParallelEnv(open_sea(steps=12), **settings)
    for agent in env.possible_agents:
        env.action_space(agent).seed(3)
    assert parallel_api_check(env, 5, 30) == 11  # the last of 12 steps ended it
    with pytest.raises(gym.error.ResetNeeded, match="no agent is flying"):
        env.step({})
    env.close()


def test_parallel_env_gives_each_drone_its_share_of_the_lone_environment():
    settings = {"n_drones": 3, "obs_shape": (12, 15), "sensor_radius": 2}
    env = SpillSurveyParallelEnv(open_sea(), **settings)
    lone = SpillSurveyEnv(open_sea(), **settings)
    observations, _ = env.reset(seed=9)
    observation, _ = lone.reset(seed=9)
    rng = np.random.default_rng(2)
    for _ in range(15):
        moves = rng.integers(0, 9, size=3)
        actions = {f"drone_{d}": int(moves[d]) for d in range(3)}
        observations, rewards, _, _, infos = env.step(actions)
        observation, reward, _, _, info = lone.step(moves)
        for d, agent in enumerate(env.possible_agents):
            mine = observations[agent]
            np.testing.assert_array_equal(mine["sensor"], observation["sensor"][d], strict=True)
            np.testing.assert_array_equal(mine["memory"], observation["memory"], strict=True)
            np.testing.assert_array_equal(mine["age"], observation["age"], strict=True)
            assert mine["position"].tolist() == observation["drones"][d].tolist()
            assert rewards[agent] == info["drone_rewards"][d]
            assert infos[agent]["reward_terms"] == {
                name: values[d] for name, values in info["drone_reward_terms"].items()
            }
        assert sum(rewards.values()) == pytest.approx(reward, rel=1e-12)
    assert env.state().shape == (24, 30) and env.state().max() <= 1.0


@pytest.mark.parametrize(
    ("actions", "error", "words"),
    [
        ({"drone_0": 1}, ValueError, r"no move for \['drone_1'\]"),
        ({"drone_0": 1, "drone_1": 2, "drone_7": 0}, ValueError, "not flying: .*drone_7"),
        ({"drone_0": 9, "drone_1": 0}, ValueError, "move of drone_0 must be an integer in 0..8"),
        ({"drone_0": 1.0, "drone_1": 0}, ValueError, "move of drone_0"),
        ([1, 2], TypeError, "actions must be a dict"),
    ],
)
def test_parallel_env_refuses_bad_actions_naming_the_agent(actions, error, words):
    env = SpillSurveyParallelEnv(open_sea())
    env.reset(seed=0)
    with pytest.raises(error, match=words):
        env.step(actions)
    with pytest.raises(KeyError, match="no agent 'pilot'"):
        env.observation_space("pilot")
