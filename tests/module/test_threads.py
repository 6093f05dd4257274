"""Simulators used from several Python threads at once.

One simulator shared by threads serialises its calls, so mixing resets, steps,
density requests and property reads from many threads never corrupts it:
between rounds of such traffic the scenario is sound (particles inside the
map, counts matching them), and every array read on the way stays readable.
Separate simulators share nothing: run side by side in threads they give,
bit for bit, what they give one after another. A step runs without the
interpreter lock, so other Python threads go on while it works.
"""

import random
import re
import sys
import threading
import time

import numpy as np
import pytest
from support import SANITIZED, assert_sound
from tally import Tally

import brinelark

THREADS = 6
ROUNDS = 10
CALLS_PER_ROUND = 200 if SANITIZED else 300
JOIN_TIMEOUT = 600 if SANITIZED else 120


TALLY = Tally(
    __file__,
    "threads: {threads} threads, {calls} calls from them, {failures} failures",
    threads=0,
    calls=0,
)


@pytest.fixture(scope="module", autouse=True)
def tally(request):
    return TALLY.register(request.config)


def coast(rows=30, cols=40, seed=2):
    rng = np.random.default_rng(seed)
    grid = (rng.random((rows, cols)) < 0.85).astype(np.int32)
    grid[0, 0] = 1
    return grid


def run_threads(work, count):
    """Runs work(index) in count threads; returns the errors they raised."""
    errors = []

    def guarded(index):
        try:
            work(index)
        except BaseException as error:  # reported below, with its thread
            errors.append((index, error))

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN_TIMEOUT)
    assert not any(thread.is_alive() for thread in threads), "a thread never finished"
    TALLY.add(threads=count)
    return errors


NOT_INITIATED = "Environment not initiated!"


def broken_resets(grid, sources):
    """Resets broken in one place, with the message each gives."""
    rows, cols = grid.shape
    return [
        (
            dict(_wind_speed=np.zeros(3)),
            re.escape("bad wind speed shape 1x3 when it should be 2x1"),
        ),
        (
            dict(_contamination_position=np.full((2, 1), np.nan)),
            r"bad contamination position -?nan,-?nan is out of bounds",
        ),
        (
            dict(_source_points_pos=np.zeros((3, 3), dtype=np.int32)),
            re.escape(f"bad source points shape 3x3 when it should be {sources}x2"),
        ),
        (
            dict(_u=np.zeros(grid.shape)),
            re.escape(f"bad u or v shape {cols}x{rows}  0x0 when it should be {cols}x{rows}"),
        ),
    ]


PROPERTIES = [
    "source_points",
    "contamination_position",
    "density",
    "x",
    "y",
    "u",
    "v",
    "wind_speed",
]


_fields = {}
_fields_lock = threading.Lock()


def shared_field(shape):
    with _fields_lock:
        if shape not in _fields:
            _fields[shape] = brinelark.CurrentRecord(np.full(shape, 0.3), np.full(shape, -0.2))
        return _fields[shape]


def traffic(sim, grid, broken, rng, views):
    """One random call on a simulator other threads use too. What holds
    whatever the others did in between: shapes, dtypes, and the errors."""
    rows, cols = grid.shape
    kind = rng.choices(["reset", "broken", "step", "density", "read"], [3, 1, 6, 2, 4])[0]
    if kind == "reset":
        choice = rng.randrange(5)
        if choice == 0:
            sim.reset(_seed=rng.randrange(2**31))
        elif choice == 1:
            positions = np.array(
                [[rng.uniform(0, rows) for _ in range(8)], [rng.uniform(0, cols) for _ in range(8)]]
            )
            sim.reset(_contamination_position=positions)
        elif choice == 2:
            sim.reset(
                _u=np.full(grid.shape, 0.3), _v=np.full(grid.shape, -0.2), _wind_speed=[0.1, 0.4]
            )
        elif choice == 3:
            # One record held by every thread's resets, at scales of their own.
            sim.reset_with_record(shared_field(grid.shape), rng.uniform(0.5, 1.5))
        else:
            sim.reset()
    elif kind == "broken":
        arguments, message = rng.choice(broken)
        with pytest.raises(RuntimeError, match=message):
            sim.reset(**arguments)
    elif kind == "step":
        try:
            sim.step()
        except RuntimeError as error:
            assert str(error) == NOT_INITIATED
    elif kind == "density":
        try:
            field = sim.get_normalized_density(rng.random() < 0.5)
        except RuntimeError as error:
            assert str(error) == NOT_INITIATED
        else:
            assert field.shape == grid.shape and field.dtype == np.float64
    else:
        name = rng.choice(PROPERTIES)
        view = getattr(sim, name)
        assert view.base is sim and not view.flags.writeable
        if name == "contamination_position":
            assert view.ndim == 2 and view.shape[0] in (0, 2)
        elif name == "density":
            assert view.shape in (grid.shape, (0, 0))
        views.append(view)
        del views[:-20]
    for view in views[-3:]:
        np.array(view)


def test_one_simulator_shared_by_threads():
    grid = coast()
    sim = brinelark.brinelark(
        grid,
        _random_seed=17,
        _source_fuel=3000,
        _flow=5.0,
        _dt=1.0,
        _number_of_sources=4,
        _max_contamination_value=3,
    )
    sim.reset()
    broken = broken_resets(grid, 4)
    views = [[] for _ in range(THREADS)]
    barrier = threading.Barrier(THREADS, timeout=JOIN_TIMEOUT)

    def work(index):
        rng = random.Random(index)
        for _ in range(ROUNDS):
            for _ in range(CALLS_PER_ROUND):
                traffic(sim, grid, broken, rng, views[index])
            TALLY.add(calls=CALLS_PER_ROUND)
            # The others wait while thread 0 looks at a quiet simulator.
            barrier.wait()
            if index == 0:
                try:
                    sim.step()
                except RuntimeError:
                    sim.reset()
                assert_sound(sim, grid)
            barrier.wait()

    errors = run_threads(work, THREADS)
    assert not errors, errors
    # The views outlive the last other reference to the simulator.
    sim = None
    for thread_views in views:
        for view in thread_views:
            np.array(view)


def test_reads_do_not_wait_for_ever_on_a_stepping_thread():
    """Property reads wait for a running step without the interpreter lock,
    so the stepping thread can come back and let go."""
    grid = coast(60, 80)
    sim = brinelark.brinelark(
        grid,
        _random_seed=3,
        _source_fuel=100000,
        _flow=50.0,
        _dt=1.0,
        _number_of_sources=8,
        _max_contamination_value=1000,
    )
    sim.reset()
    steps = 40 if SANITIZED else 150
    stop = threading.Event()

    def work(index):
        if index == 0:
            for _ in range(steps):
                sim.step()
            stop.set()
            TALLY.add(calls=steps)
            return
        reads = 0
        while not stop.is_set():
            np.array(sim.contamination_position)
            np.array(sim.density)
            reads += 2
        TALLY.add(calls=reads)

    errors = run_threads(work, 4)
    assert not errors, errors
    assert_sound(sim, grid)


def snapshot(sim):
    """Everything a simulator shows, copied."""
    state = {name: np.array(getattr(sim, name)) for name in PROPERTIES}
    state["plain"] = sim.get_normalized_density(False)
    state["smoothed"] = sim.get_normalized_density(True)
    return state


def script(sim, seed):
    """A fixed sequence of calls; returns everything the simulator showed
    after each of them."""
    rng = random.Random(seed)
    sim.reset(_seed=seed)
    states = [snapshot(sim)]
    for _ in range(60):
        pick = rng.random()
        if pick < 0.1:
            sim.reset()
        elif pick < 0.2:
            sim.get_normalized_density(rng.random() < 0.5)
        else:
            sim.step()
        states.append(snapshot(sim))
    return states


def test_separate_simulators_in_threads_match_serial_runs():
    # The threads' simulators are made, each on its thread, on one study
    # area they share; the serial ones each of the map itself.
    grid = coast()
    area = brinelark.StudyArea(grid)

    def coefficients(seed):
        # Both current generators: every other thread draws triangular ones.
        return {
            "_random_seed": 5,
            "_source_fuel": 4000,
            "_flow": 8.0,
            "_dt": 1.0,
            "_max_contamination_value": 4,
            "_triangular": seed % 2 == 0,
        }

    serial = [
        script(brinelark.brinelark(grid, **coefficients(seed)), seed) for seed in range(THREADS)
    ]
    parallel = [None] * THREADS
    start = threading.Barrier(THREADS, timeout=JOIN_TIMEOUT)

    def work(index):
        start.wait()
        parallel[index] = script(area.simulator(**coefficients(index)), index)
        TALLY.add(calls=len(parallel[index]) * 3)

    errors = run_threads(work, THREADS)
    assert not errors, errors
    for alone, together in zip(serial, parallel, strict=True):
        assert len(alone) == len(together)
        for a, b in zip(alone, together, strict=True):
            assert a.keys() == b.keys()
            for name in a:
                np.testing.assert_array_equal(a[name], b[name], strict=True, err_msg=name)


def test_advance_all_from_threads_on_overlapping_simulators():
    """advance_all and advance_and_observe calls from several threads over
    overlapping sets (in different orders) never hold each other up for
    ever, whichever of them has the module's threads, and since every call
    only steps, each simulator ends where its total number of steps leads
    alone; reads from a fifth thread meanwhile wait their turn."""
    grid = coast()

    def make(seed):
        sim = brinelark.brinelark(
            grid,
            _random_seed=seed,
            _source_fuel=2000,
            _flow=4.0,
            _dt=1.0,
            _number_of_sources=3,
            _max_contamination_value=2,
        )
        sim.reset()
        sim.track_arrival()
        sim.console = seed % 2 == 0
        return sim

    sims = [make(seed) for seed in range(6)]
    subsets = [sims[0:4], sims[2:6][::-1], sims[::2], sims[1::2][::-1]]
    rounds, steps = (3, 2) if SANITIZED else (6, 3)
    stop = threading.Event()

    def work(index):
        if index == len(subsets):
            while not stop.is_set():
                for sim in sims:
                    np.array(sim.first_arrival)
                    assert sim.step_count >= 0 and isinstance(sim.diagnostics, dict)
            return
        members = subsets[index]
        out = np.empty((len(members), *grid.shape))
        observed = np.empty((len(members), *grid.shape), dtype=np.float32)
        for _ in range(rounds):
            if index == 3:
                brinelark.advance_and_observe(members, observed, steps, 2, density=out)
            else:
                brinelark.advance_all(members, steps, 2, out if index % 2 else None)
        TALLY.add(calls=rounds)

    finished = []
    finished_lock = threading.Lock()

    def until_all_stepped(index):
        try:
            work(index)
        finally:
            if index != len(subsets):
                with finished_lock:
                    finished.append(index)
                    if len(finished) == len(subsets):
                        stop.set()

    errors = run_threads(until_all_stepped, len(subsets) + 1)
    assert not errors, errors
    for k, sim in enumerate(sims):
        total = rounds * steps * sum(sim in members for members in subsets)
        alone = make(k)
        alone.advance(total)
        assert sim.step_count == total
        np.testing.assert_array_equal(sim.contamination_position, alone.contamination_position)
        np.testing.assert_array_equal(sim.density, alone.density)
        np.testing.assert_array_equal(sim.first_arrival, alone.first_arrival)
        assert_sound(sim, grid)


# --- the interpreter lock -----------------------------------------------------


def big_scenario(particles):
    """A large closed sea whose particles all stay put: a long step with no
    console output."""
    side = 200
    grid = np.zeros((side, side), dtype=np.int32)
    grid[2:-2, 2:-2] = 1
    sim = brinelark.brinelark(
        grid, _random_seed=1, _gamma=0.2, _source_fuel=0, _max_contamination_value=2**31 - 1
    )
    rng = np.random.default_rng(0)
    positions = rng.uniform(3, side - 3, size=(2, particles))
    still = np.zeros((side, side))
    sim.reset(_v=still, _u=still, _wind_speed=[0.0, 0.0], _contamination_position=positions)
    return sim


def timed_step(sim):
    start = time.perf_counter()
    sim.step()
    return time.perf_counter() - start


def test_the_field_of_copied_counts_is_made_beside_the_steps():
    """A recorded run smooths an output time's counts on its writer's thread
    while the next steps are made: the field of each copy is the one the
    simulator gave for it, the steps going on meanwhile as they would alone."""
    grid = np.ones((120, 90), dtype=np.int32)
    grid[40:60, 30:50] = 0
    made = []
    for _ in range(2):
        sim = brinelark.brinelark(grid, _random_seed=6, _flow=300.0, _source_fuel=10**6)
        sim.reset(3)
        made.append(sim)
    sim, alone = made
    wants, copies = [], []
    for _ in range(4):
        sim.advance(2)
        wants.append((sim.get_normalized_density(True), sim.get_normalized_density(False)))
        copies.append(np.array(sim.density))
    alone.advance(8)
    stepping = threading.Thread(target=sim.advance, args=(40,))
    stepping.start()
    try:
        for (smoothed, plain), counts in zip(wants, copies, strict=True):
            for gaussian, want in ((True, smoothed), (False, plain)):
                out = np.empty(grid.shape, order="F")
                sim.normalized_density_of(counts, out, gaussian)
                np.testing.assert_array_equal(out, want, strict=True)
    finally:
        stepping.join(JOIN_TIMEOUT)
    alone.advance(40)
    np.testing.assert_array_equal(sim.contamination_position, alone.contamination_position)
    np.testing.assert_array_equal(sim.density, alone.density)


def test_step_lets_other_threads_run():
    # Steps of about a tenth of a second, whatever the build's speed.
    particles = 250_000
    sim = big_scenario(particles)
    took = timed_step(sim)
    if took < 0.05:
        particles = min(4_000_000, int(particles * 0.1 / max(took, 1e-4)))
        sim = big_scenario(particles)
    stop = threading.Event()
    worst_gap = [0.0]
    spins = [0]

    def spin():
        last = time.perf_counter()
        while not stop.is_set():
            now = time.perf_counter()
            if now - last > worst_gap[0]:
                worst_gap[0] = now - last
            last = now
            spins[0] += 1

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        while spins[0] == 0:
            time.sleep(0.001)
        longest = 0.0
        worst_gap[0] = 0.0
        before = spins[0]
        for _ in range(3):
            longest = max(longest, timed_step(sim))
        during = spins[0] - before
    finally:
        stop.set()
        spinner.join()
        sys.setswitchinterval(interval)
    assert longest > 0.02, f"{particles} particles are too few to show anything"
    # Holding the lock through a step would stall the spinner for the whole step.
    assert during > 0
    assert worst_gap[0] < longest / 2, (worst_gap[0], longest)
