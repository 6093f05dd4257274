"""The `brinelark` command: a run with its summary and pictures, show and
info, exit status 2 with one clear line for bad input, 1 for other failures
and for Ctrl-C."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from children import as_from_a_terminal, child_environment

from brinelark_tools import Scenario, metadata, open_run
from brinelark_tools.cli import main

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")
pytest.importorskip("matplotlib")

ROOT = pathlib.Path(__file__).resolve().parents[2]

SCENARIO = """\
    title = "cli spill"
    [run]
    steps = 6
    seed = 12
    [map]
    file = "bay.nc"
    variable = "mask"
    [engine]
    gamma = 0.6
    flow = 2.0
    fuel = 20
    [sources]
    cells = [[5, 5]]
    [currents]
    kind = "file"
    file = "bay.nc"
    [output]
    every = 2
"""


@pytest.fixture
def bay(tmp_path):
    mask = np.ones((10, 12), dtype=np.int8)
    mask[:2] = 0
    lat = np.linspace(60.0, 60.09, 10)
    xr.Dataset(
        {
            "mask": (("lat", "lon"), mask),
            "u": (("lat", "lon"), np.full((10, 12), 0.1)),
            "v": (("lat", "lon"), np.full((10, 12), -0.05)),
        },
        coords={"lat": lat, "lon": np.linspace(5.0, 5.11, 12)},
    ).to_netcdf(tmp_path / "bay.nc")
    path = tmp_path / "bay.toml"
    path.write_text(textwrap.dedent(SCENARIO))
    return path


def command(*args):
    return [sys.executable, "-m", "brinelark_tools.cli", *map(str, args)]


def test_run_writes_the_file_and_pictures_and_prints_the_summary(bay, tmp_path):
    out = tmp_path / "out"
    done = subprocess.run(
        command("run", bay, "--out", out),
        capture_output=True,
        text=True,
        env=child_environment(MPLBACKEND="Agg"),
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    for name in ("run.nc", "final.png", "run.gif"):
        assert (out / name).stat().st_size > 0
    lines = dict(
        line.split(None, 1)
        if not line.startswith(("left", "fuel", "cells", "engine", "run"))
        else (line[:20].strip(), line[20:])
        for line in done.stdout.splitlines()
    )
    with open_run(out / "run.nc") as ds:
        last = ds.isel(time=-1)
        assert lines["alive"].strip() == str(int(last["particles"]))
        assert lines["fuel left"].strip() == str(int(last["fuel_left"]))
        assert lines["cells ever oiled"].strip() == str(int((ds["first_arrival"] >= 0).sum()))
        released = int(lines["released"])
        assert int(lines["left the map"]) == released - int(last["particles"])
        assert ds["step"].values.tolist() == [0, 2, 4, 6]
    assert "particle-steps/s" in lines["engine time"]
    assert done.stderr == ""  # no progress bar off a terminal


@pytest.mark.parametrize("kind", metadata.FORMATS)
def test_each_run_format_has_its_sink_and_file_suffix(bay, tmp_path, kind):
    from brinelark_tools.recording import format_of
    from brinelark_tools.recording.sinks import SINKS

    assert tuple(SINKS) == metadata.FORMATS
    suffix = SINKS[kind].suffix
    out = tmp_path / kind
    argv = ["run", str(bay), "--out", str(out), "--steps", "2", "--format", kind]
    assert main([*argv, "--no-pictures", "--no-progress"]) == 0
    assert [p.name for p in out.iterdir() if p.name.startswith("run")] == [f"run{suffix}"]
    # The file is the format's: a Zarr store is a folder, a NetCDF file HDF5.
    path = out / f"run{suffix}"
    assert path.is_dir() == (kind == "zarr")
    if kind == "netcdf":
        assert path.read_bytes()[:8] == b"\x89HDF\r\n\x1a\n"
    assert format_of(tmp_path / f"other{suffix}", None) == kind
    with open_run(path) as ds:
        assert ds["step"].values.tolist()[-1] == 2


def test_run_options_reach_the_run(bay, tmp_path):
    out = tmp_path / "z"
    assert (
        main(
            [
                "run",
                str(bay),
                "--out",
                str(out),
                "--steps",
                "3",
                "--seed",
                "99",
                "--set",
                "engine.fuel=5",
                "--set",
                "output.every=1",
                "--format",
                "zarr",
                "--no-pictures",
                "--no-progress",
            ]
        )
        == 0
    )
    with open_run(out / "run.zarr") as ds:
        assert ds["step"].values.tolist() == [0, 1, 2, 3]
        assert ds.attrs["seed"] == 99
        ran = Scenario.from_toml(ds.attrs["scenario"])
        assert (ran.engine.fuel, ran.run.steps, ran.run.seed) == (5, 3, 99)
    assert not (out / "final.png").exists()


def test_version(capsys):
    import brinelark

    with pytest.raises(SystemExit) as done:
        main(["--version"])
    assert done.value.code == 0
    assert capsys.readouterr().out == f"brinelark {brinelark.__version__}\n"


def test_run_defaults_to_a_folder_named_after_the_scenario(bay, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert main(["run", str(bay), "--no-pictures"]) == 0
    assert (tmp_path / "bay" / "run.nc").exists()


def test_show_and_info(bay, tmp_path, capsys):
    out = tmp_path / "out"
    assert main(["run", str(bay), "--out", str(out), "--no-pictures"]) == 0
    capsys.readouterr()
    assert main(["show", str(out / "run.nc"), "--time", "4"]) == 0
    picture = pathlib.Path(capsys.readouterr().out.strip())
    assert picture == out / "run-step4.png" and picture.stat().st_size > 0
    assert main(["show", str(out / "run.nc"), "--out", str(tmp_path / "last.png")]) == 0
    assert (tmp_path / "last.png").exists()
    capsys.readouterr()
    assert main(["info", str(out / "run.nc")]) == 0
    text = capsys.readouterr().out
    assert "cli spill" in text and "seed              12" in text
    assert "10 rows x 12 columns" in text and "north down" in text
    assert "4 (step 0 to 6" in text


@pytest.mark.parametrize(
    "given, written",
    [
        ("pictures", "pictures/run-step6.png"),
        ("late", "late.png"),
        ("late.svg", "late.svg"),
    ],
)
def test_show_prints_the_picture_it_wrote(bay, tmp_path, capsys, given, written):
    out = tmp_path / "out"
    assert main(["run", str(bay), "--out", str(out), "--no-pictures"]) == 0
    (tmp_path / "pictures").mkdir()
    capsys.readouterr()
    assert main(["show", str(out / "run.nc"), "--out", str(tmp_path / given)]) == 0
    assert pathlib.Path(capsys.readouterr().out.strip()) == tmp_path / written
    assert (tmp_path / written).stat().st_size > 0


# Each case: the command's arguments (BAY is the scenario, RUN a run file),
# what the scenario file is changed into first, and what the one line says.
BAD = [
    (
        ["run", "BAY"],
        lambda t: t.replace("[engine]", "[engine"),
        [":8: not valid TOML"],
    ),
    (
        ["run", "BAY"],
        lambda t: t.replace("gamma = 0.6", "gamma = 0.6\nwindage = 2"),
        [":10: engine.windage: unknown key"],
    ),
    (
        ["run", "BAY"],
        lambda t: t.replace('variable = "mask"', 'variable = "landmask"'),
        [":7: map.variable: no variable 'landmask' in bay.nc"],
    ),
    (
        ["run", "BAY"],
        lambda t: t.replace('kind = "file"', 'kind = "file"\nu = "uo"'),
        [":16: currents.u: no variable 'uo'"],
    ),
    (
        ["run", "BAY"],
        lambda t: t.replace("fuel = 20", "fuel = -20"),
        ["engine.fuel", "negative"],
    ),
    (["run", "BAY", "--set", "engine.dt=0"], None, ["engine.dt: must be positive"]),
    (["run", "BAY", "--set", "nonsense"], None, ["expected KEY=VALUE"]),
    (["run", "BAY", "--steps", "-4"], None, ["--steps must not be negative"]),
    (["run", "BAY", "--steps", "many"], None, ["invalid int value"]),
    (["run", "BAY", "--format", "hdf5"], None, ["invalid choice"]),
    (["run", "BAY", "--seed", "-3"], None, ["--seed must lie in"]),
    (["run", "absent.toml"], None, ["absent.toml: no such scenario file"]),
    (["run"], None, ["SCENARIO.toml"]),
    ([], None, ["COMMAND"]),
    (["show", "absent.nc"], None, ["no run file"]),
    (["show", "RUN", "--time", "5"], None, ["no output at step 5", "0, 2, 4, 6"]),
    (["show", "RUN", "--time", "noon"], None, ["not a step number"]),
    (["info", "BAY"], None, ["is not a run file"]),
    (
        ["show", "RUN", "--out", "absent/x.png"],
        None,
        ["--out absent/x.png: no folder absent"],
    ),
    (["show", "RUN", "--out", "x.txt"], None, ["cannot draw a .txt picture", ".png"]),
    (["info", "BAYNC"], None, ["bay.nc holds no brinelark run", "no time, step"]),
    (["show", "RUNDIR"], None, ["done is a folder, not a Zarr store; it holds run.nc"]),
    # dates the run's times cannot hold, and a run too long to time
    (
        ["run", "BAY", "--set", "run.seconds_per_step=1e300"],
        None,
        ["run.seconds_per_step: 6 steps of 1e+300 s", "longer than the 292 years"],
    ),
    (
        ["run", "BAY", "--set", "run.seconds_per_step=60", "--set", "run.start_time=9999-12-31"],
        None,
        ["run.start_time: 9999-12-31T00:00:00 lies outside 1677-09-21 to 2262-04-11"],
    ),
    (
        ["run", "BAY", "--set", "run.seconds_per_step=1e300", "--set", "run.start_time=2000-01-01"],
        None,
        ["run.seconds_per_step: 6 steps of 1e+300 s from 2000-01-01T00:00:00 end after"],
    ),
    # forcing files that are not what they say
    (
        ["run", "BAY", "--set", "currents.file=JUNK"],
        None,
        ["currents.file: cannot open", "junk.nc: it is not a NetCDF file"],
    ),
    (
        ["run", "BAY", "--set", "currents.file=OBJECTS", "--set", "currents.u=u"],
        None,
        ["currents.u: objects.npz: 'u' holds Python objects, not numbers"],
    ),
    (
        [
            "ensemble",
            "BAY",
            "--members",
            "2",
            "--out",
            "ENSEMBLE",
            "--set",
            "perturb.wind_speed={normal=[0, 1e308]}",
        ],
        None,
        ["perturb.wind_speed: normal [0.0, 1e+308] reaches too far: its draws would overflow"],
    ),
]


@pytest.mark.parametrize("args, change, fragments", BAD)
def test_bad_input_exits_2_with_one_line_naming_it(bay, tmp_path, capsys, args, change, fragments):
    run_file = tmp_path / "done" / "run.nc"
    if "RUN" in args or "RUNDIR" in args:
        assert main(["run", str(bay), "--out", str(run_file.parent), "--no-pictures"]) == 0
        capsys.readouterr()
    if change is not None:
        bay.write_text(change(bay.read_text()))
    (tmp_path / "junk.nc").write_text("not a NetCDF file\n")
    objects = np.empty((10, 12), dtype=object)
    objects[:] = 0.1
    np.savez(tmp_path / "objects.npz", u=objects, v=np.zeros((10, 12)))
    names = {
        "BAY": bay,
        "ENSEMBLE": tmp_path / "ensemble",
        "BAYNC": bay.with_name("bay.nc"),
        "RUN": run_file,
        "RUNDIR": run_file.parent,
    }
    argv = [str(names.get(a, a)) for a in args]
    argv = [a.replace("=JUNK", "=junk.nc").replace("=OBJECTS", "=objects.npz") for a in argv]
    assert main(argv) == 2
    err = capsys.readouterr().err.strip()
    assert len(err.splitlines()) == 1 and "Traceback" not in err, err
    assert err.startswith("brinelark")
    for fragment in fragments:
        assert fragment in err


def test_bad_input_exits_2_from_the_command_too(bay):
    bay.write_text(bay.read_text().replace("[engine]", "[engine"))
    done = subprocess.run(
        command("run", bay),
        capture_output=True,
        text=True,
        env=child_environment(MPLBACKEND="Agg"),
        timeout=120,
    )
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and "not valid TOML" in done.stderr
    assert done.stdout == ""


@pytest.mark.parametrize("command_name", ["info", "show"])
def test_a_reader_that_goes_away_is_no_error(bay, tmp_path, command_name):
    out = tmp_path / "out"
    assert main(["run", str(bay), "--out", str(out), "--no-pictures"]) == 0
    # A pipe whose reader is gone before the command writes, as `| head -1`
    # is once it has its line.
    read_end, write_end = os.pipe()
    os.close(read_end)
    done = subprocess.run(
        command(command_name, out / "run.nc"),
        stdout=write_end,
        stderr=subprocess.PIPE,
        text=True,
        env=child_environment(MPLBACKEND="Agg"),
        timeout=120,
    )
    os.close(write_end)
    assert done.returncode == 1
    assert done.stderr == "", done.stderr


def test_a_run_into_the_folder_of_its_own_run_nc_map_leaves_the_map(bay, tmp_path, capsys):
    (tmp_path / "bay.nc").rename(tmp_path / "run.nc")
    bay.write_text(bay.read_text().replace('"bay.nc"', '"run.nc"'))
    before = (tmp_path / "run.nc").read_bytes()
    assert main(["run", str(bay), "--out", str(tmp_path), "--no-pictures"]) == 2
    err = capsys.readouterr().err
    assert "map.file: the run file" in err and "would replace it" in err
    assert (tmp_path / "run.nc").read_bytes() == before


def test_other_failures_exit_1(bay, tmp_path, capsys):
    blocker = tmp_path / "out" / "run.nc"
    blocker.mkdir(parents=True)
    (blocker / "notes.txt").write_text("a folder where the run file should go")
    assert main(["run", str(bay), "--out", str(blocker.parent)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("brinelark: FileExistsError") and "Traceback" not in err


def interrupt_once(args, appears, *, wait, poll=0.02, settle=0.0, message=None):
    """Runs the command as a child, sends it SIGINT once `appears` exists
    (and `settle` seconds later), and returns its exit status and output."""
    proc = subprocess.Popen(
        args,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=child_environment(MPLBACKEND="Agg"),
        preexec_fn=as_from_a_terminal,
    )
    try:
        deadline = time.monotonic() + wait
        while not appears.exists():
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, message
            time.sleep(poll)
        time.sleep(settle)
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    return proc.returncode, stdout, stderr


@pytest.mark.not_sanitized
def test_ctrl_c_while_drawing_says_the_run_file_is_complete(bay, tmp_path):
    # Enough output times that the animation is still being drawn after
    # the final picture is written.
    bay.write_text(
        bay.read_text().replace("steps = 6", "steps = 3000").replace("every = 2", "every = 1")
    )
    out = tmp_path / "out"
    returncode, _, err = interrupt_once(
        command("run", bay, "--out", out, "--no-progress"),
        out / "final.png",
        wait=120,
        message="the final picture never came",
    )
    assert returncode == 1
    assert err.strip().splitlines() == [
        f"brinelark: interrupted while drawing the pictures; {out / 'run.nc'} is complete"
    ]
    assert not (out / "run.gif").exists()
    with open_run(out / "run.nc") as ds:
        assert ds["step"].values[-1] == 3000


@pytest.mark.not_sanitized
def test_ctrl_c_exits_1_leaving_a_file_that_opens(bay, tmp_path):
    bay.write_text(
        bay.read_text().replace("steps = 6", "steps = 100000000").replace("every = 2", "every = 1")
    )
    out = tmp_path / "out"
    returncode, stdout, stderr = interrupt_once(
        command("run", bay, "--out", out), out / "run.nc", wait=60, poll=0.05, settle=1.0
    )
    assert returncode == 1
    assert "interrupted after" in stderr and "Traceback" not in stderr
    assert "released" in stdout
    with open_run(out / "run.nc") as ds:
        assert ds.sizes["time"] > 2
        assert ds["step"].values.tolist() == list(range(ds.sizes["time"]))


def test_show_picks_a_dated_output_time_by_its_date(bay, tmp_path, capsys):
    bay.write_text(
        bay.read_text().replace(
            "seed = 12", "seed = 12\nseconds_per_step = 300\nstart_time = 2026-01-05T10:00:00"
        )
    )
    out = tmp_path / "out"
    assert main(["run", str(bay), "--out", str(out), "--no-pictures"]) == 0
    capsys.readouterr()
    assert main(["show", str(out / "run.nc"), "--time", "2026-01-05T10:20:00"]) == 0
    assert capsys.readouterr().out.strip().endswith("run-step4.png")
    assert main(["show", str(out / "run.nc"), "--time", "2026-01-05T10:05:00"]) == 2
    assert "no output at 2026-01-05T10:05:00" in capsys.readouterr().err


# --- Damaged run files -------------------------------------------------------------


def _no_output_times(ds):
    return ds.isel(time=slice(0, 0))


def _nan_particles(ds):
    particles = ds["particles"].values.astype(float)
    particles[1] = np.nan
    return ds.assign(particles=("time", particles))


def _land_on_other_dims(ds):
    return ds.assign(land=(("y", "x"), np.zeros((3, 4), np.int8)))


@pytest.mark.parametrize(
    "damage, fragment",
    [
        (_no_output_times, "run.nc holds no output times"),
        (_nan_particles, "run.nc particles holds 1 values that are not numbers"),
        (_land_on_other_dims, "run.nc land has dimensions (y, x), not (row, col)"),
        (
            lambda ds: ds.drop_vars("first_arrival"),
            "run.nc holds no brinelark run: it has no first_arrival",
        ),
        (
            lambda ds: ds.assign(fuel_left=("time", ds["fuel_left"].values - 100)),
            "fuel_left holds values that are not whole counts",
        ),
    ],
)
def test_a_damaged_run_file_exits_2_saying_what_is_wrong(bay, tmp_path, capsys, damage, fragment):
    out = tmp_path / "out"
    assert main(["run", str(bay), "--out", str(out), "--no-pictures"]) == 0
    with open_run(out / "run.nc") as ds:
        damaged = damage(ds.load())
    path = tmp_path / "run.nc"
    damaged.to_netcdf(path)
    capsys.readouterr()
    for args in (["info", path], ["show", path, "--out", tmp_path / "x.png"]):
        assert main([str(a) for a in args]) == 2
        err = capsys.readouterr().err.strip()
        assert len(err.splitlines()) == 1 and fragment in err, err
    assert not (tmp_path / "x.png").exists()


# --- Ensemble files ----------------------------------------------------------------


def test_info_and_show_read_an_ensemble_file(bay, tmp_path, capsys):
    bay.write_text(
        bay.read_text().replace(
            "seed = 12", "seed = 12\nseconds_per_step = 300\nstart_time = 2026-01-05T10:00:00"
        )
    )
    out = tmp_path / "ens"
    args = ["ensemble", str(bay), "--members", "4", "--threads", "2", "--out", str(out)]
    assert main([*args, "--output-every", "2", "--no-progress", "--no-pictures"]) == 0
    capsys.readouterr()
    assert main(["info", str(out / "ensemble.nc")]) == 0
    text = capsys.readouterr().out
    with xr.open_dataset(out / "ensemble.nc") as ds:
        probability = ds["probability"].values
    assert "members           4, base seed 12" in text
    assert "10 rows x 12 columns, 96 water cells, north down" in text
    assert (
        "output times      4 (2026-01-05T10:00:00 to 2026-01-05T10:30:00; steps 0, 2, 4, 6)" in text
    )
    assert f"cells ever oiled  {int((probability > 0).sum())} in any member" in text
    # the source's own cell is oiled at step 0 in every member
    assert "arrival  10%      steps 0 to " in text
    assert (
        "arrival  90%      steps 0 to " in text and "(2026-01-05T10:00:00 to 2026-01-05T10:" in text
    )
    for when, name in ((None, "ensemble-end.png"), ("4", "ensemble-step4.png")):
        assert main(["show", str(out / "ensemble.nc"), *(["--time", when] if when else [])]) == 0
        assert pathlib.Path(capsys.readouterr().out.strip()) == out / name
        assert (out / name).stat().st_size > 0
    assert main(["show", str(out / "ensemble.nc"), "--time", "5"]) == 2
    assert "no output at step 5" in capsys.readouterr().err


# --- The currents of the time shown ------------------------------------------------------


def test_show_draws_the_currents_of_the_time_it_shows(bay, tmp_path, capsys):
    """Currents that turn from east to west over the hour: a run that kept
    only the first step's draws step 6's from the scenario's file, or says
    in the picture that it cannot."""
    from brinelark_tools import plot
    from brinelark_tools.cli import _with_currents_of

    east = np.stack([np.full((10, 12), 0.1), np.full((10, 12), -0.1)])
    xr.Dataset(
        {"u": (("time", "lat", "lon"), east), "v": (("time", "lat", "lon"), np.zeros_like(east))},
        coords={"time": [0.0, 1800.0], "lat": np.linspace(60.0, 60.09, 10)},
    ).to_netcdf(tmp_path / "tide.nc")
    bay.write_text(
        bay.read_text()
        .replace("seed = 12", "seed = 12\nseconds_per_step = 300")
        .replace('file = "bay.nc"\n[output]', 'file = "tide.nc"\n[output]')
    )
    out = tmp_path / "out"
    assert main(["run", str(bay), "--out", str(out), "--no-pictures"]) == 0
    with open_run(out / "run.nc") as ds:
        assert ds.attrs["currents_vary"] == 1 and "current_series" not in ds
        # the engine reads east as the column component on this map
        np.testing.assert_allclose(ds["current"].sel(axis="col").values[2:], 0.1, rtol=1e-6)
        for step, col in ((6, -0.1), (3, 0.0), (0, 0.1)):
            shown = _with_currents_of(ds, step)
            np.testing.assert_allclose(
                shown["current"].sel(axis="col").values[2:], col, rtol=1e-6, atol=1e-9
            )
        ax = plot.plot_time(_with_currents_of(ds, 6), -1).axes[0]
        assert not any("did not record" in t.get_text() for t in ax.texts)
        # the forcing gone, the picture says what it draws
        (tmp_path / "tide.nc").rename(tmp_path / "gone.nc")
        ax = plot.plot_time(_with_currents_of(ds, 6), -1).axes[0]
        assert any(
            t.get_text() == "currents of step 0: the run did not record the currents of this time"
            for t in ax.texts
        )
    capsys.readouterr()
    assert main(["show", str(out / "run.nc"), "--time", "6"]) == 0
