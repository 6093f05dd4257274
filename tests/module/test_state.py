"""A simulator's whole state through the module: the stream's words against
numpy's own MT19937, pickling through copy, another process (spawn) and a
Dask worker with stepping on bit-identical to never stopping, and the
refusal of altered states. Every kernel and every refusal's text in the
engine are C++ tests (tests/cpp/test_state.cpp)."""

import copy
import multiprocessing
import pickle

import numpy as np
import pytest

import brinelark


def coast():
    grid = np.ones((30, 40), dtype=np.int32)
    grid[:, :4] = 0
    grid[10:15, 20:24] = 0
    grid[25, 30] = 2
    return grid


def started(kind):
    """A simulator in one of the states worth carrying: drawn or supplied
    forcing, arrival records on or off, cells full enough for searches."""
    sim = brinelark.brinelark(
        coast(),
        _dt=1.0,
        _gamma=0.8,
        _flow=30.0,
        _number_of_sources=2,
        _max_contamination_value=2,
        _source_fuel=3000,
        _random_seed=17,
        _triangular=kind == "triangular",
    )
    sim.console = False
    if kind == "fresh":
        return sim
    if kind == "supplied":
        u = np.full((30, 40), 0.02)
        v = np.full((30, 40), -0.01)
        sim.reset(_source_points_pos=[[5, 20], [10, 30]], _u=u, _v=v, _wind_speed=[0.1, 0.0])
    else:
        sim.reset()
    if kind == "tagged":
        # Particles added with tags, which follow them as others leave.
        sim.add_particles([[0.5, 29.5, 12.25], [39.5, 39.5, 5.75]], tags=[7, 8, 9])
    if kind != "triangular":
        sim.track_arrival(True)
    return sim


def force(sim, k):
    """Forcing handed in between steps, the same for every copy."""
    if sim.initiated and k % 5 == 2:
        sim.set_wind([0.01 * (k % 7) - 0.03, 0.02])


def advance(sim, start, steps):
    for k in range(start, start + steps):
        force(sim, k)
        sim.step()
    return sim


def assert_same_state(a, b):
    sa, sb = a.state(), b.state()
    assert sa.keys() == sb.keys()
    for key, value in sa.items():
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(value, sb[key], strict=True, err_msg=key)
            assert value.tobytes() == sb[key].tobytes(), key
        else:
            assert value == sb[key] and type(value) is type(sb[key]), key


def advanced_in_child(sim, steps, start):
    """Run in another process: the simulator arrives pickled and goes back so."""
    return advance(sim, start, steps)


# --- The stream's words --------------------------------------------------------


@pytest.mark.parametrize("steps", [0, 1, 9])
def test_stream_words_are_numpys_mt19937_state(steps):
    """numpy's MT19937 given the words (pos 624) makes the engine's next
    outputs: the wind a reset draws from them, worked out from numpy's."""
    sim = advance(started("cellular"), 0, steps)
    words = sim.state()["random_stream"]
    assert words.dtype == np.uint32 and words.shape == (624,)
    twister = np.random.MT19937()
    twister.state = {"bit_generator": "MT19937", "state": {"key": words, "pos": 624}}
    w = [int(x) for x in twister.random_raw(4)]
    expected = [
        ((w[0] + w[1] * 2.0**32) * 2.0**-64) * 2.0 - 1.0,
        ((w[2] + w[3] * 2.0**32) * 2.0**-64) * 2.0 - 1.0,
    ]
    sim.reset(
        _source_points_pos=[[5, 20], [10, 30]],
        _u=np.zeros((30, 40)),
        _v=np.zeros((30, 40)),
    )
    np.testing.assert_array_equal(sim.wind_speed, expected, strict=True)


# --- Pickling and stepping on ------------------------------------------------------

KINDS = ["fresh", "cellular", "triangular", "supplied", "tagged"]


@pytest.mark.parametrize(
    ("kind", "before"),
    [(kind, before) for kind in KINDS for before in (0, 1, 40) if kind != "fresh" or before == 0],
)
@pytest.mark.parametrize(
    "carry",
    [
        lambda sim: pickle.loads(pickle.dumps(sim)),
        copy.deepcopy,
        copy.copy,
        lambda sim: brinelark.brinelark.from_state(sim.state()),
    ],
    ids=["pickle", "deepcopy", "copy", "from_state"],
)
def test_carried_simulator_steps_on_as_if_never_stopped(kind, before, carry):
    never_stopped = advance(started(kind), 0, before)
    carried = carry(advance(started(kind), 0, before))
    assert carried is not never_stopped
    assert_same_state(carried, never_stopped)
    if kind == "fresh":
        with pytest.raises(RuntimeError, match="Environment not initiated!"):
            carried.step()
        return
    advance(never_stopped, before, 60)
    advance(carried, before, 60)
    assert_same_state(carried, never_stopped)
    # The run spread, searched and drew on past a generation of the stream.
    assert carried.contamination_position.shape[1] > 30
    if kind == "tagged":
        np.testing.assert_array_equal(carried.particle_tags, never_stopped.particle_tags)
        assert set(carried.particle_tags.tolist()) <= {0, 7, 8, 9}


def test_copies_are_independent_and_keep_the_console_setting():
    sim = advance(started("cellular"), 0, 10)
    twin = copy.deepcopy(sim)
    twin.advance(5)
    assert sim.step_count == 10 and twin.step_count == 15
    assert twin.console is False
    # A view of the copy is its own memory.
    assert not np.shares_memory(np.asarray(sim.density), np.asarray(twin.density))


class Harbour(brinelark.brinelark):
    pass


def test_a_subclass_pickles_as_itself():
    harbour = Harbour(coast(), _random_seed=3, _dt=1.0)
    harbour.console = False
    harbour.reset()
    harbour.advance(4)
    again = pickle.loads(pickle.dumps(harbour))
    assert type(again) is Harbour
    assert_same_state(again, harbour)


def test_setstate_on_a_built_simulator_is_refused():
    sim = started("cellular")
    before = sim.state()
    with pytest.raises(TypeError, match="already initialised"):
        sim.__setstate__(started("supplied").state())
    assert_same_state(sim, brinelark.brinelark.from_state(before))


@pytest.mark.not_sanitized
def test_through_another_process_with_spawn():
    never_stopped = advance(started("supplied"), 0, 30)
    sent = advance(started("supplied"), 0, 30)
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        back = pool.apply(advanced_in_child, (sent, 50, 30))
    advance(never_stopped, 30, 50)
    assert back.step_count == 80
    assert_same_state(back, never_stopped)


@pytest.mark.not_sanitized
def test_through_a_dask_worker():
    distributed = pytest.importorskip("distributed")
    never_stopped = advance(started("cellular"), 0, 25)
    sent = advance(started("cellular"), 0, 25)
    with (
        distributed.LocalCluster(
            n_workers=1,
            processes=True,
            threads_per_worker=1,
            dashboard_address=None,
            host="127.0.0.1",
            scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        back = client.submit(lambda sim: advance(sim, 25, 45), sent, pure=False).result()
    advance(never_stopped, 25, 45)
    assert back.step_count == 70
    assert_same_state(back, never_stopped)


# --- Altered states ----------------------------------------------------------------


def replaced(key, value):
    def alter(state):
        state[key] = value(state) if callable(value) else value

    return alter


def particle_moved(row):
    def alter(state):
        state["contamination_position"][0, 1] = row

    return alter


def counted_twice(state):
    r, c = (int(x) for x in state["contamination_position"][:, 0])
    state["density"][r, c] += 1


ALTERATIONS = [
    (replaced("format", 2), "format version 2, where this brinelark reads 1"),
    (lambda s: s.pop("format"), "simulator state has no 'format'"),
    (lambda s: s.pop("density"), "simulator state has no 'density'"),
    (replaced("colour", 1), "unknown key 'colour'"),
    (replaced("dt", "fast"), "dt must be a float, got str"),
    (replaced("step_count", 2.0), "step_count must be an int, got float"),
    (replaced("initiated", 1), "initiated must be a bool, got int"),
    (replaced("step_count", 2**40), "step_count is 1099511627776, beyond 32 bits"),
    (
        replaced("map", lambda s: s["map"].astype(np.int64)),
        "map must be a int32 array of 2 dimensions, got int64 of shape (30, 40)",
    ),
    (
        replaced("random_stream", lambda s: s["random_stream"][:600]),
        "random_stream holds 600 words where it should hold 624",
    ),
    (
        replaced("density", lambda s: s["density"][:, :39].copy()),
        "density is 30 x 39 where it should be 30 x 40",
    ),
    (
        replaced("source_points", lambda s: s["source_points"][:, :1].copy()),
        "source_points is 2 x 1 where it should be 2 x 2",
    ),
    (particle_moved(30.0), "particle 1 at 30,"),
    (particle_moved(-2.0), "particle 1 at -2,"),
    (particle_moved(np.nan), "contamination_position holds nan at 0,1, which is not finite"),
    (counted_twice, "density counts"),
    (
        replaced("u", lambda s: np.full_like(s["u"], np.inf)),
        "u holds inf at 0,0, which is not finite",
    ),
    (replaced("wind_speed", np.array([np.nan, 0.0])), "wind_speed holds nan"),
    (replaced("release_accumulator", 0.1), "release_accumulator is no single-precision value"),
    (replaced("diagnostics", {"x": "many"}), "diagnostics must be a dict of counts"),
    (
        replaced("particle_tags", np.array([1, 2], dtype=np.int32)),
        "particle_tags holds tags while tagging is off",
    ),
    (
        lambda s: s.update(tagging=True, particle_tags=np.array([1], dtype=np.int32)),
        "particle_tags holds 1 tags where there are",
    ),
]


@pytest.mark.parametrize(("alter", "message"), ALTERATIONS)
def test_altered_state_is_refused_naming_what_is_wrong(alter, message, capfd):
    sim = advance(started("cellular"), 0, 12)
    state = sim.state()
    alter(state)
    capfd.readouterr()
    with pytest.raises(ValueError, match="^simulator state") as info:
        brinelark.brinelark.from_state(state)
    assert message in str(info.value)
    blank = brinelark.brinelark.__new__(brinelark.brinelark)
    with pytest.raises(ValueError):
        blank.__setstate__(state)
    # Nothing was made: the blank object is still blank, nothing printed.
    with pytest.raises(TypeError, match="never ran"):
        blank.step_count  # noqa: B018
    assert capfd.readouterr().out == ""


def test_a_state_that_is_not_a_dict_is_refused():
    with pytest.raises(TypeError, match="simulator state must be a dict, got list"):
        brinelark.brinelark.from_state([1, 2])


def test_the_state_carries_two_records_of_currents_and_their_blend():
    rng = np.random.default_rng(3)
    sea = np.ones((8, 9), dtype=np.int32)
    sim = brinelark.brinelark(sea, _dt=1.0, _number_of_sources=1, _random_seed=4, _gamma=0.3)
    sim.console = False
    sim.reset()
    fields = [rng.uniform(-0.5, 0.5, (8, 9)) for _ in range(4)]
    sim.set_current_records(*fields)
    sim.set_current_blend(0.25, 0.5)
    sim.advance(3)
    state = sim.state()
    assert state["current_records"] and state["current_weight"] == 0.25
    np.testing.assert_array_equal(state["second_u"], fields[2])
    twin = pickle.loads(pickle.dumps(sim))
    assert twin.current_blend == (True, 0.25, 0.5)
    sim.advance(6)
    twin.advance(6)
    np.testing.assert_array_equal(sim.contamination_position, twin.contamination_position)
    # A state written before records existed holds none.
    older = {
        k: v
        for k, v in state.items()
        if k not in ("current_records", "second_u", "second_v", "current_weight", "current_scale")
    }
    older["current_records"] = False
    older["second_u"] = older["second_v"] = np.zeros((0, 0))
    older["current_weight"], older["current_scale"] = 0.0, 1.0
    assert brinelark.brinelark.from_state(older).current_blend == (False, 0.0, 1.0)
    del older["current_records"], older["second_u"], older["second_v"]
    del older["current_weight"], older["current_scale"]
    assert brinelark.brinelark.from_state(older).current_blend == (False, 0.0, 1.0)
