"""Pictures of recorded runs, drawn from small hand-made Datasets and rendered
to pixels, so a transposed array, a flipped axis or the wrong output time
shows up as something drawn in the wrong place."""

import io

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
xr = pytest.importorskip("xarray")
Image = pytest.importorskip("PIL.Image")
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

from brinelark_tools import open_run, plot  # noqa: E402

CELL = 40  # pixels per map cell in the rendered test pictures
MARK = (255, 0, 255)  # a colour that nothing else in the pictures uses
GREEN = (0, 255, 0)


def hex_colour(rgb):
    return "#" + "".join(f"{c:02x}" for c in rgb)


def hex_to_rgb(text):
    return tuple(int(text[k : k + 2], 16) for k in (1, 3, 5))


def recorded_run(
    shape=(5, 8),
    times=1,
    *,
    land=None,
    concentration=None,
    positions=None,
    sources=((), ()),
    current=None,
    current_series=None,
    wind=None,
    north="up",
    dates=False,
):
    """A Dataset laid out like a recorded run. ``positions`` is one (n, 2)
    array of (row, column) per output time, or None for a run that kept none;
    ``sources`` is (rows, columns)."""
    rows, cols = shape
    land = np.zeros(shape, np.int8) if land is None else np.asarray(land, np.int8)
    if concentration is None:
        concentration = np.zeros((times, rows, cols))
    steps = np.arange(times, dtype=np.int64) * 10
    data = {
        "land": (("row", "col"), land),
        "concentration": (
            ("time", "row", "col"),
            np.asarray(concentration, np.float32),
        ),
        "density": (("time", "row", "col"), np.zeros((times, rows, cols), np.int32)),
        "particles": ("time", np.zeros(times, np.int32)),
        "fuel_left": ("time", np.arange(times, 0, -1, dtype=np.int32)),
        "wind": (
            ("time", "axis"),
            np.zeros((times, 2)) if wind is None else np.asarray(wind, float),
        ),
        "first_arrival": (("row", "col"), np.full(shape, -1, np.int32)),
        "source_position": (
            ("source", "axis"),
            np.array(sources, np.int32).reshape(2, -1).T,
        ),
        "current": (
            ("axis", "row", "col"),
            np.zeros((2, rows, cols), np.float32)
            if current is None
            else np.asarray(current, np.float32),
        ),
    }
    if current_series is not None:
        data["current_series"] = (
            ("time", "axis", "row", "col"),
            np.asarray(current_series, np.float32),
        )
    if positions is not None:
        counts = np.array([len(p) for p in positions], np.int32)
        flat = np.concatenate([np.asarray(p, float).reshape(-1, 2) for p in positions])
        data["position"] = (("obs", "axis"), flat)
        data["particle_count"] = ("time", counts, {"sample_dimension": "obs"})
        data["particles"] = ("time", counts)
    time = (
        (np.datetime64("2024-03-01T00:00") + steps * np.timedelta64(360, "s")) if dates else steps
    )
    return xr.Dataset(
        data,
        coords={
            "time": time,
            "step": ("time", steps),
            "row": np.arange(rows),
            "col": np.arange(cols),
            "axis": ["row", "col"],
        },
        attrs={"Conventions": "CF-1.8", "title": "a test run", "north": north},
    )


def render(ds, time=-1, **options):
    """Draws ``ds`` on axes that fill a figure of exactly CELL pixels per
    cell, so pixel (i, j) lies in screen cell (i // CELL, j // CELL)."""
    rows, cols = ds.sizes["row"], ds.sizes["col"]
    fig = Figure(figsize=(cols * CELL / 100, rows * CELL / 100), dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_axis_off()
    options = {"colorbar": False, "legend": False, "wind": False, **options}
    assert plot.plot_time(ds, time, ax=ax, **options) is fig
    fig.canvas.draw()
    image = np.asarray(fig.canvas.buffer_rgba())[..., :3].astype(int)
    assert image.shape[:2] == (rows * CELL, cols * CELL)
    return image


def pixels_of(image, colour, tolerance=60):
    near = np.abs(image - np.array(colour)).sum(axis=2) < tolerance
    return np.argwhere(near)  # (pixel row, pixel column) pairs


def in_map(pixels, rows, north):
    """Pixel (row, column) pairs as map positions (row, column) in cells:
    with north "down" row 0 is drawn at the bottom."""
    cells = pixels / CELL
    if north == "down":
        cells = np.column_stack([rows - cells[:, 0], cells[:, 1]])
    return cells


def cells_of(pixels, rows, north):
    """The map cells (row, column) that pixels lie in."""
    screen = pixels // CELL
    if north == "down":
        screen[:, 0] = rows - 1 - screen[:, 0]
    return {tuple(int(v) for v in c) for c in np.unique(screen, axis=0)}


def on_screen(direction, north):
    """A map direction (rows, columns) as a screen one (down, right)."""
    d_row, d_col = direction
    return (d_row if north != "down" else -d_row, d_col)


NORTHS = pytest.mark.parametrize("north", ["up", "down", "unknown"])


# --- The map ------------------------------------------------------------------


@NORTHS
def test_land_concentration_and_sources_keep_the_map_orientation(north):
    shape = (5, 8)
    land = np.zeros(shape)
    land[1, 6] = 1
    concentration = np.zeros((1, *shape))
    concentration[0, 4, 1] = 0.7
    ds = recorded_run(
        shape, land=land, concentration=concentration, sources=([0], [3]), north=north
    )
    image = render(ds, cmap=ListedColormap([hex_colour(MARK)]), source_color=hex_colour(GREEN))

    land_pixels = pixels_of(image, hex_to_rgb(plot.LAND), tolerance=10)
    assert cells_of(land_pixels, 5, north) == {(1, 6)}
    oil = pixels_of(image, MARK, tolerance=120)  # drawn with some transparency
    assert cells_of(oil, 5, north) == {(4, 1)}
    star = pixels_of(image, GREEN)
    np.testing.assert_allclose(in_map(star, 5, north).mean(axis=0), (0.5, 3.5), atol=0.15)


def test_concentration_at_or_below_the_threshold_leaves_the_water_clear():
    concentration = np.zeros((1, 3, 4))
    concentration[0, 1, 1] = plot.CLEAR_BELOW
    concentration[0, 1, 2] = 2 * plot.CLEAR_BELOW
    concentration[0, 2, 3] = np.nan
    image = render(
        recorded_run((3, 4), concentration=concentration),
        cmap=ListedColormap([hex_colour(MARK)]),
    )
    assert cells_of(pixels_of(image, MARK, tolerance=120), 3, "up") == {(1, 2)}


@NORTHS
@pytest.mark.parametrize(
    "position, cell",
    [((3.5, 2.5), (3, 2)), ((0.2, 7.8), (0, 7)), ((4.9, 0.1), (4, 0))],
)
def test_particle_is_drawn_in_its_cell(north, position, cell):
    ds = recorded_run((5, 8), positions=[np.array([position])], north=north)
    image = render(ds, particle_size=60, particle_color=hex_colour(MARK))
    hits = pixels_of(image, MARK)
    assert len(hits) > 5
    centre = in_map(hits, 5, north).mean(axis=0)
    np.testing.assert_allclose(centre, position, atol=0.1)
    assert tuple(np.floor(centre).astype(int)) == cell


def test_only_the_particles_of_the_drawn_time_are_shown():
    # Ragged positions: 2, then none, then 3 particles, each time in its own row.
    positions = [
        np.array([[0.5, 1.5], [0.5, 5.5]]),
        np.empty((0, 2)),
        np.array([[2.5, 0.5], [2.5, 3.5], [2.5, 6.5]]),
    ]
    ds = recorded_run((3, 8), times=3, positions=positions)
    for time, expected in [
        (0, {(0, 1), (0, 5)}),
        (1, set()),
        (2, {(2, 0), (2, 3), (2, 6)}),
        (-1, {(2, 0), (2, 3), (2, 6)}),
    ]:
        image = render(ds, time, particle_size=60, particle_color=hex_colour(MARK))
        assert cells_of(pixels_of(image, MARK), 3, "up") == expected, time


def test_of_many_particles_every_kth_is_drawn_and_the_title_says_so():
    # 10 particles on row 0, one per column, then 5 on row 1
    positions = [
        np.column_stack([np.full(10, 0.5), np.arange(10) + 0.5]),
        np.column_stack([np.full(5, 1.5), np.arange(5) + 0.5]),
    ]
    ds = recorded_run((2, 10), times=2, positions=positions)
    image = render(ds, 0, particle_size=60, particle_color=hex_colour(MARK), max_particles=4)
    assert cells_of(pixels_of(image, MARK), 2, "up") == {(0, 0), (0, 3), (0, 6), (0, 9)}
    titles = [
        plot.plot_time(ds, time, max_particles=4).axes[0].get_title().splitlines()[1]
        for time in (0, 1)
    ]
    assert titles == [
        "step 0, 10 particles (1 in 3 drawn), fuel left 2",
        "step 10, 5 particles (1 in 2 drawn), fuel left 1",
    ]
    assert "drawn" not in plot.plot_time(ds, 1, max_particles=5).axes[0].get_title()
    with pytest.raises(ValueError, match="max_particles must be"):
        plot.plot_time(ds, max_particles=0)


def test_a_run_without_positions_draws_no_particles():
    from matplotlib.collections import PathCollection

    def scatters(ds):
        ax = plot.plot_time(ds).axes[0]
        return [len(c.get_offsets()) for c in ax.collections if isinstance(c, PathCollection)]

    assert scatters(recorded_run((3, 4), sources=([1], [1]))) == [1]  # the source alone
    assert scatters(recorded_run((3, 4), sources=([1], [1]), positions=[np.ones((2, 2))])) == [2, 1]


# Arrow direction on the map, as (rows, columns), for a current of +-1 in one
# component at cell (2, 6) of a 6 x 9 map.
ARROWS = [
    ("row", +1.0, (1, 0)),
    ("row", -1.0, (-1, 0)),
    ("col", +1.0, (0, 1)),
    ("col", -1.0, (0, -1)),
]


@NORTHS
@pytest.mark.parametrize("varying", [False, True], ids=["constant", "time-varying"])
@pytest.mark.parametrize("component, value, direction", ARROWS)
def test_current_arrow_points_the_way_the_current_moves_a_particle(
    north, varying, component, value, direction
):
    shape = (6, 9)
    row, col = 2, 6
    axis = ["row", "col"].index(component)
    current = np.zeros((2, *shape))
    current[axis, row, col] = value
    if varying:
        # The current at the drawn time (the second) is the reverse of the
        # one kept for the first step, and of the one at the third.
        series = np.stack([-current, current, -current])
        ds = recorded_run(shape, times=3, current=-current, current_series=series, north=north)
        time = 1
    else:
        ds = recorded_run(shape, current=current, north=north)
        time = -1
    image = render(ds, time, quiver_step=1, current_color=hex_colour(MARK))
    arrow = pixels_of(image, MARK, tolerance=120) / CELL  # screen cells
    assert len(arrow) > 20
    centre = (row + 0.5 if north != "down" else shape[0] - (row + 0.5), col + 0.5)
    offset = arrow.mean(axis=0) - centre
    screen = np.array(on_screen(direction, north))
    assert offset @ screen > 0.25, offset
    assert abs(offset @ screen[::-1]) < 0.1, offset
    # the arrow starts at the centre of its cell and is under one cell long
    assert np.all(np.abs(arrow - centre).max(axis=1) < 1.0)


def test_currents_are_drawn_only_on_water():
    shape = (4, 4)
    land = np.zeros(shape)
    land[:, :2] = 1
    current = np.zeros((2, *shape))
    current[1] = 1.0  # eastward everywhere, land included
    image = render(
        recorded_run(shape, land=land, current=current),
        quiver_step=1,
        current_color=hex_colour(MARK),
    )
    arrow = pixels_of(image, MARK, tolerance=120)
    assert len(arrow) > 20
    # every arrow starts on water (columns 2 and 3); a tip may reach past the edge
    assert arrow[:, 1].min() >= 2 * CELL


@NORTHS
@pytest.mark.parametrize(
    "wind, direction",
    [((1.0, 0.0), (1, 0)), ((0.0, -1.0), (0, -1)), ((-0.5, 0.0), (-1, 0))],
)
def test_wind_arrow_points_downwind(north, wind, direction):
    shape = (20, 20)
    # the drawn time's wind; the others point elsewhere
    winds = np.array([[0.3, 0.3], wind, [-0.3, 0.3]])
    ds = recorded_run(shape, times=3, wind=winds, north=north)
    image = render(ds, 1, wind=True, wind_color=hex_colour(MARK))
    arrow = pixels_of(image, MARK, tolerance=120) / CELL
    assert len(arrow) > 10
    screen = np.array(on_screen(direction, north))
    along, across = arrow @ screen, arrow @ screen[::-1]
    # long along the wind, thin across it
    assert np.ptp(along) > 1.0 and np.ptp(across) < 0.6, (np.ptp(along), np.ptp(across))
    # the head, which holds most of the ink, is at the downwind end
    assert along.mean() > (along.min() + along.max()) / 2


@pytest.mark.parametrize(
    "attrs, label",
    [
        # 0.6 x 0.8 cells per unit dt at dt 2 over 100 m cells, 600 s steps: 1/3 m/s
        (
            {
                "seconds_per_step": 600.0,
                "cell_size": 100.0,
                "scenario": "[engine]\ndt = 2.0\n",
            },
            "wind 0.33 m/s",
        ),
        ({}, "wind 1"),  # without physical units: engine units, unnamed
        (
            {"seconds_per_step": 600.0, "cell_size": 100.0, "scenario": "not toml ["},
            "wind 1",
        ),
    ],
)
def test_wind_label_is_in_metres_per_second_when_the_run_knows_them(attrs, label):
    ds = recorded_run((20, 20), wind=[[0.6, 0.8]]).assign_attrs(attrs)
    ax = plot.plot_time(ds).axes[0]
    assert label in [text.get_text() for text in ax.texts]


# --- Time, title and axes -------------------------------------------------------


def test_the_drawn_time_is_the_one_asked_for_by_index_or_label():
    concentration = np.zeros((4, 2, 4))
    for time in range(4):
        concentration[time, 1, time] = 0.9  # the oil moves one column a time
    ds = recorded_run((2, 4), times=4, concentration=concentration, dates=True)
    cmap = ListedColormap([hex_colour(MARK)])
    for time, column in [
        (0, 0),
        (2, 2),
        (-1, 3),
        (-4, 0),
        (np.datetime64("2024-03-01T01:00"), 1),
        ("2024-03-01T02:00", 2),
    ]:
        oil = pixels_of(render(ds, time, cmap=cmap), MARK, tolerance=120)
        assert set(np.unique(oil[:, 1] // CELL)) == {column}, time

    title = plot.plot_time(ds, 2).axes[0].get_title()
    assert title.splitlines() == [
        "a test run",
        "2024-03-01 02:00, step 20, 0 particles, fuel left 2",
    ]


@pytest.mark.parametrize(
    "time, error, words",
    [
        (4, IndexError, "outside the run's 4 output times"),
        (-5, IndexError, "outside the run's 4 output times"),
        (15, IndexError, "time index 15 is outside"),
        ("2024-03-02", KeyError, "no output time '2024-03-02'"),
        (True, TypeError, "not a bool"),
    ],
)
def test_a_time_not_in_the_run_is_refused(time, error, words):
    ds = recorded_run((2, 3), times=4, dates=True)
    with pytest.raises(error, match=words):
        plot.plot_time(ds, time)


def test_steps_label_the_time_when_the_run_has_no_dates():
    ds = recorded_run((2, 3), times=3)
    assert plot.plot_time(ds, 1).axes[0].get_title().splitlines() == [
        "a test run",
        "step 10, 0 particles, fuel left 2",
    ]


def test_axes_are_labelled_with_the_maps_own_coordinates():
    ds = recorded_run((4, 5), north="down")
    ds = ds.assign_coords(
        lat=("row", [50.0, 50.5, 51.0, 51.5], {"units": "degrees_north"}),
        lon=("col", np.linspace(-4.0, -2.0, 5)),
    )
    ax = plot.plot_time(ds).axes[0]
    assert ax.get_ylabel() == "lat (degrees_north)" and ax.get_xlabel() == "lon"
    # ticks at round values, at the cell centres those values belong to
    y_ticks = {t.get_text(): t.get_position()[1] for t in ax.get_yticklabels()}
    assert y_ticks == {
        "50.00": 0.5,
        "50.25": 1.0,
        "50.50": 1.5,
        "50.75": 2.0,
        "51.00": 2.5,
        "51.25": 3.0,
        "51.50": 3.5,
    }
    x_ticks = {t.get_text(): t.get_position()[0] for t in ax.get_xticklabels()}
    assert list(x_ticks) == ["-4.0", "-3.6", "-3.2", "-2.8", "-2.4", "-2.0"]
    np.testing.assert_allclose(list(x_ticks.values()), [0.5, 1.3, 2.1, 2.9, 3.7, 4.5])
    # north "down": row 0, the southernmost, is at the bottom
    assert ax.get_ylim() == (0, 4)
    assert plot.plot_time(recorded_run((4, 5))).axes[0].get_ylim() == (4, 0)


def test_a_new_figure_has_a_colour_bar_and_saves_as_png(tmp_path):
    ds = recorded_run(
        (30, 40),
        positions=[np.array([[10.0, 10.0]])],
        sources=([5], [5]),
        wind=[[0.2, 0.1]],
    )
    fig = plot.plot_time(ds)
    assert len(fig.axes) == 2  # the map and its colour bar
    fig.savefig(tmp_path / "final.png")
    with Image.open(tmp_path / "final.png") as png:
        assert png.format == "PNG" and png.size[0] > 400


@pytest.mark.parametrize(
    "change, error, words",
    [
        (lambda ds: ds.drop_vars("land"), ValueError, "no 'land' variable"),
        (
            lambda ds: ds.drop_vars("concentration"),
            ValueError,
            "no 'concentration' variable",
        ),
        (lambda ds: ds.isel(time=slice(0, 0)), ValueError, "no output times"),
        (
            lambda ds: ds.assign(particle_count=ds.particle_count + 1),
            ValueError,
            "adds up to 6 positions but position holds 3",
        ),
        (
            lambda ds: ds.drop_vars("particle_count"),
            ValueError,
            "no 'particle_count' variable",
        ),
        (
            lambda ds: ds.assign_attrs(north="left"),
            ValueError,
            "north attribute is 'left'",
        ),
        (lambda ds: ds["density"], TypeError, "draws a run's Dataset .* got DataArray"),
        (lambda ds: ds["density"].values, TypeError, "got ndarray"),
    ],
)
def test_a_dataset_that_is_not_a_recorded_run_is_refused(change, error, words):
    ds = recorded_run((3, 4), times=3, positions=[np.ones((1, 2))] * 3)
    with pytest.raises(error, match=words):
        plot.plot_time(change(ds))
    with pytest.raises(error, match=words):
        plot.animate(change(ds), "/nonexistent/never/run.gif")


def test_missing_matplotlib_names_the_plot_extra(monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "matplotlib", None)
    with pytest.raises(ImportError, match="'plot' extra"):
        plot.plot_time(recorded_run())


# --- Animation ------------------------------------------------------------------


@pytest.mark.parametrize(
    "times, every, frames",
    [
        (5, 1, [0, 1, 2, 3, 4]),
        (5, 2, [0, 2, 4]),
        (6, 2, [0, 2, 4, 5]),
        (1, 3, [0]),
        (4, 10, [0, 3]),
    ],
)
def test_gif_has_a_frame_per_chosen_time_in_order(tmp_path, times, every, frames):
    concentration = np.zeros((times, 2, 8))
    for time in range(times):
        concentration[time, :, time] = 0.9  # the oil moves one column a time
    ds = recorded_run((2, 8), times=times, concentration=concentration)
    path = plot.animate(
        ds,
        tmp_path / "run.gif",
        every=every,
        fps=5,
        progress=False,
        dpi=50,
        cmap=ListedColormap([hex_colour(MARK)]),
        legend=False,
        colorbar=False,
    )
    assert path == tmp_path / "run.gif"
    assert [p.name for p in tmp_path.iterdir()] == ["run.gif"]  # no leftovers
    with Image.open(path) as gif:
        assert gif.format == "GIF" and gif.n_frames == len(frames)
        assert gif.info["loop"] == 0
        columns = []
        for k in range(gif.n_frames):
            gif.seek(k)
            assert gif.info["duration"] == 200
            oil = pixels_of(np.asarray(gif.convert("RGB")).astype(int), MARK, tolerance=150)
            columns.append(oil[:, 1].mean())
    # the oil moves right frame by frame, one cell width per output time
    steps = np.diff(columns) / np.diff(frames)
    assert np.all(steps > 0)
    if steps.size:
        np.testing.assert_allclose(steps, steps[0], rtol=0.05)


@pytest.mark.parametrize(
    "options, error, words",
    [
        ({"every": 0}, ValueError, "every must be"),
        ({"every": 1.5}, ValueError, "every must be"),
        ({"every": True}, ValueError, "every must be"),
        ({"fps": 0}, ValueError, "fps must be above 0"),
        ({"fps": 60}, ValueError, "at most 50"),
        ({"fps": float("nan")}, ValueError, "fps must be"),
        ({"dpi": -1}, ValueError, "dpi must be positive"),
        ({"vmax": 0}, ValueError, "vmax must be positive"),
        ({"colour": "red"}, TypeError, "colour"),
    ],
)
def test_bad_animation_options_are_refused(tmp_path, options, error, words):
    with pytest.raises(error, match=words):
        plot.animate(recorded_run(), tmp_path / "run.gif", progress=False, **options)
    assert not list(tmp_path.iterdir())


def test_animation_goes_to_a_gif_name_only(tmp_path):
    with pytest.raises(ValueError, match="ending in .gif"):
        plot.animate(recorded_run(), tmp_path / "run.mp4", progress=False)


def test_gif_frames_go_to_the_file_as_they_are_made():
    file = io.BytesIO()
    writer = plot._GifWriter(file, fps=10)
    sizes = []
    rng = np.random.default_rng(0)
    for _ in range(3):
        writer.add(rng.integers(0, 256, (20, 30, 4), dtype=np.uint8))
        sizes.append(file.tell())
    writer.close()
    assert sizes[0] > 0 and sizes[1] > sizes[0] and sizes[2] > sizes[1]
    with Image.open(io.BytesIO(file.getvalue())) as gif:
        assert gif.n_frames == 3 and gif.size == (30, 20)


# --- Saved runs -----------------------------------------------------------------


@pytest.mark.parametrize("fmt", ["netcdf", "zarr"])
def test_a_saved_run_draws_the_same_as_the_run_in_memory(tmp_path, fmt):
    shape = (6, 9)
    rng = np.random.default_rng(3)
    land = np.zeros(shape)
    land[0] = 1
    concentration = rng.uniform(0, 1, (3, *shape))
    positions = [rng.uniform(1, 5, (n, 2)) for n in (2, 0, 4)]
    current = rng.normal(size=(2, *shape))
    ds = recorded_run(
        shape,
        times=3,
        land=land,
        concentration=concentration,
        positions=positions,
        sources=([2, 4], [3, 6]),
        current=current,
        current_series=np.stack([current, -current, current]),
        wind=rng.normal(size=(3, 2)),
        north="down",
        dates=True,
    )
    if fmt == "netcdf":
        pytest.importorskip("netCDF4")
        path = tmp_path / "run.nc"
        ds.to_netcdf(path, engine="netcdf4")
    else:
        pytest.importorskip("zarr")
        path = tmp_path / "run.zarr"
        ds.to_zarr(path, consolidated=False)
    with open_run(path) as saved:
        for time in (0, 1, 2):
            options = {"quiver_step": 1, "wind": True, "particle_size": 30}
            np.testing.assert_array_equal(
                render(saved, time, **options), render(ds, time, **options)
            )
        gif = plot.animate(saved, tmp_path / "run.gif", progress=False, dpi=40)
    with Image.open(gif) as frames:
        assert frames.n_frames == 3


# --- Currents not recorded --------------------------------------------------------


@pytest.mark.parametrize(
    "attrs, time, noted",
    [
        ({"currents_vary": 1}, 1, True),
        ({"currents_vary": 1}, 0, False),
        ({"currents_vary": 0}, 1, False),
        # currents of the step drawn, taken from the forcing
        ({"currents_vary": 1, "current_step": 10}, 1, False),
        ({"currents_vary": 1, "current_step": 10}, 2, True),
        # Runs that do not say: as the scenario's kind of currents may vary.
        ({"scenario": '[currents]\nkind = "file"\n'}, 1, True),
        ({"scenario": '[currents]\nkind = "uniform"\n'}, 1, False),
        ({"scenario": '[currents]\nkind = "nonesuch"\n'}, 1, False),
    ],
)
def test_currents_not_recorded_for_the_time_drawn_are_said_so(attrs, time, noted):
    current = np.zeros((2, 4, 5))
    current[1] = 1.0
    ds = recorded_run((4, 5), times=3, current=current).assign_attrs(attrs)
    ax = plot.plot_time(ds, time).axes[0]
    notes = [t.get_text() for t in ax.texts if "did not record the currents" in t.get_text()]
    step = attrs.get("current_step", 0)
    assert notes == (
        [f"currents of step {step}: the run did not record the currents of this time"]
        if noted
        else []
    )


def test_recorded_currents_of_every_time_need_no_note():
    series = np.ones((3, 2, 4, 5))
    ds = recorded_run((4, 5), times=3, current=series[0], current_series=series)
    ax = plot.plot_time(ds.assign_attrs(currents_vary=1), 2).axes[0]
    assert not any("did not record" in t.get_text() for t in ax.texts)


# --- Ensembles --------------------------------------------------------------------

SCENARIO_DATED = "[run]\nsteps = 40\nseconds_per_step = 1800.0\nstart_time = 2024-03-01T00:00:00\n"


def ensemble_set(
    shape=(5, 8),
    *,
    land=None,
    probability=None,
    arrival=None,
    members=10,
    sources=((2, 3),),
    north="up",
    scenario="[run]\nsteps = 40\n",
    by_time=None,
):
    """A Dataset laid out like an ensemble's. ``arrival`` is (3, rows, cols)
    for the quantiles 0.1, 0.5 and 0.9 (NaN: too few members)."""
    rows, cols = shape
    land = np.zeros(shape, np.int8) if land is None else np.asarray(land, np.int8)
    probability = np.zeros(shape) if probability is None else np.asarray(probability, float)
    arrival = np.full((3, *shape), np.nan) if arrival is None else np.asarray(arrival, float)
    cells = np.array(sources, np.int32).reshape(1, -1, 2)
    data = {
        "probability": (("row", "col"), probability),
        "arrival": (("quantile", "row", "col"), arrival),
        "land": (("row", "col"), land),
        "source_position": (("member", "source", "axis"), np.repeat(cells, members, axis=0)),
    }
    coords = {
        "row": np.arange(rows),
        "col": np.arange(cols),
        "quantile": [0.1, 0.5, 0.9],
        "member": np.arange(members),
        "axis": ["row", "col"],
    }
    if by_time is not None:
        data["probability_by_time"] = (("time", "row", "col"), np.asarray(by_time, float))
        coords["time"] = np.arange(len(by_time)) * 20
        coords["step"] = ("time", np.arange(len(by_time)) * 20)
    attrs = {"members": members, "north": north, "steps": 40, "scenario": scenario}
    if "seconds_per_step" in scenario:
        attrs["seconds_per_step"] = 1800.0
    return xr.Dataset(data, coords=coords, attrs=attrs)


def render_ensemble(draw, ds, **options):
    rows, cols = ds.sizes["row"], ds.sizes["col"]
    fig = Figure(figsize=(cols * CELL / 100, rows * CELL / 100), dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_axis_off()
    assert draw(ds, ax=ax, colorbar=False, legend=False, **options) is fig
    fig.canvas.draw()
    return np.asarray(fig.canvas.buffer_rgba())[..., :3].astype(int), ax


@NORTHS
def test_probability_keeps_the_map_orientation_and_shows_the_source_where_every_member_oiled(
    north,
):
    shape = (5, 8)
    land = np.zeros(shape)
    land[1, 6] = 1
    probability = np.zeros(shape)
    probability[4, 1] = 0.3
    probability[2, 3] = 1.0  # the source's own cell
    ds = ensemble_set(shape, land=land, probability=probability, north=north)
    image, ax = render_ensemble(
        plot.plot_probability,
        ds,
        cmap=ListedColormap([hex_colour(MARK)]),
        source_color=hex_colour(GREEN),
    )
    assert ax.get_ylim() == ((0, 5) if north == "down" else (5, 0))
    assert cells_of(pixels_of(image, hex_to_rgb(plot.LAND), tolerance=10), 5, north) == {(1, 6)}
    assert cells_of(pixels_of(image, MARK), 5, north) == {(4, 1), (2, 3)}
    star = pixels_of(image, GREEN)
    assert len(star) > 20
    np.testing.assert_allclose(in_map(star, 5, north).mean(axis=0), (2.5, 3.5), atol=0.15)
    # drawn whole over the darkest colour of the default colour map too
    dark, _ = render_ensemble(plot.plot_probability, ds, source_color=hex_colour(GREEN))
    assert len(pixels_of(dark, GREEN)) == len(star)


@NORTHS
def test_arrival_colours_the_earliest_tenth_and_marks_cells_too_few_members_reached(north):
    shape = (5, 8)
    probability = np.zeros(shape)
    arrival = np.full((3, *shape), np.nan)
    probability[0, 0] = 0.5
    arrival[0, 0, 0] = 12.0  # the earliest tenth of the members by step 12
    probability[3, 6] = 0.05  # one member in 20: fewer than a tenth
    ds = ensemble_set(shape, probability=probability, arrival=arrival, members=20, north=north)
    image, ax = render_ensemble(
        plot.plot_arrival,
        ds,
        cmap=ListedColormap([hex_colour(MARK)]),
        few_color=hex_colour(GREEN),
        source_color="#0000ff",
    )
    assert cells_of(pixels_of(image, MARK), 5, north) == {(0, 0)}
    assert cells_of(pixels_of(image, GREEN), 5, north) == {(3, 6)}
    assert "first oil in 10% of the 20 members by then" in ax.get_title()


def test_arrival_of_a_dated_ensemble_reads_in_dates():
    arrival = np.full((3, 4, 5), np.nan)
    arrival[0, 1, 1], arrival[0, 2, 2] = 0.0, 40.0  # 40 steps of 1800 s: 20 hours
    probability = np.where(np.isnan(arrival[0]), 0.0, 1.0)
    ds = ensemble_set((4, 5), probability=probability, arrival=arrival, scenario=SCENARIO_DATED)
    fig = plot.plot_arrival(ds)
    bar = fig.axes[1]
    fig.canvas.draw()
    low, high = bar.get_ylim()
    labels = [t.get_text() for t in bar.get_yticklabels() if low <= t.get_position()[1] <= high]
    assert labels == [f"2024-03-01 {hour:02d}:00" for hour in (0, 6, 12, 18)]
    assert bar.get_ylabel() == "date of first arrival (UTC)"
    assert "2024-03-01 20:00 (step 40)" in plot.plot_probability(ds).axes[0].get_title()


def test_ensemble_pictures_have_the_maps_coordinates_and_a_north_arrow():
    ds = ensemble_set((4, 5), north="down").assign_coords(
        lat=("row", [50.0, 50.5, 51.0, 51.5], {"units": "degrees_north"}),
        lon=("col", np.linspace(-4.0, -2.0, 5), {"units": "degrees_east"}),
    )
    for draw in (plot.plot_probability, plot.plot_arrival):
        ax = draw(ds).axes[0]
        assert (ax.get_ylabel(), ax.get_xlabel()) == ("lat (degrees_north)", "lon (degrees_east)")
        assert ax.get_ylim() == (0, 4)
        assert any(t.get_text() == "N" for t in ax.texts)


def test_probability_by_an_output_time():
    by_time = np.zeros((3, 4, 5))
    by_time[1, 2, 2] = 1.0
    ds = ensemble_set((4, 5), by_time=by_time)
    image, ax = render_ensemble(
        plot.plot_probability, ds, time=1, cmap=ListedColormap([hex_colour(MARK)])
    )
    assert cells_of(pixels_of(image, MARK), 4, "up") == {(2, 2)}
    assert ax.get_title().endswith("by step 20")
    with pytest.raises(ValueError, match="kept no output times"):
        plot.plot_probability(ensemble_set(), 1)
    with pytest.raises(ValueError, match="no arrival quantile 0.25; it has 0.1, 0.5, 0.9"):
        plot.plot_arrival(ds, 0.25)
    with pytest.raises(ValueError, match="no 'probability' variable"):
        plot.plot_probability(recorded_run())
