"""No input, call sequence or resource shortage crashes the module or corrupts
a simulator.

Random sequences of constructions, scenario resets (good ones and ones broken
in exactly one place), steps, density requests and property reads are run
against a small model of what each call may do. After every call either the
documented exception came, with its message, or the scenario is sound: every
particle lies inside the map, `density` counts the particles of each cell, no
count is negative, the sources never release more particles than the fuel
they were given, and every array read earlier can still be read.

Further tables check that a step ends, and soon, whatever its coefficients,
and that requests too large for memory end in MemoryError with the simulator
still usable (those run in a child process, under a memory limit).

BRINELARK_ROBUSTNESS_SCALE multiplies the number of random sequences (default
1; the sanitized run may lower it).
"""

import json
import math
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from hypothesis.stateful import (
    RuleBasedStateMachine,
    initialize,
    invariant,
    precondition,
    rule,
)
from support import SANITIZED, assert_sound
from tally import Tally

import brinelark

SCALE = float(os.environ.get("BRINELARK_ROBUSTNESS_SCALE", "1"))
# The sanitizers slow the engine down several times.
SLOWDOWN = 6 if SANITIZED else 1
NAN, INF = math.nan, math.inf


# ---------------------------------------------------------------- the tally


TALLY = Tally(
    __file__,
    "robustness: {sequences} call sequences, {calls} calls tried, {failures} failures",
    sequences=0,
    calls=0,
)


@pytest.fixture(scope="module", autouse=True)
def tally(request):
    return TALLY.register(request.config)


# ---------------------------------------------------------------- expected errors


def exact(text):
    return "^" + re.escape(text) + "$"


NOT_INITIATED = exact("Environment not initiated!")


def printf_f(value):
    """A pattern for printf's %f of value (glibc writes "-nan" for a NaN
    whose sign bit is set)."""
    if math.isnan(value):
        return "-?nan"
    return re.escape("%f" % value)


def position_out_of_bounds(first, second):
    if math.isnan(first) or math.isnan(second):
        return (
            "^bad contamination position "
            + printf_f(first)
            + ","
            + printf_f(second)
            + " is out of bounds$"
        )
    text = "bad contamination position %f,%f is out of bounds" % (first, second)
    return exact(text)


# ---------------------------------------------------------------- strategies

CELLS = st.sampled_from([1, 1, 1, 1, 0, 0, 2, -1])


def mostly(usual, odd, one_in=5):
    """odd once in one_in draws, usual otherwise (and in the simplest draw)."""
    return st.integers(1, one_in).flatmap(lambda pick: odd if pick == one_in else usual)


@st.composite
def maps(draw):
    rows = draw(mostly(st.integers(1, 7), st.just(0), one_in=12))
    cols = draw(mostly(st.integers(1, 9), st.just(0), one_in=12))
    kind = draw(st.sampled_from(["mixed", "mixed", "mixed", "water", "dry"]))
    if kind == "water":
        return np.ones((rows, cols), dtype=np.int32)
    if kind == "dry":
        return np.zeros((rows, cols), dtype=np.int32)
    return draw(hnp.arrays(np.int32, (rows, cols), elements=CELLS))


ODD_FLOATS = st.sampled_from([NAN, INF, -INF, 1e300, -1e300, 0.0, -0.0, 5e-324])
# Time steps and release rates: combined with a jump that sends every release
# off the map, each attempt prints a line, so flow * dt stays small here (the
# large and unbounded cases have a table of their own below).
DTS = mostly(
    st.sampled_from([10.0, 1.0, 0.5, 0.1]), st.sampled_from([0.0, -1.0, NAN, INF, -INF, 1e300])
)
FLOWS = mostly(
    st.sampled_from([0.05, 0.5, 5.0, 50.0]), st.sampled_from([0.0, -5.0, NAN, INF, 1e30, 1e300])
)
COEFFICIENTS = mostly(st.floats(-2, 2), st.one_of(st.just(1e6), ODD_FLOATS))
GAMMAS = mostly(st.sampled_from([0.0, 0.5, 1.0, 3.0]), st.sampled_from([1e6, NAN, INF]))
SEEDS = st.one_of(st.integers(0, 2**31 - 1), st.integers(-(2**31), -2))
FIELD_VALUES = mostly(st.floats(-3, 3), st.sampled_from([1e300, -1e300, -0.0, 5e-324]))
NON_FINITE = st.sampled_from([NAN, -NAN, INF, -INF])


@st.composite
def construction(draw):
    dt = draw(DTS)
    flow = draw(FLOWS)
    if dt < 0 and flow < 0:
        # Both negative, the release test never fails: that case is in the
        # table of steps that must end.
        flow = -flow
    return dict(
        _dt=dt,
        _kw=draw(COEFFICIENTS),
        _kc=draw(COEFFICIENTS),
        _gamma=draw(GAMMAS),
        _flow=flow,
        _number_of_sources=draw(mostly(st.integers(0, 4), st.integers(-2, -1))),
        _max_contamination_value=draw(
            mostly(st.integers(1, 6), st.sampled_from([0, -1, 2**31 - 1]))
        ),
        _source_fuel=draw(mostly(st.integers(0, 80), st.integers(-3, -1))),
        _random_seed=draw(SEEDS),
        _triangular=draw(st.booleans()),
    )


def write_map(folder, grid, separator, counter):
    """The map as a file; a one-column map needs a separator after the first
    value. Maps without rows or columns give a file with no first value."""
    rows = [separator.join(str(v) for v in row) for row in grid.tolist()]
    if grid.shape[1] == 1 and rows:
        rows[0] += separator
    path = pathlib.Path(folder) / f"map{counter}.csv"
    path.write_text("\n".join(rows) + ("\n" if rows else ""))
    return str(path)


# ---------------------------------------------------------------- the machine


class Simulations(RuleBasedStateMachine):
    """Drives simulators with random call sequences, tracking what each call
    may do."""

    def __init__(self):
        super().__init__()
        TALLY.add(sequences=1)
        self.folder = tempfile.TemporaryDirectory(prefix="brinelark-robustness-")
        self.files = 0
        self.sim = None
        self.views = []

    def teardown(self):
        self.sim = None
        self.read_old_views()
        self.views.clear()
        self.folder.cleanup()

    # --- what the model knows

    def adopt(self, sim, grid, ctor):
        self.sim = sim
        self.grid = grid
        self.rows, self.cols = grid.shape
        self.water = grid == 1
        self.visitable = [
            (r, c) for c in range(self.cols) for r in range(self.rows) if self.water[r, c]
        ]
        self.sources = ctor["_number_of_sources"]
        self.fuel = max(ctor["_source_fuel"], 0)
        self.released_at_least = 0
        self.initiated = False

    def call(self, function, *args, **kwargs):
        TALLY.add(calls=1)
        return function(*args, **kwargs)

    def snapshot(self):
        return {
            name: np.array(getattr(self.sim, name))
            for name in (
                "source_points",
                "contamination_position",
                "density",
                "u",
                "v",
                "wind_speed",
            )
        }

    def assert_unchanged(self, before):
        after = self.snapshot()
        for name, value in before.items():
            np.testing.assert_array_equal(after[name], value, err_msg=name, strict=True)

    def check_scenario(self, supplied_currents=None):
        """What holds after every successful reset and step."""
        assert_sound(self.sim, self.grid, currents_supplied=supplied_currents)

    def particles(self):
        return self.sim.contamination_position.shape[1]

    # --- construction

    @initialize(
        grid=maps(), ctor=construction(), source=st.sampled_from(["matrix", ","]), data=st.data()
    )
    def first_simulator(self, grid, ctor, source, data):
        """A simulator, and most often a scenario on it, to start from."""
        ctor["_number_of_sources"] = abs(ctor["_number_of_sources"])
        if grid.size == 0:
            source = "matrix"
        self.construct_valid_or_not(grid, ctor, source)
        if data.draw(st.integers(0, 3)):
            self.reset_valid(data)

    @rule(
        grid=maps(),
        ctor=construction(),
        source=st.sampled_from(["matrix", ",", ";", " "]),
        data=st.data(),
    )
    def construct(self, grid, ctor, source, data):
        """A new simulator replaces the current one; arrays read from the old
        one keep it alive."""
        if data.draw(st.integers(0, 9)) == 0:
            self.construct_with_bad_types(data)
        else:
            self.construct_valid_or_not(grid, ctor, source)

    def construct_valid_or_not(self, grid, ctor, source):
        expected = None
        if ctor["_number_of_sources"] < 0:
            expected = exact(
                f"number of sources must not be negative, got {ctor['_number_of_sources']}"
            )
        argument = grid
        if source != "matrix":
            self.files += 1
            argument = write_map(self.folder.name, grid, source, self.files)
            if grid.size == 0 and expected is None:
                # The file holds no value for the reader to find its separator by.
                expected = exact("Could not recognise delimiter in map")
        if expected is None:
            sim = self.call(brinelark.brinelark, argument, **ctor)
        else:
            with pytest.raises(RuntimeError, match=expected):
                self.call(brinelark.brinelark, argument, **ctor)
            return
        assert sim.x.shape == sim.y.shape == (grid.shape[1], grid.shape[0])
        self.adopt(sim, grid, ctor)
        assert sim.source_points.shape == (2, self.sources)
        with pytest.raises(RuntimeError, match=NOT_INITIATED):
            self.call(sim.get_normalized_density)

    def construct_with_bad_types(self, data):
        good = np.ones((3, 4), dtype=np.int32)
        argument, keywords = data.draw(
            st.sampled_from(
                [
                    (np.ones((2, 2, 2), dtype=np.int32), {}),
                    (np.int32(1), {}),
                    (good, {"_dt": "10"}),
                    (good, {"_number_of_sources": 2**31}),
                    (good, {"_random_seed": 1.5}),
                    (good, {"_triangular": "yes"}),
                    (good, {"_no_such_argument": 1}),
                    (None, {}),
                ]
            )
        )
        with pytest.raises(TypeError):
            self.call(brinelark.brinelark, argument, **keywords)

    # --- scenario set-up

    def draw_valid_parts(self, data):
        """Arguments of a reset that pass every check."""
        parts = {}
        if data.draw(st.booleans()):
            parts["_seed"] = data.draw(st.one_of(st.just(-1), SEEDS))
        if self.sources > 0 and self.visitable and data.draw(st.booleans()):
            chosen = data.draw(
                st.lists(
                    st.sampled_from(self.visitable), min_size=self.sources, max_size=self.sources
                )
            )
            parts["_source_points_pos"] = np.array(chosen, dtype=np.int32).T
        if data.draw(st.booleans()):
            wind = data.draw(st.lists(FIELD_VALUES, min_size=2, max_size=2))
            parts["_wind_speed"] = np.array(wind)
        if self.rows and self.cols and data.draw(st.booleans()):
            count = data.draw(st.integers(0, 12))
            first = st.floats(-1, self.rows, exclude_min=True, exclude_max=True)
            second = st.floats(-1, self.cols, exclude_min=True, exclude_max=True)
            parts["_contamination_position"] = np.array(
                [
                    data.draw(st.lists(first, min_size=count, max_size=count)),
                    data.draw(st.lists(second, min_size=count, max_size=count)),
                ],
                dtype=np.float64,
            ).reshape(2, count)
        if self.rows and self.cols and data.draw(st.booleans()):
            for name in ("_u", "_v"):
                parts[name] = data.draw(
                    hnp.arrays(np.float64, (self.rows, self.cols), elements=FIELD_VALUES)
                )
        return parts

    def dry_sources_error(self, parts):
        if "_source_points_pos" not in parts and self.sources > 0 and not self.visitable:
            return exact("map has no visitable cells")
        return None

    def reset_succeeded(self, parts):
        self.initiated = True
        self.check_scenario(supplied_currents="_u" in parts)
        if "_source_points_pos" in parts:
            np.testing.assert_array_equal(self.sim.source_points, parts["_source_points_pos"])
        if "_contamination_position" in parts and parts["_contamination_position"].size:
            np.testing.assert_array_equal(
                self.sim.contamination_position, parts["_contamination_position"]
            )
        if "_wind_speed" in parts:
            np.testing.assert_array_equal(self.sim.wind_speed, parts["_wind_speed"])

    @precondition(lambda self: self.sim is not None)
    @rule(data=st.data())
    def reset(self, data):
        if data.draw(st.integers(0, 3)) == 0:
            self.reset_broken_in_one_place(data)
        else:
            self.reset_valid(data)

    def reset_valid(self, data):
        parts = self.draw_valid_parts(data)
        refused = self.dry_sources_error(parts)
        if refused:
            with pytest.raises(RuntimeError, match=refused):
                self.call(self.sim.reset, **parts)
            self.initiated = False
            return
        self.call(self.sim.reset, **parts)
        self.reset_succeeded(parts)
        self.steps(data.draw(st.integers(0, 4)))

    def breakages(self):
        """The ways of breaking one argument of reset that apply to this map."""
        ways = ["source_shape", "wind_shape", "wind_not_finite", "positions_shape"]
        if self.sources > 0:
            ways += ["source_outside", "source_negative"]
            if any(not self.water[r, c] for r in range(self.rows) for c in range(self.cols)):
                ways.append("source_on_land")
        ways.append("positions_outside")
        if self.rows and self.cols:
            ways += ["u_alone", "v_alone", "currents_mis_shaped", "currents_not_finite"]
        return ways

    def reset_broken_in_one_place(self, data):
        parts = self.draw_valid_parts(data)
        way = data.draw(st.sampled_from(self.breakages()))
        n, rows, cols = self.sources, self.rows, self.cols
        expected = None
        if way == "source_shape":
            shape = data.draw(st.sampled_from([(2, n + 1), (3, max(n, 1)), (1, max(n, 1))]))
            parts["_source_points_pos"] = np.zeros(shape, dtype=np.int32)
            expected = exact(
                f"bad source points shape {shape[1]}x{shape[0]} when it should be {n}x2"
            )
        elif way in ("source_outside", "source_negative", "source_on_land"):
            if way == "source_outside":
                bad = data.draw(
                    st.sampled_from([(rows, 0), (0, cols), (2**31 - 1, -5), (rows + 3, cols)])
                )
                reason = "out of bounds"
            elif way == "source_negative":
                bad = data.draw(st.sampled_from([(-1, 0), (0, -1), (-(2**31), -(2**31))]))
                bad = (min(bad[0], rows - 1), min(bad[1], cols - 1))
                reason = "not visitable"
            else:
                land = [(r, c) for c in range(cols) for r in range(rows) if not self.water[r, c]]
                bad = data.draw(st.sampled_from(land))
                reason = "not visitable"
            points = [
                data.draw(st.sampled_from(self.visitable)) if self.visitable else bad
                for _ in range(n)
            ]
            points[data.draw(st.integers(0, n - 1))] = bad
            first_bad = next(p for p in points if p == bad)
            parts["_source_points_pos"] = np.array(points, dtype=np.int32).T
            expected = exact(f"bad source point position {first_bad[0]},{first_bad[1]} is {reason}")
        elif way == "wind_shape":
            size = data.draw(st.sampled_from([1, 3, 4, 7]))
            parts["_wind_speed"] = np.zeros(size)
            expected = exact(f"bad wind speed shape 1x{size} when it should be 2x1")
        elif way == "wind_not_finite":
            wind = data.draw(st.lists(FIELD_VALUES, min_size=2, max_size=2))
            value = data.draw(NON_FINITE)
            wind[data.draw(st.integers(0, 1))] = value
            parts["_wind_speed"] = np.array(wind)
            expected = "^bad wind speed value " + printf_f(value) + "$"
        elif way == "currents_not_finite":
            for name in ("_u", "_v"):
                if name not in parts:
                    parts[name] = np.zeros((rows, cols))
            name = data.draw(st.sampled_from(["_u", "_v"]))
            r, c = data.draw(st.integers(0, rows - 1)), data.draw(st.integers(0, cols - 1))
            value = data.draw(NON_FINITE)
            parts[name] = parts[name].copy()
            parts[name][r, c] = value
            expected = "^bad u or v value " + printf_f(value) + f" at {r},{c}$"
        elif way == "positions_shape":
            shape = data.draw(st.sampled_from([(1, 3), (3, 1), (4, 2), (1, 1)]))
            parts["_contamination_position"] = np.zeros(shape)
            expected = exact(
                f"bad contamination position shape {shape[1]}x{shape[0]} when it should be 2xN"
            )
        elif way == "positions_outside":
            value = data.draw(st.sampled_from([NAN, -NAN, INF, -INF, -1.0, -7.25, 1e300, 2.0**31]))
            inside_first = 0.5 if rows else value
            inside_second = 0.5 if cols else value
            column = data.draw(
                st.sampled_from(
                    [
                        (value, inside_second),
                        (inside_first, value),
                        (float(rows), inside_second),
                        (inside_first, float(cols)),
                        (value, value),
                    ]
                )
            )
            good = parts.get("_contamination_position", np.zeros((2, 0)))
            where = data.draw(st.integers(0, good.shape[1]))
            parts["_contamination_position"] = np.insert(good, where, column, axis=1)
            expected = position_out_of_bounds(*column)
        else:
            shape = (rows, cols)
            if way == "currents_mis_shaped":
                u_shape = data.draw(
                    st.sampled_from([(cols, rows), (rows + 1, cols), (rows, cols + 2)])
                )
                if u_shape == shape:
                    u_shape = (rows + 1, cols)
                parts["_u"], parts["_v"] = np.zeros(u_shape), np.zeros(shape)
            else:
                parts.pop("_u", None)
                parts.pop("_v", None)
                parts["_u" if way == "u_alone" else "_v"] = np.zeros(shape)
            u = parts.get("_u", np.zeros((0, 0)))
            v = parts.get("_v", np.zeros((0, 0)))
            expected = exact(
                f"bad u or v shape {u.shape[1]}x{u.shape[0]}  "
                f"{v.shape[1]}x{v.shape[0]} when it should be {cols}x{rows}"
            )
        if way not in ("source_shape", "source_outside", "source_negative", "source_on_land"):
            expected = self.dry_sources_error(parts) or expected
        with pytest.raises(RuntimeError, match=expected):
            self.call(self.sim.reset, **parts)
        self.initiated = False
        with pytest.raises(RuntimeError, match=NOT_INITIATED):
            self.call(self.sim.step)

    @precondition(lambda self: self.sim is not None)
    @rule(data=st.data())
    def call_with_bad_types(self, data):
        """Arguments that do not convert are refused before the engine runs."""
        method, keywords = data.draw(
            st.sampled_from(
                [
                    ("reset", {"_seed": 1.5}),
                    ("reset", {"_seed": "1"}),
                    ("reset", {"_seed": 2**31}),
                    ("reset", {"_source_points_pos": np.zeros((2, 2, 2), dtype=np.int32)}),
                    ("reset", {"_wind_speed": np.zeros((1, 2))}),
                    ("reset", {"_contamination_position": "positions"}),
                    ("reset", {"_u": np.float64(1.0)}),
                    ("reset", {"_w": np.zeros((2, 2))}),
                    ("step", {"times": 2}),
                    ("get_normalized_density", {"gaussian": "yes"}),
                ]
            )
        )
        before = self.snapshot()
        with pytest.raises(TypeError):
            self.call(getattr(self.sim, method), **keywords)
        self.assert_unchanged(before)

    # --- time

    @precondition(lambda self: self.sim is not None)
    @rule(times=st.integers(1, 6))
    def step(self, times):
        self.steps(times)

    def steps(self, times):
        for _ in range(times):
            if not self.initiated:
                before = self.snapshot()
                with pytest.raises(RuntimeError, match=NOT_INITIATED):
                    self.call(self.sim.step)
                self.assert_unchanged(before)
                continue
            before = self.particles()
            self.call(self.sim.step)
            # A step removes some particles and releases others, so it adds
            # at least as many as the particle count grew by.
            self.released_at_least += max(0, self.particles() - before)
            assert self.released_at_least <= self.fuel
            self.check_scenario()

    @precondition(lambda self: self.sim is not None)
    @rule(gaussian=st.sampled_from([True, False, None, 0, 1]))
    def normalized_density(self, gaussian):
        if not self.initiated:
            with pytest.raises(RuntimeError, match=NOT_INITIATED):
                self.call(self.sim.get_normalized_density, gaussian)
            return
        field = self.call(self.sim.get_normalized_density, gaussian)
        assert field.shape == (self.rows, self.cols) and field.dtype == np.float64
        assert field.flags.f_contiguous and field.flags.writeable
        field[...] = -1.0  # the caller owns it
        self.check_scenario()

    # --- reading

    @precondition(lambda self: self.sim is not None)
    @rule(
        name=st.sampled_from(
            ["source_points", "contamination_position", "density", "x", "y", "u", "v", "wind_speed"]
        )
    )
    def read_property(self, name):
        view = self.call(getattr, self.sim, name)
        assert view.base is self.sim
        assert not view.flags.writeable
        with pytest.raises(ValueError):
            view[...] = 0
        self.views.append(view)
        del self.views[:-40]

    @invariant()
    def read_old_views(self):
        """Arrays read before later calls replaced the storage stay readable."""
        for view in self.views:
            copy = np.array(view)
            assert copy.shape == view.shape


TestSimulations = Simulations.TestCase
TestSimulations.settings = settings(
    max_examples=max(1, int(200 * SCALE)),
    stateful_step_count=40,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much],
)


# ---------------------------------------------------------------- child processes


def run_child(code, *args, timeout, memory_mb=None, stdout=subprocess.PIPE):
    """Runs code in a fresh interpreter that imports this brinelark; returns
    the completed process. With memory_mb, allocations beyond that many
    megabytes fail: through the sanitizer's allocation limit in the sanitized
    run (which reserves too much address space for an rlimit), through an
    address-space limit otherwise."""
    env = dict(os.environ)
    module_dir = str(pathlib.Path(brinelark.__file__).parent)
    tests_dir = str(pathlib.Path(__file__).parents[1])
    env["PYTHONPATH"] = os.pathsep.join([module_dir, tests_dir, env.get("PYTHONPATH", "")])
    prelude = (
        "import json, math, sys, time\nimport numpy as np\nimport brinelark\n"
        "from support import assert_sound\n"
    )
    if memory_mb is not None:
        if SANITIZED:
            env["ASAN_OPTIONS"] = (
                env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
                f":max_allocation_size_mb={memory_mb}"
            ).lstrip(":")
        else:
            prelude += textwrap.dedent(f"""\
                import resource
                def _mapped():
                    for line in open("/proc/self/status"):
                        if line.startswith("VmSize:"):
                            return int(line.split()[1]) * 1024
                resource.setrlimit(resource.RLIMIT_AS,
                                   (_mapped() + {memory_mb} * 2**20, resource.RLIM_INFINITY))
                """)
        prelude += textwrap.dedent("""\
            def lift_memory_limit():
                if "resource" in globals():
                    resource.setrlimit(resource.RLIMIT_AS,
                                       (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            """)
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code), *args],
        env=env,
        stdout=stdout,
        stderr=subprocess.PIPE,
        text=True,
        timeout=timeout,
    )


def child_result(process):
    assert process.returncode == 0, (
        f"child failed ({process.returncode}):\n{process.stderr[-4000:]}"
    )
    return json.loads(process.stderr.strip().splitlines()[-1])


# ---------------------------------------------------------------- resources

MEMORY_CASES = {
    # The conversion of the map copies 40 GB before the engine sees it.
    "map of 10^10 cells": """
        try:
            brinelark.brinelark(np.broadcast_to(np.int32(1), (100000, 100000)))
        except MemoryError:
            refused = True
        sim = brinelark.brinelark(np.ones((4, 5), dtype=np.int32), _random_seed=3)
    """,
    # The engine's own source matrix: 2 x (2^31 - 1) integers.
    "2^31 - 1 sources": """
        try:
            brinelark.brinelark(np.ones((4, 5), dtype=np.int32), _number_of_sources=2**31 - 1)
        except MemoryError:
            refused = True
        sim = brinelark.brinelark(np.ones((4, 5), dtype=np.int32), _random_seed=3)
    """,
    "2^30 supplied particles": """
        sim = brinelark.brinelark(np.ones((4, 5), dtype=np.int32), _random_seed=3)
        sim.reset()
        try:
            sim.reset(_contamination_position=np.broadcast_to(np.float64(0.5), (2, 2**30)))
        except MemoryError:
            refused = True
    """,
    "current fields of 2^34 cells": """
        sim = brinelark.brinelark(np.ones((4, 5), dtype=np.int32), _random_seed=3)
        sim.reset()
        huge = np.broadcast_to(np.float64(0.5), (2**17, 2**17))
        try:
            sim.reset(_u=huge, _v=huge)
        except MemoryError:
            refused = True
    """,
}

USABLE_AFTER = """
    assert refused
    sim.reset()
    for _ in range(3):
        sim.step()
    assert_sound(sim, np.ones((4, 5), dtype=np.int32))
    sys.stderr.write(json.dumps({"particles": int(sim.contamination_position.shape[1])}) + "\\n")
"""


@pytest.mark.parametrize("case", MEMORY_CASES)
def test_too_large_for_memory_ends_in_memory_error(case):
    code = "refused = False\n" + textwrap.dedent(MEMORY_CASES[case]) + textwrap.dedent(USABLE_AFTER)
    result = child_result(run_child(code, timeout=60 * SLOWDOWN, memory_mb=1024))
    assert result["particles"] > 0


def test_particle_cloud_outgrowing_memory_leaves_a_sound_simulator():
    """Every release of an endless flow lands on the one water cell, so the
    cloud grows by 2^24 particles a step until an allocation fails. The
    failed step keeps counts and particles in step and spends no fuel on the
    particle it could not store."""
    code = """
        sim = brinelark.brinelark(np.ones((1, 1), dtype=np.int32), _random_seed=3, _flow=math.inf,
                                  _gamma=0.0, _kc=0.0, _kw=0.0, _number_of_sources=1,
                                  _source_fuel=2**31 - 1, _max_contamination_value=2**31 - 1)
        sim.reset()
        steps = 0
        try:
            for steps in range(1, 20):
                sim.step()
        except MemoryError:
            pass
        lift_memory_limit()
        particles = sim.contamination_position.shape[1]
        assert sim.density[0, 0] == particles, (sim.density[0, 0], particles)
        assert (sim.contamination_position == 0.0).all()
        sim.reset()
        assert sim.contamination_position.shape == (2, 1) and sim.density[0, 0] == 1
        try:
            sim.step()
        except MemoryError:
            pass
        after = sim.contamination_position.shape[1]
        assert sim.density[0, 0] == after
        sys.stderr.write(json.dumps({"steps": steps, "particles": int(particles)}) + "\\n")
    """
    result = child_result(run_child(code, timeout=120 * SLOWDOWN, memory_mb=160))
    assert result["steps"] < 19, "the memory limit was never reached"
    assert 1 < result["particles"] < 2**24 * result["steps"]


# ---------------------------------------------------------------- every call ends

STEP_CHILD = """
    config = json.loads(sys.argv[1])
    grid = np.ones(config["shape"], dtype=np.int32)
    sim = brinelark.brinelark(grid, _random_seed=11, **config["ctor"])
    sim.reset()
    start = time.perf_counter()
    particles = []
    for _ in range(config["steps"]):
        sim.step()
        particles.append(int(sim.contamination_position.shape[1]))
    sys.stdout.flush()
    sys.stderr.write(json.dumps({"seconds": time.perf_counter() - start,
                                 "particles": particles}) + "\\n")
"""
OUTSIDE = "something really bad happened with simulator, particle spawned outside map"
SEARCH_FAILED = "looked for too long"
OFF_THE_MAP = 1e12  # a jump that sends every release off the map

# (case, map shape, constructor arguments, steps, lines expected on the
# console as {line: count} (None: any count up to the bound), seconds allowed)
ENDLESS_LOOKING_STEPS = [
    (
        "infinite flow, releases off the map",
        (10, 10),
        dict(_flow=INF, _gamma=OFF_THE_MAP),
        5,
        {OUTSIDE: 15},
        2,
    ),
    (
        "flow beyond single precision",
        (10, 10),
        dict(_flow=1e300, _gamma=OFF_THE_MAP),
        5,
        {OUTSIDE: 15},
        2,
    ),
    (
        "flow whose accumulator no longer falls by one",
        (10, 10),
        dict(_flow=1e30, _gamma=OFF_THE_MAP),
        5,
        {OUTSIDE: 15},
        2,
    ),
    (
        "flow just past the last integer a float holds",
        (10, 10),
        dict(_flow=2.0**25, _dt=1.0, _gamma=OFF_THE_MAP),
        5,
        {OUTSIDE: 15},
        2,
    ),
    (
        "large flow: one line per unit of the accumulator",
        (10, 10),
        dict(_flow=1000.0, _dt=10.0, _gamma=OFF_THE_MAP),
        5,
        {OUTSIDE: 15000},
        5,
    ),
    ("flow NaN", (10, 10), dict(_flow=NAN, _gamma=OFF_THE_MAP), 5, {}, 2),
    ("time step NaN", (10, 10), dict(_dt=NAN, _gamma=OFF_THE_MAP), 5, {}, 2),
    (
        "infinite time step",
        (10, 10),
        dict(_dt=INF, _flow=50.0, _gamma=OFF_THE_MAP),
        5,
        {OUTSIDE: 750},
        2,
    ),
    ("infinite jump", (10, 10), dict(_gamma=INF, _flow=5.0, _dt=1.0), 5, {OUTSIDE: 74}, 2),
    (
        "infinite flow, releases on the map, fuel runs out",
        (10, 10),
        dict(_flow=INF, _gamma=0.5, _source_fuel=100000, _max_contamination_value=2**31 - 1),
        3,
        None,
        10,
    ),
    (
        "negative time step and flow, releases on the map until the fuel is gone",
        (10, 10),
        dict(
            _dt=-1.0, _flow=-5.0, _gamma=0.5, _source_fuel=5000, _max_contamination_value=2**31 - 1
        ),
        3,
        None,
        10,
    ),
    (
        "every cell full: searches fail",
        (60, 60),
        dict(_max_contamination_value=0, _source_fuel=200),
        5,
        None,
        10,
    ),
    (
        "every cell full on a thin map",
        (1, 3000),
        dict(_max_contamination_value=0, _source_fuel=20, _flow=2.0, _dt=1.0),
        3,
        None,
        20,
    ),
]


@pytest.mark.parametrize(
    "case, shape, ctor, steps, lines, seconds",
    ENDLESS_LOOKING_STEPS,
    ids=[case[0] for case in ENDLESS_LOOKING_STEPS],
)
def test_every_step_ends(case, shape, ctor, steps, lines, seconds, tmp_path):
    config = json.dumps({"shape": shape, "ctor": ctor, "steps": steps})
    with open(tmp_path / "console.txt", "w+") as console:
        process = run_child(STEP_CHILD, config, timeout=60 * SLOWDOWN, stdout=console)
        console.seek(0)
        printed = {}
        for line in console:
            printed[line.rstrip("\n")] = printed.get(line.rstrip("\n"), 0) + 1
    result = child_result(process)
    assert result["seconds"] < seconds * SLOWDOWN
    if lines is not None:
        assert printed == lines
    else:
        assert set(printed) <= {OUTSIDE, SEARCH_FAILED}
    fuel = ctor.get("_source_fuel", 1000)
    assert max(result["particles"]) <= 3 + fuel


def test_release_bound_when_the_test_never_fails(tmp_path):
    """With a negative time step and a negative flow the release test holds
    for ever, and taking 1 from the accumulator brings it no nearer its end:
    a release that lands off the map ends the source's turn, so every step
    prints one line and releases nothing."""
    config = json.dumps(
        {
            "shape": (10, 10),
            "steps": 3,
            "ctor": dict(_dt=-1.0, _flow=-5.0, _gamma=OFF_THE_MAP, _number_of_sources=1),
        }
    )
    with open(tmp_path / "console.txt", "w+") as console:
        process = run_child(STEP_CHILD, config, timeout=60 * SLOWDOWN, stdout=console)
        console.seek(0)
        printed = console.read().splitlines()
    result = child_result(process)
    assert result["particles"] == [0, 0, 0]
    assert printed == [OUTSIDE] * 3
    assert result["seconds"] < 2 * SLOWDOWN


# ---------------------------------------------------------------- input-sized loops


def test_large_map_file_and_matrix_are_handled_in_time(tmp_path):
    """Reading, setting up, stepping and smoothing on maps of a few million
    cells, and on very wide and very tall map files."""
    code = """
        path = sys.argv[1]
        rng = np.random.default_rng(5)
        times = {}
        grid = (rng.random((1500, 2000)) < 0.8).astype(np.int32)
        with open(path + "/big.csv", "w") as out:
            out.write("\\n".join(",".join(map(str, row)) for row in grid.tolist()))
        with open(path + "/wide.csv", "w") as out:
            out.write(";".join(["1"] * 200000) + "\\n" + ";".join(["0"] * 200000) + "\\n")
        with open(path + "/tall.csv", "w") as out:
            out.write("1 \\n" + "1\\n" * 200000)
        for name in ("big", "wide", "tall"):
            start = time.perf_counter()
            sim = brinelark.brinelark(path + "/" + name + ".csv", _random_seed=1,
                                      _number_of_sources=50)
            sim.reset()
            for _ in range(3):
                sim.step()
            sim.get_normalized_density()
            times[name] = time.perf_counter() - start
        start = time.perf_counter()
        sim = brinelark.brinelark(np.ones((3000, 3000), dtype=np.int32), _random_seed=1,
                                  _number_of_sources=100000)
        sim.reset()
        sim.step()
        sim.get_normalized_density()
        times["matrix"] = time.perf_counter() - start
        sys.stderr.write(json.dumps(times) + "\\n")
    """
    times = child_result(run_child(code, str(tmp_path), timeout=120 * SLOWDOWN))
    for name, seconds in times.items():
        assert seconds < 20 * SLOWDOWN, (name, seconds)
