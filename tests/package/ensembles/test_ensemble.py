"""Ensembles: the same numbers on every executor, a lost worker costing
nothing, the odds against member runs made one by one, and refused input."""

import os
import pathlib
import signal
import threading
import time

import numpy as np
import pytest
import scenarios
import xarray as xr

import brinelark
import brinelark_tools as bt
from brinelark_tools import cli
from brinelark_tools.ensembles.perturbations import JITTER_TRIES

ROOT = pathlib.Path(__file__).resolve().parents[3]

distributed = pytest.importorskip("distributed")

PERTURB = """
[perturb]
wind_speed = [0.5, 1.5]
wind_direction = {normal = [0.0, 30.0]}
current_scale = {uniform = [0.8, 1.2]}
source_jitter = {normal = [0.0, 1.5]}
"""


def sea(rows=28, cols=36):
    """Water inside a land border, an island in the middle and a spit of
    land that a source beside it can jitter onto."""
    water = np.ones((rows, cols), dtype=np.int64)
    water[0, :] = water[-1, :] = 0
    water[:, 0] = 0
    water[10:16, 14:20] = 0
    water[20:, 5] = 0
    return water


def write_scenario(folder, steps=40, perturb=PERTURB, extra=""):
    text = f"""
title = "test sea"
[run]
steps = {steps}
seed = 11
seconds_per_step = 60
start_time = 2026-03-01T06:00:00
[map]
file = "sea.npy"
[engine]
dt = 1.0
kw = 0.4
gamma = 0.6
flow = 4.0
capacity = 4
fuel = 400
[sources]
cells = [[6, 8], [22, 6]]
[wind]
row = 0.3
col = 0.5
[currents]
kind = "cellular"
{extra}
{perturb}
"""
    return scenarios.write_scenario(folder, text, grid=sea(), name="sea.toml")


@pytest.fixture
def scenario(tmp_path):
    return bt.Scenario.load(write_scenario(tmp_path))


def assert_same(first, second):
    assert set(first.data_vars) == set(second.data_vars)
    assert set(first.coords) == set(second.coords)
    for name in [*first.data_vars, *first.coords]:
        a, b = first[name].values, second[name].values
        if a.dtype.kind in "OU":  # text comes back from a file as fixed-width strings
            a, b = a.astype(str), b.astype(str)
        assert a.dtype == b.dtype, name
        np.testing.assert_array_equal(a, b, err_msg=name, strict=True)


@pytest.fixture(scope="module")
def cluster():
    # The scheduler serves HTTP on port 8787 even without a dashboard unless
    # told otherwise; another cluster on the machine may hold that port.
    with (
        distributed.LocalCluster(
            n_workers=3,
            processes=True,
            threads_per_worker=1,
            dashboard_address=None,
            host="127.0.0.1",
            scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield cluster, client


@pytest.mark.not_sanitized
def test_one_thread_eight_threads_and_a_cluster_give_the_same_bits(scenario, cluster, capsys):
    _, client = cluster
    one = bt.ensemble(scenario, 20, executor=1, output_every=15)
    capsys.readouterr()
    eight = bt.ensemble(scenario, 20, executor=8, output_every=15, progress=True)
    assert "20/20" in capsys.readouterr().err
    on_cluster = bt.ensemble(scenario, 20, executor=client, output_every=15, progress=True)
    assert "20/20" in capsys.readouterr().err
    by_address = bt.ensemble(scenario, 20, executor=client.scheduler.address, output_every=15)
    for other in (eight, on_cluster, by_address):
        assert_same(one, other)
    # The members do differ: the comparison is not of twenty copies of one run.
    assert len(set(one["cells_oiled"].values.tolist())) > 5
    assert 0 < float(one["probability"].max()) <= 1


@pytest.mark.not_sanitized
def test_a_worker_killed_mid_run_changes_nothing(tmp_path, cluster):
    _, client = cluster
    scenario = bt.Scenario.load(write_scenario(tmp_path, steps=1500))
    undisturbed = bt.ensemble(scenario, 36, executor=4)
    pids = client.run(os.getpid)
    outcome = {}

    def run():
        outcome["ds"] = bt.ensemble(scenario, 36, executor=client)

    runner = threading.Thread(target=run)
    runner.start()
    # Kill a worker while it runs a batch of members.
    victim = None
    deadline = time.monotonic() + 60
    while victim is None and time.monotonic() < deadline and runner.is_alive():
        busy = [w for w, tasks in client.processing().items() if tasks and w in pids]
        if busy:
            victim = busy[0]
        else:
            time.sleep(0.005)
    assert victim is not None, "no worker was seen running a batch"
    os.kill(pids[victim], signal.SIGKILL)
    killed_while_running = runner.is_alive()
    runner.join(timeout=120)
    assert not runner.is_alive()
    assert killed_while_running
    assert (
        victim not in client.scheduler_info()["workers"]
        or client.run(os.getpid).get(victim) != pids[victim]
    )
    assert_same(undisturbed, outcome["ds"])


def drawn_member(seed, index, sources, water):
    """Member ``index`` worked out from numpy alone, in the documented order."""
    engine_seed = int(
        np.random.SeedSequence(seed, spawn_key=(index, 0)).generate_state(1, np.uint32)[0]
    ) & (2**31 - 1)
    rng = np.random.Generator(np.random.PCG64(np.random.SeedSequence(seed, spawn_key=(index, 1))))
    wind_scale = rng.uniform(0.5, 1.5)
    wind_rotation = rng.normal(0.0, 30.0)
    current_scale = rng.uniform(0.8, 1.2)
    moved = []
    for row, col in sources:
        for _ in range(JITTER_TRIES):
            r, c = row + round(rng.normal(0.0, 1.5)), col + round(rng.normal(0.0, 1.5))
            if 0 <= r < water.shape[0] and 0 <= c < water.shape[1] and water[r, c]:
                moved.append((r, c))
                break
        else:
            moved.append((row, col))
    return {
        "seed": engine_seed,
        "wind_scale": wind_scale,
        "wind_rotation": wind_rotation,
        "current_scale": current_scale,
        "sources": np.array(moved).T,
    }


def test_odds_and_arrivals_match_member_runs_made_one_by_one(scenario):
    members, seed = 10, 5
    ds = bt.ensemble(scenario, members, seed=seed, output_every=10, executor=3)
    water = sea() == 1
    runs = [
        bt.run(scenario, **drawn_member(seed, i, scenario.sources.cells, water))
        for i in range(members)
    ]
    for i, run in enumerate(runs):
        expected = drawn_member(seed, i, scenario.sources.cells, water)
        assert ds["member_seed"][i] == expected["seed"]
        assert ds["wind_scale"][i] == expected["wind_scale"]
        assert ds["wind_rotation"][i] == expected["wind_rotation"]
        assert ds["current_scale"][i] == expected["current_scale"]
        np.testing.assert_array_equal(ds["source_position"][i], expected["sources"].T)
        assert ds["alive"][i] == run["particles"][-1]
        assert ds["cells_oiled"][i] == (run["first_arrival"] >= 0).sum()
        released = run["particles"][0] + run["fuel_left"][0] - run["fuel_left"][-1]
        assert ds["released"][i] == released
        assert ds["left_map"][i] == released - run["particles"][-1]

    arrivals = np.stack([r["first_arrival"].values for r in runs])
    reached = arrivals >= 0
    np.testing.assert_array_equal(ds["probability"], reached.mean(axis=0))
    # never reached = later than any step; inverted_cdf is the smallest value
    # whose share of members reaches the percentile.
    later = np.where(reached, arrivals, np.inf)
    quantiles = np.quantile(later, [0.1, 0.5, 0.9], axis=0, method="inverted_cdf")
    np.testing.assert_array_equal(ds["arrival"], np.where(np.isinf(quantiles), np.nan, quantiles))
    # The fixture has cells whose late percentile is unknown though some reached them.
    median_only = np.isnan(ds["arrival"][2]) & ~np.isnan(ds["arrival"][1])
    assert median_only.any()
    start = np.datetime64("2026-03-01T06:00:00", "ns")
    median = ds["arrival"].sel(quantile=0.5).values
    expected_time = np.where(
        np.isnan(median),
        np.datetime64("NaT"),
        start + np.nan_to_num(median).astype("timedelta64[m]"),
    )
    np.testing.assert_array_equal(ds["arrival_time"].sel(quantile=0.5), expected_time)

    steps = [0, 10, 20, 30, 40]
    np.testing.assert_array_equal(ds["step"], steps)
    for k, step in enumerate(steps):
        oiled = (reached & (arrivals <= step)).mean(axis=0)
        np.testing.assert_array_equal(ds["probability_by_time"][k], oiled)
        mean = np.mean(
            [
                r["concentration"]
                .sel(time=r["time"][r["step"] == step])
                .values[0]
                .astype(np.float64)
                for r in runs
            ],
            axis=0,
        )
        # The run files keep concentration as float32.
        np.testing.assert_allclose(ds["mean_concentration"][k], mean, rtol=1e-6, atol=1e-9)
    assert ds.attrs["members"] == members and ds.attrs["seed"] == seed
    assert bt.Scenario.from_toml(ds.attrs["scenario"]) == scenario
    assert "wind_speed = {uniform = [0.5, 1.5]}" in ds.attrs["perturbations"]


@pytest.mark.parametrize(
    "on", ["threads", pytest.param("cluster", marks=pytest.mark.not_sanitized)]
)
def test_mean_concentration_is_left_unsmoothed_when_the_scenario_says_so(tmp_path, request, on):
    executor = 2 if on == "threads" else request.getfixturevalue("cluster")[1]
    scenario = bt.Scenario.load(write_scenario(tmp_path, extra="[output]\ngaussian = false"))
    assert scenario.output.gaussian is False
    members, seed = 4, 5
    ds = bt.ensemble(scenario, members, seed=seed, output_every=20, executor=executor)
    water = sea() == 1
    runs = [
        bt.run(scenario, **drawn_member(seed, i, scenario.sources.cells, water))
        for i in range(members)
    ]
    np.testing.assert_array_equal(ds["step"], [0, 20, 40])
    for k, step in enumerate([0, 20, 40]):
        # Unsmoothed, a cell's concentration is its particles over the capacity, 4.
        density = [r["density"].sel(time=r["time"][r["step"] == step]).values[0] for r in runs]
        mean = np.mean(density, axis=0) / 4.0
        np.testing.assert_allclose(ds["mean_concentration"][k], mean, rtol=1e-12, atol=1e-12)
    smoothed = bt.ensemble(
        scenario.replace(**{"output.gaussian": True}), members, seed=seed, output_every=20
    )
    assert not np.allclose(smoothed["mean_concentration"], ds["mean_concentration"])


def test_the_land_mask_flags_say_which_cells_are_land(scenario):
    ds = bt.ensemble(scenario, 2, seed=3, executor=1)
    meanings = ds["land"].attrs["flag_meanings"].split()
    values = np.asarray(ds["land"].attrs["flag_values"]).tolist()
    meaning_of = dict(zip(values, meanings, strict=True))
    meaning = np.vectorize(meaning_of.__getitem__, otypes=[object])(ds["land"].values)
    np.testing.assert_array_equal(meaning == "land", sea() == 0)
    np.testing.assert_array_equal(meaning == "water", sea() == 1)


def test_perturb_argument_replaces_the_scenarios_keys(scenario):
    ds = bt.ensemble(
        scenario,
        4,
        seed=2,
        perturb={"wind_speed": 0.25, "source_jitter": 0},
        executor=2,
    )
    np.testing.assert_array_equal(ds["wind_scale"], 0.25)
    # A fixed value draws nothing: the direction is the generator's first draw.
    for i in range(4):
        rng = np.random.Generator(np.random.PCG64(np.random.SeedSequence(2, spawn_key=(i, 1))))
        assert ds["wind_rotation"][i] == rng.normal(0.0, 30.0)
    np.testing.assert_array_equal(
        ds["source_position"][:, :, :], np.broadcast_to([[6, 8], [22, 6]], (4, 2, 2))
    )
    plain = bt.ensemble(scenario.replace(perturb={}), 3, seed=2, executor=2)
    np.testing.assert_array_equal(plain["wind_scale"], 1.0)
    assert plain.attrs["perturbations"] == ""


def test_a_simulation_refuses_an_engine_made_for_other_settings(scenario):
    from brinelark_tools.simulation import Simulation

    made = Simulation(scenario, console=False).engine
    other = scenario.replace(**{"engine.gamma": 0.9, "engine.capacity": 7})
    with pytest.raises(ValueError, match="its gamma, max_contamination_value differ"):
        Simulation(other, console=False, engine=made)
    with pytest.raises(ValueError, match="its map differ"):
        Simulation(
            scenario.replace(**{"map.file": str(ROOT / "examples" / "coast.csv")}),
            console=False,
            sources=np.array([[96, 168], [250, 128]]),
            engine=made,
        )
    with pytest.raises(TypeError, match="engine must be a brinelark simulator"):
        Simulation(scenario, engine=object())
    # An area of another map is refused; of this one, it gives the engine.
    other_map = (sea() == 1).astype(np.int32)
    other_map[3, 3] = 0
    with pytest.raises(ValueError, match="area was made for another map"):
        Simulation(scenario, console=False, area=brinelark.StudyArea(other_map))
    with pytest.raises(TypeError, match="area must be a brinelark.StudyArea"):
        Simulation(scenario, console=False, area=made)
    area = brinelark.StudyArea((sea() == 1).astype(np.int32))
    assert Simulation(scenario, console=False, area=area).engine.x.shape == area.shape[::-1]
    # Reused, it runs as a new engine: arrivals, particles and fuel alike.
    again = Simulation(scenario, seed=3, console=False, track_arrival=True, engine=made)
    fresh = Simulation(scenario, seed=3, console=False, track_arrival=True)
    for sim in (again, fresh):
        sim.advance(scenario.run.steps)
    assert again.engine is made
    for name in ("contamination_position", "first_arrival", "fuel_left", "wind_speed"):
        np.testing.assert_array_equal(
            np.asarray(getattr(again.engine, name)), np.asarray(getattr(fresh.engine, name))
        )


@pytest.mark.parametrize(
    "currents",
    [
        # held by every engine as one record, each scaling it as it steps
        'kind = "file"\nfile = "currents.npz"',
        'kind = "uniform"\nrow = 0.21\ncol = -0.13',
        # the engine's own, scaled in place
        'kind = "cellular"',
    ],
)
def test_a_member_on_a_shared_reused_engine_is_the_member_alone_on_a_new_one(tmp_path, currents):
    # Members one after the other on one thread's engine, with the forcing
    # the ensemble shares, against each member worked out from numpy alone
    # and run by itself on a new engine with forcing of its own: the whole
    # engine, variable by variable, bit for bit.
    from brinelark_tools.ensembles import driver, perturbations
    from brinelark_tools.ensembles.members import draw_member
    from brinelark_tools.ensembles.running import Engines, run_member
    from brinelark_tools.simulation import Simulation

    water = sea() == 1
    r, c = np.mgrid[0 : water.shape[0], 0 : water.shape[1]]
    np.savez(
        tmp_path / "currents.npz",
        u=0.3 * np.sin(r / 3.0) * np.cos(c / 5.0),
        v=0.25 * np.cos(r / 4.0 + c / 7.0),
    )
    path = write_scenario(tmp_path)
    text = path.read_text().replace('[currents]\nkind = "cellular"', "[currents]\n" + currents)
    text = text.replace('[map]\nfile = "sea.npy"', '[map]\nfile = "sea.npy"\nnorth = "up"')
    path.write_text(text)
    scenario = bt.Scenario.load(path)
    plan, _, _, start = driver._plan(scenario, None, None)
    table = perturbations.Perturbations.of(scenario, None)
    engines = Engines()
    for i in range(4):
        member = draw_member(5, i, table, start)
        run_member(plan, member, False, lambda k, field: None, engines=engines)
        shared = engines.take()
        engines.give_back(shared)
        expected = drawn_member(5, i, scenario.sources.cells, water)
        assert expected["current_scale"] != 1.0
        alone = Simulation(
            scenario,
            seed=expected["seed"],
            console=False,
            track_arrival=True,
            wind_scale=expected["wind_scale"],
            wind_rotation=expected["wind_rotation"],
            current_scale=expected["current_scale"],
            sources=expected["sources"],
        )
        alone.advance(scenario.run.steps)
        mine, theirs = shared.state(), alone.engine.state()
        assert mine.keys() == theirs.keys()
        for name, value in theirs.items():
            if isinstance(value, np.ndarray):
                np.testing.assert_array_equal(mine[name], value, strict=True, err_msg=name)
                assert mine[name].tobytes() == value.tobytes(), name
            else:
                assert mine[name] == value, name
        alone.close()
    if "cellular" not in currents:
        assert shared.currents()[0].shape == water.shape


def test_a_perturbation_added_at_the_end_of_the_registry_leaves_earlier_draws_alone(
    scenario, monkeypatch
):
    from brinelark_tools.ensembles import dataset, members, perturbations

    water = sea() == 1
    table = perturbations.Perturbations.of(scenario, None)
    start = perturbations.Unperturbed(water, scenario.sources.cells)
    before = [members.draw_member(5, i, table, start) for i in range(4)]
    added = perturbations.Perturbation(
        "stokes_drift",
        "a factor on a drift",
        lambda distribution, generator, _: {"stokes_scale": distribution.draw(generator)},
        (perturbations.MemberVariable("stokes_scale", 1.0, {"long_name": "drift", "units": "1"}),),
    )
    monkeypatch.setattr(perturbations, "PERTURBATIONS", (*perturbations.PERTURBATIONS, added))
    table = perturbations.Perturbations.of(scenario, {"stokes_drift": [2.0, 3.0]})
    after = [members.draw_member(5, i, table, start) for i in range(4)]
    for i, (old, new) in enumerate(zip(before, after, strict=True)):
        expected = drawn_member(5, i, scenario.sources.cells, water)
        assert {k: v for k, v in new.drawn.items() if k != "stokes_scale"} == old.drawn
        assert old.drawn["wind_scale"] == expected["wind_scale"]
        np.testing.assert_array_equal(np.array(new.drawn["sources"]).T, expected["sources"])
        # The new draw is the generator's next after every existing one.
        rng = np.random.Generator(np.random.PCG64(np.random.SeedSequence(5, spawn_key=(i, 1))))
        rng.uniform(0.5, 1.5), rng.normal(0.0, 30.0), rng.uniform(0.8, 1.2)
        for row, col in scenario.sources.cells:
            for _ in range(JITTER_TRIES):
                r, c = row + round(rng.normal(0.0, 1.5)), col + round(rng.normal(0.0, 1.5))
                if 0 <= r < water.shape[0] and 0 <= c < water.shape[1] and water[r, c]:
                    break
        assert new.drawn["stokes_scale"] == rng.uniform(2.0, 3.0)

    # The Dataset keeps it per member, with its neutral value where not drawn.
    class Sources:
        sources = {i: np.zeros((0, 2), dtype=np.int32) for i in range(4)}

    kept = dataset._draws([*after[:3], before[3]], Sources)
    np.testing.assert_array_equal(
        kept["stokes_scale"][1], [m.drawn["stokes_scale"] for m in after[:3]] + [1.0]
    )
    assert perturbations.keys()[-1] == "stokes_drift"


@pytest.mark.parametrize(
    ("arguments", "error", "words"),
    [
        ({"members": 0}, ValueError, "members must lie in 1.."),
        ({"members": -3}, ValueError, "members must lie in 1.."),
        ({"members": True}, TypeError, "members must be an integer"),
        ({"members": 2.0}, TypeError, "members must be an integer"),
        ({"output_every": 0}, ValueError, "output_every must be at least 1"),
        ({"seed": -1}, ValueError, "seed must be an integer in 0.."),
        ({"seed": 2**31}, ValueError, "seed must be an integer in 0.."),
        ({"executor": 0}, ValueError, "threads must be at least 1"),
        ({"executor": object()}, TypeError, "executor must be None"),
        (
            {"perturb": {"wind": 1.0}},
            bt.ScenarioError,
            "perturb.wind: unknown perturbation",
        ),
        (
            {"perturb": {"wind_speed": "fast"}},
            bt.ScenarioError,
            "perturb.wind_speed: must be a number",
        ),
        (
            {"perturb": {"wind_speed": [1.2, 0.8]}},
            bt.ScenarioError,
            "uniform needs low <= high",
        ),
        (
            {"perturb": {"wind_speed": [1.0]}},
            bt.ScenarioError,
            "perturb.wind_speed: must be",
        ),
        (
            {"perturb": {"wind_direction": {"normal": [0, -1]}}},
            bt.ScenarioError,
            "standard deviation >= 0",
        ),
        (
            {"perturb": {"current_scale": {"gamma": [1, 2]}}},
            bt.ScenarioError,
            "uniform or normal",
        ),
        ({"perturb": {"current_scale": [float("nan"), 1]}}, bt.ScenarioError, "finite"),
        ({"perturb": {"current_scale": [True, 1]}}, bt.ScenarioError, "needs numbers"),
        ({"perturb": [1, 2]}, bt.ScenarioError, "perturb: must be a mapping"),
        # draws that would overflow to infinity
        (
            {"perturb": {"wind_speed": {"normal": [0, 1e308]}}},
            bt.ScenarioError,
            "perturb.wind_speed: normal [0.0, 1e.308] reaches too far: its draws would overflow",
        ),
        (
            {"perturb": {"current_scale": {"normal": [1.5e308, 1e307]}}},
            bt.ScenarioError,
            "perturb.current_scale: normal",
        ),
        (
            {"perturb": {"wind_direction": [-1e308, 1e308]}},
            bt.ScenarioError,
            "perturb.wind_direction: uniform [-1e.308, 1e.308] is too wide",
        ),
    ],
)
def test_bad_arguments_are_refused_before_any_member_runs(scenario, arguments, error, words):
    arguments = {"members": 2, **arguments}
    with pytest.raises(error, match=words.replace("[", r"\[").replace("(", r"\(")):
        bt.ensemble(scenario, **arguments)


def test_a_scheduler_nobody_listens_at_is_an_error(scenario):
    import dask

    with (
        dask.config.set({"distributed.comm.timeouts.connect": "1s"}),
        pytest.raises(OSError),
    ):
        bt.ensemble(scenario, 2, executor="tcp://127.0.0.1:9")


def test_scenario_perturb_table_errors_name_the_file_and_key(tmp_path):
    path = write_scenario(tmp_path, perturb="[perturb]\nwind_speed = {uniform = [2, 1]}\n")
    scenario = bt.Scenario.load(path)
    with pytest.raises(bt.ScenarioError) as caught:
        bt.ensemble(scenario, 2)
    assert str(path) in str(caught.value) and caught.value.key == "perturb.wind_speed"
    drawn_sources = scenario.replace(**{"sources.count": 2, "perturb": {"source_jitter": 1}})
    with pytest.raises(bt.ScenarioError, match="perturb.source_jitter: .*sources.cells"):
        bt.ensemble(drawn_sources, 2)


def test_ensemble_command_writes_the_file_and_pictures(tmp_path, capsys):
    path = write_scenario(tmp_path)
    out = tmp_path / "out"
    status = cli.main(
        [
            "ensemble",
            str(path),
            "--members",
            "6",
            "--threads",
            "2",
            "--seed",
            "4",
            "--out",
            str(out),
            "--output-every",
            "20",
            "--no-progress",
        ]
    )
    printed = capsys.readouterr().out
    assert status == 0
    assert "6 members of 40 steps, base seed 4" in printed
    assert {p.name for p in out.iterdir()} == {
        "ensemble.nc",
        "probability.png",
        "arrival.png",
    }
    expected = bt.ensemble(bt.Scenario.load(path), 6, seed=4, output_every=20, executor=2)
    with xr.open_dataset(out / "ensemble.nc") as written:
        assert_same(expected, written.load())
        assert written.attrs["members"] == 6


@pytest.mark.not_sanitized
def test_ensemble_command_on_a_scheduler_writes_what_threads_write(tmp_path, cluster, capsys):
    _, client = cluster
    path = write_scenario(tmp_path)
    for name, where in (
        ("threads", ["--threads", "3"]),
        ("cluster", ["--scheduler", client.scheduler.address]),
    ):
        assert (
            cli.main(
                [
                    "ensemble",
                    str(path),
                    "--members",
                    "5",
                    "--no-pictures",
                    "--no-progress",
                    "--out",
                    str(tmp_path / name),
                    *where,
                ]
            )
            == 0
        )
    assert client.scheduler.address in capsys.readouterr().out
    with (
        xr.open_dataset(tmp_path / "threads" / "ensemble.nc") as threads,
        xr.open_dataset(tmp_path / "cluster" / "ensemble.nc") as cluster_run,
    ):
        assert_same(threads.load(), cluster_run.load())


@pytest.mark.parametrize(
    ("arguments", "words"),
    [
        (["--members", "0"], "--members must be at least 1"),
        (["--members", "3", "--threads", "0"], "--threads must be at least 1"),
        (
            ["--members", "3", "--threads", "2", "--scheduler", "tcp://127.0.0.1:1"],
            "not allowed",
        ),
        (
            ["--members", "3", "--set", "perturb.wind_speed=[3, 1]"],
            "perturb.wind_speed",
        ),
        ([], "--members"),
    ],
)
def test_ensemble_command_refuses_bad_input_with_status_2(tmp_path, capsys, arguments, words):
    path = write_scenario(tmp_path)
    assert cli.main(["ensemble", str(path), *arguments, "--out", str(tmp_path / "o")]) == 2
    err = capsys.readouterr().err
    assert words in err and "Traceback" not in err
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize(("steps", "dense"), [(4, True), (2000, False)])
def test_tallies_give_the_same_counts_in_any_order_and_either_form(steps, dense, monkeypatch):
    """First arrivals of 40 made-up members on a 3 x 4 map, added one by one,
    as batches merged in a shuffled order, and as batches left unfolded and
    folded in pieces on a pool, against numpy's percentiles."""
    import concurrent.futures

    from brinelark_tools.ensembles import tally as tally_module
    from brinelark_tools.ensembles.dataset import needed
    from brinelark_tools.ensembles.tally import Tally

    # Every fold given a pool goes in pieces, however few pairs wait.
    monkeypatch.setattr(tally_module, "PARALLEL_FOLD", 1)

    rng = np.random.default_rng(7)
    members = 40
    arrivals = rng.integers(-1, steps + 1, size=(members, 3, 4)).astype(np.int32)
    arrivals[:, 0, 0] = -1  # a cell nobody reaches
    # Exactly half the members reach this one: its median is known, its 90th not.
    arrivals[: members // 2, 2, 3] = -1
    arrivals[members // 2 :, 2, 3] = rng.integers(0, steps + 1, size=members - members // 2)
    one_by_one = Tally((3, 4), steps, 0, members)
    for i in range(members):
        one_by_one.add_member(i, arrivals[i], (0, 0, 0, 0), np.zeros((1, 2), np.int32))
    batches = []
    for start in range(0, members, 7):
        batch = Tally((3, 4), steps, 0, members)
        for i in range(start, min(start + 7, members)):
            batch.add_member(i, arrivals[i], (0, 0, 0, 0), np.zeros((1, 2), np.int32))
        batch.fold()
        batches.append(batch)
    merged = Tally((3, 4), steps, 0, members)
    for k in rng.permutation(len(batches)):
        merged.merge(batches[k])
    in_pieces = Tally((3, 4), steps, 0, members)
    for k in rng.permutation(len(batches)):
        in_pieces.merge(batches[k], defer=True)
    pool = concurrent.futures.ThreadPoolExecutor(4)
    in_pieces.fold(pool, 5)
    # Each key once, in order, as a fold in one piece leaves them.
    assert np.all(np.diff(in_pieces.keys) > 0)
    # Its arrivals read in ranges of cells on the pool too.
    in_pieces.helpers = (pool, 3)
    later = np.where(arrivals >= 0, arrivals, np.inf).reshape(members, -1)
    expected = np.quantile(later, [0.1, 0.5, 0.9], axis=0, method="inverted_cdf")
    expected[np.isinf(expected)] = np.nan
    ranks = [needed(p, members) for p in (10, 50, 90)]
    by_time = [0, steps // 2, steps]
    for tally in (one_by_one, merged, in_pieces):
        tally.fold()
        assert (tally.dense is not None) == dense
        np.testing.assert_array_equal(tally.reached(), (arrivals >= 0).sum(axis=0).ravel())
        np.testing.assert_array_equal(tally.kth_arrival(ranks), expected)
        # More members than there are: no cell is reached by so many.
        assert np.isnan(tally.kth_arrival([members + 1])).all()
        np.testing.assert_array_equal(
            tally.oiled_by(by_time),
            [((arrivals >= 0) & (arrivals <= t)).sum(axis=0).ravel() for t in by_time],
        )
    pool.shutdown()
    assert np.isnan(expected[:, 0]).all()
    assert np.isnan(expected[2, 11]) and not np.isnan(expected[1, 11])


@pytest.mark.parametrize(
    ("top", "most"),
    [(2**20, 1), (2**20, 2**31 - 1), (2**61, 3), (2**62, 2**40)],
    ids=["packed", "packed-wide-counts", "too-wide-to-pack", "wider"],
)
def test_tally_pairs_sort_by_key_whether_packed_or_not(top, most):
    from brinelark_tools.ensembles.tally import _sorted_pairs

    rng = np.random.default_rng(3)
    keys = rng.integers(0, top, size=5000, dtype=np.int64)
    keys[:50] = keys[50:100]  # equal keys with other counts
    counts = rng.integers(1, most + 1, size=5000, dtype=np.int64)
    got_keys, got_counts = _sorted_pairs(keys.copy(), counts.copy())
    assert np.all(np.diff(got_keys) >= 0)
    # Per key, the same counts as given, in whatever order.
    order = np.lexsort((counts, keys))
    np.testing.assert_array_equal(got_keys, keys[order])
    regrouped = np.lexsort((got_counts, got_keys))
    np.testing.assert_array_equal(got_counts[regrouped], counts[order])


@pytest.mark.parametrize(("members", "threads"), [(1, 8), (7, 1), (128, 8), (1000, 3), (65, 16)])
def test_cluster_batches_hold_every_member_once_and_end_one_by_one(members, threads):
    """The batches a cluster runs: every member once and in order, never
    more than 16, shrinking to single members by the end (the workers then
    finish together)."""
    from brinelark_tools.ensembles.executors import _batches

    batches = list(_batches(range(members), members, threads))
    assert [m for batch in batches for m in batch] == list(range(members))
    sizes = [len(batch) for batch in batches]
    assert all(1 <= a <= 16 and a >= b for a, b in zip(sizes, sizes[1:], strict=False))
    # The last 4 x threads members (or all there are) go one a batch.
    assert sizes[-min(members, 4 * threads) :] == [1] * min(members, 4 * threads)


def test_ensemble_times_near_the_last_date_are_kept_exactly(scenario):
    late = scenario.replace(**{"run.start_time": "2262-04-11T23:00:00"})
    ds = bt.ensemble(late, 2, output_every=20, executor=1, progress=False)
    expected = np.array(
        ["2262-04-11T23:00", "2262-04-11T23:20", "2262-04-11T23:40"], dtype="datetime64[ns]"
    )
    np.testing.assert_array_equal(ds["time"].values, expected)
    times = ds["arrival_time"].values
    reached = ~np.isnat(times)
    assert reached.any()
    assert (times[reached] >= expected[0]).all() and (times[reached] <= expected[-1]).all()
    with pytest.raises(bt.ScenarioError, match="run.seconds_per_step: .*end after 2262-04-11"):
        late.replace(**{"run.steps": 48})


def test_the_pictures_of_a_map_whose_latitude_rises_with_the_row_have_north_up():
    from brinelark_tools import plot

    tidal = ROOT / "examples" / "tidal" / "tidal.toml"
    scenario = bt.Scenario.load(tidal).replace(**{"run.steps": 12})
    ds = bt.ensemble(scenario, 2, executor=2, progress=False)
    assert ds.attrs["north"] == "down"
    rows = ds.sizes["row"]
    for draw in (plot.plot_probability, plot.plot_arrival):
        ax = draw(ds).axes[0]
        assert ax.get_ylim() == (0, rows)
        assert ax.get_ylabel().startswith("lat") and ax.get_xlabel().startswith("lon")
