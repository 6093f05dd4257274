"""The checkpoint a run file keeps: written into the file chunk by chunk as
the engine's state is let go, read back array by array, the same state
either way; checkpoints as files written before held them (the .npz's bytes
whole, in the chunks of then) resumed to the uninterrupted run; a damaged
one refused naming the file; and the engine's state let go by `record` once
written and by `resume` once the engine has it."""

import gc
import io
import pathlib
import warnings
import weakref

import numpy as np
import pytest
from scenarios import write_scenario

import brinelark
from brinelark_tools import Scenario, open_run, record
from brinelark_tools.recording import checkpoint as checkpoints
from brinelark_tools.recording import driver, read_checkpoint, resume, sinks
from brinelark_tools.recording.checkpoint import Checkpoint

xr = pytest.importorskip("xarray")
netCDF4 = pytest.importorskip("netCDF4")
zarr = pytest.importorskip("zarr")

ROWS, COLS = 20, 30
NAMES = ["run.nc", "run.zarr"]

SCENARIO = """\
    [run]
    steps = {steps}
    seed = 7
    [map]
    file = "sea.npy"
    [engine]
    dt = 1.0
    flow = 3.0
    fuel = 400
    capacity = 3
    [wind]
    row = 0.01
    col = 0.02
    [sources]
    cells = [[10, 8], [4, 25]]
    [output]
    every = 2
    positions = true
    checkpoint_every = {keep}
"""


def sea():
    grid = np.ones((ROWS, COLS), dtype=np.int32)
    grid[:, :3] = 0
    grid[8:12, 14:18] = 0
    return grid


def scenario_file(folder, steps=40, keep=0):
    return write_scenario(folder, SCENARIO.format(steps=steps, keep=keep), grid=sea())


def engine_state():
    """The state of an engine some steps into a run: particles, counts,
    arrivals and a random stream that has moved on."""
    sim = brinelark.brinelark(
        sea(), _dt=1.0, _number_of_sources=2, _random_seed=4, _flow=3.0, _source_fuel=300
    )
    sim.console = False
    sim.reset(4, _source_points_pos=np.array([[10, 4], [8, 25]], dtype=np.int32))
    sim.track_arrival(True)
    for _ in range(15):
        sim.step()
    return sim.state()


def assert_same_state(got, expected):
    assert sorted(got) == sorted(expected)
    for key, value in expected.items():
        if isinstance(value, np.ndarray):
            assert got[key].dtype == value.dtype and got[key].shape == value.shape, key
            assert got[key].tobytes() == value.tobytes(), key
        else:
            assert got[key] == value and type(got[key]) is type(value), key


def assert_same_run(a_path, b_path):
    with open_run(a_path) as a, open_run(b_path) as b:
        assert set(a.variables) == set(b.variables)
        for name in a.variables:
            x, y = a[name].values, b[name].values
            assert x.shape == y.shape and x.tobytes() == y.tobytes(), name


# --- The bytes of a checkpoint, written and read in pieces ---------------------------


@pytest.mark.parametrize(
    ("piece", "block"),
    [
        (1, 1),  # every byte a piece of its own
        (7, 4096),  # pieces and blocks across every boundary of the entries
        (4096, 13),
        (checkpoints.BLOB_CHUNK, checkpoints.BLOB_CHUNK),  # as files hold them
    ],
)
def test_a_checkpoint_written_in_pieces_reads_back_as_its_state(piece, block):
    state = engine_state()
    counters = {"initial": 0, "fuel_at_start": 300, "particle_steps": 99, "engine_seconds": 0.5}
    made = Checkpoint(15, 8, dict(state), state["first_arrival"], counters)
    whole = made.to_bytes()
    stored = bytearray()
    offsets = []

    def put(offset, data):
        offsets.append(offset)
        assert offset == len(stored)
        stored.extend(data)

    pieces = checkpoints._Pieces(put, piece)
    written = made.write(pieces)
    pieces.close()
    assert written == len(stored)
    # Every piece is whole but the last, each at a multiple of its size.
    assert all(o % piece == 0 for o in offsets)
    # The checkpoint let go of every array as it was written.
    assert not [v for v in made.state.values() if isinstance(v, np.ndarray)]
    # numpy reads the bytes as an .npz of the state's arrays and the two texts.
    with np.load(io.BytesIO(bytes(stored)), allow_pickle=False) as npz:
        arrays = [k for k, v in state.items() if isinstance(v, np.ndarray)]
        assert sorted(npz.files) == sorted(["__state__", "__run__", *arrays])
        for key in arrays:
            assert npz[key].tobytes() == state[key].tobytes(), key
    for data in (bytes(stored), whole):
        source = checkpoints._Blocks(
            lambda start, stop, data=data: np.frombuffer(data[start:stop], np.uint8),
            len(data),
            block,
        )
        back = Checkpoint.read(source, "here")
        assert (back.step, back.records, back.counters) == (15, 8, counters)
        assert_same_state(back.state, state)
        assert back.first_arrival.tobytes() == state["first_arrival"].tobytes()


def test_the_room_asked_for_a_checkpoint_is_at_least_what_it_takes():
    state = engine_state()
    made = Checkpoint(15, 8, dict(state), state["first_arrival"], {"initial": 0})
    asked = made.nbytes
    out = checkpoints._Pieces(lambda offset, data: None)
    assert made.write(out) <= asked


# --- Files: as written now, as written before, damaged ---------------------------------


def consolidate(path):
    # zarr warns that format 3 has no consolidated metadata yet, which the
    # run store's own versions carry as well.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", zarr.errors.ZarrUserWarning)
        zarr.consolidate_metadata(path)


def old_checkpoint(path, checkpoint):
    """Puts ``checkpoint`` into the run file as files were written before its
    bytes went in piece by piece: the .npz numpy's savez makes, whole, and
    for Zarr in the chunks zarr picks itself."""
    data = np.frombuffer(checkpoint.to_bytes(), dtype=np.uint8)
    if path.is_dir():
        group = zarr.open_group(path, mode="r+", use_consolidated=False)
        group.require_group("checkpoint").create_array(
            "state", data=data, overwrite=True, compressors=None
        )
        consolidate(path)
    else:
        with netCDF4.Dataset(path, "a") as nc:
            variable = nc.groups["checkpoint"].variables["state"]
            variable[: len(data)] = data
            variable.setncattr("bytes", len(data))
    return len(data)


@pytest.mark.parametrize("name", NAMES)
def test_a_checkpoint_of_a_file_written_before_is_resumed_to_the_whole_run(tmp_path, name):
    scenario = Scenario.load(scenario_file(tmp_path, steps=40))
    whole = tmp_path / ("whole" + pathlib.Path(name).suffix)
    record(scenario, whole, progress=False)
    pieces = tmp_path / name
    record(scenario, pieces, progress=False, steps=16)
    kept = read_checkpoint(pieces)
    state = dict(kept.state)
    old_checkpoint(pieces, kept)
    again = read_checkpoint(pieces)
    assert (again.step, again.records) == (16, 9)
    assert_same_state(again.state, state)
    # The run's own scenario ends at its 16 steps: on to the whole run's 40.
    assert resume(pieces, steps=24, progress=False).steps == 40
    assert_same_run(whole, pieces)


@pytest.mark.parametrize("name", NAMES)
def test_a_resume_with_no_step_to_make_keeps_the_checkpoint_as_it_was(tmp_path, name):
    """Its checkpoint is taken anew from the engine the state went into."""
    path = tmp_path / name
    record(Scenario.load(scenario_file(tmp_path, steps=12, keep=2)), path, progress=False)
    before, kept = read_checkpoint(path), read_checkpoint(path, step=8)
    assert resume(path, progress=False).steps == 12
    after = read_checkpoint(path)
    assert (after.step, after.records, after.counters) == (
        before.step,
        before.records,
        before.counters,
    )
    assert_same_state(after.state, before.state)
    # The checkpoints kept for good are still there, and still the same.
    assert_same_state(read_checkpoint(path, step=8).state, kept.state)


def damage(path):
    """Keeps the first half of the checkpoint's bytes."""
    if path.is_dir():
        group = zarr.open_group(path, mode="r+", use_consolidated=False)
        stored = group["checkpoint/state"]
        half = np.asarray(stored[: stored.shape[0] // 2])
        group.require_group("checkpoint").create_array(
            "state", data=half, overwrite=True, compressors=None
        )
        consolidate(path)
    else:
        with netCDF4.Dataset(path, "a") as nc:
            variable = nc.groups["checkpoint"].variables["state"]
            variable.setncattr("bytes", int(variable.getncattr("bytes")) // 2)


@pytest.mark.parametrize("name", NAMES)
def test_a_damaged_checkpoint_is_refused_naming_the_file(tmp_path, name):
    path = tmp_path / name
    record(Scenario.load(scenario_file(tmp_path, steps=40)), path, progress=False, steps=10)
    damage(path)
    with pytest.raises(ValueError, match=f"{path}: the checkpoint cannot be read"):
        read_checkpoint(path)
    with pytest.raises(ValueError, match="the checkpoint cannot be read"):
        resume(path, progress=False)


# --- The engine's state is let go ----------------------------------------------------


def watched(state):
    """Weak references to the arrays of a state (first arrivals aside, which
    the checkpoint keeps for the file's own variable)."""
    return {
        key: weakref.ref(value)
        for key, value in state.items()
        if isinstance(value, np.ndarray) and key != "first_arrival"
    }


@pytest.mark.parametrize("name", NAMES)
def test_a_commit_holds_no_copy_of_the_state_once_written(tmp_path, name, monkeypatch):
    """Every array of the state is gone once the commit has written it: the
    run never holds the state twice, nor a copy of it in bytes."""
    put = {".nc": "put_in_netcdf", ".zarr": "put_in_zarr"}[pathlib.Path(name).suffix]
    original = getattr(sinks, put)
    seen = []

    def checked(target, checkpoint):
        refs = watched(checkpoint.state)
        original(target, checkpoint)
        gc.collect()
        seen.append(sorted(key for key, ref in refs.items() if ref() is not None))

    monkeypatch.setattr(sinks, put, checked)
    record(
        Scenario.load(scenario_file(tmp_path, steps=20, keep=3)),
        tmp_path / name,
        progress=False,
        commit_seconds=0.0,
    )
    assert len(seen) >= 3 and all(left == [] for left in seen), seen


@pytest.mark.parametrize("name", NAMES)
def test_resume_lets_go_of_the_checkpoint_once_the_engine_has_it(tmp_path, name, monkeypatch):
    path = tmp_path / name
    record(Scenario.load(scenario_file(tmp_path, steps=40)), path, progress=False, steps=10)
    refs = {}
    reading = driver.read_checkpoint
    driving = driver._drive

    def read(target):
        found = reading(target)
        refs.update(watched(found.state))
        return found

    left = []

    def drive(*args, **kwargs):
        gc.collect()
        left.extend(key for key, ref in refs.items() if ref() is not None)
        return driving(*args, **kwargs)

    monkeypatch.setattr(driver, "read_checkpoint", read)
    monkeypatch.setattr(driver, "_drive", drive)
    resume(path, progress=False)
    assert refs and left == []
