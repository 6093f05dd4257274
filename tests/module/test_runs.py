"""The engine's additions for whole runs: advance, the scalar read-back,
forcing replaced between steps, arrival times, the quiet console, the density
written into a given array, advance_all and advance_and_observe (with the
drones' look of survey_footprints). Results are checked against the
Python model of the engine, against hand-computed moves, and against twins
run one call at a time."""

import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from test_step import SCENARIOS, bay, coast, water

import brinelark

CASES = {case[0]: case[1:] for case in SCENARIOS}
SCENARIO_IDS = [case[0] for case in SCENARIOS]


def twins(grid, ctor, reset):
    made = []
    for _ in range(2):
        sim = brinelark.brinelark(grid, **ctor)
        sim.reset(**reset)
        made.append(sim)
    return made


def assert_same_run(a, b):
    for name in ("contamination_position", "density", "source_points", "wind_speed"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name), err_msg=name, strict=True)
    for mine, theirs in zip(a.currents(), b.currents(), strict=True):
        np.testing.assert_array_equal(mine, theirs, strict=True)
    assert (a.step_count, a.fuel_left, a.initiated) == (b.step_count, b.fuel_left, b.initiated)


# --- advance and the read-back -------------------------------------------------


@pytest.mark.parametrize("name", SCENARIO_IDS)
def test_advance_is_that_many_steps(capfd, name):
    """advance(n) leaves what n calls of step leave on a twin, prints the
    twin's lines, and leaves the random stream where n steps leave it (the
    next steps of both agree too)."""
    grid, ctor, reset, steps = CASES[name]
    sim, twin = twins(grid, ctor, reset)
    capfd.readouterr()
    first = steps // 2
    sim.advance(first)
    advanced = capfd.readouterr().out
    for _ in range(first):
        twin.step()
    assert capfd.readouterr().out == advanced
    assert_same_run(sim, twin)
    assert sim.step_count == first
    sim.advance(0)
    sim.advance(steps - first)
    advanced = capfd.readouterr().out
    for _ in range(steps - first):
        twin.step()
    assert capfd.readouterr().out == advanced
    assert_same_run(sim, twin)
    sim.step()
    twin.step()
    assert_same_run(sim, twin)


def test_read_back_of_the_construction_and_the_state(capfd):
    sim = brinelark.brinelark(bay(), 2.5, 0.0, 0.0, 0.0, 3.0, 2, 4, 17, 123, True)
    expected = dict(
        dt=2.5,
        kw=0.0,
        kc=0.0,
        gamma=0.0,
        flow=3.0,
        number_of_sources=2,
        max_contamination_value=4,
        random_seed=123,
        triangular=True,
    )
    assert {name: getattr(sim, name) for name in expected} == expected
    assert (sim.step_count, sim.fuel_left, sim.initiated) == (0, 17, False)
    sim.reset(77)
    # reset with a seed takes it as the simulator's seed
    assert (sim.random_seed, sim.initiated) == (77, True)
    sim.advance(40)
    # Nothing moves a particle but a diversion from a full cell, so each of
    # the 17 units of fuel is one particle more beside the two at the sources.
    assert (sim.step_count, sim.fuel_left) == (40, 0)
    assert sim.contamination_position.shape == (2, 19)
    with pytest.raises(AttributeError):
        sim.step_count = 3
    for name in expected:
        with pytest.raises(AttributeError):
            setattr(sim, name, getattr(sim, name))


def test_advance_refusals(capfd):
    sim = brinelark.brinelark(water(3, 3), _random_seed=1)
    with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
        sim.advance(3)
    sim.reset()
    with pytest.raises(ValueError, match="steps must not be negative, got -1"):
        sim.advance(-1)
    with pytest.raises(TypeError):
        sim.advance(2.0)
    assert sim.step_count == 0


# --- forcing between steps -------------------------------------------------------


@pytest.mark.parametrize(
    "name", ["tall-supplied-currents", "wide-supplied-currents", "tall-supplied-currents-land"]
)
def test_set_currents_before_the_first_step_is_reset_with_them(capfd, name):
    """Supplied at reset or set just after it: the same run, on tall and wide maps."""
    grid, ctor, reset, steps = CASES[name]
    direct = brinelark.brinelark(grid, **ctor)
    direct.reset(**reset)
    later = brinelark.brinelark(grid, **ctor)
    zeros = np.zeros_like(reset["_u"])
    later.reset(**{**reset, "_u": zeros, "_v": zeros})
    later.set_currents(reset["_u"], reset["_v"])
    for sim in (direct, later):
        sim.advance(steps)
    assert_same_run(direct, later)


@pytest.mark.parametrize("name", ["coast-cellular", "coast-triangular", "bay-cellular-full-cells"])
def test_currents_feed_back_in_map_orientation(capfd, name):
    """Generated fields, read with currents() and set again, change nothing;
    on these non-square maps a transpose would not even fit."""
    grid, ctor, reset, steps = CASES[name]
    alone, fed_back = twins(grid, ctor, reset)
    u, v = fed_back.currents()
    assert u.shape == v.shape == grid.shape
    np.testing.assert_array_equal(u, fed_back.u.T)
    np.testing.assert_array_equal(v, fed_back.v.T)
    u[:] = 99.0  # new arrays: writing them touches nothing
    fed_back.set_currents(*alone.currents())
    alone.advance(steps)
    fed_back.advance(steps)
    np.testing.assert_array_equal(alone.contamination_position, fed_back.contamination_position)
    np.testing.assert_array_equal(alone.density, fed_back.density)
    got_u, got_v = fed_back.currents()
    np.testing.assert_array_equal(got_u, fed_back.u)
    np.testing.assert_array_equal(got_v, fed_back.v)


def test_a_forcing_change_moves_by_the_new_values(capfd):
    """gamma 0: a particle moves by ((kc * current + kw * wind) * dt) exactly,
    the row by v and the column by u of its own cell, with the forcing set
    last before the step."""
    rows, cols = 5, 7
    sim = brinelark.brinelark(
        water(rows, cols),
        _dt=0.5,
        _kw=0.5,
        _kc=2.0,
        _gamma=0.0,
        _number_of_sources=0,
        _source_fuel=0,
        _random_seed=4,
    )
    start = np.array([[2.25], [3.75]])
    sim.reset(
        _u=np.zeros((rows, cols)),
        _v=np.zeros((rows, cols)),
        _wind_speed=np.array([0.0, 0.0]),
        _contamination_position=start,
    )
    sim.step()
    np.testing.assert_array_equal(sim.contamination_position, start)

    u = np.zeros((rows, cols))
    v = np.zeros((rows, cols))
    v[2, 3], u[2, 3] = 0.75, -1.25  # the particle's cell
    v[3, 3], u[2, 2] = 40.0, 40.0  # neighbours it must not read
    sim.set_currents(u, v)
    sim.set_wind([0.5, 1.0])
    sim.step()
    row = 2.25 + (2.0 * 0.75 + 0.5 * 0.5) * 0.5
    col = 3.75 + (2.0 * -1.25 + 0.5 * 1.0) * 0.5
    assert (row, col) == (3.125, 2.75)
    np.testing.assert_array_equal(sim.contamination_position, [[row], [col]])
    assert sim.density[3, 2] == 1 and sim.density.sum() == 1
    assert sim.step_count == 2
    np.testing.assert_array_equal(sim.wind_speed, [0.5, 1.0])


def test_forcing_change_keeps_the_random_stream(capfd):
    """set_currents and set_wind draw nothing: set to what they were, the run
    goes on as its twin's."""
    grid, ctor, reset, steps = CASES["coast-cellular"]
    a, b = twins(grid, ctor, reset)
    a.advance(5)
    b.advance(5)
    b.set_currents(*b.currents())
    b.set_wind(b.wind_speed.copy())
    a.advance(steps)
    b.advance(steps)
    assert_same_run(a, b)


NAN, INF = math.nan, math.inf


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda s: s.set_currents(np.zeros((4, 6)), np.zeros((6, 4))),
            "bad u or v shape 6x4  4x6 when it should be 6x4",
        ),
        (
            lambda s: s.set_currents(np.zeros((0, 0)), np.zeros((0, 0))),
            "bad u or v shape 0x0  0x0 when it should be 6x4",
        ),
        (lambda s: s.set_wind(np.zeros(3)), "bad wind speed shape 1x3 when it should be 2x1"),
        (lambda s: s.set_wind([]), "bad wind speed shape 1x0 when it should be 2x1"),
        (lambda s: s.set_wind([0.0, INF]), "bad wind speed value inf"),
        (lambda s: s.set_wind([-INF, NAN]), "bad wind speed value -inf"),
    ],
)
def test_forcing_refusals_are_printed_and_change_nothing(capfd, call, message):
    grid, ctor, reset = water(4, 6), dict(_random_seed=3, _gamma=0.5), dict()
    sim, twin = twins(grid, ctor, reset)
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="^" + message.replace("(", r"\(") + "$"):
        call(sim)
    assert capfd.readouterr().out == message + "\n"
    assert sim.initiated
    sim.advance(3)
    twin.advance(3)
    assert_same_run(sim, twin)


def test_first_non_finite_current_by_rows_u_before_v(capfd):
    """Row by row, then column, and u before v within a cell."""
    rows, cols = 3, 4
    sim = brinelark.brinelark(water(rows, cols), _random_seed=3)
    sim.reset()
    u, v = np.zeros((rows, cols)), np.zeros((rows, cols))
    cases = [
        ({"v": (0, 3, NAN), "u": (1, 0, INF)}, "bad u or v value nan at 0,3"),
        ({"v": (2, 1, -INF), "u": (2, 1, INF)}, "bad u or v value inf at 2,1"),
        ({"v": (1, 1, INF), "u": (1, 2, NAN)}, "bad u or v value inf at 1,1"),
    ]
    for bad, message in cases:
        fields = {"u": u.copy(), "v": v.copy()}
        for name, (r, c, value) in bad.items():
            fields[name][r, c] = value
        fresh = brinelark.brinelark(water(rows, cols), _random_seed=3)
        for call in (
            lambda f=fields: sim.set_currents(f["u"], f["v"]),
            lambda f=fields, s=fresh: s.reset(_u=f["u"], _v=f["v"]),
        ):
            capfd.readouterr()
            with pytest.raises(RuntimeError, match="^" + message + "$"):
                call()
            assert capfd.readouterr().out == message + "\n"


def test_non_finite_forcing_is_refused_by_reset_in_its_stage(capfd):
    """The wind is checked in the wind stage: before the particle positions;
    the currents after them. A refused reset leaves the simulator not initiated."""
    sim = brinelark.brinelark(water(3, 3), _random_seed=3, _number_of_sources=1)
    bad_positions = np.array([[5.0], [0.5]])
    with pytest.raises(RuntimeError, match="^bad wind speed value nan$"):
        sim.reset(_wind_speed=np.array([NAN, 0.0]), _contamination_position=bad_positions)
    u = np.full((3, 3), NAN)
    with pytest.raises(RuntimeError, match="^bad contamination position 5.000000,0.500000"):
        sim.reset(_u=u, _v=u, _contamination_position=bad_positions)
    assert not sim.initiated
    with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
        sim.set_wind([0.0, 0.0])
    with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
        sim.set_currents(np.zeros((3, 3)), np.zeros((3, 3)))
    with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
        sim.currents()
    # generated fields are never refused, whatever they hold
    sim.reset(_wind_speed=np.array([1e300, -1e300]))
    sim.advance(2)


# --- arrival times ---------------------------------------------------------------


def recomputed_arrival(history):
    """first_arrival from the density after reset (step 0) and after each step."""
    arrival = np.full(history[0].shape, -1, dtype=np.int32)
    for step, density in enumerate(history):
        arrival[(arrival < 0) & (density > 0)] = step
    return arrival


@pytest.mark.parametrize(
    "name",
    [
        "coast-cellular",
        "bay-cellular-full-cells",
        "particles-leave",
        "releases-outside",
        "heavy-emission-limited-fuel",
        "edge-diversions",
        "wide-supplied-currents",
    ],
)
def test_first_arrival_against_the_density_history(capfd, name):
    grid, ctor, reset, steps = CASES[name]
    sim = brinelark.brinelark(grid, **ctor)
    assert sim.first_arrival.shape == (0, 0)
    sim.track_arrival()
    sim.reset(**reset)
    history = [sim.density.copy()]
    left_again = False
    for _ in range(steps):
        before = sim.density.copy()
        sim.step()
        history.append(sim.density.copy())
        left_again |= bool(np.any((before > 0) & (sim.density == 0)))
        np.testing.assert_array_equal(sim.first_arrival, recomputed_arrival(history), strict=True)
    assert sim.first_arrival.dtype == np.int32 and sim.first_arrival.shape == grid.shape
    if name in ("coast-cellular", "particles-leave", "releases-outside"):
        assert left_again, "the scenario should see cells emptied again"

    # a second reset starts the record again, with the cells it fills at 0
    old = sim.first_arrival
    kept = old.copy()
    sim.reset(**reset)
    np.testing.assert_array_equal(sim.first_arrival, np.where(sim.density > 0, 0, -1))
    np.testing.assert_array_equal(old, kept)  # an old view keeps what it showed


@settings(
    max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(
    rows=st.integers(1, 9),
    cols=st.integers(1, 9),
    land=st.floats(0.0, 0.6),
    seed=st.integers(0, 2**31 - 1),
    gamma=st.sampled_from([0.0, 0.3, 1.0, 3.0]),
    capacity=st.integers(0, 4),
    sources=st.integers(0, 3),
    steps=st.integers(1, 12),
    on_at=st.integers(0, 6),
)
def test_first_arrival_on_random_scenarios(
    capfd, rows, cols, land, seed, gamma, capacity, sources, steps, on_at
):
    """Random maps and coefficients; tracking switched on after `on_at` steps
    (0: before reset), then a second reset."""
    grid = (np.random.default_rng(seed).random((rows, cols)) >= land).astype(np.int32)
    if sources and not grid.any():
        grid[0, 0] = 1
    sim = brinelark.brinelark(
        grid,
        _dt=1.0,
        _gamma=gamma,
        _flow=2.5,
        _number_of_sources=sources,
        _max_contamination_value=capacity,
        _source_fuel=40,
        _random_seed=seed,
    )
    sim.console = False
    if on_at == 0:
        sim.track_arrival()
    sim.reset()
    history = [sim.density.copy()]
    for step in range(1, steps + 1):
        if step == on_at:
            sim.track_arrival()
            history = [sim.density.copy()]
            start = step - 1
        sim.step()
        history.append(sim.density.copy())
    if on_at > steps:
        assert sim.first_arrival.shape == (0, 0)
        return
    expected = recomputed_arrival(history)
    if on_at:
        expected[expected >= 0] += start
    np.testing.assert_array_equal(sim.first_arrival, expected, strict=True)
    sim.reset()
    np.testing.assert_array_equal(sim.first_arrival, np.where(sim.density > 0, 0, -1))


def test_tracking_switched_on_mid_run_and_off(capfd):
    grid, ctor, reset, _ = CASES["coast-cellular"]
    tracked, plain = twins(grid, ctor, reset)
    tracked.advance(4)
    plain.advance(4)
    tracked.track_arrival(True)
    np.testing.assert_array_equal(tracked.first_arrival, np.where(tracked.density > 0, 4, -1))
    history = [tracked.density.copy()]
    for _ in range(6):
        tracked.step()
        plain.step()
        history.append(tracked.density.copy())
    expected = recomputed_arrival(history)
    expected[expected >= 0] += 4
    np.testing.assert_array_equal(tracked.first_arrival, expected)
    tracked.track_arrival(True)  # on again keeps the record
    np.testing.assert_array_equal(tracked.first_arrival, expected)
    view = tracked.first_arrival
    tracked.track_arrival(False)
    assert tracked.first_arrival.shape == (0, 0)
    np.testing.assert_array_equal(view, expected)
    tracked.advance(3)
    plain.advance(3)
    # tracking changes no result
    assert_same_run(tracked, plain)
    assert not view.flags.writeable


def test_first_arrival_before_any_reset(capfd):
    sim = brinelark.brinelark(water(2, 3), _random_seed=1)
    sim.track_arrival()
    np.testing.assert_array_equal(sim.first_arrival, np.full((2, 3), -1))
    sim.reset(_contamination_position=np.array([[1.5], [0.5]]))
    np.testing.assert_array_equal(sim.first_arrival, [[-1, -1, -1], [0, -1, -1]])


# --- the quiet console -----------------------------------------------------------

NOISY = ["releases-outside", "no-room-2x2", "capacity-zero", "bay-cellular-full-cells"]


@pytest.mark.parametrize("name", NOISY)
def test_quiet_console_counts_what_the_loud_one_prints(capfd, name):
    grid, ctor, reset, steps = CASES[name]
    loud, quiet = twins(grid, ctor, reset)
    assert loud.console and quiet.diagnostics == {}
    quiet.console = False
    capfd.readouterr()
    quiet.advance(steps)
    assert capfd.readouterr().out == ""
    loud.advance(steps)
    lines = capfd.readouterr().out.splitlines()
    assert lines
    counts = {}
    for line in lines:
        counts[line] = counts.get(line, 0) + 1
    assert quiet.diagnostics == counts
    assert loud.diagnostics == {}
    assert_same_run(loud, quiet)


def test_quiet_console_counts_refusals_by_their_fixed_text(capfd):
    sim = brinelark.brinelark(water(3, 3), _random_seed=1)
    sim.console = False
    sim.reset()
    for _ in range(2):
        with pytest.raises(RuntimeError, match="bad wind speed shape 1x3"):
            sim.set_wind([1.0, 2.0, 3.0])
    with pytest.raises(RuntimeError, match="bad u or v value nan at 0,0"):
        sim.set_currents(np.full((3, 3), NAN), np.zeros((3, 3)))
    assert capfd.readouterr().out == ""
    assert sim.diagnostics == {
        "bad wind speed shape %dx%d when it should be 2x1": 2,
        "bad u or v value %f at %d,%d": 1,
    }
    snapshot = sim.diagnostics
    snapshot.clear()  # a copy
    assert len(sim.diagnostics) == 2
    sim.console = True
    with pytest.raises(RuntimeError):
        sim.set_wind([])
    assert capfd.readouterr().out == "bad wind speed shape 1x0 when it should be 2x1\n"


# --- the density into a given array ----------------------------------------------


def layouts(rows, cols):
    structured = np.zeros((rows, cols), dtype=[("flag", "u1"), ("value", "<f8")])
    return {
        "C": lambda: np.zeros((rows, cols)),
        "F": lambda: np.zeros((rows, cols), order="F"),
        "batch slice": lambda: np.zeros((3, rows, cols))[1],
        "F batch slice": lambda: np.zeros((3, rows, cols), order="F")[2],
        "every other": lambda: np.zeros((2 * rows, 3 * cols))[::2, ::3],
        "reversed": lambda: np.zeros((rows, cols))[::-1, ::-1],
        "unaligned field": lambda: structured.copy()["value"],
    }


@pytest.mark.parametrize("layout", list(layouts(1, 1)))
@pytest.mark.parametrize("gaussian", [True, False])
def test_density_into_any_layout(capfd, layout, gaussian):
    grid, ctor, reset, steps = CASES["coast-cellular"]
    (sim,) = twins(grid, ctor, reset)[:1]
    sim.advance(steps)
    want = sim.get_normalized_density(gaussian)
    out = layouts(*grid.shape)[layout]()
    out[...] = np.nan  # every element is written
    sim.get_normalized_density_into(out, gaussian)
    np.testing.assert_array_equal(out, want, strict=True)
    assert np.array_equal(np.signbit(out), np.signbit(want))


@pytest.mark.parametrize(
    "out, error, message",
    [
        (np.zeros((12, 9), dtype=np.float32), TypeError, "float64, got dtype float32"),
        (np.zeros((12, 9), dtype=">f8"), TypeError, "float64, got dtype >f8"),
        ([[0.0] * 9] * 12, TypeError, "numpy array of float64, got list"),
        (
            np.zeros((9, 12)),
            ValueError,
            r"shape \(12, 9\) \(the map's rows and columns\), got \(9, 12\)",
        ),
        (np.zeros((1, 12, 9)), ValueError, r"got \(1, 12, 9\)"),
        (np.zeros(108), ValueError, r"got \(108,\)"),
        (np.broadcast_to(np.zeros(9), (12, 9)), ValueError, "out is read-only"),
    ],
)
def test_density_into_refusals(capfd, out, error, message):
    sim = brinelark.brinelark(coast(), _random_seed=2)
    sim.reset()
    with pytest.raises(error, match=message):
        sim.get_normalized_density_into(out)


def test_density_into_before_reset(capfd):
    sim = brinelark.brinelark(coast(), _random_seed=2)
    with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
        sim.get_normalized_density_into(np.zeros((12, 9)))


@pytest.mark.parametrize("layout", list(layouts(1, 1)))
@pytest.mark.parametrize("gaussian", [True, False])
def test_density_of_counts_in_any_layout(capfd, layout, gaussian):
    """The field of a copy of the counts is the one the simulator gave for
    them, once it has stepped on, and on another simulator of the map."""
    grid, ctor, reset, steps = CASES["coast-cellular"]
    (sim,) = twins(grid, ctor, reset)[:1]
    sim.advance(steps)
    want = sim.get_normalized_density(gaussian)
    counts = np.array(sim.density, order="C" if layout == "C" else "F")
    sim.advance(3)
    for engine in (sim, brinelark.brinelark(grid, **ctor)):
        out = layouts(*grid.shape)[layout]()
        out[...] = np.nan  # every element is written
        engine.normalized_density_of(counts, out, gaussian)
        np.testing.assert_array_equal(out, want, strict=True)
        assert np.array_equal(np.signbit(out), np.signbit(want))


@pytest.mark.parametrize(
    "counts, out, error, message",
    [
        (np.zeros((12, 9), np.int64), np.zeros((12, 9)), TypeError, "int32, got dtype int64"),
        (np.zeros((12, 9), np.int32), np.zeros((12, 9), np.float32), TypeError, "float64"),
        (np.zeros((9, 12), np.int32), np.zeros((12, 9)), ValueError, r"counts must have shape"),
        (
            np.zeros((12, 9), np.int32),
            np.broadcast_to(np.zeros(9), (12, 9)),
            ValueError,
            "out is read-only",
        ),
        (
            np.full((12, 9), -1, np.int32),
            np.zeros((12, 9)),
            ValueError,
            "counts holds a negative count",
        ),
    ],
)
def test_density_of_counts_refusals(capfd, counts, out, error, message):
    sim = brinelark.brinelark(coast(), _random_seed=2)
    with pytest.raises(error, match=message):
        sim.normalized_density_of(counts, out)


# --- advance_all -----------------------------------------------------------------


def ensemble(count, grid=None, **overrides):
    grid = bay() if grid is None else grid
    ctor = dict(
        _dt=1.0,
        _kc=0.2,
        _gamma=0.4,
        _flow=6.0,
        _number_of_sources=2,
        _max_contamination_value=2,
        _source_fuel=300,
    )
    ctor.update(overrides)
    members = []
    for seed in range(count):
        sim = brinelark.brinelark(grid, _random_seed=100 + seed, **ctor)
        sim.reset()
        members.append(sim)
    return members


@pytest.mark.parametrize("threads", [1, 3, 0, 64])
def test_advance_all_is_the_calls_one_at_a_time(capfd, threads):
    together, alone = ensemble(7), ensemble(7)
    for sim in together[::2]:
        sim.track_arrival()
    for sim in alone[::2]:
        sim.track_arrival()
    out = np.full((7, 7, 13), np.nan)
    brinelark.advance_all(together, 9, threads, out, False)
    brinelark.advance_all(together, steps=4, threads=threads, out=out)
    for k, sim in enumerate(alone):
        sim.advance(9)
        sim.advance(4)
        assert_same_run(together[k], sim)
        np.testing.assert_array_equal(out[k], sim.get_normalized_density(True), strict=True)
        np.testing.assert_array_equal(together[k].first_arrival, sim.first_arrival)


def test_advance_all_corner_cases(capfd):
    brinelark.advance_all([])
    brinelark.advance_all((), out=np.zeros((0, 4, 4)))
    members = ensemble(2)
    brinelark.advance_all(members, 0)
    assert [m.step_count for m in members] == [0, 0]
    brinelark.advance_all(tuple(members))
    assert [m.step_count for m in members] == [1, 1]
    out = np.zeros((2, 7, 13), order="F")
    brinelark.advance_all(members, 0, out=out)
    np.testing.assert_array_equal(out[1], members[1].get_normalized_density())


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda m: brinelark.advance_all([m[0], m[1], m[0]]),
            ValueError,
            "the same simulator is at index 0 and at index 2",
        ),
        (lambda m: brinelark.advance_all(m, -2), ValueError, "steps must not be negative, got -2"),
        (lambda m: brinelark.advance_all(m, 1, -1), ValueError, "threads must not be negative"),
        (lambda m: brinelark.advance_all([m[0], "sim"]), TypeError, "item 1 is str"),
        (
            lambda m: brinelark.advance_all(m, out=np.zeros((2, 7, 13))),
            ValueError,
            r"shape \(3, 7, 13\) \(the number of simulators, the map's rows and columns\)",
        ),
        (
            lambda m: brinelark.advance_all(m, out=np.zeros((3, 7, 13), dtype=np.float32)),
            TypeError,
            "float64",
        ),
        (
            lambda m: brinelark.advance_all(
                [m[0], brinelark.brinelark(water(2, 2), _random_seed=1)], out=np.zeros((2, 7, 13))
            ),
            ValueError,
            "same map shape; item 0 has 7x13, item 1 has 2x2",
        ),
    ],
)
def test_advance_all_refusals_change_nothing(capfd, call, error, message):
    members = ensemble(3)
    with pytest.raises(error, match=message):
        call(members)
    assert [m.step_count for m in members] == [0, 0, 0]


def test_advance_all_raises_the_first_error_after_every_thread(capfd):
    members = ensemble(5)
    fresh = [brinelark.brinelark(bay(), _random_seed=1) for _ in range(2)]
    members[1:1] = [fresh[0]]
    members[4:4] = [fresh[1]]
    out = np.zeros((7, 7, 13))
    with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
        brinelark.advance_all(members, 6, 4, out)
    alone = ensemble(5)
    for sim in alone:
        sim.advance(6)
    good = [m for m in members if m not in fresh]
    for sim, twin in zip(good, alone, strict=False):
        assert_same_run(sim, twin)
    np.testing.assert_array_equal(out[1], 0.0)
    np.testing.assert_array_equal(out[0], alone[0].get_normalized_density())


# --- advance_and_observe -----------------------------------------------------------


def block_means(field, rows, cols):
    """Each block's mean in plain Python floats: down each column of the
    block, then across, divided by its cell count, rounded to float32."""
    high, wide = field.shape[0] // rows, field.shape[1] // cols
    means = np.empty((rows, cols), dtype=np.float32)
    for r in range(rows):
        for c in range(cols):
            down = []
            for j in range(c * wide, (c + 1) * wide):
                total = float(field[r * high, j])
                for i in range(r * high + 1, (r + 1) * high):
                    total = total + float(field[i, j])
                down.append(total)
            total = down[0]
            for value in down[1:]:
                total = total + value
            means[r, c] = np.float32(total / (high * wide))
    return means


def speckled(rows=12, cols=18):
    """Water with a few islands, so that smoothing meets land and edges."""
    grid = np.ones((rows, cols), dtype=np.int32)
    grid[3:5, 4:6] = 0
    grid[8, 10:14] = 0
    grid[0, :3] = 0
    return grid


@pytest.mark.parametrize("threads", [1, 3, 0])
@pytest.mark.parametrize(
    "blocks, gaussian",
    [
        ((4, 6), True),  # 3 x 3 blocks
        ((6, 2), False),  # 2 x 9
        ((12, 18), True),  # the field itself, in single precision
        ((1, 1), True),  # one block: the whole map
    ],
)
def test_advance_and_observe_is_advance_all_and_block_means(capfd, threads, blocks, gaussian):
    together = ensemble(5, speckled(), _max_contamination_value=3, _source_fuel=60)
    alone = ensemble(5, speckled(), _max_contamination_value=3, _source_fuel=60)
    observed = np.full((5, *blocks), np.nan, dtype=np.float32)
    density = np.full((5, 12, 18), np.nan)
    particles = np.full(5, -1, dtype=np.int64)
    fuel_left = np.full(5, -1, dtype=np.int64)
    for steps in (3, 1, 12):
        brinelark.advance_and_observe(
            together,
            observed,
            steps,
            threads,
            density=density,
            gaussian=gaussian,
            particles=particles,
            fuel_left=fuel_left,
        )
        expected = np.empty((5, 12, 18))
        brinelark.advance_all(alone, steps, 1, expected, gaussian)
        for k, sim in enumerate(alone):
            assert_same_run(together[k], sim)
            np.testing.assert_array_equal(density[k], expected[k], strict=True)
            np.testing.assert_array_equal(
                observed[k], block_means(expected[k], *blocks), strict=True
            )
            assert particles[k] == sim.contamination_position.shape[1]
            assert fuel_left[k] == sim.fuel_left
    # The runs went somewhere: oil spread, some fuel went, blocks differ.
    assert density.max() > 0 and (fuel_left < 60).all() and np.unique(observed).size > 1


def test_advance_and_observe_writes_only_what_it_is_given(capfd):
    members = ensemble(3)
    observed = np.zeros((3, 7, 13), dtype=np.float32)
    brinelark.advance_and_observe(members, observed)
    assert [m.step_count for m in members] == [1, 1, 1]
    for k, sim in enumerate(members):
        np.testing.assert_array_equal(observed[k], sim.get_normalized_density().astype(np.float32))
    # Views of other layouts: a Fortran-ordered batch and every other block of a wider one.
    wide = np.zeros((3, 7, 26), dtype=np.float32)
    fortran = np.zeros((3, 7, 13), order="F")
    brinelark.advance_and_observe(members, wide[:, :, ::2], 0, density=fortran, gaussian=False)
    for k, sim in enumerate(members):
        plain = sim.get_normalized_density(False)
        np.testing.assert_array_equal(fortran[k], plain)
        np.testing.assert_array_equal(wide[k, :, ::2], plain.astype(np.float32))
    np.testing.assert_array_equal(wide[:, :, 1::2], 0.0)
    # Fields column by column, the engine's order, are written in place.
    by_columns = np.zeros((3, 13, 7)).transpose(0, 2, 1)
    brinelark.advance_and_observe(members, observed, 1, 2, density=by_columns)
    for k, sim in enumerate(members):
        field = sim.get_normalized_density()
        np.testing.assert_array_equal(by_columns[k], field)
        np.testing.assert_array_equal(observed[k], field.astype(np.float32))
    brinelark.advance_and_observe([], np.zeros((0, 2, 2), dtype=np.float32))


@pytest.mark.parametrize("threads", [1, 3])
def test_advance_and_observe_looks_at_each_new_field_as_survey_footprints_does(capfd, threads):
    # The drones' look made on the engine threads, from the field each has
    # just made (kept in `density` or not at all), against the same look
    # made afterwards from advance_all's fields.
    grid = speckled()
    water = grid == 1
    footprint = np.array(
        [(a, b) for a in range(-2, 3) for b in range(-2, 3) if a * a + b * b <= 4], dtype=np.int64
    )
    together = ensemble(5, grid, _max_contamination_value=3, _source_fuel=60)
    alone = ensemble(5, grid, _max_contamination_value=3, _source_fuel=60)
    observed = np.zeros((5, 4, 6), dtype=np.float32)
    rng = np.random.default_rng(8)
    marks, expected_marks = np.zeros((5, 12, 18), bool), np.zeros((5, 12, 18), bool)
    for steps, density, rewarded in (
        (2, np.zeros((5, 12, 18)), True),
        (3, None, True),
        (4, None, False),
    ):
        drones = np.stack([rng.integers(0, 12, (5, 3)), rng.integers(0, 18, (5, 3))], axis=-1)
        drones[0] = [[0, 0], [11, 17], [0, 0]]
        new, expected_new = np.full(5, -1), np.full(5, -1)
        rewards = np.full(5, np.nan) if rewarded else None
        expected_rewards = np.full(5, np.nan)
        brinelark.advance_and_observe(
            together,
            observed,
            steps,
            threads,
            density=density,
            drones=drones,
            footprint=footprint,
            surveyed=marks,
            water=water,
            new_cells=new,
            rewards=rewards,
        )
        fields = np.empty((5, 12, 18))
        brinelark.advance_all(alone, steps, 1, fields)
        brinelark.survey_footprints(
            drones,
            footprint,
            expected_marks,
            water,
            expected_new,
            fields=fields,
            rewards=expected_rewards,
        )
        np.testing.assert_array_equal(marks, expected_marks, strict=True)
        np.testing.assert_array_equal(new, expected_new, strict=True)
        if rewarded:
            np.testing.assert_array_equal(rewards, expected_rewards, strict=True)
    assert expected_rewards.max() > 0 and expected_new.max() > 0 and marks.any()


FLOAT32_BLOCKS = np.zeros((3, 7, 13), dtype=np.float32)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda m: brinelark.advance_and_observe(m, np.zeros((3, 7, 13))),
            TypeError,
            "observation must be a numpy array of float32, got dtype float64",
        ),
        (
            lambda m: brinelark.advance_and_observe(m, [[[0.0]]]),
            TypeError,
            "observation must be a numpy array of float32, got list",
        ),
        (
            lambda m: brinelark.advance_and_observe(m, np.zeros((7, 13), dtype=np.float32)),
            ValueError,
            r"observation must have 3 dimensions",
        ),
        (
            lambda m: brinelark.advance_and_observe(m, np.zeros((3, 2, 13), dtype=np.float32)),
            ValueError,
            "must divide the map's 7x13 into equal blocks",
        ),
        (
            lambda m: brinelark.advance_and_observe(m, np.zeros((3, 7, 0), dtype=np.float32)),
            ValueError,
            "must divide the map's 7x13 into equal blocks",
        ),
        (
            lambda m: brinelark.advance_and_observe(m, np.zeros((2, 7, 1), dtype=np.float32)),
            ValueError,
            r"observation must have shape \(3, 7, 1\)",
        ),
        (
            lambda m: brinelark.advance_and_observe(
                m, np.broadcast_to(FLOAT32_BLOCKS[:1], (3, 7, 13))
            ),
            ValueError,
            "observation is read-only",
        ),
        (
            lambda m: brinelark.advance_and_observe(
                m, FLOAT32_BLOCKS, density=np.zeros((3, 13, 7))
            ),
            ValueError,
            r"density must have shape \(3, 7, 13\)",
        ),
        (
            lambda m: brinelark.advance_and_observe(m, FLOAT32_BLOCKS, particles=np.zeros(3)),
            TypeError,
            "particles must be a numpy array of int64",
        ),
        (
            lambda m: brinelark.advance_and_observe(
                m, FLOAT32_BLOCKS, fuel_left=np.zeros(4, dtype=np.int64)
            ),
            ValueError,
            r"fuel_left must have shape \(3,\)",
        ),
        (
            lambda m: brinelark.advance_and_observe([m[0], m[1], m[0]], FLOAT32_BLOCKS),
            ValueError,
            "the same simulator is at index 0 and at index 2",
        ),
        (
            lambda m: brinelark.advance_and_observe(
                m, FLOAT32_BLOCKS, drones=np.zeros((3, 1, 2), dtype=np.int64)
            ),
            ValueError,
            "the drones' look needs drones, footprint, surveyed, water and new_cells; "
            "footprint is missing",
        ),
        (
            lambda m: brinelark.advance_and_observe(m, FLOAT32_BLOCKS, rewards=np.zeros(3)),
            ValueError,
            "rewards need the drones' look",
        ),
        (
            lambda m: brinelark.advance_and_observe(
                m,
                FLOAT32_BLOCKS,
                drones=np.zeros((3, 1, 2), dtype=np.int64),
                footprint=np.zeros((1, 2), dtype=np.int64),
                surveyed=np.zeros((3, 7, 13), dtype=bool),
                water=np.ones((13, 7), dtype=bool),
                new_cells=np.zeros(3, dtype=np.int64),
            ),
            ValueError,
            r"water must have shape \(7, 13\)",
        ),
        (
            lambda m: brinelark.advance_and_observe(m, FLOAT32_BLOCKS, -1),
            ValueError,
            "steps must not be negative, got -1",
        ),
        (
            lambda m: brinelark.advance_and_observe(m, FLOAT32_BLOCKS, 1, -3),
            ValueError,
            "threads must not be negative",
        ),
        (
            lambda m: brinelark.advance_and_observe([m[0], 5, m[2]], FLOAT32_BLOCKS),
            TypeError,
            "advance_and_observe takes brinelark simulators; item 1 is int",
        ),
        (
            lambda m: brinelark.advance_and_observe(
                [m[0], brinelark.brinelark(water(2, 2), _random_seed=1)], FLOAT32_BLOCKS[:2]
            ),
            ValueError,
            "same map shape; item 0 has 7x13, item 1 has 2x2",
        ),
    ],
)
def test_advance_and_observe_refusals_change_nothing(capfd, call, error, message):
    members = ensemble(3)
    with pytest.raises(error, match=message):
        call(members)
    assert [m.step_count for m in members] == [0, 0, 0]
    np.testing.assert_array_equal(FLOAT32_BLOCKS, 0.0)


def test_advance_and_observe_raises_the_first_error_after_every_thread(capfd):
    members = ensemble(4)
    members.insert(2, brinelark.brinelark(bay(), _random_seed=1))
    observed = np.zeros((5, 7, 13), dtype=np.float32)
    with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
        brinelark.advance_and_observe(members, observed, 2, 3)
    assert [m.step_count for m in members] == [2, 2, 0, 2, 2]
    np.testing.assert_array_equal(observed[2], 0.0)
    assert observed[0].max() > 0


# --- the threads kept between calls ---------------------------------------------

SPAWNED = """
import sys, threading
import numpy as np
import brinelark

def ensemble():
    made = [brinelark.brinelark(np.ones((20, 30), dtype=np.int32), _random_seed=s, _flow=8.0)
            for s in range(6)]
    for sim in made:
        sim.reset()
    return made

brinelark.advance_all(ensemble(), 3, 4)
{body}
"""


def run_python(body, timeout=60):
    import subprocess
    import sys
    import textwrap

    done = subprocess.run(
        [sys.executable, "-c", SPAWNED.format(body=textwrap.dedent(body))],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    return done.returncode, done.stdout, done.stderr


@pytest.mark.parametrize(
    "body",
    [
        # The interpreter exits with the threads started and idle...
        "",
        # ...or while a daemon thread keeps calling on them.
        """
    def forever():
        sims = ensemble()
        while True:
            brinelark.advance_all(sims, 1, 4)
    threading.Thread(target=forever, daemon=True).start()
    brinelark.advance_all(ensemble(), 2, 4)
    """,
        # A child made by fork() runs on threads of its own and exits; the parent goes on.
        """
    import os
    pid = os.fork()
    if pid == 0:
        brinelark.advance_all(ensemble(), 2, 4)
        out = np.empty((6, 5, 5), dtype=np.float32)
        brinelark.advance_and_observe(ensemble(), out, 2, 3)
        os._exit(0 if out.max() > 0 else 3)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    brinelark.advance_all(ensemble(), 2, 4)
    print("parent done")
    """,
    ],
)
def test_the_module_threads_never_hold_up_an_exit_or_a_fork(body):
    code, out, err = run_python(body)
    assert code == 0, err
    assert err == "" or "DeprecationWarning" in err  # fork() of a threaded process warns
    if "fork" in body:
        assert out.endswith("parent done\n")


def test_threads_above_the_simulators_or_the_machine_are_fine(capfd):
    together, alone = ensemble(3), ensemble(3)
    observed = np.empty((3, 7, 13), dtype=np.float32)
    for threads in (2, 500, 3, 1):
        brinelark.advance_and_observe(together, observed, 2, threads)
        brinelark.advance_all(alone, 2, 1)
    for a, b in zip(together, alone, strict=True):
        assert_same_run(a, b)
