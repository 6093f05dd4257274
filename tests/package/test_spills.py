"""Spills: where they start (lat/lon, x/y, cells; within a radius; snapped),
how many particles they have released by each step, what the scenario
refuses, and that scenarios of sources alone run as they always did."""

import hashlib
import math
import pathlib
import textwrap

import numpy as np
import pytest

from brinelark_tools import Scenario, ScenarioError
from brinelark_tools.cli import main
from brinelark_tools.simulation import Simulation
from brinelark_tools.spills import Release

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")

ROOT = pathlib.Path(__file__).resolve().parents[2]
R_EARTH = 6_371_008.8


def great_circle(lat1, lon1, lat2, lon2):
    """Haversine distance in metres, written out here from its definition."""
    p1, p2 = math.radians(lat1), math.radians(lat2)
    h = (
        math.sin((p2 - p1) / 2) ** 2
        + math.cos(p1) * math.cos(p2) * math.sin(math.radians(lon2 - lon1) / 2) ** 2
    )
    return 2 * R_EARTH * math.asin(math.sqrt(h))


def write_map(folder, lat, lon, land=(), name="sea.nc"):
    mask = np.ones((len(lat), len(lon)), dtype=np.int8)
    for r, c in land:
        mask[r, c] = 0
    xr.Dataset(
        {"mask": (("lat", "lon"), mask)},
        coords={"lat": np.asarray(lat, dtype=float), "lon": np.asarray(lon, dtype=float)},
    ).to_netcdf(folder / name)
    return folder / name


def scenario_text(map_name, spills, steps=12, seconds=600.0, extra=""):
    return textwrap.dedent(f"""\
        [run]
        steps = {steps}
        seed = 7
        seconds_per_step = {seconds}
        start_time = 2025-06-01T00:00:00
        [map]
        file = "{map_name}"
        variable = "mask"
        [engine]
        gamma = 0.0
        kw = 0.0
        kc = 0.0
        capacity = 100000
        [wind]
        row = 0.0
        col = 0.0
        [currents]
        kind = "uniform"
        row = 0.0
        col = 0.0
        {textwrap.dedent(extra)}
        """) + "\n".join(textwrap.dedent(s) for s in spills)


def write_scenario(folder, text, name="spill.toml"):
    path = folder / name
    path.write_text(text)
    return path


@pytest.fixture
def sea(tmp_path):
    """A 12 x 16 sea at 0.01 degrees with a block of land in rows 4-5,
    columns 6-8; latitude rises with the row."""
    land = [(r, c) for r in (4, 5) for c in (6, 7, 8)]
    return write_map(tmp_path, 50.0 + 0.01 * np.arange(12), -4.0 + 0.01 * np.arange(16), land)


# --- the schedule ---------------------------------------------------------------

# (particles, start s, duration s, counts at 0, 600, 1200, ... s) worked out
# by hand from floor(particles * elapsed / duration + 1/2).
SCHEDULES = {
    "instantaneous at the start": (10, 0, 0, [10, 10, 10, 10, 10, 10, 10]),
    "instantaneous mid-run": (4, 1500, 0, [0, 0, 0, 4, 4, 4, 4]),
    "continuous, whole steps": (10, 0, 3600, [0, 2, 3, 5, 7, 8, 10]),
    "starting mid-run, not whole steps": (7, 1500, 1000, [0, 0, 0, 2, 6, 7, 7]),
    "fewer particles than steps": (2, 0, 3600, [0, 0, 1, 1, 1, 2, 2]),
    "halves round up": (1, 0, 1200, [0, 1, 1, 1, 1, 1, 1]),
}


@pytest.mark.parametrize("case", SCHEDULES, ids=list(SCHEDULES))
def test_release_counts_follow_the_rule(case):
    particles, start, duration, counts = SCHEDULES[case]
    release = Release(particles, float(start), float(duration))
    assert [release.by(600.0 * k) for k in range(len(counts))] == counts


def test_schedules_in_a_run_release_exactly_and_in_place(sea):
    """Each spill's particles in the engine after every step, told apart by
    their tags, are the hand-worked counts, at the spill's place; two spills
    overlap in time."""
    text = scenario_text(
        sea.name,
        [
            """
            [[spill]]
            cell = [2, 3]
            duration = 3600
            particles = 10
            """,
            """
            [[spill]]
            cell = [9, 12]
            start = 1500
            end = 2500
            particles = 7
            """,
        ],
        steps=6,
    )
    sim = Simulation(write_scenario(sea.parent, text), console=False)
    expected = [
        (
            SCHEDULES["continuous, whole steps"][3][k],
            SCHEDULES["starting mid-run, not whole steps"][3][k],
        )
        for k in range(7)
    ]
    for step in range(7):
        if step:
            sim.advance(1)
        tags = sim.engine.particle_tags
        assert (int(np.sum(tags == 1)), int(np.sum(tags == 2))) == expected[step], step
        assert tuple(sim.released) == expected[step]
    positions = sim.engine.contamination_position
    tags = sim.engine.particle_tags
    np.testing.assert_array_equal(positions[:, tags == 1], np.tile([[2.5], [3.5]], (1, 10)))
    np.testing.assert_array_equal(positions[:, tags == 2], np.tile([[9.5], [12.5]], (1, 7)))
    # Stepping several steps in one call releases the same.
    again = Simulation(sim.scenario, console=False)
    again.advance(6)
    np.testing.assert_array_equal(again.engine.particle_tags, tags)
    assert sim.particles_released() == 17


# --- where spills start ---------------------------------------------------------

# (latitudes, longitudes, the spill's lat and lon, the row and column
# coordinates it must start at, worked out from the cell centres by hand)
PLACES = {
    "latitude rising": ([50.0, 50.1, 50.2, 50.3], [-4.0, -3.9, -3.8], 50.125, -3.95, 1.75, 1.0),
    "latitude falling": ([50.3, 50.2, 50.1, 50.0], [-4.0, -3.9, -3.8], 50.125, -3.95, 2.25, 1.0),
    "longitude across 180": (
        [10.0, 10.1],
        [179.7, 179.8, 179.9, -180.0, -179.9],
        10.0,
        -179.95,
        0.5,
        4.0,
    ),
    "longitude across 180, east side": (
        [10.0, 10.1],
        [179.7, 179.8, 179.9, -180.0, -179.9],
        10.05,
        179.75,
        1.0,
        1.0,
    ),
    "half a cell beyond the outer centres": ([50.0, 50.1, 50.2], [1.0, 1.1], 49.96, 1.14, 0.1, 1.9),
}


@pytest.mark.parametrize("case", PLACES, ids=list(PLACES))
def test_lat_lon_spills_start_at_their_exact_position(tmp_path, case):
    lat, lon, at_lat, at_lon, row, col = PLACES[case]
    sea = write_map(tmp_path, lat, lon)
    text = scenario_text(
        sea.name, [f"[[spill]]\nlat = {at_lat}\nlon = {at_lon}\nparticles = 3\n"], steps=2
    )
    sim = Simulation(write_scenario(tmp_path, text), console=False)
    positions = sim.engine.contamination_position
    assert positions.shape == (2, 3)
    np.testing.assert_allclose(positions[0], row, atol=1e-9)
    np.testing.assert_allclose(positions[1], col, atol=1e-9)


def test_radius_releases_land_on_water_within_the_radius(sea):
    """A disc of 1500 m round (50.065 N, 3.925 W), cell (7, 8), that takes in
    part of the land block: every particle on water within it, spread over
    all of it, as densely near the edge as near the centre."""
    radius = 1500.0
    centre = (50.065, -3.925)
    text = scenario_text(
        sea.name,
        [f"[[spill]]\nlat = {centre[0]}\nlon = {centre[1]}\nradius = 1500\nparticles = 4000\n"],
        steps=2,
    )
    sim = Simulation(write_scenario(sea.parent, text), console=False)
    positions = np.array(sim.engine.contamination_position)
    assert positions.shape == (2, 4000)
    water = np.ones((12, 16), dtype=bool)
    water[4:6, 6:9] = False

    def degrees(rows, cols):
        # Cell centres: row r + 0.5 at 50.0 + 0.01 r, column c + 0.5 at -4.0 + 0.01 c.
        return 50.0 + 0.01 * (rows - 0.5), -4.0 + 0.01 * (cols - 0.5)

    lat, lon = degrees(positions[0], positions[1])
    distances = np.array([great_circle(*centre, a, b) for a, b in zip(lat, lon, strict=True)])
    assert distances.max() <= radius * (1 + 1e-9)
    assert distances.max() > 0.97 * radius
    cells = positions.astype(int)
    assert water[cells[0], cells[1]].all()
    # The share of the particles within half the radius is the share of the
    # disc's water there, found on a fine lattice weighted by area.
    grid_rows, grid_cols = np.meshgrid(
        np.linspace(4.0, 10.0, 601), np.linspace(5.0, 11.0, 601), indexing="ij"
    )
    g_lat, g_lon = degrees(grid_rows, grid_cols)
    g_dist = np.vectorize(lambda a, b: great_circle(*centre, a, b))(g_lat, g_lon)
    wet = water[grid_rows.astype(int), grid_cols.astype(int)] & (g_dist <= radius)
    weight = np.cos(np.radians(g_lat))
    inner = (weight * (wet & (g_dist <= radius / 2))).sum() / (weight * wet).sum()
    assert inner > 0.25  # the land lies in the outer ring
    assert np.mean(distances <= radius / 2) == pytest.approx(inner, abs=0.03)
    # The draws repeat with the seed and move with another one.
    same = Simulation(sim.scenario, console=False)
    np.testing.assert_array_equal(same.engine.contamination_position, positions)
    other = Simulation(sim.scenario, seed=8, console=False)
    assert not np.array_equal(other.engine.contamination_position, positions)


def test_radius_on_a_map_of_cells_is_in_metres(tmp_path):
    np.savetxt(tmp_path / "grid.csv", np.ones((20, 20), dtype=int), fmt="%d", delimiter=",")
    text = scenario_text(
        "grid.csv",
        ["[[spill]]\ncell = [10, 10]\nradius = 250\nparticles = 500\n"],
        steps=1,
    ).replace('variable = "mask"', "cell_size = 100.0")
    sim = Simulation(write_scenario(tmp_path, text), console=False)
    positions = sim.engine.contamination_position
    distance = np.hypot(positions[0] - 10.5, positions[1] - 10.5) * 100.0
    assert distance.max() <= 250.0 and distance.max() > 240.0


# --- refusals and snapping -----------------------------------------------------------

REFUSALS = {
    "on land": (
        "[[spill]]\nname = 'tanker'\nlat = 50.045\nlon = -3.93\nparticles = 5\n",
        ["spill[1].lat", "spill 1 ('tanker')", "50.045°N 3.93°W", "lies on land"],
    ),
    "outside the map": (
        "[[spill]]\nlat = 51.0\nlon = -3.93\nparticles = 5\n",
        ["spill[1].lat", "spill 1", "outside the map"],
    ),
    "a cell outside": (
        "[[spill]]\ncell = [12, 3]\nparticles = 5\n",
        ["spill[1].cell", "cell (12, 3)", "outside the map"],
    ),
    "starting before the run": (
        "[[spill]]\ncell = [1, 1]\nstart = 2025-05-31T23:00:00\nparticles = 5\n",
        ["spill[1].start", "3600 s before the run"],
    ),
    "ending after the run": (
        "[[spill]]\ncell = [1, 1]\nstart = 3600\nduration = 7200\nparticles = 5\n",
        ["spill[1].duration", "after the run's end at 7200 s"],
    ),
    "starting after the run": (
        "[[spill]]\ncell = [1, 1]\nstart = 9000\nparticles = 5\n",
        ["spill[1].start", "starts at 9000 s"],
    ),
    "end before start": (
        "[[spill]]\ncell = [1, 1]\nstart = 600\nend = 300\nparticles = 5\n",
        ["spill[1].end", "ends before it starts"],
    ),
    "no place": ("[[spill]]\nparticles = 5\n", ["spill[1]", "needs a place"]),
    "two places": (
        "[[spill]]\ncell = [1, 1]\nlat = 50.0\nlon = -4.0\nparticles = 5\n",
        ["spill[1].", "give one place"],
    ),
    "no particles": ("[[spill]]\ncell = [1, 1]\n", ["spill[1].particles", "missing"]),
    "volume and mass": (
        "[[spill]]\ncell = [1, 1]\nparticles = 4\nvolume = 3\nmass = 2\n",
        ["spill[1].mass", "not both"],
    ),
    "snap too short": (
        "[[spill]]\nlat = 50.045\nlon = -3.93\nparticles = 5\nsnap = true\nsnap_distance = 100\n",
        ["spill[1].snap_distance", "nearest water is", "beyond snap_distance 100 m"],
    ),
    "snap without a distance": (
        "[[spill]]\nlat = 50.045\nlon = -3.93\nparticles = 5\nsnap = true\n",
        ["spill[1].snap_distance", "missing"],
    ),
    "x and y on a lat/lon map": (
        "[[spill]]\nx = 10.0\ny = 20.0\nparticles = 5\n",
        ["spill[1].x", "no x and y"],
    ),
    "second spill named by its number": (
        "[[spill]]\ncell = [1, 1]\nparticles = 5\n[[spill]]\ncell = [4, 7]\nparticles = 5\n",
        ["spill[2].cell", "spill 2 at cell (4, 7) lies on land"],
    ),
}


@pytest.mark.parametrize("case", REFUSALS, ids=list(REFUSALS))
def test_refusals_exit_2_naming_the_spill(sea, capsys, case):
    spill, fragments = REFUSALS[case]
    path = write_scenario(sea.parent, scenario_text(sea.name, [spill]))
    assert main(["run", str(path), "--out", str(sea.parent / "out"), "--no-pictures"]) == 2
    err = capsys.readouterr().err.strip()
    assert len(err.splitlines()) == 1 and "Traceback" not in err, err
    for fragment in fragments:
        assert fragment in err, err
    assert str(path) in err


def test_refusal_names_the_line_of_the_key(sea):
    text = scenario_text(
        sea.name,
        ["[[spill]]\ncell = [1, 1]\nparticles = 5\n", "[[spill]]\ncell = [2, 2]\nparticles = -1\n"],
    )
    with pytest.raises(ScenarioError) as caught:
        Scenario.from_toml(text, base_dir=sea.parent)
    lines = text.splitlines()
    assert caught.value.key == "spill[2].particles"
    assert lines[caught.value.line - 1].strip() == "particles = -1"


def test_sources_and_spills_together_are_refused(sea):
    text = scenario_text(
        sea.name,
        ["[[spill]]\ncell = [1, 1]\nparticles = 5\n"],
        extra="[sources]\ncells = [[1, 1]]\n",
    )
    with pytest.raises(ScenarioError, match="give sources or \\[\\[spill\\]\\] tables, not both"):
        Scenario.from_toml(text, base_dir=sea.parent)


def test_snap_moves_a_spill_to_the_nearest_water(sea, capsys):
    # (50.045, -3.93) lies in land cell (4, 7); the nearest water centre is
    # that of cell (3, 7), 50.03 N, 1670 m away... or (4, 5)/(4, 9) to the side.
    spill = (
        "[[spill]]\nlat = 50.045\nlon = -3.93\nparticles = 5\nsnap = true\nsnap_distance = 2000\n"
    )
    path = write_scenario(sea.parent, scenario_text(sea.name, [spill]))
    sim = Simulation(path, console=False)
    (placement,) = sim.placements
    centres = [(r, c) for r in range(12) for c in range(16) if not (r in (4, 5) and c in (6, 7, 8))]
    distances = {
        (r, c): great_circle(50.045, -3.93, 50.0 + 0.01 * r, -4.0 + 0.01 * c) for r, c in centres
    }
    nearest = min(distances, key=distances.get)
    assert (placement.row, placement.col) == (nearest[0] + 0.5, nearest[1] + 0.5)
    assert placement.snapped_by == pytest.approx(distances[nearest], rel=1e-9)
    out = sea.parent / "out"
    assert main(["run", str(path), "--out", str(out), "--no-pictures"]) == 0
    printed = capsys.readouterr().out
    assert "spill 1 moved" in printed and f"{distances[nearest]:.0f} m" in printed
    with xr.open_dataset(out / "run.nc") as ds:
        assert "spill 1 moved" in ds.attrs["spill_snapped"]


def test_scenario_with_spills_reads_back_the_same(sea):
    text = scenario_text(
        sea.name,
        [
            """
            [[spill]]
            name = 'a'
            lat = 50.02
            lon = -3.99
            radius = 300
            start = 2025-06-01T00:10:00
            end = 2025-06-01T01:00:00
            particles = 40
            volume = 12.5
            """,
            """
            [[spill]]
            cell = [10, 14]
            duration = 600
            particles = 8
            mass = 3.0
            density = 950
            """,
        ],
    )
    scenario = Scenario.from_toml(text, base_dir=sea.parent)
    again = Scenario.from_toml(scenario.to_toml(), base_dir=sea.parent)
    assert again == scenario
    assert again.spills[0].name == "a" and again.spills[1].cell == (10, 14)
    assert again.sources.number == 0


# --- sources alone, as before ---------------------------------------------------------

# Digests of the density, concentration, counts, wind and positions of every
# output time of the first 60 steps of the example scenarios, taken from the
# runs brinelark made before spills existed.
EXAMPLE_DIGESTS = {
    "examples/coast.toml": "8a0cf0a2468ff96e6d82f0126a07ca9262a67e814ca1b59a8fa58a20a56f956e",
    "examples/tidal/tidal.toml": "0eca6dd37a6473ce1a17fbafe67eaaacc604531b9fffbccf4ae060e0e6130c84",
}


@pytest.mark.parametrize("example", EXAMPLE_DIGESTS)
def test_scenarios_of_sources_run_as_before(example):
    from brinelark_tools.recording import run

    ds = run(ROOT / example, steps=60)
    digest = hashlib.sha256()
    for name in ("density", "particles", "fuel_left", "wind", "position", "concentration"):
        if name in ds:
            digest.update(np.ascontiguousarray(ds[name].values).tobytes())
    assert digest.hexdigest() == EXAMPLE_DIGESTS[example]


def test_the_spill_example_releases_its_amounts_on_time():
    """examples/tidal/spills.toml: the tanker's 200 t all at 02:00, the
    pipeline's 60 m3 from 06:00 to 12:00, in physical units."""
    from brinelark_tools.recording import run

    ds = run(ROOT / "examples/tidal/spills.toml", steps=80)
    released = ds["spill_released"].sel(time=["2024-03-01T01:30", "2024-03-01T02:00"]).values
    assert released.tolist() == [[0, 0], [4000, 0]]
    pipeline = ds["spill_released"].sel(time="2024-03-01T09:00").values[1]
    assert pipeline == 750  # half of 1500, half-way through its six hours
    mass = (ds["spill_released"].values[-1] * ds["spill_particle_mass"].values).sum()
    assert mass == pytest.approx(200_000.0 + 60.0 * 900.0)
    assert ds["oil_mass_per_area"].attrs["units"] == "kg m-2"


def test_x_and_y_place_a_spill_on_a_projected_map(tmp_path):
    """A map in metres (x east, y north, y falling with the row): x 1250,
    y 8600 lies between the centres of columns 0 and 1 (500 and 1500 m) and
    of rows 0 and 1 (9500 and 8500 m), at (1.4, 1.25); a radius of 600 m
    keeps every particle within 600 m, measured in metres."""
    mask = np.ones((8, 10), dtype=np.int8)
    xr.Dataset(
        {"mask": (("y", "x"), mask)},
        coords={"y": 9500.0 - 1000.0 * np.arange(8), "x": 500.0 + 1000.0 * np.arange(10)},
    ).to_netcdf(tmp_path / "utm.nc")
    text = scenario_text(
        "utm.nc", ["[[spill]]\nx = 1250\ny = 8600\nparticles = 2\n"], steps=2
    ).replace('variable = "mask"', 'variable = "mask"\nnorth = "up"')
    sim = Simulation(write_scenario(tmp_path, text), console=False)
    np.testing.assert_allclose(sim.engine.contamination_position, [[1.4, 1.4], [1.25, 1.25]])
    text = text.replace("particles = 2", "particles = 400\nradius = 600")
    sim = Simulation(write_scenario(tmp_path, text, "r.toml"), console=False)
    positions = np.asarray(sim.engine.contamination_position)
    x = 1000.0 * positions[1]
    y = 10000.0 - 1000.0 * positions[0]
    distance = np.hypot(x - 1250.0, y - 8600.0)
    assert distance.max() <= 600.0 and distance.max() > 570.0
