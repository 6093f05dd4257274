"""Records of currents made once and shared: `brinelark.CurrentRecord`, its
pairs held by simulators without a copy, the regridding and the one-pass
conversion that make them, each checked bit for bit against the same
arithmetic written out in numpy, and the package's forcing read through
them."""

import textwrap

import numpy as np
import pytest

import brinelark

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")

import model_files  # noqa: E402

from brinelark_tools import Scenario, ScenarioError, Simulation, forcing  # noqa: E402
from brinelark_tools.readers import gridded  # noqa: E402


def engine_on(water, seed=3):
    engine = brinelark.brinelark(
        np.asarray(water, dtype=np.int32),
        _dt=1.0,
        _kw=0.0,
        _kc=1.0,
        _gamma=0.4,
        _flow=2.0,
        _number_of_sources=1,
        _max_contamination_value=50,
        _source_fuel=400,
        _random_seed=seed,
    )
    engine.console = False
    return engine


def fields(rng, shape, scale=0.4):
    return rng.uniform(-scale, scale, shape), rng.uniform(-scale, scale, shape)


# --- The record and its pair ----------------------------------------------------------


@pytest.mark.parametrize("order", ["C", "F", "flipped"])
def test_a_record_keeps_its_fields_exactly_in_any_memory_order(order):
    rng = np.random.default_rng(1)
    u, v = fields(rng, (5, 7))
    given = {
        "C": (np.ascontiguousarray(u), np.ascontiguousarray(v)),
        "F": (np.asfortranarray(u), np.asfortranarray(v)),
        "flipped": (u[::-1][::-1], np.flip(np.flip(v, 0), 0)),
    }[order]
    record = brinelark.CurrentRecord(*given)
    assert record.shape == (5, 7) and record.fields == 1 and record.nbytes == 16 * 35
    np.testing.assert_array_equal(record.u, u)
    np.testing.assert_array_equal(record.v, v)
    pair = brinelark.CurrentRecord.pair(record, brinelark.CurrentRecord(v, u))
    assert pair.fields == 2 and pair.nbytes == 32 * 35
    np.testing.assert_array_equal(pair.u, u)  # the first record's


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: brinelark.CurrentRecord(np.zeros(3), np.zeros(3)), "2-D"),
        (lambda: brinelark.CurrentRecord(np.zeros((2, 3)), np.zeros((3, 2))), "one shape"),
        (
            lambda: brinelark.CurrentRecord.pair(
                brinelark.CurrentRecord(np.zeros((2, 3)), np.zeros((2, 3))),
                brinelark.CurrentRecord(np.zeros((3, 3)), np.zeros((3, 3))),
            ),
            "one shape",
        ),
    ],
)
def test_records_refuse_fields_that_do_not_make_one(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_a_shared_pair_steps_as_the_fields_handed_over_at_every_step():
    """A pair blended by the step's own weights gives the bits of the
    interpolated field given with set_currents before each step."""
    rng = np.random.default_rng(4)
    shape = (9, 11)
    water = np.ones(shape, dtype=np.int32)
    water[0, :3] = 0
    first, second = fields(rng, shape), fields(rng, shape)
    pair = brinelark.CurrentRecord.pair(
        brinelark.CurrentRecord(*first), brinelark.CurrentRecord(*second)
    )
    shared, twin = engine_on(water), engine_on(water)
    for engine in (shared, twin):
        engine.reset(_seed=3, _source_points_pos=[[4], [5]], _u=first[0], _v=first[1])
    shared.set_shared_records(pair)
    shared.set_current_times(0.0, 3600.0, 600.0, 0.8)
    for step in range(6):
        w = (step * 600.0 - 0.0) / 3600.0
        if w == 0.0:
            u, v = first[0] * 0.8, first[1] * 0.8
        else:
            u = ((1.0 - w) * first[0] + w * second[0]) * 0.8
            v = ((1.0 - w) * first[1] + w * second[1]) * 0.8
        twin.set_currents(u, v)
        twin.step()
    shared.advance(6)
    np.testing.assert_array_equal(shared.contamination_position, twin.contamination_position)
    assert shared.contamination_position.shape[1] > 1
    # What the engine shows of the records is what set_current_records shows.
    other = engine_on(water)
    other.reset(_seed=3, _source_points_pos=[[4], [5]], _u=first[0], _v=first[1])
    other.set_current_records(first[0], first[1], second[0], second[1])
    for engine in (shared, other):
        engine.set_current_blend(0.25, 0.8)
    for a, b in zip(shared.currents(), other.currents(), strict=True):
        np.testing.assert_array_equal(a, b)
    state, expected = shared.state(), other.state()
    for key in ("u", "v", "second_u", "second_v"):
        np.testing.assert_array_equal(state[key], expected[key])
    np.testing.assert_array_equal(shared.u, first[0])


def test_views_of_u_and_v_follow_the_first_record_held():
    rng = np.random.default_rng(5)
    shape = (4, 6)
    water = np.ones(shape, dtype=np.int32)
    records = [brinelark.CurrentRecord(*fields(rng, shape)) for _ in range(3)]
    engine = engine_on(water)
    engine.reset(_seed=3, _source_points_pos=[[1], [1]], _u=records[0].u, _v=records[0].v)
    view = engine.u
    engine.set_shared_records(brinelark.CurrentRecord.pair(records[1], records[2]))
    np.testing.assert_array_equal(view, records[1].u)
    del view
    engine.set_shared_records(brinelark.CurrentRecord.pair(records[2], records[0]))
    np.testing.assert_array_equal(engine.v, records[2].v)


def test_the_engine_refuses_a_record_as_it_refuses_the_fields():
    shape = (4, 6)
    water = np.ones(shape, dtype=np.int32)
    u, v = np.zeros(shape), np.zeros(shape)
    bad = v.copy()
    bad[2, 3] = np.nan
    messages = []
    for give in (
        lambda e: e.set_current_records(u, v, u, bad),
        lambda e: e.set_shared_records(
            brinelark.CurrentRecord.pair(
                brinelark.CurrentRecord(u, v), brinelark.CurrentRecord(u, bad)
            )
        ),
    ):
        engine = engine_on(water)
        engine.reset(_seed=3, _source_points_pos=[[1], [1]], _u=u, _v=v)
        with pytest.raises(RuntimeError) as info:
            give(engine)
        assert info.value.refusal == "currents"
        messages.append(str(info.value))
    assert messages[0] == messages[1] == "bad u or v value nan at 2,3"
    engine = engine_on(water)
    engine.reset(_seed=3, _source_points_pos=[[1], [1]], _u=u, _v=v)
    small = brinelark.CurrentRecord(np.zeros((2, 2)), np.zeros((2, 2)))
    with pytest.raises(RuntimeError, match="bad u or v shape 2x2"):
        engine.set_shared_records(brinelark.CurrentRecord.pair(small, small))
    with pytest.raises(ValueError, match="pair"):
        engine.set_shared_records(brinelark.CurrentRecord(u, v))
    for call in (
        lambda: engine.set_current_blend(0.5),
        lambda: engine.push_current_record(u, v),
        lambda: engine.set_current_times(0.0, 1.0, 1.0),
    ):
        with pytest.raises(RuntimeError, match="no current records held") as info:
            call()
        assert info.value.refusal == "records"


# --- Regridding and the conversion, against numpy ---------------------------------------


def numpy_bilinear(values, rows, cols):
    """The bilinear regridding on whole arrays: across the columns, then the
    rows, the valid points' weights summed beside them."""
    row_lower, row_weight = rows
    col_lower, col_weight = cols
    valid = np.isfinite(values)
    if int(col_lower.max()) + 1 >= values.shape[1]:
        values = np.concatenate([values, values[:, :1]], axis=1)
        valid = np.concatenate([valid, valid[:, :1]], axis=1)
    filled = np.where(valid, values, 0.0)
    mass = valid.astype(np.float64)
    across = filled[:, col_lower] * (1.0 - col_weight) + filled[:, col_lower + 1] * col_weight
    mass_across = mass[:, col_lower] * (1.0 - col_weight) + mass[:, col_lower + 1] * col_weight
    w = row_weight[:, None]
    field = across[row_lower] * (1.0 - w) + across[row_lower + 1] * w
    total = mass_across[row_lower] * (1.0 - w) + mass_across[row_lower + 1] * w
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(total > 0, field / np.where(total > 0, total, 1.0), np.nan)


@pytest.mark.parametrize("wraps", [False, True])
def test_regridding_gives_numpy_bits_with_fill_values_and_a_wrapping_longitude(wraps):
    rng = np.random.default_rng(8)
    values = rng.uniform(-1.0, 1.0, (13, 17))
    values[rng.random(values.shape) < 0.2] = np.nan
    values[4:7, 5:9] = np.nan  # a patch of land no point of which is valid
    rows = (rng.integers(0, 12, 40), rng.random(40))
    col_lower = rng.integers(0, 17 if wraps else 16, 50)
    if wraps:
        col_lower[:3] = 16
    cols = (col_lower, rng.random(50))
    found = brinelark.regrid_bilinear(values, *rows, *cols)
    expected = numpy_bilinear(values, rows, cols)
    assert found.shape == (40, 50)
    np.testing.assert_array_equal(found, expected)
    assert np.isnan(found).any() and np.isfinite(found).any()
    # A view turned over reads the same as its copy.
    flipped = values[::-1, ::-1]
    np.testing.assert_array_equal(
        brinelark.regrid_bilinear(flipped, *rows, *cols), numpy_bilinear(flipped.copy(), rows, cols)
    )


@pytest.mark.parametrize(
    "bad",
    [
        {"row_lower": np.array([12])},  # no row after the last
        {"col_lower": np.array([-1])},
        {"row_weight": np.zeros(2)},
        {"values": np.zeros(5)},
    ],
)
def test_regridding_refuses_points_it_cannot_read(bad):
    arguments = {
        "values": np.zeros((13, 17)),
        "row_lower": np.array([0]),
        "row_weight": np.array([0.5]),
        "col_lower": np.array([0]),
        "col_weight": np.array([0.5]),
    }
    arguments.update(bad)
    with pytest.raises(ValueError):
        brinelark.regrid_bilinear(**arguments)


def test_a_record_from_velocities_is_the_frame_arithmetic_bit_for_bit():
    rng = np.random.default_rng(2)
    shape = (6, 8)
    east, north = fields(rng, shape)
    east[0, 0] = -0.0
    north[1, 1] = 0.0
    water = rng.random(shape) > 0.3
    water[0, 0] = water[1, 1] = True
    east[~water] = np.nan  # fill values on land read as 0
    row_scale = rng.uniform(1.0, 3.0, shape[0])
    col_scale = rng.uniform(1.0, 3.0, shape[0])
    frame = forcing.Frame(row_scale[:, None], col_scale[:, None], -1.0, 1.0)
    factor = 0.01  # cm s-1
    row, col = frame.engine(east * factor, north * factor)
    row, col = forcing.masked(forcing.MapData(water, "up", "right"), row, col)
    made = brinelark.CurrentRecord.from_velocities(
        east, north, water, -1.0 * row_scale, col_scale, factor, factor
    )
    assert made.unreached is None
    for found, expected in ((made.v, row), (made.u, col)):
        np.testing.assert_array_equal(found, expected)
        np.testing.assert_array_equal(np.signbit(found), np.signbit(expected))
    north[2, 5] = np.inf
    water[2, 5] = True
    east[3, 1], water[3, 1] = np.nan, True
    made = brinelark.CurrentRecord.from_velocities(east, north, water, row_scale, col_scale)
    assert made.unreached == (2, 5)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_a_regridded_record_is_the_record_of_the_regridded_fields_bit_for_bit(dtype):
    """From a grid of their own in one pass: the record `from_velocities`
    makes of the numpy regridding, with fill values, land, a wrapping
    longitude and a map several bands of columns wide, the last short."""
    rng = np.random.default_rng(4)
    east, north = (rng.uniform(-1.0, 1.0, (13, 17)).astype(dtype) for _ in range(2))
    east[rng.random(east.shape) < 0.15] = np.nan
    north[4:7, 5:9] = np.nan  # a patch no point of which is valid
    east[0, 0] = north[0, 1] = -0.0
    shape = (70, 75)
    rows = (np.sort(rng.integers(0, 12, shape[0])), rng.random(shape[0]))
    col_lower = rng.integers(0, 17, shape[1])
    col_lower[:4] = 16  # round the Earth to the first column
    cols = (col_lower, rng.random(shape[1]))
    water = rng.random(shape) > 0.2
    row_scale, col_scale = rng.uniform(-3.0, 3.0, shape[0]), rng.uniform(0.5, 3.0, shape[0])
    factor = 0.01
    wide = [numpy_bilinear(np.asarray(f, dtype=np.float64), rows, cols) for f in (east, north)]
    with np.errstate(invalid="ignore"):
        expected_u = np.where(water, col_scale[:, None] * (wide[0] * factor), 0.0)
        expected_v = np.where(water, row_scale[:, None] * (wide[1] * factor), 0.0)
    made = brinelark.CurrentRecord.from_regridded(
        east, north, *rows, *cols, water, row_scale, col_scale, factor, factor
    )
    for found, expected in ((made.u, expected_u), (made.v, expected_v)):
        np.testing.assert_array_equal(found, expected)
        np.testing.assert_array_equal(np.signbit(found), np.signbit(expected))
    unreached = water & ~(np.isfinite(wide[0]) & np.isfinite(wide[1]))
    assert unreached.any()
    assert made.unreached == tuple(int(i) for i in np.argwhere(unreached)[0])
    reached = brinelark.CurrentRecord.from_regridded(
        east, north, *rows, *cols, water & ~unreached, row_scale, col_scale
    )
    assert reached.unreached is None
    # A view turned over reads as its copy does.
    flipped = brinelark.CurrentRecord.from_regridded(
        east[::-1, ::-1], north[::-1, ::-1], *rows, *cols, water, row_scale, col_scale
    )
    copied = brinelark.CurrentRecord.from_regridded(
        east[::-1, ::-1].copy(), north[::-1, ::-1].copy(), *rows, *cols, water, row_scale, col_scale
    )
    np.testing.assert_array_equal(flipped.u, copied.u)


def odd_views(values, dtype):
    """``values`` as a field of a structured array: each row and column a
    stride that is no whole number of elements, the start unaligned."""
    packed = np.zeros(values.shape, dtype=[("flag", "u1"), ("value", dtype)])
    packed["value"] = values
    return packed["value"]


ODD_VIEW_CALLS = {
    "CurrentRecord": lambda e, n, rows, cols, water, scale: brinelark.CurrentRecord(e, n),
    "from_velocities": lambda e, n, rows, cols, water, scale: (
        brinelark.CurrentRecord.from_velocities(e, n, water, scale, scale)
    ),
    "from_regridded": lambda e, n, rows, cols, water, scale: brinelark.CurrentRecord.from_regridded(
        e, n, *rows, *cols, water, scale, scale
    ),
}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("call", list(ODD_VIEW_CALLS))
def test_fields_in_views_of_structured_arrays_read_as_their_copies(call, dtype):
    """A field of a structured array has strides that are no whole number
    of its elements: it is read value by value as its copy is, never by
    strides rounded down."""
    if call == "CurrentRecord" and dtype == np.float32:
        pytest.skip("a record of fields takes float64")
    rng = np.random.default_rng(11)
    east, north = (rng.uniform(0.5, 1.5, (6, 8)).astype(dtype) for _ in range(2))
    rows = (np.minimum(np.arange(6), 4), np.full(6, 0.25))
    cols = (np.minimum(np.arange(8), 6), np.full(8, 0.5))
    water, scale = np.ones((6, 8), dtype=bool), np.ones(6)
    odd = [odd_views(f, dtype) for f in (east, north)]
    assert odd[0].strides[0] % odd[0].itemsize or odd[0].strides[1] % odd[0].itemsize
    made = ODD_VIEW_CALLS[call](*odd, rows, cols, water, scale)
    copied = ODD_VIEW_CALLS[call](east.copy(), north.copy(), rows, cols, water, scale)
    np.testing.assert_array_equal(made.u, copied.u)
    np.testing.assert_array_equal(made.v, copied.v)
    if call != "from_regridded":
        np.testing.assert_array_equal(made.u, np.asarray(east, dtype=np.float64))
    wide = odd_views(rng.uniform(-1.0, 1.0, (6, 8)), np.float64)
    np.testing.assert_array_equal(
        brinelark.regrid_bilinear(wide, *rows, *cols),
        brinelark.regrid_bilinear(wide.copy(), *rows, *cols),
    )


@pytest.mark.parametrize(
    "bad, message",
    [
        ({"row_lower": np.array([12])}, "row_lower must lie"),
        ({"water": np.ones((2, 1), dtype=bool)}, "water must be 2-D"),
        ({"row_scale": np.ones(2)}, "one value per row"),
        ({"north": np.zeros((13, 16))}, "one shape"),
    ],
)
def test_a_regridded_record_refuses_arguments_that_do_not_fit(bad, message):
    arguments = {
        "east": np.zeros((13, 17)),
        "north": np.zeros((13, 17)),
        "row_lower": np.array([0]),
        "row_weight": np.array([0.5]),
        "col_lower": np.array([0]),
        "col_weight": np.array([0.5]),
        "water": np.ones((1, 1), dtype=bool),
        "row_scale": np.ones(1),
        "col_scale": np.ones(1),
    }
    arguments.update(bad)
    with pytest.raises(ValueError, match=message):
        brinelark.CurrentRecord.from_regridded(**arguments)


def held_pair(pair, water):
    """The two records of ``pair`` as (v, u), (second_v, second_u), read
    back from a simulator holding it."""
    engine = engine_on(water)
    engine.reset(_seed=3, _source_points_pos=[[1], [1]])
    engine.set_shared_records(pair)
    state = engine.state()
    return (state["v"], state["u"]), (state["second_v"], state["second_u"])


@pytest.mark.parametrize("turn", [None, (np.cos(0.7), np.sin(0.7))])
@pytest.mark.parametrize("order", ["C", "F"])
def test_a_folded_pair_is_the_numpy_fold_of_its_records_bit_for_bit(turn, order):
    """Each record of the pair is current * current_scale + ratio * the
    wind (scaled, then turned), 0 on land, in numpy's arithmetic."""
    rng = np.random.default_rng(12)
    shape = (9, 11)
    water = rng.random(shape) > 0.25
    water[1, 1] = True
    currents = [fields(rng, shape) for _ in range(2)]
    winds = [fields(rng, shape, scale=8.0) for _ in range(2)]
    currents[0][0][1, 1] = -0.0  # a zero current and wind: the fold's zero keeps its sign
    winds[0][0][1, 1] = winds[0][1][1, 1] = -0.0
    ratio, current_scale, wind_scale = 0.03 / 0.9, 0.8, 1.3

    def numpy_fold(current, wind):
        (u, v), (wind_u, wind_v) = current, wind
        row, col = wind_v * wind_scale, wind_u * wind_scale
        if turn is not None:
            c, s = turn
            row, col = row * c - col * s, col * c + row * s
        return (
            np.where(water, v * current_scale + ratio * row, 0.0),
            np.where(water, u * current_scale + ratio * col, 0.0),
        )

    def record(fields_):
        u, v = fields_
        return brinelark.CurrentRecord(u, v)

    pair = brinelark.CurrentRecord.folded_pair(
        record(currents[0]),
        record(winds[0]),
        record(currents[1]),
        record(winds[1]),
        np.asarray(water, order=order),
        ratio,
        current_scale,
        wind_scale,
        turn,
    )
    assert pair.fields == 2
    found = held_pair(pair, water)
    for k in range(2):
        expected = numpy_fold(currents[k], winds[k])
        for got, want in zip(found[k], expected, strict=True):
            np.testing.assert_array_equal(got, want)
            np.testing.assert_array_equal(np.signbit(got), np.signbit(want))
    single = record(currents[0])
    with pytest.raises(ValueError, match="single records"):
        brinelark.CurrentRecord.folded_pair(
            brinelark.CurrentRecord.pair(single, single), single, single, single, water, ratio
        )
    with pytest.raises(ValueError, match="water"):
        brinelark.CurrentRecord.folded_pair(single, single, single, single, water[:2], ratio)


# --- The package's forcing through the records -----------------------------------------


def scenario(folder, text):
    path = folder / "s.toml"
    path.write_text(textwrap.dedent(text))
    return Scenario.load(path)


REGRIDDED = """
    [run]
    seconds_per_step = 600
    steps = STEPS
    seed = 5
    start_time = 1950-01-01T00:00:00
    [map]
    file = "map.nc"
    variable = "mask"
    [sources]
    cells = [[6, 6]]
    [engine]
    dt = 1.0
    gamma = 0.3
    flow = 1.0
    kw = 0.0
    [currents]
    kind = "file"
    file = "ocean.nc"
    """


def regridded_case(folder, hours=4, land=None):
    lat_map, lon_map = np.linspace(40.9, 40.1, 13), np.linspace(10.05, 10.95, 14)
    xr.Dataset(
        {"mask": (("lat", "lon"), np.ones((13, 14), dtype=np.int8))},
        coords={
            "lat": ("lat", lat_map, {"units": "degrees_north"}),
            "lon": ("lon", lon_map, {"units": "degrees_east"}),
        },
    ).to_netcdf(folder / "map.nc")
    rng = np.random.default_rng(6)
    lat, lon = np.arange(41.0, 39.99, -0.25), np.arange(10.0, 11.01, 0.25)
    east = rng.uniform(-0.4, 0.4, (hours, lat.size, lon.size))
    north = rng.uniform(-0.4, 0.4, (hours, lat.size, lon.size))
    model_files.ocean(
        folder / "ocean.nc",
        lat,
        lon,
        np.arange(float(hours)),
        lambda h, la, lo: east[int(h)],
        lambda h, la, lo: north[int(h)],
        land=land,
        packed=False,
    )
    return lat_map, lon_map


def test_regridded_file_currents_step_as_numpy_regridded_fields_given_each_step(tmp_path):
    """The whole path, the regridding included, gives the bits of the
    fields regridded in numpy, turned into cells on the sphere and blended
    in time, handed over at every step."""
    regridded_case(tmp_path, land=lambda la, lo: (la > 40.8) & (lo < 10.3))
    s = scenario(tmp_path, REGRIDDED.replace("STEPS", "18"))
    sim = Simulation(s, console=False, current_scale=1.25)
    pair = sim.currents_forcing.pair
    assert pair.regrid is not None
    frame = forcing.Frame.of(s, sim.grid, speeds=True)
    rows = (pair.regrid.row_index, pair.regrid.row_weight)
    cols = (pair.regrid.col_index, pair.regrid.col_weight)
    records = []
    for h in range(4):
        east, north = pair.raw(h)
        east = numpy_bilinear(gridded._ordered(east, pair.regrid_orders), rows, cols)
        north = numpy_bilinear(gridded._ordered(north, pair.regrid_orders), rows, cols)
        assert np.isfinite(east).all()
        row, col = frame.engine(east, north)
        records.append(forcing.masked(sim.grid, row, col))
    twin = brinelark.brinelark(
        sim.water.astype(np.int32),
        _dt=1.0,
        _kw=0.0,
        _kc=1.0,
        _gamma=0.3,
        _flow=1.0,
        _number_of_sources=1,
        _max_contamination_value=5,
        _source_fuel=1000,
        _random_seed=5,
    )
    twin.console = False

    def at(step):
        k = min(step // 6, 2)
        w = (step * 600.0 - k * 3600.0) / 3600.0
        first, second = records[k], records[k + 1]
        if w == 0.0:
            return first[0] * 1.25, first[1] * 1.25
        return tuple(((1.0 - w) * a + w * b) * 1.25 for a, b in zip(first, second, strict=True))

    row, col = at(0)
    twin.reset(_seed=5, _source_points_pos=[[6], [6]], _v=row, _u=col)
    for step in range(18):
        if step:
            row, col = at(step)
            twin.set_currents(col, row)
        sim.advance(1)
        twin.step()
        np.testing.assert_array_equal(
            sim.engine.contamination_position, twin.contamination_position, err_msg=f"step {step}"
        )
    sim.close()


@pytest.mark.parametrize("north", ["up", "down"])
def test_a_gridded_wind_folded_into_file_currents_steps_as_numpy_folded_fields(tmp_path, north):
    """Currents and a wind each regridded from a grid of its own, the wind
    every two hours: every step gives the bits of current * current_scale +
    (kw / kc) * the wind (scaled, turned, blended in time where it has no
    record), 0 on land, blended in time and handed over at every step."""
    lat_map, lon_map = regridded_case(tmp_path, land=lambda la, lo: (la > 40.8) & (lo < 10.3))
    if north == "down":
        with xr.open_dataset(tmp_path / "map.nc") as opened:
            turned = opened.load().isel(lat=slice(None, None, -1))
        turned.to_netcdf(tmp_path / "map.nc")
    rng = np.random.default_rng(21)
    gusts = rng.uniform(-9.0, 9.0, (2, 3, 9, 13))
    model_files.weather(
        tmp_path / "wind.nc",
        np.arange(41.5, 39.4, -0.25),
        np.arange(9.0, 12.1, 0.25),
        [0.0, 2.0, 4.0],
        lambda h, la, lo: gusts[0, int(h) // 2],
        lambda h, la, lo: gusts[1, int(h) // 2],
        time_units="hours since 1950-01-01",
    )
    text = REGRIDDED.replace("STEPS", "18").replace("kw = 0.0", "kw = 0.03\nkc = 0.9")
    s = scenario(tmp_path, text + '\n[wind]\nfile = "wind.nc"\n')
    factors = {"current_scale": 0.8, "wind_scale": 1.3, "wind_rotation": 35.0}
    sim = Simulation(s, console=False, **factors)
    assert sim.folded and sim.grid.north == north
    ratio = 0.03 / 0.9
    angle = np.radians(35.0)
    c, sine = np.cos(angle), np.sin(angle)
    land = ~sim.water

    def wind_at(hour):
        # The package's own records of the wind, blended as forcing.interpolate does.
        if hour % 2 == 0:
            return sim.wind_forcing.record(hour // 2)
        a, b = sim.wind_forcing.record(hour // 2), sim.wind_forcing.record(hour // 2 + 1)
        return tuple((1.0 - 0.5) * x + 0.5 * y for x, y in zip(a, b, strict=True))

    folded = []
    for hour in range(4):
        current = sim.currents_forcing.record(hour)
        row, col = (w * 1.3 for w in wind_at(hour))
        if north == "up":
            row, col = row * c - col * sine, col * c + row * sine
        else:
            row, col = row * c + col * sine, col * c - row * sine
        fields_ = []
        for here, blown in ((current[0], row), (current[1], col)):
            field = here * 0.8 + ratio * blown
            field[land] = 0.0
            fields_.append(field)
        folded.append(fields_)
    twin = brinelark.brinelark(
        sim.water.astype(np.int32),
        _dt=1.0,
        _kw=0.03,
        _kc=0.9,
        _gamma=0.3,
        _flow=1.0,
        _number_of_sources=1,
        _max_contamination_value=5,
        _source_fuel=1000,
        _random_seed=5,
    )
    twin.console = False

    def at(step):
        k = min(step // 6, 2)
        w = (step * 600.0 - k * 3600.0) / 3600.0
        first, second = folded[k], folded[k + 1]
        if w == 0.0:
            return first[0], first[1]
        return tuple((1.0 - w) * a + w * b for a, b in zip(first, second, strict=True))

    row, col = at(0)
    twin.reset(_seed=5, _source_points_pos=[[6], [6]], _v=row, _u=col, _wind_speed=np.zeros(2))
    for step in range(18):
        if step:
            row, col = at(step)
            twin.set_currents(col, row)
        sim.advance(1)
        twin.step()
        np.testing.assert_array_equal(
            sim.engine.contamination_position, twin.contamination_position, err_msg=f"step {step}"
        )
    sim.close()


def test_a_water_cell_nothing_reaches_is_refused_when_its_record_is_read(tmp_path):
    """Each record is checked as it is read, before the engine takes it: a
    run whose fourth record leaves a water cell without a value steps up
    to the record before, then is refused naming the time and the cell."""
    lat_map, lon_map = regridded_case(tmp_path, hours=5)
    with xr.open_dataset(tmp_path / "ocean.nc") as opened:
        ocean = opened.load()
    ocean["uo"][3, 0, :2, :2] = np.nan  # around the map's north-west corner
    ocean.to_netcdf(tmp_path / "holed.nc")
    s = scenario(tmp_path, REGRIDDED.replace("STEPS", "24").replace("ocean.nc", "holed.nc"))
    sim = Simulation(s, console=False)
    sim.advance(12)  # the second record's hour: the engine holds records 2 and 3 next
    with pytest.raises(ScenarioError, match=r"water cell \(row 0, col 0\) at 1950-01-01T03:00:00"):
        sim.advance(1)
    assert sim.steps_done == 12
    sim.close()


def test_an_environment_opens_its_currents_file_once_for_all_its_episodes(tmp_path, monkeypatch):
    from brinelark_tools.envs import engine as env_engine

    regridded_case(tmp_path)
    s = scenario(tmp_path, REGRIDDED.replace("STEPS", "12"))
    opened = []
    original = gridded.GriddedPair._open
    monkeypatch.setattr(
        gridded.GriddedPair, "_open", lambda self, *a: opened.append(1) or original(self, *a)
    )
    prepared = env_engine.Prepared(s)
    for seed in range(3):
        spill = env_engine.Spill(prepared, seed)
        out = np.zeros(prepared.grid.shape)
        for _ in range(7):
            spill.advance(out, False)
        spill.close()
    assert len(opened) == 1


def test_a_run_with_a_gridded_wind_records_the_wind_it_used_not_the_engines_zero(tmp_path):
    """The wind folded into the currents is kept as its mean over the water
    cells, in cells per unit of dt, and the run file says so."""
    import brinelark_tools as bt
    from brinelark_tools.geometry import cell_sizes

    lat_map, lon_map = regridded_case(tmp_path)
    model_files.weather(
        tmp_path / "wind.nc",
        np.arange(41.5, 39.4, -0.25),
        np.arange(9.0, 12.1, 0.25),
        [0.0, 6.0],
        lambda h, la, lo: 5.0 + 0.0 * la,
        lambda h, la, lo: -2.0 + 0.0 * la,
        time_units="hours since 1950-01-01",
    )
    text = REGRIDDED.replace("STEPS", "6").replace("kw = 0.0", "kw = 0.03")
    s = scenario(tmp_path, text + '\n[wind]\nfile = "wind.nc"\n')
    path = tmp_path / "run.nc"
    bt.record(s, path, progress=False)
    with xr.open_dataset(path) as ds:
        wind = ds["wind"]
        assert wind.attrs["folded_into_currents"] == 1
        assert "inside the current field" in wind.attrs["comment"]
        found = wind.transpose("time", "axis").values
    # 5 m/s east, 2 m/s south: cells per 600-s step on the sphere, row by row.
    north_south, east_west = cell_sizes(lat_map, lon_map)
    expected = [np.mean(2.0 * 600.0 / north_south), np.mean(5.0 * 600.0 / east_west)]
    np.testing.assert_allclose(found, np.tile(expected, (found.shape[0], 1)), rtol=2e-3)
    assert np.all(found != 0.0)


# --- Records on the map's own grid, from the file's own type ---------------------------

SAME_GRID_FILES = {
    # Packed as ocean models deliver it: int16 with float32 scale and offset
    # (xarray decodes to float32), and with float64 ones (to float64).
    "int16, float32 scale": (
        {
            "dtype": "int16",
            "scale_factor": np.float32(0.0007),
            "add_offset": np.float32(-0.013),
            "_FillValue": np.int16(-32767),
        },
        np.float32,
    ),
    "int16, float64 scale": (
        {"dtype": "int16", "scale_factor": 0.0007, "add_offset": -0.013, "_FillValue": -32767},
        np.float64,
    ),
    "float32, fill and missing value": (
        {"dtype": "float32", "_FillValue": np.float32(-999.0), "missing_value": np.float32(-999.0)},
        np.float32,
    ),
}


def same_grid_case(folder, encoding, *, hole=None):
    """A 9 x 11 map and hourly currents on its own grid, in cm s-1, fill
    values on the land cells (and on water cell ``hole`` of record 1)."""
    lat, lon = np.linspace(40.9, 40.1, 9), np.linspace(10.05, 10.95, 11)
    land = np.zeros((9, 11), dtype=bool)
    land[:3, :2] = True
    land[7, 4:7] = True
    xr.Dataset(
        {"mask": (("lat", "lon"), (~land).astype(np.int8))},
        coords={
            "lat": ("lat", lat, {"units": "degrees_north"}),
            "lon": ("lon", lon, {"units": "degrees_east"}),
        },
    ).to_netcdf(folder / "map.nc")
    rng = np.random.default_rng(11)
    east = rng.uniform(-20.0, 20.0, (3, 9, 11))
    north = rng.uniform(-20.0, 20.0, (3, 9, 11))
    east[:, land] = np.nan
    north[:, land] = np.nan
    if hole is not None:
        north[(1, *hole)] = np.nan
    xr.Dataset(
        {
            "uo": (("time", "lat", "lon"), east, {"units": "cm s-1"}),
            "vo": (("time", "lat", "lon"), north, {"units": "cm s-1"}),
        },
        coords={
            "time": ("time", np.arange(3.0), {"units": "hours since 1950-01-01 00:00:00"}),
            "lat": ("lat", lat, {"units": "degrees_north"}),
            "lon": ("lon", lon, {"units": "degrees_east"}),
        },
    ).to_netcdf(folder / "ocean.nc", encoding={"uo": encoding, "vo": encoding})
    return land


@pytest.mark.parametrize("name", list(SAME_GRID_FILES))
def test_same_grid_records_are_the_float64_arithmetic_of_the_decoded_file(tmp_path, name):
    """Records made from the file's values in the type they decode to are
    those of xarray's decoded values widened to float64 and put through
    the frame's arithmetic, bit for bit, land and fill values read as 0."""
    encoding, wide = SAME_GRID_FILES[name]
    land = same_grid_case(tmp_path, encoding)
    s = scenario(tmp_path, REGRIDDED.replace("STEPS", "6"))
    sim = Simulation(s, console=False)
    source = sim.currents_forcing
    assert source.pair.regrid is None
    np.testing.assert_array_equal(sim.grid.water, ~land)
    with xr.open_dataset(tmp_path / "ocean.nc") as opened:
        decoded = {k: opened[k].values for k in ("uo", "vo")}
    assert decoded["uo"].dtype == wide  # the case reaches the type it names
    assert source.pair.decoded(0)[0].dtype == wide
    frame = forcing.Frame.of(s, sim.grid, speeds=True)
    for h in range(3):
        east = decoded["uo"][h].astype(np.float64) * 0.01
        north = decoded["vo"][h].astype(np.float64) * 0.01
        assert np.isnan(east[land]).all() and np.isfinite(east[~land]).all()
        bad = ~(np.isfinite(east) & np.isfinite(north))
        row, col = frame.engine(np.where(bad, 0.0, east), np.where(bad, 0.0, north))
        row, col = forcing.masked(sim.grid, row, col)
        made = source.make(h)
        assert made.unreached is None
        for found, expected in ((made.v, row), (made.u, col)):
            np.testing.assert_array_equal(
                np.asarray(found).view(np.int64), np.asarray(expected).view(np.int64)
            )
    sim.close()


@pytest.mark.parametrize("name", list(SAME_GRID_FILES))
def test_a_fill_value_on_a_same_grid_water_cell_is_refused_with_its_values(tmp_path, name):
    """A fill value on a water cell is refused naming the cell, the time
    and both components in m/s as float64 arithmetic gives them."""
    same_grid_case(tmp_path, SAME_GRID_FILES[name][0], hole=(4, 7))
    s = scenario(tmp_path, REGRIDDED.replace("STEPS", "6"))
    with xr.open_dataset(tmp_path / "ocean.nc") as opened:
        east = float(opened["uo"].values[1, 4, 7]) * 0.01
    expected = (
        f"the current is {east}, nan (not a number) on water cell (row 4, col 7) "
        "at 1950-01-01T01:00:00"
    )
    with pytest.raises(ScenarioError) as refused:
        Simulation(s, console=False)  # it holds records 0 and 1 from the start
    assert refused.value.problem == expected
