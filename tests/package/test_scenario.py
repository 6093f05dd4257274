"""Scenarios: what a TOML file may say, how it reads back, and how every bad
value is refused naming its key, its file and its line."""

import dataclasses
import datetime
import pathlib

import numpy as np
import pytest
from scenarios import write_map, write_scenario

from brinelark_tools import Scenario, ScenarioError
from brinelark_tools.scenario import EngineSettings

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")


@pytest.fixture
def folder(tmp_path):
    """A scenario folder with a CSV map, a .npy map and a NetCDF file of
    currents on the same grid."""
    sea = np.ones((6, 8), dtype=np.int32)
    sea[0] = 0
    write_map(tmp_path / "sea.csv", sea)
    write_map(tmp_path / "sea.npy", sea)
    times = np.array([0.0, 3600.0])
    xr.Dataset(
        {
            "u": (("time", "y", "x"), np.zeros((2, 6, 8))),
            "v": (("time", "y", "x"), np.zeros((2, 6, 8))),
            "mask": (("y", "x"), sea),
        },
        coords={"time": times, "lat": ("y", np.linspace(50, 51, 6))},
    ).to_netcdf(tmp_path / "flow.nc")
    return tmp_path


def write(folder, text, name="s.toml"):
    return write_scenario(folder, text, name=name)


FULL = """\
    title = "every table"

    [run]
    steps = 12
    seed = 4
    seconds_per_step = 900
    start_time = 2026-05-01T06:00:00Z

    [map]
    file = "flow.nc"
    variable = "mask"
    water = "positive"
    cell_size = 250

    [engine]
    dt = 2.0
    kw = 0.03
    kc = 1.0
    gamma = 0.1
    flow = 3.5
    capacity = 7
    fuel = 40

    [sources]
    cells = [[2, 3], [4, 5]]

    [wind]
    time = [0, 5400, 10800]
    east = [1.0, 2.0, 0.5]
    north = [0.0, -1.0, 0.5]

    [currents]
    kind = "file"
    file = "flow.nc"
    keep = true

    [output]
    every = 3
    positions = true
    gaussian = false
    format = "zarr"
    keep_currents = true

    [perturb]
    wind_scale = [0.8, 1.2]
    members = 16
"""


@pytest.mark.parametrize(
    "text",
    [
        FULL,
        """\
    [map]
    file = "sea.csv"
    """,
        """\
    [map]
    file = "sea.npy"
    north = "down"
    [sources]
    count = 3
    [wind]
    row = 0.25
    col = -1.5
    [currents]
    kind = "uniform"
    east = 0.5
    north = -0.25
    """,
        """\
    [run]
    start_time = 2026-01-01T00:00:00
    seconds_per_step = 60
    [map]
    file = "sea.csv"
    north = "up"
    [currents]
    kind = "triangular"
    [wind]
    time = [2026-01-01T00:00:00, 2026-01-01T02:00:00]
    row = [0.0, 1.0]
    col = [1.0, 0.0]
    """,
    ],
)
def test_a_scenario_reads_back_from_its_own_toml(folder, text):
    scenario = Scenario.load(write(folder, text))
    again = Scenario.from_toml(scenario.to_toml())
    assert again == scenario
    saved = folder / "elsewhere" / "copy.toml"
    saved.parent.mkdir()
    scenario.save(saved)
    assert Scenario.load(saved) == scenario


def test_values_land_where_they_belong(folder):
    scenario = Scenario.load(write(folder, FULL))
    assert scenario.title == "every table"
    assert scenario.run.steps == 12 and scenario.run.seed == 4
    # A time with an offset is kept as UTC.
    assert scenario.run.start_time == datetime.datetime(2026, 5, 1, 6, 0, 0)
    assert scenario.start_time64 == np.datetime64("2026-05-01T06:00:00", "ns")
    assert scenario.map.file == folder / "flow.nc"
    assert scenario.map.water == "positive" and scenario.map.cell_size == 250.0
    assert scenario.engine == EngineSettings(
        dt=2.0, kw=0.03, kc=1.0, gamma=0.1, flow=3.5, capacity=7, fuel=40
    )
    assert scenario.sources.cells == ((2, 3), (4, 5)) and scenario.sources.number == 2
    assert scenario.wind.kind == "series" and scenario.wind.components == "geographic"
    assert scenario.wind.values == ((1.0, 0.0), (2.0, -1.0), (0.5, 0.5))
    assert scenario.wind.times == (0.0, 5400.0, 10800.0)
    assert scenario.currents.kind == "file" and scenario.currents.keep
    assert (scenario.currents.u, scenario.currents.v, scenario.currents.time) == (
        "u",
        "v",
        "time",
    )
    assert scenario.output.every == 3 and scenario.output.format == "zarr"
    assert dict(scenario.perturb) == {"wind_scale": [0.8, 1.2], "members": 16}
    assert scenario.physical_units
    with pytest.raises(dataclasses.FrozenInstanceError):
        scenario.title = "changed"  # type: ignore[misc]


def test_defaults_are_the_engines(folder):
    scenario = Scenario.load(write(folder, '[map]\nfile = "sea.csv"\n'))
    assert scenario.engine == EngineSettings(
        dt=10.0, kw=0.5, kc=1.0, gamma=1.0, flow=50.0, capacity=5, fuel=1000
    )
    assert scenario.wind.kind == "drawn" and scenario.currents.kind == "cellular"
    assert scenario.run.seed is None and not scenario.physical_units


# Each case: the scenario's text, the key the message names, the line it
# names (the key's own, else its table's; None: neither is in the file), and
# a piece of the message.
BAD = [
    (
        '[map]\nfile = "sea.csv"\n[engine]\nkw = 0.5\nwindage = 0.1\n',
        "engine.windage",
        5,
        "unknown key",
    ),
    ('colour = "red"\n[map]\nfile = "sea.csv"\n', "colour", 1, "unknown key"),
    (
        '[map]\nfile = "sea.csv"\n[engine]\ncapacity = "five"\n',
        "engine.capacity",
        4,
        "must be an integer",
    ),
    (
        '[map]\nfile = "sea.csv"\n[engine]\nfuel = -10\n',
        "engine.fuel",
        4,
        "must not be negative",
    ),
    (
        '[map]\nfile = "sea.csv"\n[sources]\ncount = -1\n',
        "sources.count",
        4,
        "must not be negative",
    ),
    (
        '[map]\nfile = "sea.csv"\n[run]\nsteps = -5\n',
        "run.steps",
        4,
        "must not be negative",
    ),
    ('[map]\nfile = "sea.csv"\n[engine]\ndt = 0\n', "engine.dt", 4, "must be positive"),
    (
        '[map]\nfile = "sea.csv"\n[engine]\ngamma = nan\n',
        "engine.gamma",
        4,
        "must be finite",
    ),
    (
        '[map]\nfile = "sea.csv"\n[output]\npositions = 1\n',
        "output.positions",
        4,
        "true or false",
    ),
    (
        '[map]\nfile = "sea.csv"\n[output]\nformat = "hdf"\n',
        "output.format",
        4,
        "'netcdf', 'zarr'",
    ),
    (
        '[map]\nfile = "sea.csv"\n[run]\nseed = 4294967296\n',
        "run.seed",
        4,
        "at most 2147483647",
    ),
    ('[map]\nfile = "nowhere.csv"\n', "map.file", 2, "no such file"),
    ("[run]\nsteps = 3\n", "map.file", None, "missing"),
    ('[map]\nfile = "flow.nc"\n', "map.variable", 1, "missing"),
    (
        '[map]\nfile = "flow.nc"\nvariable = "depth"\n',
        "map.variable",
        3,
        "no variable 'depth'",
    ),
    (
        '[map]\nfile = "sea.csv"\n[currents]\nkind = "file"\nfile = "flow.nc"\nu = "uo"\n',
        "currents.u",
        6,
        "no variable 'uo' in flow.nc",
    ),
    (
        '[map]\nfile = "sea.csv"\n[currents]\nkind = "file"\nfile = "missing.nc"\n',
        "currents.file",
        5,
        "no such file",
    ),
    (
        '[map]\nfile = "sea.csv"\n[currents]\nkind = "swirl"\n',
        "currents.kind",
        4,
        "must be one of",
    ),
    (
        '[map]\nfile = "sea.csv"\n[currents]\nkind = "cellular"\neast = 1.0\n',
        "currents.east",
        5,
        "not used with currents.kind = 'cellular'",
    ),
    (
        '[map]\nfile = "sea.csv"\n[sources]\ncount = 2\ncells = [[1, 1]]\n',
        "sources.count",
        4,
        "not both",
    ),
    (
        '[map]\nfile = "sea.csv"\n[sources]\ncells = [[1, 1, 1]]\n',
        "sources.cells",
        4,
        "[row, col] pair",
    ),
    (
        '[map]\nfile = "sea.csv"\nnorth = "up"\n[wind]\neast = 1.0\n',
        "wind.north",
        4,
        "missing",
    ),
    (
        '[map]\nfile = "sea.csv"\nnorth = "up"\n[wind]\neast = 1.0\nnorth = 0.0\nrow = 1.0\n',
        "wind.east",
        5,
        "not both",
    ),
    (
        '[map]\nfile = "sea.csv"\n[wind]\neast = 1.0\nnorth = 0.0\n',
        "map.north",
        1,
        "without latitude",
    ),
    (
        '[map]\nfile = "sea.csv"\n[run]\nseconds_per_step = 60\n'
        "[wind]\ntime = [0, 60]\nrow = [1.0]\ncol = [0.0, 1.0]\n",
        "wind.row",
        7,
        "holds 1 values but wind.time holds 2",
    ),
    (
        '[map]\nfile = "sea.csv"\n[run]\nseconds_per_step = 60\n'
        "[wind]\ntime = [60, 0]\nrow = [1.0, 0.0]\ncol = [0.0, 1.0]\n",
        "wind.time",
        6,
        "must increase",
    ),
    (
        '[map]\nfile = "sea.csv"\n[wind]\ntime = [0, 60]\nrow = [1.0, 0.0]\ncol = [0.0, 1.0]\n',
        "wind.time",
        4,
        "needs run.seconds_per_step",
    ),
    (
        '[map]\nfile = "sea.csv"\n[run]\nseconds_per_step = 60\n'
        "[wind]\ntime = [2026-01-01T00:00:00, 2026-01-02T00:00:00]\n"
        "row = [1.0, 0.0]\ncol = [0.0, 1.0]\n",
        "wind.time",
        6,
        "need run.start_time",
    ),
    (
        '[map]\nfile = "sea.csv"\n[output]\nkeep_currents = true\n',
        "output.keep_currents",
        4,
        "only currents from a file",
    ),
    (
        '[map]\nfile = "sea.csv"\n[run]\nstart_time = "next tuesday"\n',
        "run.start_time",
        4,
        "date and time",
    ),
    (
        '[map]\nfile = "sea.csv"\n[run]\nstart_time = 2026-01-01T00:00:00\n',
        "run.start_time",
        4,
        "dates steps only with run.seconds_per_step",
    ),
    (
        '[map]\nfile = "sea.csv"\n[engine]\nflow = [1]\n',
        "engine.flow",
        4,
        "must be a number",
    ),
    ('[map]\nfile = "sea.csv"\nengine = 3\n', "map.engine", 3, "unknown key"),
    ('engine = 3\n[map]\nfile = "sea.csv"\n', "engine", 1, "must be a table"),
]


@pytest.mark.parametrize("text, key, line, fragment", BAD)
def test_a_bad_value_is_refused_naming_key_file_and_line(folder, text, key, line, fragment):
    path = write(folder, text)
    with pytest.raises(ScenarioError) as caught:
        Scenario.load(path)
    error = caught.value
    assert (error.key, error.file, error.line) == (key, str(path), line)
    assert fragment in str(error)
    where = f"{path}:{line}" if line is not None else str(path)
    assert str(error).startswith(f"{where}: {key}: ")


@pytest.mark.parametrize(
    "text, line",
    [
        ('[map]\nfile = "sea.csv"\n[engine\ndt = 1\n', 3),
        ('[map]\nfile = "sea.csv"\nfile = "again.csv"\n', 3),
        ('[map]\nfile = "sea.csv\n', 2),
    ],
)
def test_broken_toml_names_the_line_the_parser_gives(folder, text, line):
    path = write(folder, text)
    with pytest.raises(ScenarioError, match="not valid TOML") as caught:
        Scenario.load(path)
    assert caught.value.line == line and caught.value.file == str(path)


def test_a_missing_scenario_file_is_a_scenario_error(tmp_path):
    with pytest.raises(ScenarioError, match="no such scenario file"):
        Scenario.load(tmp_path / "absent.toml")


def test_relative_files_are_taken_from_the_scenario_folder(folder, monkeypatch):
    sub = folder / "scenarios"
    sub.mkdir()
    path = write(sub, '[map]\nfile = "../sea.csv"\n')
    monkeypatch.chdir("/")
    assert Scenario.load(path).map.file == folder / "sea.csv"


@pytest.mark.parametrize(
    "assignments, check",
    [
        (["engine.kw=0.03"], lambda s: s.engine.kw == 0.03),
        (
            ["run.steps = 7", "run.seed=9"],
            lambda s: (s.run.steps, s.run.seed) == (7, 9),
        ),
        (["output.positions=true"], lambda s: s.output.positions),
        # One assignment on its own, not a list of its characters.
        ("run.steps=11", lambda s: s.run.steps == 11),
        (
            ['title=a spill with a "quoted" word'],
            lambda s: s.title == 'a spill with a "quoted" word',
        ),
        (["title=plain words"], lambda s: s.title == "plain words"),
        # Setting one way of giving sources or wind replaces the other way.
        (
            ["sources.count=4"],
            lambda s: s.sources.count == 4 and s.sources.cells is None,
        ),
        (["sources.cells=[[2, 2]]"], lambda s: s.sources.cells == ((2, 2),)),
        (["wind.east=2.0", "wind.north=-1"], lambda s: s.wind.values == ((2.0, -1.0),)),
        (
            ["currents.kind=uniform", "currents.row=0.5", "currents.col=0"],
            lambda s: s.currents.value == (0.5, 0.0),
        ),
    ],
)
def test_overrides(folder, assignments, check):
    base = Scenario.load(
        write(
            folder,
            '[map]\nfile = "sea.csv"\nnorth = "up"\n[sources]\ncells = [[3, 3]]\n'
            "[wind]\nrow = 1.0\ncol = 0.0\n",
        )
    )
    changed = base.with_overrides(assignments)
    assert check(changed)
    assert base.sources.cells == ((3, 3),)  # the original is untouched


@pytest.mark.parametrize(
    "assignment, key, fragment",
    [
        ("engine.kw", "", "expected KEY=VALUE"),
        ("engine.windage=0.1", "engine.windage", "unknown key"),
        ("engine.capacity=-2", "engine.capacity", "must not be less than 1"),
        ("map.file=elsewhere.csv", "map.file", "no such file"),
        ("engine.dt.x=1", "engine.dt", "is not a table"),
    ],
)
def test_bad_overrides_are_refused(folder, assignment, key, fragment):
    base = Scenario.load(write(folder, '[map]\nfile = "sea.csv"\n'))
    with pytest.raises(ScenarioError, match=fragment) as caught:
        base.with_overrides([assignment])
    assert caught.value.key == key


def test_replace_checks_what_it_changes(folder):
    base = Scenario.load(write(folder, '[map]\nfile = "sea.csv"\n'))
    assert base.replace(title="new").title == "new"
    assert base.replace(**{"run.seed": 5}).run.seed == 5
    assert base.replace(engine=EngineSettings(kw=0.1)).engine.kw == 0.1
    with pytest.raises(ScenarioError, match="engine.capacity"):
        base.replace(engine=EngineSettings(capacity=0))
    with pytest.raises(ScenarioError, match="run.steps"):
        base.replace(**{"run.steps": -1})


def test_the_perturb_table_is_kept_as_given(folder):
    scenario = Scenario.load(
        write(
            folder,
            '[map]\nfile = "sea.csv"\n[perturb]\nseeds = 8\n[perturb.wind]\nscale = [0.5, 1.5]\n',
        )
    )
    assert scenario.perturb == {"seeds": 8, "wind": {"scale": [0.5, 1.5]}}
    assert Scenario.from_toml(scenario.to_toml()).perturb == scenario.perturb
    with pytest.raises(TypeError):
        scenario.perturb["seeds"] = 9  # type: ignore[index]


def test_a_scenario_without_a_file_resolves_against_the_working_folder(folder, monkeypatch):
    monkeypatch.chdir(folder)
    scenario = Scenario.from_toml('[map]\nfile = "sea.csv"\n')
    assert scenario.map.file == pathlib.Path(folder, "sea.csv")


def test_overrides_take_file_names_from_the_scenario_folder_and_drop_keys_of_an_old_kind(
    folder, monkeypatch
):
    sub = folder / "runs"
    sub.mkdir()
    path = write(
        sub,
        '[map]\nfile = "../sea.csv"\nnorth = "up"\n'
        '[currents]\nkind = "uniform"\neast = 1.0\nnorth = 0.0\n',
    )
    monkeypatch.chdir("/")
    base = Scenario.load(path)
    changed = base.with_overrides(['currents.kind="file"', 'currents.file="../flow.nc"'])
    assert changed.currents.file == folder / "flow.nc"
    assert base.with_overrides(["currents.kind=cellular"]).currents.kind == "cellular"


def test_a_scenario_pickles_for_other_processes(folder):
    import pickle

    scenario = Scenario.load(write(folder, FULL))
    again = pickle.loads(pickle.dumps(scenario))
    assert again == scenario and again.origin == scenario.origin
    assert again.perturb == {"wind_scale": [0.8, 1.2], "members": 16}
    with pytest.raises(TypeError):
        again.perturb["members"] = 3  # type: ignore[index]


# --- Dates a run's times can hold ----------------------------------------------

DATED = '[map]\nfile = "sea.csv"\n[run]\nsteps = {steps}\nseconds_per_step = {seconds}\n'


@pytest.mark.parametrize(
    "run, key, fragment",
    [
        ("start_time = 9999-12-31T00:00:00", "run.start_time", "9999-12-31T00:00:00 lies outside"),
        ("start_time = 0001-01-01T00:00:00", "run.start_time", "0001-01-01T00:00:00 lies outside"),
        ("start_time = 1677-09-21T00:00:00", "run.start_time", "lies outside 1677-09-21"),
        ("start_time = 2262-04-12", "run.start_time", "to 2262-04-11"),
        # 21 hours from 2262-04-11T00:00 end after 23:47:16, the last time
        ("start_time = 2262-04-11T03:00:00", "run.seconds_per_step", "end after 2262-04-11"),
        ("", "run.seconds_per_step", "longer than the 292 years"),
    ],
)
def test_dates_beyond_the_run_times_are_refused_not_wrapped(folder, run, key, fragment):
    seconds = 3600 if run else 1e300
    path = write(folder, DATED.format(steps=21, seconds=seconds) + run + "\n")
    with pytest.raises(ScenarioError) as caught:
        Scenario.load(path)
    assert caught.value.key == key
    assert fragment in str(caught.value)


def test_a_run_may_end_at_the_last_time_its_dates_hold(folder):
    path = write(
        folder, DATED.format(steps=20, seconds=3600) + "start_time = 2262-04-11T03:00:00\n"
    )
    scenario = Scenario.load(path)
    assert scenario.start_time64 == np.datetime64("2262-04-11T03:00:00", "ns")
    # More steps, whichever way they are asked for, go past it.
    for longer in (
        lambda: scenario.replace(**{"run.steps": 21}),
        lambda: scenario.with_overrides("run.steps=21"),
        lambda: scenario.with_overrides("run.seconds_per_step=3800"),
    ):
        with pytest.raises(ScenarioError, match="run.seconds_per_step: .*end after 2262-04-11"):
            longer()
