"""The module and its class as Python sees them: import-time attributes, the
two constructors with their argument conversion and errors, and the eight
read-only array properties (views over engine storage)."""

import gc
import pathlib
import weakref

import numpy as np
import pytest

import brinelark

SEED_NOTICE = "no seed specified (-1), using random seed\n"

# name, dtype, shape after a reset with every part generated, on a map of
# ROWS x COLS with the default three sources and no step taken.
ROWS, COLS = 12, 17
PROPERTIES = [
    ("source_points", np.int32, (2, 3)),
    ("contamination_position", np.float64, (2, 3)),
    ("density", np.int32, (ROWS, COLS)),
    ("x", np.int32, (COLS, ROWS)),
    ("y", np.int32, (COLS, ROWS)),
    ("u", np.float64, (COLS, ROWS)),
    ("v", np.float64, (COLS, ROWS)),
    ("wind_speed", np.float64, (2,)),
]
NAMES = [name for name, _, _ in PROPERTIES]

# What the class offers for whole runs beside the above.
RUN_PROPERTIES = [
    "step_count",
    "fuel_left",
    "initiated",
    "dt",
    "kw",
    "kc",
    "gamma",
    "flow",
    "number_of_sources",
    "max_contamination_value",
    "random_seed",
    "triangular",
    "first_arrival",
    "particle_tags",
    "console",
    "diagnostics",
    "current_blend",
]
RUN_METHODS = [
    "advance",
    "set_currents",
    "set_wind",
    "currents",
    "track_arrival",
    "add_particles",
    "get_normalized_density_into",
    "normalized_density_of",
    "state",
    "from_state",
    "set_current_records",
    "push_current_record",
    "set_shared_records",
    "set_current_blend",
    "set_current_times",
    "refuel",
    "scale_currents",
    "reset_with_record",
]
RUN_NAMES = [*RUN_PROPERTIES, *RUN_METHODS]

# The ten coefficients after the map, in positional order, with their defaults
# and a value that changes the outcome of a short run.
ARGUMENTS = [
    ("_dt", 10.0, 2.0),
    ("_kw", 0.5, 0.9),
    ("_kc", 1.0, 0.3),
    ("_gamma", 1.0, 0.5),
    ("_flow", 50.0, 7.0),
    ("_number_of_sources", 3, 2),
    ("_max_contamination_value", 5, 2),
    ("_source_fuel", 1000, 20),
    ("_random_seed", -1, 4),
    ("_triangular", False, True),
]
DEFAULTS = {name: default for name, default, _ in ARGUMENTS}


def sea():
    """Water with land along the bottom row and the right column and an island;
    more columns than rows so that a transposition shows."""
    grid = np.ones((ROWS, COLS), dtype=np.int32)
    grid[-1, :] = 0
    grid[:, -1] = 0
    grid[3:6, 4:7] = 0
    return grid


def write_map(path, grid, sep=","):
    path.write_text("".join(sep.join(str(v) for v in row) + "\n" for row in grid))
    return path


def run(sim, steps=3, seed=None):
    """Everything a caller can read after a reset and a few steps, copied."""
    if seed is None:
        sim.reset()
    else:
        sim.reset(seed)
    states = []
    for _ in range(steps + 1):
        states.append({name: np.array(getattr(sim, name)) for name in NAMES})
        states[-1]["normalized"] = sim.get_normalized_density(False)
        sim.step()
    return states


def assert_same_run(a, b):
    assert len(a) == len(b)
    for state_a, state_b in zip(a, b, strict=True):
        for key in state_a:
            np.testing.assert_array_equal(state_a[key], state_b[key], strict=True, err_msg=key)


def runs_differ(a, b):
    for state_a, state_b in zip(a, b, strict=False):
        for key in state_a:
            if state_a[key].shape != state_b[key].shape or not np.array_equal(
                state_a[key], state_b[key]
            ):
                return True
    return False


@pytest.fixture
def sim(capfd):
    made = brinelark.brinelark(sea(), _random_seed=7)
    capfd.readouterr()
    return made


# --- The module ---------------------------------------------------------------


def test_module_attributes():
    assert brinelark.__doc__ == "optional module docstring"
    assert brinelark.__version__ == "0.0.3"
    assert isinstance(brinelark.__version__, str)
    cls = brinelark.brinelark
    assert isinstance(cls, type)
    assert cls.__name__ == "brinelark"
    assert cls.__module__ == "brinelark"
    # The module-level functions, no exception types, nothing else public.
    assert {name for name in vars(brinelark) if not name.startswith("_")} == {
        "brinelark",
        "CurrentRecord",
        "StudyArea",
        "advance_all",
        "advance_and_observe",
        "regrid_bilinear",
        "survey_footprints",
    }
    public = {name for name in dir(cls) if not name.startswith("_")}
    assert public == {"step", "reset", "get_normalized_density", *NAMES, *RUN_NAMES}
    for name in NAMES:
        assert isinstance(vars(cls)[name], property)
    for name in RUN_PROPERTIES:
        assert isinstance(vars(cls)[name], property)


def test_class_can_be_subclassed(capfd):
    class Harbour(brinelark.brinelark):
        pass

    harbour = Harbour(sea(), _random_seed=7)
    harbour.reset()
    harbour.step()
    assert isinstance(harbour, brinelark.brinelark)
    assert_same_run(
        run(Harbour(sea(), _random_seed=7)), run(brinelark.brinelark(sea(), _random_seed=7))
    )


# --- Constructors -------------------------------------------------------------


@pytest.mark.parametrize("overload", ["matrix", "path"])
def test_defaults_are_the_documented_values(overload, tmp_path, capfd):
    first = sea() if overload == "matrix" else str(write_map(tmp_path / "sea.csv", sea()))
    explicit = [DEFAULTS[name] for name, _, _ in ARGUMENTS]
    explicit[-2] = 11  # a fixed seed instead of -1, see below
    expected = run(brinelark.brinelark(sea(), *explicit))
    # The default seed is -1: the engine seeds itself from the platform, so
    # the run is compared after re-seeding with the explicit seed.
    capfd.readouterr()
    made = brinelark.brinelark(first)
    assert capfd.readouterr().out == SEED_NOTICE
    assert_same_run(run(made, seed=11), expected)


@pytest.mark.parametrize("name, default, value", ARGUMENTS, ids=[a[0] for a in ARGUMENTS])
@pytest.mark.parametrize("overload", ["matrix", "path"])
def test_each_coefficient_by_position_and_by_keyword(
    name, default, value, overload, tmp_path, capfd
):
    path = str(write_map(tmp_path / "sea.csv", sea()))
    first = sea() if overload == "matrix" else path
    first_name = "base_matrix" if overload == "matrix" else "_filepath"
    base = dict(DEFAULTS, _random_seed=3)
    changed = dict(base, **{name: value})

    reference = run(brinelark.brinelark(sea(), *base.values()))
    positional = run(brinelark.brinelark(first, *changed.values()))
    # Every argument by keyword, the map last and the rest reversed.
    keywords = dict(reversed(list(changed.items())))
    keywords[first_name] = first
    by_keyword = run(brinelark.brinelark(**keywords))
    # Only the changed one by keyword, the rest left to their defaults.
    only = brinelark.brinelark(first, **{name: value, "_random_seed": changed["_random_seed"]})

    assert_same_run(positional, by_keyword)
    assert_same_run(positional, run(only))
    assert runs_differ(positional, reference), f"{name}={value!r} made no difference"


def test_keywords_in_any_order(capfd):
    a = brinelark.brinelark(_triangular=True, _random_seed=5, base_matrix=sea())
    b = brinelark.brinelark(sea(), _random_seed=5, _triangular=True)
    c = brinelark.brinelark(sea(), 10.0, 0.5, 1.0, 1.0, 50.0, 3, 5, 1000, 5, True)
    assert capfd.readouterr().out == ""
    expected = run(a)
    assert_same_run(run(b), expected)
    assert_same_run(run(c), expected)


@pytest.mark.parametrize(
    "kwargs, same_as",
    [
        # A Python int or a numpy scalar for a float, a numpy int for an int.
        ({"_dt": 10, "_flow": 50}, {}),
        ({"_dt": np.float64(2.5)}, {"_dt": 2.5}),
        ({"_number_of_sources": np.int64(2)}, {"_number_of_sources": 2}),
        ({"_random_seed": np.int32(3)}, {}),
        # Anything with numeric truth for the flag.
        ({"_triangular": 1}, {"_triangular": True}),
        ({"_triangular": np.True_}, {"_triangular": True}),
        ({"_triangular": None}, {"_triangular": False}),
        ({"_triangular": 0.0}, {"_triangular": False}),
    ],
)
def test_constructor_argument_conversion(kwargs, same_as, capfd):
    expected = run(brinelark.brinelark(sea(), **{"_random_seed": 3, **same_as}))
    assert_same_run(run(brinelark.brinelark(sea(), **{"_random_seed": 3, **kwargs})), expected)


@pytest.mark.parametrize(
    "grid",
    [
        pytest.param(sea().tolist(), id="nested-list"),
        pytest.param(sea().astype(np.int64), id="int64"),
        pytest.param(sea().astype(np.int8), id="int8"),
        pytest.param(sea().astype(bool), id="bool"),
        # Cast like numpy's astype: toward zero.
        pytest.param(sea() + 0.75, id="float64-truncated"),
        pytest.param(np.asfortranarray(sea()), id="int32-fortran"),
        pytest.param(np.ascontiguousarray(sea()), id="int32-c"),
        pytest.param(np.repeat(sea(), 2, axis=0)[::2], id="int32-strided"),
    ],
)
def test_base_matrix_conversions(grid, capfd):
    expected = run(brinelark.brinelark(sea(), _random_seed=3))
    assert_same_run(run(brinelark.brinelark(grid, _random_seed=3)), expected)


def test_base_matrix_is_copied(capfd):
    grid = sea()
    sim = brinelark.brinelark(grid, _random_seed=3)
    grid[:] = 0  # no longer any water: would fail the reset if shared
    assert_same_run(run(sim), run(brinelark.brinelark(sea(), _random_seed=3)))


def test_one_dimensional_base_matrix_is_a_column(capfd):
    sim = brinelark.brinelark(np.ones(5, dtype=np.int64), _random_seed=3, _number_of_sources=1)
    assert sim.x.shape == (1, 5)  # size_x by size_y
    sim.reset()
    assert sim.density.shape == (5, 1)
    assert sim.source_points[1, 0] == 0


@pytest.mark.parametrize(
    "first",
    [
        pytest.param(np.ones((3, 4, 2), dtype=np.int32), id="3-D"),
        pytest.param(np.array(1, dtype=np.int32), id="0-D"),
        pytest.param(1, id="int"),
        pytest.param(None, id="None"),
        pytest.param([[1, 1], [1]], id="ragged"),
        pytest.param(pathlib.Path("sea.csv"), id="Path"),
    ],
)
def test_first_argument_matching_no_overload(first, capfd):
    with pytest.raises(TypeError) as info:
        brinelark.brinelark(first, _random_seed=3)
    # Both accepted signatures are listed.
    assert "_filepath" in str(info.value) and "base_matrix" in str(info.value)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((), {}, id="no-map"),
        pytest.param((), {"_random_seed": 3}, id="keywords-only"),
        pytest.param((sea(),), {"_dt": "1.0"}, id="str-dt"),
        pytest.param((sea(),), {"_number_of_sources": 2.0}, id="float-sources"),
        pytest.param((sea(),), {"_random_seed": 2**31}, id="seed-2**31"),
        pytest.param((sea(),), {"_random_seed": -(2**31) - 1}, id="seed-below-int"),
        pytest.param((sea(),), {"_source_fuel": np.float64(3)}, id="numpy-float-fuel"),
        pytest.param((sea(),), {"_max_contamination_value": np.float32(3)}, id="float32-capacity"),
        pytest.param((sea(),), {"_triangular": "yes"}, id="str-flag"),
        pytest.param((sea(),), {"_seed": 3}, id="unknown-keyword"),
        pytest.param((sea(),), {"base_matrix": sea()}, id="map-twice"),
        pytest.param(
            (sea(), 10.0, 0.5, 1.0, 1.0, 50.0, 3, 5, 1000, 3, False, 0), {}, id="too-many"
        ),
    ],
)
def test_constructor_type_errors(args, kwargs, capfd):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        brinelark.brinelark(*args, **kwargs)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "kind", [str, lambda p: str(p).encode(), lambda p: bytearray(str(p).encode())]
)
@pytest.mark.parametrize("sep", [",", " ", ";"])
def test_path_overload(kind, sep, tmp_path, capfd):
    path = write_map(tmp_path / "sea.csv", sea(), sep)
    made = brinelark.brinelark(kind(path), _random_seed=3)
    assert capfd.readouterr().out == ""
    assert_same_run(run(made), run(brinelark.brinelark(sea(), _random_seed=3)))


@pytest.mark.parametrize("as_keyword", [False, True])
def test_missing_map_file(as_keyword, tmp_path, capfd):
    path = str(tmp_path / "nowhere" / "coast.csv")
    with pytest.raises(RuntimeError) as info:
        if as_keyword:
            brinelark.brinelark(_random_seed=1, _filepath=path)
        else:
            brinelark.brinelark(path, _random_seed=1)
    assert str(info.value) == "Could not open file"
    # One bold red line naming the file, not the full path.
    assert capfd.readouterr().out == '\x1b[1;31mmap "coast.csv" does not exist\x1b[0m\n'


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("water,land\n1,0\n", RuntimeError, "Could not recognise delimiter in map"),
        ("", RuntimeError, "Could not recognise delimiter in map"),
        ("1\n1\n", RuntimeError, "Could not recognise delimiter in map"),
        (
            "1,1\n1\n1,1\n",
            RuntimeError,
            "map line 2 holds 1 integers but the first line has 2 fields",
        ),
        ("1,1\n1,1,1\n", IndexError, "map line 2 holds 3 integers but the first line has 2 fields"),
    ],
    ids=["header", "empty", "no-separator", "short-line", "long-line"],
)
def test_bad_map_file(text, error, message, tmp_path, capfd):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(error) as info:
        brinelark.brinelark(str(path), _random_seed=1)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    assert capfd.readouterr().out == ""


def test_extents_beyond_int_are_refused():
    # An empty matrix of 2**31 rows costs no memory, and the engine's rows and
    # columns are ints.
    with pytest.raises(ValueError, match="map of 2147483648 rows and 0 columns is too large"):
        brinelark.brinelark(np.empty((2**31, 0), dtype=np.int32), _random_seed=1)


@pytest.mark.parametrize("overload", ["matrix", "path"])
@pytest.mark.parametrize("sources", [-1, -(2**31)])
def test_negative_number_of_sources(overload, sources, tmp_path, capfd):
    first = sea() if overload == "matrix" else str(write_map(tmp_path / "sea.csv", sea()))
    with pytest.raises(RuntimeError) as info:
        brinelark.brinelark(first, _number_of_sources=sources, _random_seed=1)
    assert str(info.value) == f"number of sources must not be negative, got {sources}"


def test_no_sources(capfd):
    sim = brinelark.brinelark(sea(), _number_of_sources=0, _random_seed=1)
    assert sim.source_points.shape == (2, 0)
    sim.reset()
    sim.step()
    assert sim.contamination_position.shape == (2, 0)
    assert not sim.density.any()


@pytest.mark.parametrize("seed", [-1, None, 0, 1, -2, 2**31 - 1, -(2**31)])
@pytest.mark.parametrize("overload", ["matrix", "path"])
def test_seed_notice_only_for_minus_one(seed, overload, tmp_path, capfd):
    first = sea() if overload == "matrix" else str(write_map(tmp_path / "sea.csv", sea()))
    capfd.readouterr()
    if seed is None:
        brinelark.brinelark(first)
    else:
        brinelark.brinelark(first, _random_seed=seed)
    assert capfd.readouterr().out == (SEED_NOTICE if seed in (-1, None) else "")


def test_seed_minus_one_draws_a_fresh_seed(capfd):
    runs = [run(brinelark.brinelark(sea()), steps=0) for _ in range(3)]
    # Three random seeds giving the same sources and wind is all but impossible.
    assert runs_differ(runs[0], runs[1]) or runs_differ(runs[1], runs[2])


# --- Properties ---------------------------------------------------------------


def check_view(sim, name, dtype, shape):
    first, second = getattr(sim, name), getattr(sim, name)
    for array in (first, second):
        assert type(array) is np.ndarray
        assert array.dtype == dtype
        assert array.shape == shape
        assert array.flags.f_contiguous
        assert array.strides[0] == array.itemsize
        if array.ndim == 2:
            assert array.strides[1] == array.itemsize * shape[0]
        assert not array.flags.writeable
        assert array.base is sim
    assert first is not second
    if first.size:
        assert np.shares_memory(first, second)
        assert first.ctypes.data == second.ctypes.data


@pytest.mark.parametrize("name, dtype, shape", PROPERTIES, ids=NAMES)
def test_property_views(sim, name, dtype, shape):
    sim.reset()
    check_view(sim, name, dtype, shape)
    array = getattr(sim, name)
    before = array.copy()
    with pytest.raises(ValueError, match="read-only"):
        array[(0,) * array.ndim] = 1
    with pytest.raises(ValueError, match="read-only"):
        array[...] = 0
    with pytest.raises(ValueError):
        array.flags.writeable = True
    np.testing.assert_array_equal(getattr(sim, name), before, strict=True)


def test_properties_before_reset(sim):
    empty = {"contamination_position", "density", "u", "v", "wind_speed"}
    for name, dtype, shape in PROPERTIES:
        array = getattr(sim, name)
        if name in empty:
            assert 0 in array.shape, name
            assert array.ndim == len(shape), name
            assert array.dtype == dtype and not array.flags.writeable, name
        else:
            check_view(sim, name, dtype, shape)
    assert sim.wind_speed.shape == (0,)
    assert not sim.source_points.any()


@pytest.mark.parametrize("name", NAMES)
def test_properties_cannot_be_assigned(sim, name):
    sim.reset()
    before = np.array(getattr(sim, name))
    with pytest.raises(AttributeError):
        setattr(sim, name, before)
    with pytest.raises(AttributeError):
        delattr(sim, name)
    np.testing.assert_array_equal(getattr(sim, name), before, strict=True)


def test_no_dynamic_attributes(sim):
    with pytest.raises(AttributeError):
        sim.speed = 1
    with pytest.raises(AttributeError):
        sim.speed
    with pytest.raises(AttributeError):
        sim.__dict__
    with pytest.raises(AttributeError):
        sim.reset = None


def test_wind_speed_is_one_dimensional(sim):
    sim.reset(_wind_speed=np.array([[0.25], [-0.5]]))
    assert sim.wind_speed.ndim == 1
    assert sim.wind_speed.tolist() == [0.25, -0.5]


@pytest.mark.parametrize("name", NAMES)
def test_view_keeps_instance_alive(name):
    # Made here: a fixture would keep its own reference until teardown.
    sim = brinelark.brinelark(sea(), _random_seed=7)
    sim.reset()
    array = getattr(sim, name)
    expected = array.copy()
    alive = weakref.ref(sim)
    del sim
    gc.collect()
    assert alive() is not None
    assert array.base is alive()
    np.testing.assert_array_equal(array, expected, strict=True)
    del array
    gc.collect()
    assert alive() is None


def test_instance_is_freed_without_views():
    sim = brinelark.brinelark(sea(), _random_seed=7)
    alive = weakref.ref(sim)
    sim.reset()
    sim.step()
    del sim
    gc.collect()
    assert alive() is None


def test_view_follows_in_place_updates(sim):
    sim.reset()
    density = sim.density
    before = density.copy()
    for _ in range(3):
        sim.step()
    # density keeps its size and storage through the steps
    assert np.shares_memory(density, sim.density)
    np.testing.assert_array_equal(density, sim.density, strict=True)
    assert not np.array_equal(density, before)


def test_old_views_stay_readable_after_reset():
    """Views read before a reset that resizes every scenario member: each one
    either still shares the member's storage and shows it, or holds its old
    storage, untouched since."""
    sim = brinelark.brinelark(sea(), _random_seed=7, _max_contamination_value=10**6)
    sim.reset()
    sim.step()
    old = {name: getattr(sim, name) for name in NAMES}
    kept = {name: array.copy() for name, array in old.items()}

    rng = np.random.default_rng(5)
    many = 5_000
    positions = np.vstack([rng.uniform(0, 3, many), rng.uniform(0, COLS - 1, many)])
    # Supplied currents are stored as given, map-shaped; the generated ones
    # were transposed, so u and v change shape too.
    zero = np.zeros((ROWS, COLS))
    sim.reset(9, _v=zero, _u=zero, _wind_speed=[0.0, 0.0], _contamination_position=positions)
    assert sim.contamination_position.shape == (2, many)
    assert sim.u.shape == (ROWS, COLS)
    assert not np.shares_memory(old["contamination_position"], sim.contamination_position)
    for _ in range(3):
        sim.step()

    for name in NAMES:
        array, current = old[name], getattr(sim, name)
        if array.size and np.shares_memory(array, current):
            np.testing.assert_array_equal(array, current, strict=True, err_msg=name)
        else:
            np.testing.assert_array_equal(array, kept[name], strict=True, err_msg=name)
        del array, current

    # The old arrays alone keep the instance, and their storage, alive.
    alive = weakref.ref(sim)
    del sim
    gc.collect()
    assert alive() is not None
    for name in NAMES:
        if name not in ("density", "x", "y"):
            np.testing.assert_array_equal(old[name], kept[name], strict=True, err_msg=name)
    del old
    gc.collect()
    assert alive() is None


def test_old_views_stay_readable_while_the_cloud_grows(capfd):
    """Position views read between steps that release particles, so that the
    storage must grow while views hold it. A step moves the particles within
    the storage it finds and then goes on in new, larger storage; the view
    keeps the old one, which from then on holds, column by column, either
    what it showed when read or what the step wrote before moving on."""
    sim = brinelark.brinelark(
        sea(), _random_seed=2, _flow=1000.0, _source_fuel=10**6, _max_contamination_value=10**6
    )
    zero = np.zeros((ROWS, COLS))
    sim.reset(_u=zero, _v=zero, _wind_speed=[0.0, 0.0])
    density = sim.density
    views = [sim.contamination_position]
    copies = [views[0].copy()]
    for _ in range(4):
        sim.step()
        views.append(sim.contamination_position)
        copies.append(views[-1].copy())
    assert sim.contamination_position.shape[1] > 10_000
    # Storage released too early would likely be handed out again here.
    churn = [np.full(array.size + extra, -1e300) for array in views for extra in (0, 2, 16)]

    moved = 0
    for k in range(len(views) - 1):
        view, before, after = views[k], copies[k], copies[k + 1]
        assert np.all((view[0] > -1) & (view[0] < ROWS))
        assert np.all((view[1] > -1) & (view[1] < COLS))
        if np.shares_memory(view, views[k + 1]):
            continue
        moved += 1
        shared = min(view.shape[1], after.shape[1])
        as_read = (view == before).all(axis=0)
        as_written = np.zeros(view.shape[1], dtype=bool)
        as_written[:shared] = (view[:, :shared] == after[:, :shared]).all(axis=0)
        assert (as_read | as_written).all(), k
    assert moved > 0
    np.testing.assert_array_equal(density, sim.density, strict=True)
    assert density.sum() == sim.contamination_position.shape[1]
    del churn


# --- Objects whose __init__ never ran, and a second __init__ ---------------

NOT_INITIALISED = "object is not initialised: its __init__ never ran"


def signature_parameters(function):
    """(name, has a default) of each parameter after self, from the first
    line of a pybind11 signature docstring."""
    line = function.__doc__.splitlines()[0]
    inside = line[line.index("(") + 1 : line.rindex(") -> ")]
    parameters, depth, start = [], 0, 0
    for i, char in enumerate(inside + ","):
        if char in "([":
            depth += 1
        elif char in ")]":
            depth -= 1
        elif char == "," and depth == 0:
            parameters.append(inside[start:i].strip())
            start = i + 1
    return [(p.split(":")[0], " = " in p) for p in parameters[1:]]


def public_attributes():
    cls = brinelark.brinelark
    return sorted(name for name in dir(cls) if not name.startswith("_"))


class Harbour(brinelark.brinelark):
    pass


@pytest.mark.parametrize(
    "blank",
    [lambda: brinelark.brinelark.__new__(brinelark.brinelark), lambda: Harbour.__new__(Harbour)],
    ids=["class", "subclass"],
)
def test_uninitialised_object_refuses_every_attribute(blank, capfd):
    """Every public method and property, the ones added after this test was
    written included: each refuses before reading its other arguments (they
    are all None here, which none of them accepts), so no engine code runs
    on memory that holds no simulator."""
    made = blank()
    cls = brinelark.brinelark
    checked = []
    for name in public_attributes():
        attribute = vars(cls)[name]
        if isinstance(attribute, staticmethod):
            continue  # made from its arguments alone
        with pytest.raises(TypeError, match=NOT_INITIALISED) as info:
            if isinstance(attribute, property):
                getattr(made, name)
                if attribute.fset is not None:
                    with pytest.raises(TypeError, match=NOT_INITIALISED):
                        setattr(
                            made, name, attribute.fget(brinelark.brinelark(sea(), _random_seed=1))
                        )
            else:
                required = [
                    p for p, has_default in signature_parameters(attribute) if not has_default
                ]
                getattr(made, name)(*[None] * len(required))
        assert str(info.value).startswith(type(made).__name__), name
        checked.append(name)
    assert {"step", "reset", "get_normalized_density", *NAMES} <= set(checked)
    # With every default too, and with every keyword.
    with pytest.raises(TypeError, match=NOT_INITIALISED):
        made.reset(3, _source_points_pos=[[1], [1]], _wind_speed=[0.5, 0.5])
    with pytest.raises(TypeError, match=NOT_INITIALISED):
        made.get_normalized_density(gaussian=False)
    if hasattr(brinelark, "advance_all"):
        with pytest.raises(TypeError, match=NOT_INITIALISED):
            brinelark.advance_all([brinelark.brinelark(sea(), _random_seed=1), made], 1)
    assert capfd.readouterr().out == ""

    # Nothing was touched: the object can still be built, and then runs
    # exactly as one built in one go.
    made.__init__(sea(), _random_seed=7)
    assert_same_run(run(made, seed=4), run(brinelark.brinelark(sea(), _random_seed=7), seed=4))


@pytest.mark.parametrize("name", NAMES)
def test_getter_with_a_foreign_object(name):
    class Impostor:
        __class__ = brinelark.brinelark  # passes isinstance, holds no engine

    getter = vars(brinelark.brinelark)[name].fget
    for foreign in (42, None, Impostor(), np.zeros((2, 2))):
        with pytest.raises(TypeError, match="expected a brinelark object"):
            getter(foreign)


@pytest.mark.parametrize(
    "again",
    [
        lambda sim, folder: sim.__init__(sea(), _random_seed=1),
        lambda sim, folder: sim.__init__(base_matrix=np.ones((2, 2), dtype=np.int32)),
        lambda sim, folder: sim.__init__(str(folder / "sea.csv"), _random_seed=1),
        lambda sim, folder: brinelark.brinelark.__init__(sim, str(folder / "missing.csv")),
    ],
    ids=["matrix", "matrix-keyword", "path", "missing-path"],
)
def test_second_init_is_refused(again, tmp_path, capfd):
    write_map(tmp_path / "sea.csv", np.ones((4, 4), dtype=np.int32))
    sim, twin = (
        brinelark.brinelark(sea(), _random_seed=7),
        brinelark.brinelark(sea(), _random_seed=7),
    )
    for made in (sim, twin):
        made.reset(2)
        made.step()
    before = {name: np.array(getattr(sim, name)) for name in NAMES}
    capfd.readouterr()
    with pytest.raises(
        TypeError, match="^brinelark object is already initialised: __init__ runs once$"
    ):
        again(sim, tmp_path)
    # No file read, no console line, the same simulator going on as before.
    assert capfd.readouterr().out == ""
    for name in NAMES:
        np.testing.assert_array_equal(getattr(sim, name), before[name], strict=True)
    assert_same_run(run(sim), run(twin))


def test_subclass_init_runs_once(capfd):
    class Twice(brinelark.brinelark):
        def __init__(self, grid):
            super().__init__(grid, _random_seed=7)
            super().__init__(grid, _random_seed=8)

    with pytest.raises(TypeError, match="Twice object is already initialised"):
        Twice(sea())


def test_init_keeps_its_signatures():
    doc = brinelark.brinelark.__init__.__doc__
    assert (
        "1. __init__(self: brinelark.brinelark, _filepath: str, _dt: typing.SupportsFloat = 10.0"
        in doc
    )
    assert (
        "2. __init__(self: brinelark.brinelark, base_matrix: "
        'typing.Annotated[numpy.typing.ArrayLike, numpy.int32, "[m, n]"], _dt' in doc
    )


@pytest.mark.parametrize(
    "name",
    [n for n in dir(brinelark.brinelark) if isinstance(getattr(brinelark.brinelark, n), property)],
)
def test_property_errors_name_the_property(sim, name):
    prop = vars(brinelark.brinelark)[name]
    if prop.fset is None:
        with pytest.raises(
            AttributeError, match=rf"^property '{name}' of 'brinelark' object has no setter$"
        ):
            setattr(sim, name, 1)
    with pytest.raises(
        AttributeError, match=rf"^property '{name}' of 'brinelark' object has no deleter$"
    ):
        delattr(sim, name)


# --- Integer arrays beyond 32 bits ------------------------------------------

INT_RANGE = "outside the 32-bit integer range -2147483648 to 2147483647"


@pytest.mark.parametrize(
    "grid, error, message",
    [
        (
            np.full((3, 3), 2**32 + 1, dtype=np.int64),
            OverflowError,
            f"holds 4294967297, {INT_RANGE}",
        ),
        ([[1, 1, 1], [1, 2**32 + 1, 1]], OverflowError, f"holds 4294967297, {INT_RANGE}"),
        (
            np.full((3, 3), 2**63, dtype=np.uint64),
            OverflowError,
            f"holds 9223372036854775808, {INT_RANGE}",
        ),
        (
            np.full((3, 3), 2**32 - 1, dtype=np.uint32),
            OverflowError,
            f"holds 4294967295, {INT_RANGE}",
        ),
        (np.array([[1, -(2**31) - 1]]), OverflowError, f"holds -2147483649, {INT_RANGE}"),
        ([[1, 2**70]], OverflowError, f"holds 1180591620717411303424, {INT_RANGE}"),
        (np.array([[1.0, 2.0**31]]), OverflowError, f"holds 2147483648.0, {INT_RANGE}"),
        (np.array([[1.0, -np.inf]]), OverflowError, f"holds -inf, {INT_RANGE}"),
        (np.array([[1.0, np.nan]]), ValueError, "holds NaN, which is no integer"),
    ],
    ids=["int64", "int-list", "uint64", "uint32", "below", "beyond-int64", "float", "inf", "nan"],
)
def test_base_matrix_beyond_int_is_refused(grid, error, message, capfd):
    with pytest.raises(error, match=f"^base_matrix {message}$"):
        brinelark.brinelark(grid, _random_seed=1)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "dtype",
    [np.int8, np.uint8, np.int16, np.uint16, np.uint32, np.int64, np.uint64, np.float64, bool],
)
def test_base_matrix_of_any_dtype_within_int(dtype, capfd):
    grid = sea().astype(dtype)
    assert_same_run(
        run(brinelark.brinelark(grid, _random_seed=3)),
        run(brinelark.brinelark(sea(), _random_seed=3)),
    )


def test_base_matrix_at_the_ends_of_int(capfd):
    """The extremes fit, and floats are truncated toward zero as numpy casts
    them: both give the map of the int32 values."""
    expected = np.array([[2**31 - 1, -(2**31), 1, 1], [1, 1, 1, 0], [1, 1, 1, 1]], dtype=np.int32)
    floats = np.array([[2147483647.9, -2147483648.9, 1.5, 1.0], [1.0, 1.99, 1.0, 0.7], [1.0] * 4])
    for given in (expected.astype(np.int64), floats):
        made = brinelark.brinelark(given, _number_of_sources=4, _random_seed=3)
        assert_same_run(
            run(made, seed=3),
            run(brinelark.brinelark(expected, _number_of_sources=4, _random_seed=3), seed=3),
        )


def test_beyond_int_in_more_than_two_dimensions_matches_no_overload():
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        brinelark.brinelark(np.full((2, 2, 2), 2**40))


# --- Version -------------------------------------------------------------------


def test_version_is_the_project_version():
    import importlib.metadata
    import tomllib

    pyproject = tomllib.loads((pathlib.Path(__file__).parents[2] / "pyproject.toml").read_text())
    assert brinelark.__version__ == pyproject["project"]["version"] == "0.0.3"
    try:
        installed = importlib.metadata.distribution("brinelark")
    except importlib.metadata.PackageNotFoundError:
        return  # a build tree on the path, not an installed package
    if (
        pathlib.Path(brinelark.__file__)
        .resolve()
        .is_relative_to(pathlib.Path(installed.locate_file("")).resolve())
    ):
        assert brinelark.__version__ == installed.version
