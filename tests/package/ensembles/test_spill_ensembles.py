"""Ensembles of spills: source_jitter moves the spills, the probability of
oil above a threshold, the probability of oil reaching each shore cell and
the first landfall's distribution, against member runs made one by one and
against landfalls worked out by hand."""

import textwrap

import numpy as np
import pytest
from scenarios import load_scenario

import brinelark_tools as bt
from brinelark_tools.cli import main
from brinelark_tools.simulation import Simulation

pytest.importorskip("xarray")
pytest.importorskip("netCDF4")


def coast_scenario(folder, *, perturb="", engine="gamma = 0.3", steps=30, spills=None):
    """A 20 x 30 sea of 100 m cells with land in columns 24 on; a current
    of 0.1 m/s east (0.6 cells a step) carries the oil onto that coast."""
    grid = np.ones((20, 30), dtype=int)
    grid[:, 24:] = 0
    spills = spills or [
        "[[spill]]\ncell = [6, 4]\nparticles = 300\nvolume = 30.0\n",
        "[[spill]]\ncell = [14, 10]\nstart = 1200\nduration = 3000\nparticles = 200\nmass = 9.0\n",
    ]
    text = textwrap.dedent(f"""\
        [run]
        steps = {steps}
        seed = 9
        seconds_per_step = 600.0
        start_time = 2025-03-01T00:00:00
        [map]
        file = "coast.csv"
        cell_size = 100.0
        north = "up"
        [engine]
        dt = 1.0
        kw = 0.0
        capacity = 100000
        {engine}
        [wind]
        row = 0.0
        col = 0.0
        [currents]
        kind = "uniform"
        east = 0.1
        north = 0.0
        [perturb]
        {perturb}
        """) + "\n".join(spills)
    return load_scenario(folder, text, grid=grid, map_name="coast.csv", name="coast.toml")


def test_source_jitter_moves_the_spills_as_numpy_draws_it(tmp_path):
    scenario = coast_scenario(
        tmp_path, perturb="source_jitter = {normal = [0.0, 2.0]}\nwind_speed = [0.9, 1.1]"
    )
    ds = bt.ensemble(scenario, 6, executor=2, seed=21)
    water = np.ones((20, 30), dtype=bool)
    water[:, 24:] = False
    for index in range(6):
        rng = np.random.Generator(np.random.PCG64(np.random.SeedSequence(21, spawn_key=(index, 1))))
        rng.uniform(0.9, 1.1)  # the wind's draw comes first
        expected = []
        for row, col in ((6.5, 4.5), (14.5, 10.5)):
            r, c = row + rng.normal(0.0, 2.0), col + rng.normal(0.0, 2.0)
            assert 0 <= r < 20 and 0 <= c < 30 and water[int(r), int(c)]
            expected.append((r, c))
        np.testing.assert_array_equal(ds["spill_position"].values[index], expected)
    assert len({tuple(p) for p in ds["spill_position"].values[:, 0].tolist()}) == 6


def test_threshold_probability_against_members_run_one_by_one(tmp_path):
    """The fraction of members in which a cell's oil per area went above
    0.02 kg m-2 after some step, from three members stepped here and their
    oil summed particle by particle."""
    scenario = coast_scenario(tmp_path, perturb="wind_speed = [0.5, 1.5]")
    limit = 0.02
    ds = bt.ensemble(scenario, 3, executor=1, threshold="20 g/m2", seed=4)
    assert ds["exceedance_probability"].attrs["threshold"] == pytest.approx(limit)
    counted = np.zeros((20, 30))
    for index in range(3):
        sim = Simulation(
            scenario,
            seed=int(ds["member_seed"].values[index]),
            console=False,
            wind_scale=float(ds["wind_scale"].values[index]),
        )
        per_particle = np.array([30.0 * 900 / 300, 9000.0 / 200])  # kg
        above = np.zeros((20, 30), dtype=bool)
        for step in range(scenario.run.steps + 1):
            if step:
                sim.advance(1)
            positions = np.asarray(sim.engine.contamination_position)
            tags = np.asarray(sim.engine.particle_tags)
            mass = np.zeros((20, 30))
            for (r, c), tag in zip(positions.T.astype(int), tags, strict=True):
                mass[r, c] += per_particle[tag - 1]
            above |= mass / 100.0**2 > limit
        counted += above
    np.testing.assert_array_equal(ds["exceedance_probability"].values, counted / 3)
    assert 0 < ds["exceedance_probability"].values.max()
    # Any oil at all: the threshold 0 gives the probability of oil.
    anything = bt.ensemble(scenario, 3, executor=1, threshold=0.0, seed=4)
    np.testing.assert_array_equal(
        anything["exceedance_probability"].values, anything["probability"].values
    )


def test_shore_probability_and_first_landfall_by_hand(tmp_path):
    """Without a random walk every particle drifts 0.6 cells a step: the
    first spill's, from column 4.5, reach column 23 (the shore) after
    ceil((23 - 4.5) / 0.6) = 31 steps; the second spill's first 40
    particles are out at the end of step 3 (1800 s) and, from column 10.5,
    reach it at step 3 + ceil(12.5 / 0.6) = 24."""
    scenario = coast_scenario(
        tmp_path,
        engine="gamma = 0.0",
        steps=40,
        perturb="current_scale = 1.0",
    )
    ds = bt.ensemble(scenario, 4, executor=2, seed=1)
    assert ds["first_landfall"].values.tolist() == [24, 24, 24, 24]
    assert ds["landfall"].values.tolist() == [24.0, 24.0, 24.0]
    shore = ds["shore"].values == 1
    assert shore[:, 23].all() and shore.sum() == 20
    probability = ds["shore_probability"].values
    assert np.isnan(probability[~shore]).all()
    expected = np.zeros(20)
    expected[[6, 14]] = 1.0
    np.testing.assert_array_equal(probability[:, 23], expected)
    assert ds["first_landfall_time"].values[0] == np.datetime64("2025-03-01T04:00:00")


def test_landfall_quantiles_need_enough_members(tmp_path):
    scenario = coast_scenario(tmp_path, engine="gamma = 0.0", steps=10)
    ds = bt.ensemble(scenario, 2, executor=1, seed=1)
    assert ds["first_landfall"].values.tolist() == [-1, -1]
    assert np.isnan(ds["landfall"].values).all()


@pytest.mark.parametrize(
    ("spills", "arguments", "words"),
    [
        (None, ["--threshold", "a lot"], ["--threshold", "0.1kg/m2"]),
        (None, ["--threshold", "-3kg/m2"], ["not negative"]),
        (
            ["[[spill]]\ncell = [6, 4]\nparticles = 30\n"],
            ["--threshold", "0.1kg/m2"],
            ["output.threshold", "needs [[spill]] tables with volume or mass"],
        ),
    ],
)
def test_bad_thresholds_exit_2(tmp_path, capsys, spills, arguments, words):
    coast_scenario(tmp_path, spills=spills, steps=8)
    argv = ["ensemble", str(tmp_path / "coast.toml"), "--members", "2", *arguments]
    assert main([*argv, "--out", str(tmp_path / "out"), "--no-pictures"]) == 2
    err = capsys.readouterr().err.strip()
    assert len(err.splitlines()) == 1, err
    for word in words:
        assert word in err, err


def test_ensemble_command_reports_threshold_and_landfall(tmp_path, capsys):
    coast_scenario(tmp_path, engine="gamma = 0.0", steps=40)
    argv = ["ensemble", str(tmp_path / "coast.toml"), "--members", "3", "--threshold", "0.1kg/m2"]
    assert main([*argv, "--out", str(tmp_path / "out"), "--no-pictures"]) == 0
    out = capsys.readouterr().out
    assert "above 0.1 kg/m2" in out
    assert "shore reached       2 shore cells in any member, in 3 of 3 members" in out
    assert "first landfall step 24 at the earliest" in out


def test_a_run_records_its_shore_by_hand(tmp_path, capsys):
    """One run of the drift onto the coast: the shore is column 23 (20
    cells, each with 100 m of coast along its east side); the second
    spill lands at step 24 in row 14, the first at step 31 in row 6; the
    oiled length is 0.1 km, then 0.2 km, and the shore holds the oil that
    reached it."""
    scenario = coast_scenario(tmp_path, engine="gamma = 0.0", steps=40)
    out = tmp_path / "out"
    assert main(["run", str(tmp_path / "coast.toml"), "--out", str(out), "--no-pictures"]) == 0
    printed = capsys.readouterr().out
    assert "shore oiled now     0.2 km" in printed and "2 of 20 shore cells reached" in printed
    ds = bt.open_run(out / "run.nc")
    arrival = ds["shore_first_arrival"].values
    assert arrival[14, 23] == 24 and arrival[6, 23] == 31
    assert (arrival >= 0).sum() == 2
    np.testing.assert_array_equal(ds["shore_length"].values[:, 23], np.full(20, 100.0))
    assert ds["shore_length"].values[:, :23].sum() == 0
    steps = ds["step"].values
    expected = np.where(steps >= 31, 0.2, np.where(steps >= 24, 0.1, 0.0))
    np.testing.assert_allclose(ds["shore_oiled_length"].values, expected)
    assert ds["shore_oiled_length"].attrs["units"] == "km"
    # Once landed, the oil stays on its shore cell: all of the first spill
    # (30 m3 at 900 kg/m3) and the second's released particles that arrived.
    held = ds["shore_oil_mass"].values[-1]
    arrived_second = int(ds["density"].values[-1, 14, 23])
    assert held == pytest.approx(27_000.0 + arrived_second * 45.0)
    assert main(["info", str(out / "run.nc")]) == 0
    info = capsys.readouterr().out
    assert "first landfall    step 24, 4 h; 2 shore cells reached by the end" in info
    assert "shore             20 cells, 2 km of coast" in info
    del scenario
