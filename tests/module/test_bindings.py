"""The three methods as Python sees them: argument names, order, defaults and
conversion, the translation of engine errors, the result of
get_normalized_density, and running without the interpreter lock."""

import gc
import weakref

import numpy as np
import pytest
from support import assert_sound

import brinelark

ROWS, COLS = 12, 17
NAMES = ["source_points", "contamination_position", "density", "x", "y", "u", "v", "wind_speed"]
EMPTY_ARGUMENTS = (
    np.zeros((0, 0), dtype=np.int32),
    np.zeros((0, 0)),
    np.zeros((0, 0)),
    np.zeros(0),
    np.zeros((0, 0)),
)


def sea(rows=ROWS, cols=COLS):
    """Water with land along the bottom row and the right column and an island."""
    grid = np.ones((rows, cols), dtype=np.int32)
    grid[-1, :] = 0
    grid[:, -1] = 0
    grid[3:6, 4:7] = 0
    return grid


def make(**kwargs):
    return brinelark.brinelark(sea(), **{"_random_seed": 7, **kwargs})


def state(sim):
    copied = {name: np.array(getattr(sim, name)) for name in NAMES}
    copied["normalized"] = sim.get_normalized_density(False)
    copied["smoothed"] = sim.get_normalized_density(True)
    return copied


def advance(sim, steps):
    """The states of `sim` (made on sea()) now and after each of `steps` steps,
    each one checked sound."""
    assert_sound(sim, sea())
    states = [state(sim)]
    for _ in range(steps):
        sim.step()
        assert_sound(sim, sea())
        states.append(state(sim))
    return states


def assert_same(a, b):
    if isinstance(a, list):
        assert len(a) == len(b)
        for x, y in zip(a, b, strict=True):
            assert_same(x, y)
        return
    assert a.keys() == b.keys()
    for key in a:
        np.testing.assert_array_equal(a[key], b[key], strict=True, err_msg=key)


def scenario(seed=1, particles=40):
    """Every reset argument given, each one distinct from the others."""
    rng = np.random.default_rng(seed)
    sources = np.array([[0, 7, 10], [2, 9, 15]], dtype=np.int32)
    v = rng.uniform(-0.3, 0.3, (ROWS, COLS))
    u = rng.uniform(-0.3, 0.3, (ROWS, COLS))
    wind = np.array([0.125, -0.25])
    positions = np.vstack([rng.uniform(0, 3, particles), rng.uniform(0, 4, particles)])
    return sources, v, u, wind, positions


# The engine's console lines stay out of the test output; tests that check
# them read them from the `console` fixture.
pytestmark = pytest.mark.usefixtures("console")


# --- reset: names, order, defaults -------------------------------------------


def test_reset_positional_order_and_keywords():
    sources, v, u, wind, positions = scenario()
    by_position = make()
    by_position.reset(5, sources, v, u, wind, positions)
    by_keyword = make()
    by_keyword.reset(
        _contamination_position=positions,
        _u=u,
        _wind_speed=wind,
        _v=v,
        _source_points_pos=sources,
        _seed=5,
    )
    assert_same(advance(by_position, 3), advance(by_keyword, 3))

    # Each keyword reaches the member of its own name; third is _v, fourth _u.
    again = make()
    again.reset(5, sources, v, u, wind, positions)
    np.testing.assert_array_equal(again.source_points, sources, strict=True)
    np.testing.assert_array_equal(again.v, v, strict=True)
    np.testing.assert_array_equal(again.u, u, strict=True)
    np.testing.assert_array_equal(again.wind_speed, wind, strict=True)
    np.testing.assert_array_equal(again.contamination_position, positions, strict=True)


@pytest.mark.parametrize("u_first", [False, True])
def test_reset_u_and_v_by_keyword_only(u_first):
    _, v, u, _, _ = scenario()
    sim = make()
    if u_first:
        sim.reset(_u=u, _v=v)
    else:
        sim.reset(_v=v, _u=u)
    np.testing.assert_array_equal(sim.u, u, strict=True)
    np.testing.assert_array_equal(sim.v, v, strict=True)


def test_swapped_currents_move_particles_differently():
    sources, v, u, wind, positions = scenario()
    straight, swapped = make(), make()
    straight.reset(5, sources, v, u, wind, positions)
    swapped.reset(5, sources, u, v, wind, positions)
    straight.step()
    swapped.step()
    assert not np.array_equal(straight.contamination_position, swapped.contamination_position)


def test_reset_defaults_are_empty_and_keep_the_seed():
    omitted, explicit = make(), make()
    omitted.reset()
    explicit.reset(-1, *EMPTY_ARGUMENTS)
    assert_same(advance(omitted, 3), advance(explicit, 3))

    # -1 does not re-seed: a simulator constructed with seed 7 and reset
    # without one runs like any simulator reset with seed 7.
    reseeded = make(_random_seed=123)
    reseeded.reset(7)
    fresh = make()
    fresh.reset()
    assert_same(advance(reseeded, 2), advance(fresh, 2))


def test_reset_argument_names():
    sim = make()
    for name in ("seed", "_sources", "_source_points", "u", "_wind", "_contamination"):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            sim.reset(**{name: np.zeros((0, 0))})
    with pytest.raises(TypeError):
        sim.reset(-1, *EMPTY_ARGUMENTS, np.zeros((0, 0)))
    with pytest.raises(TypeError):
        sim.step(1)
    with pytest.raises(TypeError):
        sim.get_normalized_density(True, True)
    with pytest.raises(TypeError):
        sim.get_normalized_density(_gaussian=True)


# --- reset: conversions -------------------------------------------------------


@pytest.mark.parametrize(
    "seed",
    [5, np.int64(5), np.int32(5), np.uint8(5)],
    ids=["int", "int64", "int32", "uint8"],
)
def test_seed_integer_types(seed):
    expected, sim = make(), make()
    expected.reset(5)
    sim.reset(seed)
    assert_same(advance(sim, 2), advance(expected, 2))


@pytest.mark.parametrize("seed", [2**31 - 1, -(2**31), True])
def test_seed_range_limits_are_accepted(seed):
    sim = make()
    sim.reset(seed)
    sim.step()


def check_untouched(call):
    """call(sim) must raise TypeError before any engine code runs: the
    scenario and the random stream stay as they were."""
    sim, twin = make(), make()
    sim.reset()
    twin.reset()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(sim)
    assert_same(advance(sim, 2), advance(twin, 2))


@pytest.mark.parametrize(
    "seed",
    [
        3.0,
        np.float64(3.0),
        np.float32(3.0),
        np.longdouble(3.0),
        2**31,
        -(2**31) - 1,
        "3",
        None,
        [3],
    ],
    ids=["float", "float64", "float32", "longdouble", "2**31", "below-int", "str", "None", "list"],
)
def test_seed_type_errors(seed):
    check_untouched(lambda sim: sim.reset(seed))
    check_untouched(lambda sim: sim.reset(_seed=seed))


@pytest.mark.parametrize(
    "wind",
    [
        [0.25, -0.5],
        (0.25, -0.5),
        np.array([0.25, -0.5]),
        np.array([[0.25], [-0.5]]),
        np.array([[0.25, -0.5]]).T,
        np.array([0.25, -0.5], dtype=np.float32),
        np.array([1, 0]),
    ],
    ids=["list", "tuple", "(2,)", "(2,1)", "(2,1)-transposed-view", "float32", "int"],
)
def test_wind_speed_accepted(wind):
    sim = make()
    sim.reset(_wind_speed=wind)
    expected = np.asarray(wind, dtype=np.float64).reshape(2)
    np.testing.assert_array_equal(sim.wind_speed, expected, strict=True)


@pytest.mark.parametrize(
    "wind",
    [np.zeros((1, 2)), np.zeros((2, 2)), np.zeros((2, 1, 1)), 0.5, [[0.1, 0.2]]],
    ids=["(1,2)", "(2,2)", "3-D", "scalar", "nested-row"],
)
def test_wind_speed_type_errors(wind):
    check_untouched(lambda sim: sim.reset(_wind_speed=wind))


def test_float_source_points_are_truncated(sound):
    sim = make()
    sim.reset(_source_points_pos=[[-0.9, 7.99, 10.5], [2.2, 9.7, 15.01]])
    sound(sim, sea(), currents_supplied=False)
    np.testing.assert_array_equal(
        sim.source_points, np.array([[0, 7, 10], [2, 9, 15]], dtype=np.int32), strict=True
    )
    # With no particles given, one starts on each source.
    np.testing.assert_array_equal(sim.contamination_position, [[0.0, 7.0, 10.0], [2.0, 9.0, 15.0]])


def test_array_arguments_are_copied():
    sources, v, u, wind, positions = scenario()
    sim, twin = make(), make()
    sim.reset(5, sources, v, u, wind, positions)
    twin.reset(5, sources.copy(), v.copy(), u.copy(), wind.copy(), positions.copy())
    for array in (sources, v, u, wind, positions):
        array[...] = 0
    assert_same(advance(sim, 2), advance(twin, 2))


def test_array_arguments_of_any_layout():
    sources, v, u, wind, positions = scenario()
    sim, twin = make(), make()
    sim.reset(5, sources, v, u, wind, positions)
    twin.reset(
        5,
        sources.astype(np.int64).tolist(),
        np.asfortranarray(v),
        np.repeat(u, 2, axis=1)[:, ::2],
        wind.tolist(),
        np.ascontiguousarray(positions),
    )
    assert_same(advance(sim, 2), advance(twin, 2))


@pytest.mark.parametrize("keyword", ["_source_points_pos", "_v", "_u", "_contamination_position"])
@pytest.mark.parametrize(
    "value",
    [np.zeros((2, 3, 1)), np.float64(1.0), 1, "abc", None, [[1.0, 2.0], [3.0]]],
    ids=["3-D", "numpy-scalar", "int", "str", "None", "ragged"],
)
def test_matrix_argument_type_errors(keyword, value):
    check_untouched(lambda sim: sim.reset(**{keyword: value}))


# The sanitizer's allocator aborts on a request this large.
@pytest.mark.not_sanitized
def test_huge_argument_is_memory_error():
    sim = make()
    sim.reset()
    # 16 TiB of doubles, viewed from one element: the conversion's copy fails.
    huge = np.broadcast_to(np.float64(1.0), (2, 2**40))
    with pytest.raises(MemoryError):
        sim.reset(_contamination_position=huge)
    sim.step()


# --- Engine errors ------------------------------------------------------------


# One case of each kind of refusal; tests/cpp/test_reset.cpp holds every
# message of each kind. Lists as well as arrays, to go through the conversions.
@pytest.mark.parametrize(
    "kwargs, message, refusal",
    [
        (
            {"_source_points_pos": [[1, 1], [1, 1]]},
            "bad source points shape 2x2 when it should be 3x2",
            "source",
        ),
        (
            {"_source_points_pos": [[0, 12, 0], [0, 0, 0]]},
            "bad source point position 12,0 is out of bounds",
            "source",
        ),
        (
            {"_source_points_pos": np.array([[0, 3, 0], [0, 4, 0]], dtype=np.int32)},
            "bad source point position 3,4 is not visitable",
            "source",
        ),
        (
            {"_wind_speed": [1.0, 2.0, 3.0]},
            "bad wind speed shape 1x3 when it should be 2x1",
            "wind",
        ),
        ({"_wind_speed": np.array([np.inf, 0.0])}, "bad wind speed value inf", "wind"),
        (
            {"_contamination_position": np.ones((3, 5))},
            "bad contamination position shape 5x3 when it should be 2xN",
            "positions",
        ),
        (
            {"_contamination_position": [[1.0], [np.nan]]},
            "bad contamination position 1.000000,nan is out of bounds",
            "positions",
        ),
        (
            {"_u": np.zeros((COLS, ROWS)), "_v": np.zeros((COLS, ROWS))},
            "bad u or v shape 12x17  12x17 when it should be 17x12",
            "currents",
        ),
        (
            {"_u": np.zeros((ROWS, COLS)), "_v": np.where(np.eye(ROWS, COLS, 3) > 0, np.nan, 0.0)},
            "bad u or v value nan at 0,3",
            "currents",
        ),
    ],
    ids=[
        "source-shape",
        "source-out",
        "source-on-land",
        "wind-shape",
        "wind-value",
        "positions-shape",
        "position-out",
        "currents-shape",
        "currents-value",
    ],
)
def test_reset_errors(kwargs, message, refusal, console):
    sim = make()
    console.readouterr()
    with pytest.raises(RuntimeError) as info:
        sim.reset(**kwargs)
    assert type(info.value) is RuntimeError
    assert str(info.value) == message
    # What the refusal is about, for callers that name the input to blame.
    assert info.value.refusal == refusal
    assert console.readouterr().out == message + "\n"
    # A failed reset leaves no scenario to step on.
    for call in (sim.step, sim.get_normalized_density):
        with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
            call()


def test_failed_reset_after_a_good_one(console):
    sim = make()
    sim.reset()
    sim.step()
    with pytest.raises(RuntimeError, match="bad wind speed shape"):
        sim.reset(_wind_speed=[1.0, 2.0, 3.0])
    with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
        sim.step()
    sim.reset()
    sim.step()


def test_map_without_water(console):
    sim = brinelark.brinelark(np.zeros((4, 5), dtype=np.int32), _random_seed=1)
    console.readouterr()
    with pytest.raises(RuntimeError) as info:
        sim.reset()
    assert str(info.value) == "map has no visitable cells"
    assert info.value.refusal == "map"
    assert console.readouterr().out == "map has no visitable cells\n"
    # Without sources there is nothing to draw.
    empty = brinelark.brinelark(
        np.zeros((4, 5), dtype=np.int32), _random_seed=1, _number_of_sources=0
    )
    empty.reset()
    empty.step()
    assert not empty.get_normalized_density().any()


@pytest.mark.parametrize("method", ["step", "get_normalized_density"])
def test_not_initiated_before_reset(method):
    sim = make()
    with pytest.raises(RuntimeError) as info:
        getattr(sim, method)()
    assert type(info.value) is RuntimeError
    assert str(info.value) == "Environment not initiated!"
    assert info.value.refusal == "not_initiated"
    # Nor after a reset whose arguments did not convert.
    with pytest.raises(TypeError):
        sim.reset(3.0)
    with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
        getattr(sim, method)()


# --- get_normalized_density ---------------------------------------------------


@pytest.fixture
def crowded():
    """A scenario whose density is uneven enough that smoothing shows."""
    sim = make(_flow=20.0, _gamma=0.5)
    sim.reset(_u=np.zeros((ROWS, COLS)), _v=np.zeros((ROWS, COLS)), _wind_speed=[0.0, 0.0])
    for _ in range(3):
        sim.step()
    return sim


@pytest.mark.parametrize(
    "gaussian, smoothed",
    [
        (True, True),
        (1, True),
        (2.5, True),
        (np.True_, True),
        (False, False),
        (0, False),
        (0.0, False),
        (None, False),
        (np.False_, False),
    ],
)
def test_gaussian_argument(crowded, gaussian, smoothed):
    plain = crowded.get_normalized_density(False)
    smooth = crowded.get_normalized_density(True)
    assert not np.array_equal(plain, smooth)
    np.testing.assert_array_equal(crowded.get_normalized_density(), smooth, strict=True)
    expected = smooth if smoothed else plain
    np.testing.assert_array_equal(crowded.get_normalized_density(gaussian), expected, strict=True)
    np.testing.assert_array_equal(
        crowded.get_normalized_density(gaussian=gaussian), expected, strict=True
    )


@pytest.mark.parametrize(
    "gaussian", ["yes", "", [], [1], object()], ids=["str", "empty-str", "list", "list-1", "object"]
)
def test_gaussian_type_errors(crowded, gaussian):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        crowded.get_normalized_density(gaussian)


def test_plain_density_is_counts_over_capacity(crowded):
    water = sea() == 1
    expected = np.where(water, crowded.density / 5.0, 0.0)
    np.testing.assert_array_equal(crowded.get_normalized_density(False), expected)


@pytest.mark.parametrize("gaussian", [False, True])
def test_normalized_density_is_an_independent_array(gaussian):
    sim = make(_flow=20.0)
    sim.reset()
    sim.step()
    result = sim.get_normalized_density(gaussian)
    assert type(result) is np.ndarray
    assert result.dtype == np.float64
    assert result.shape == (ROWS, COLS)
    assert result.flags.f_contiguous
    assert result.strides == (8, 8 * ROWS)
    assert result.flags.writeable
    assert result.base is not sim

    again = sim.get_normalized_density(gaussian)
    assert not np.shares_memory(result, again)
    assert not np.shares_memory(result, sim.density)
    kept = result.copy()

    # Later steps do not reach it, and writing into it does not reach the engine.
    for _ in range(3):
        sim.step()
    assert not np.array_equal(sim.get_normalized_density(gaussian), kept)
    np.testing.assert_array_equal(result, kept, strict=True)
    density = sim.density.copy()
    result[...] = 42.0
    np.testing.assert_array_equal(sim.density, density, strict=True)
    assert not (sim.get_normalized_density(gaussian) == 42.0).any()

    # It does not keep the instance alive.
    alive = weakref.ref(sim)
    del sim
    gc.collect()
    assert alive() is None
    assert (result == 42.0).all()


# --- Integer arrays beyond 32 bits -------------------------------------------


@pytest.mark.parametrize(
    "sources, culprit",
    [
        (np.array([[2**32 + 3], [2**32 + 3]]), "4294967299"),
        ([[2**32 + 3], [3]], "4294967299"),
        (np.array([[3], [2**64 - 1]], dtype=np.uint64), "18446744073709551615"),
        ([[3], [-(2**31) - 1]], "-2147483649"),
        (np.array([[3.0], [1e10]]), "10000000000.0"),
    ],
    ids=["int64", "int-list", "uint64", "below", "float"],
)
def test_source_points_beyond_int_are_refused(sources, culprit, console):
    sim, twin = make(_number_of_sources=1), make(_number_of_sources=1)
    sim.reset(3)
    twin.reset(3)
    console.readouterr()
    with pytest.raises(OverflowError) as info:
        sim.reset(4, _source_points_pos=sources)
    assert str(info.value) == (
        f"_source_points_pos holds {culprit}, "
        "outside the 32-bit integer range -2147483648 to 2147483647"
    )
    # Refused before the engine runs: nothing printed, the scenario and the
    # random stream as they were.
    assert console.readouterr().out == ""
    assert_same(advance(sim, 2), advance(twin, 2))


@pytest.mark.parametrize(
    "dtype", [np.int8, np.uint8, np.int16, np.uint32, np.int64, np.uint64, np.float32]
)
def test_source_points_of_any_dtype_within_int(dtype):
    sources, v, u, wind, positions = scenario()
    given, expected = make(), make()
    given.reset(5, sources.astype(dtype), v, u, wind, positions)
    expected.reset(5, sources, v, u, wind, positions)
    assert_same(advance(given, 3), advance(expected, 3))
