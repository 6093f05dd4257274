"""The examples: the coast's map file, the demo scenario that runs on it, the
engine's release schedule the demo relies on, and a short run of the
Python script (the pictures themselves are tested in test_plot.py)."""

import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import brinelark
from brinelark_tools import Scenario
from brinelark_tools.forcing import read_csv_map

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

import make_coast  # noqa: E402

# --- The map file -----------------------------------------------------------


def test_map_file_is_what_the_script_draws_and_reads_as_a_map():
    text = (EXAMPLES / "coast.csv").read_text()
    lines = text.splitlines()
    water = make_coast.make_coast()
    assert water.shape == (len(lines), len(lines[0].split(",")))
    assert lines == [",".join(str(v) for v in row) for row in water]
    # single separators, the same number of 0/1 values on every line
    assert all(line.split(",") and set(line.split(",")) <= {"0", "1"} for line in lines)
    assert {len(line.split(",")) for line in lines} == {water.shape[1]}

    sim = brinelark.brinelark(str(EXAMPLES / "coast.csv"), _random_seed=1)
    sim.reset(1)
    assert sim.density.shape == water.shape
    # sources are drawn from the water cells
    assert all(water[r, c] == 1 for r, c in sim.source_points.T)


@pytest.mark.parametrize("separator", [",", ";", " "])
def test_read_map_takes_the_separator_of_the_first_line(tmp_path, separator):
    cells = np.array([[0, 1, 1], [1, 1, 0]])
    path = tmp_path / "map.txt"
    path.write_text("\n".join(separator.join(map(str, row)) for row in cells) + "\n")
    np.testing.assert_array_equal(read_csv_map(path), cells)
    sim = brinelark.brinelark(str(path), _number_of_sources=0, _random_seed=1)
    sim.reset(1)
    assert sim.density.shape == cells.shape


def test_demo_sources_are_water_beyond_a_jump_of_the_edge():
    scenario = Scenario.load(EXAMPLES / "coast.toml")
    water = read_csv_map(scenario.map.file)
    assert scenario.map.file == EXAMPLES / "coast.csv"
    reach = 2.0 * abs(scenario.engine.gamma)  # the largest random jump per axis
    rows, cols = water.shape
    assert scenario.sources.cells
    for row, col in scenario.sources.cells:
        assert water[row, col] == 1
        assert reach <= row < rows - reach and reach <= col < cols - reach


# --- Counting releases ------------------------------------------------------


# Particles released at each step, worked out by hand from the release rule:
# every step each source in turn (while fuel is left) adds flow to an
# accumulator held in single precision, then releases one particle per whole
# unit while accumulator * dt > 1.
@pytest.mark.parametrize(
    "flow, dt, fuel, sources, expected",
    [
        (50.0, 10.0, 10_000, 1, [50, 50, 50]),
        (50.0, 0.1, 10_000, 1, [40, 50, 50]),  # the accumulator falls to 10 each step
        (0.5, 10.0, 10_000, 1, [1, 0, 1, 0]),
        (50.0, 10.0, 3, 3, [3, 0, 0]),  # the first source takes all the fuel
        (6.0, 2.0, 20, 2, [12, 8, 0]),
    ],
)
def test_release_schedule(flow, dt, fuel, sources, expected):
    # Land all round, far wider than a particle moves in a step, so no release
    # is lost off the map; no current and no wind.
    water = np.zeros((60, 60), dtype=np.int32)
    water[20:-20, 20:-20] = 1
    sim = brinelark.brinelark(
        water,
        _dt=dt,
        _flow=flow,
        _gamma=0.1,
        _number_of_sources=sources,
        _max_contamination_value=100_000,
        _source_fuel=fuel,
        _random_seed=9,
    )
    cells = np.array([[25, 30, 35][:sources], [25, 30, 35][:sources]], dtype=np.int32)
    shape = water.shape
    sim.reset(9, cells, _v=np.zeros(shape), _u=np.zeros(shape), _wind_speed=np.zeros(2))
    released = []
    for _ in expected:
        before = sim.fuel_left
        sim.step()
        released.append(before - sim.fuel_left)
    assert released == expected
    assert sim.fuel_left == fuel - sum(expected)


# --- The script -------------------------------------------------------------


def run_script(*arguments):
    # The script imports the same brinelark and brinelark_tools as these tests.
    env = dict(os.environ)
    import brinelark_tools

    paths = [
        str(pathlib.Path(brinelark.__file__).parent),
        str(pathlib.Path(brinelark_tools.__file__).parents[1]),
    ]
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [*paths, env.get("PYTHONPATH")]))
    return subprocess.run(
        [
            sys.executable,
            str(EXAMPLES / "spill.py"),
            "--no-progress",
            *map(str, arguments),
        ],
        capture_output=True,
        text=True,
        timeout=300,
        env=env,
    )


def test_short_run_writes_both_pictures(tmp_path):
    out = tmp_path / "demo"
    result = run_script("--set", "run.steps=6", "--set", "output.every=2", "--out", out)
    assert result.returncode == 0, result.stderr
    from PIL import Image

    with Image.open(out / "spill.png") as png:
        assert png.format == "PNG" and png.size[0] > 300
    with Image.open(out / "spill.gif") as gif:
        assert gif.format == "GIF" and gif.n_frames == 4  # steps 0, 2, 4 and 6
    numbers = {
        key: int(re.search(rf"^{key}\s+(\d+)", result.stdout, re.M).group(1))
        for key in ("particles alive", "fuel left")
    }
    # Six per source and step (flow 6 at dt 2) from the two sources, which lie
    # far from the map's edges: none is lost in six steps. Each source starts
    # with one particle.
    assert numbers == {"particles alive": 2 + 72, "fuel left": 3000 - 72}


def test_a_refused_scenario_says_why(tmp_path):
    result = run_script("--set", "engine.capacity=0", "--no-gif", "--out", tmp_path)
    assert result.returncode != 0
    assert "engine.capacity: must not be less than 1, got 0" in result.stderr
    assert not list(tmp_path.iterdir())


# --- The README's pictures --------------------------------------------------


@pytest.mark.parametrize(
    "scenario, picture, time",
    [
        ("coast.toml", "coast.png", -1),
        ("tidal/tidal.toml", "tidal.png", -1),
        # As `brinelark show RUN --time 2024-03-01T12:00` draws it.
        ("tidal/spills.toml", "spills.png", "2024-03-01T12:00"),
    ],
)
def test_readme_pictures_are_what_the_demo_draws(tmp_path, scenario, picture, time):
    pytest.importorskip("matplotlib")
    from PIL import Image

    from brinelark_tools import open_run, plot
    from brinelark_tools.cli import main

    # The run as the demo makes it, and its last output time drawn as the
    # command draws final.png (the animation is left out: it takes long).
    out = tmp_path / "demo"
    assert (
        main(
            [
                "run",
                str(EXAMPLES / scenario),
                "--out",
                str(out),
                "--no-progress",
                "--no-pictures",
            ]
        )
        == 0
    )
    with open_run(out / "run.nc") as ds:
        plot.plot_time(ds, time).savefig(out / "final.png", dpi=100)
    committed = EXAMPLES.parent / "docs" / picture
    with Image.open(out / "final.png") as made, Image.open(committed) as shown:
        assert made.size == shown.size
        same = np.array_equal(np.asarray(made.convert("RGB")), np.asarray(shown.convert("RGB")))
    assert same, (
        f"docs/{picture} is not what the demo draws now: run ./dev demo and copy "
        f"its final.png there"
    )
