"""The spill example: its map file, its drawing helpers (rendered to pixels,
so a transposed array or a flipped axis shows up as a picture in the wrong
place), and a short run of the script with its counts."""

import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

import brinelark  # noqa: E402

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import make_coast  # noqa: E402
import spill  # noqa: E402
import spill_plot  # noqa: E402

CELL = 40  # pixels per map cell in the rendered test pictures
MARK = (255, 0, 255)  # a colour that nothing else in the pictures uses


def render(shape, draw):
    """Draws on axes that fill a figure of exactly CELL pixels per cell, so
    pixel (i, j) lies in cell (i // CELL, j // CELL)."""
    rows, cols = shape
    fig = Figure(figsize=(cols * CELL / 100, rows * CELL / 100), dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_axis_off()
    draw(ax)
    fig.canvas.draw()
    image = np.asarray(fig.canvas.buffer_rgba())[..., :3].astype(int)
    assert image.shape[:2] == (rows * CELL, cols * CELL)
    return image


def pixels_of(image, colour, tolerance=60):
    near = np.abs(image - np.array(colour)).sum(axis=2) < tolerance
    return np.argwhere(near)  # (pixel row, pixel column) pairs


def hex_colour(rgb):
    return "#" + "".join(f"{c:02x}" for c in rgb)


def hex_to_rgb(text):
    return tuple(int(text[k : k + 2], 16) for k in (1, 3, 5))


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
    np.testing.assert_array_equal(spill.read_map(path), cells)
    sim = brinelark.brinelark(str(path), _number_of_sources=0, _random_seed=1)
    sim.reset(1)
    assert sim.density.shape == cells.shape


def test_default_spill_sites_are_water_inside_reach_of_no_edge():
    water = spill.read_map(spill.DEFAULT_MAP)
    sites = np.array(spill.DEFAULT_SITES).T
    assert all(water[r, c] == 1 for r, c in sites.T)
    # More than a release's reach (2 * gamma = 1 cell) from every edge.
    assert np.all(sites > 1) and np.all(sites[0] < water.shape[0] - 2)
    assert np.all(sites[1] < water.shape[1] - 2)


# --- Drawing ----------------------------------------------------------------


@pytest.mark.parametrize(
    "position, cell",
    [
        ((3.5, 2.5), (3, 2)),
        ((0.2, 7.8), (0, 7)),
        ((4.9, 0.1), (4, 0)),
    ],
)
def test_particle_is_drawn_in_its_cell(position, cell):
    shape = (5, 8)
    image = render(
        shape,
        lambda ax: (
            spill_plot.draw_terrain(ax, np.ones(shape, dtype=int)),
            spill_plot.draw_particles(ax, np.array(position).reshape(2, 1), size=60,
                                      color=hex_colour(MARK)),
        ),
    )
    hits = pixels_of(image, MARK)
    assert len(hits) > 5
    centre = hits.mean(axis=0) / CELL  # in cells, (row, column)
    np.testing.assert_allclose(centre, position, atol=0.1)
    assert tuple(np.floor(centre).astype(int)) == cell


def test_terrain_density_and_sources_keep_the_map_orientation():
    shape = (5, 8)
    water = np.ones(shape, dtype=int)
    water[1, 6] = 0
    density = np.zeros(shape)
    density[4, 1] = 1.0
    sources = np.array([[0], [3]])  # one source at row 0, column 3

    def draw(ax):
        spill_plot.draw_terrain(ax, water)
        spill_plot.draw_density(ax, density, cmap=matplotlib.colors.ListedColormap([hex_colour(MARK)]))
        spill_plot.draw_sources(ax, sources, size=200, color="#00ff00")

    image = render(shape, draw)
    land = pixels_of(image, hex_to_rgb(spill_plot.LAND), tolerance=10)
    assert {tuple(p) for p in np.unique(land // CELL, axis=0)} == {(1, 6)}
    dense = pixels_of(image, MARK, tolerance=120)  # drawn with some transparency
    assert {tuple(p) for p in np.unique(dense // CELL, axis=0)} == {(4, 1)}
    star = pixels_of(image, (0, 255, 0))
    np.testing.assert_allclose(star.mean(axis=0) / CELL, (0.5, 3.5), atol=0.15)


# Arrow direction on the picture, as (down, right), for a current of +-1 in u
# or v at cell (2, 6) of a 6 x 9 map, given in both orientations.
ARROWS = [
    ("u", +1.0, (0, 1)),
    ("u", -1.0, (0, -1)),
    ("v", +1.0, (1, 0)),
    ("v", -1.0, (-1, 0)),
]


@pytest.mark.parametrize("transposed", [True, False], ids=["generated", "supplied"])
@pytest.mark.parametrize("component, value, direction", ARROWS)
def test_current_arrow_points_the_way_the_current_moves_a_particle(
    transposed, component, value, direction
):
    shape = (6, 9)
    row, col = 2, 6
    fields = {"u": np.zeros(shape), "v": np.zeros(shape)}
    fields[component][row, col] = value
    if transposed:  # the simulator's generated layout: entry (column, row)
        fields = {name: field.T.copy() for name, field in fields.items()}
        assert fields[component][col, row] == value

    image = render(
        shape,
        lambda ax: (
            spill_plot.draw_terrain(ax, np.ones(shape, dtype=int)),
            spill_plot.draw_currents(ax, fields["u"], fields["v"], transposed, step=1,
                                     color=hex_colour(MARK), width=0.12),
        ),
    )
    arrow = pixels_of(image, MARK, tolerance=120) / CELL  # in cells
    assert len(arrow) > 20
    offset = arrow.mean(axis=0) - (row + 0.5, col + 0.5)  # from the cell centre
    along = offset @ np.array(direction)
    across = offset @ np.array(direction[::-1])
    assert along > 0.25, offset
    assert abs(across) < 0.1, offset
    # the arrow starts at the centre of its cell and is under one cell long
    assert np.all(np.abs(arrow - (row + 0.5, col + 0.5)).max(axis=1) < 1.0)


@pytest.mark.parametrize("wind, direction", [((1.0, 0.0), (1, 0)), ((0.0, -1.0), (0, -1))])
def test_wind_arrow_points_downwind(wind, direction):
    shape = (6, 6)
    image = render(
        shape,
        lambda ax: (
            spill_plot.draw_terrain(ax, np.ones(shape, dtype=int)),
            spill_plot.draw_wind(ax, wind, at=(3.0, 3.0), length=2.0,
                                 color=hex_colour(MARK), label=None),
        ),
    )
    arrow = pixels_of(image, MARK, tolerance=120) / CELL
    offset = arrow.mean(axis=0) - (3.0, 3.0)
    assert offset @ np.array(direction) > 0.5, offset
    assert abs(offset @ np.array(direction[::-1])) < 0.1, offset


def test_currents_in_map_orientation_transposes_generated_fields():
    sim = brinelark.brinelark(np.ones((5, 7), dtype=np.int32), _random_seed=4)
    sim.reset(4)
    assert sim.u.shape == (7, 5)
    U, V = spill_plot.currents_in_map_orientation(sim.u, sim.v, transposed=True)
    assert U.shape == V.shape == (5, 7)
    assert U[3, 1] == sim.u[1, 3] and V[3, 1] == sim.v[1, 3]


# --- The script -------------------------------------------------------------


def run_script(*arguments):
    # The script imports the same brinelark as these tests.
    env = dict(os.environ)
    module_dir = str(pathlib.Path(brinelark.__file__).parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    env["MPLBACKEND"] = "Agg"
    return subprocess.run(
        [sys.executable, str(EXAMPLES / "spill.py"), "--no-progress", *map(str, arguments)],
        capture_output=True, text=True, timeout=300, env=env,
    )


def test_short_run_writes_both_pictures(tmp_path):
    out = tmp_path / "demo"
    result = run_script("--steps", 6, "--frames", 3, "--out", out)
    assert result.returncode == 0, result.stderr
    from PIL import Image

    with Image.open(out / "spill.png") as png:
        assert png.format == "PNG" and png.size[0] > 300
    with Image.open(out / "spill.gif") as gif:
        assert gif.format == "GIF" and gif.n_frames == 4  # step 0 and three more
    numbers = {
        key: int(re.search(rf"^{key}\s+(\d+)", result.stdout, re.M).group(1))
        for key in ("particles alive", "released", "lost off the map")
    }
    # Six per source and step (flow 6 at dt 2) from the two default sources,
    # which lie far from the map's edges: none is lost in six steps.
    assert numbers == {"particles alive": 2 + 72, "released": 72, "lost off the map": 0}


def test_supplied_currents_run_and_a_refused_scenario_says_why(tmp_path):
    rows, cols = spill.read_map(spill.DEFAULT_MAP).shape
    good, bad = tmp_path / "good.npz", tmp_path / "bad.npz"
    np.savez(good, u=np.full((rows, cols), -0.5), v=np.zeros((rows, cols)))
    np.savez(bad, u=np.zeros((cols, rows)), v=np.zeros((cols, rows)))  # transposed: refused

    result = run_script("--steps", 3, "--no-gif", "--currents", good, "--out", tmp_path / "a")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "a" / "spill.png").exists()
    assert not (tmp_path / "a" / "spill.gif").exists()

    result = run_script("--steps", 3, "--currents", bad, "--out", tmp_path / "b")
    assert result.returncode != 0
    assert f"bad u or v shape {rows}x{cols}  {rows}x{cols} when it should be {cols}x{rows}" in result.stderr
