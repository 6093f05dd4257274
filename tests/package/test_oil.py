"""Oil in physical units: the cells' areas, oil per area and thickness in
the run file, the amounts that add up at every output time, gamma and the
capacity from the diffusivity and the thickness, and the goals that make
the answer independent of the numbers of particles and the step."""

import math
import textwrap

import numpy as np
import pytest
from scenarios import write_map

from brinelark_tools import Scenario, ScenarioError
from brinelark_tools.cli import main
from brinelark_tools.recording import open_run, record
from brinelark_tools.simulation import Simulation

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")

R_EARTH = 6_371_008.8


def sea_scenario(folder, spills, *, particles_note="", engine="", steps=12, seconds=600.0):
    """A 40 x 60 sea of 100 m cells, land along its west edge and an
    island; currents 0.1 m/s east."""
    grid = np.ones((40, 60), dtype=int)
    grid[:, :2] = 0
    grid[15:20, 30:34] = 0
    write_map(folder / "sea.csv", grid)
    return Scenario.from_toml(
        textwrap.dedent(f"""\
        [run]
        steps = {steps}
        seed = 5
        seconds_per_step = {seconds}
        [map]
        file = "sea.csv"
        cell_size = 100.0
        north = "up"
        [engine]
        dt = 1.0
        kw = 0.0
        kc = 1.0
        {engine}
        [wind]
        row = 0.0
        col = 0.0
        [currents]
        kind = "uniform"
        east = 0.1
        north = 0.0
        """)
        + "\n".join(textwrap.dedent(s) for s in spills),
        base_dir=folder,
    )


# --- the cells' areas on a latitude/longitude map, and amounts that add up ---------


def test_oil_in_the_run_adds_up_at_every_output_time(tmp_path):
    """On a latitude/longitude map, where a cell's area shrinks with the
    latitude: the cell areas against the sphere's own bands, the oil per
    area times the area summed over the map against the particles on it,
    the released amount against the spills' volumes, and released =
    afloat + off the map, in kg, at every output time, while oil leaves
    through the map's east edge."""
    lat = 60.0 + 0.01 * np.arange(30)
    lon = 5.0 + 0.02 * np.arange(25)
    mask = np.ones((30, 25), dtype=np.int8)
    mask[:, :2] = 0
    xr.Dataset(
        {
            "mask": (("lat", "lon"), mask),
            "u": (("lat", "lon"), np.full((30, 25), 0.3)),
            "v": (("lat", "lon"), np.zeros((30, 25))),
        },
        coords={"lat": lat, "lon": lon},
    ).to_netcdf(tmp_path / "fjord.nc")
    (tmp_path / "fjord.toml").write_text(
        textwrap.dedent("""\
        [run]
        steps = 40
        seed = 4
        seconds_per_step = 900.0
        start_time = 2025-01-01T00:00:00
        [map]
        file = "fjord.nc"
        variable = "mask"
        cell_size = 1000.0
        [engine]
        dt = 1.0
        kw = 0.0
        diffusivity = 5.0
        max_thickness = 0.01
        [wind]
        east = 0.0
        north = 0.0
        [currents]
        kind = "file"
        file = "fjord.nc"
        [output]
        every = 4
        [[spill]]
        name = "a"
        lat = 60.105
        lon = 5.3
        radius = 800
        duration = 10800
        particles = 900
        volume = 120.0
        density = 870
        [[spill]]
        lat = 60.2
        lon = 5.4
        start = 2025-01-01T02:00:00
        particles = 300
        mass = 50.0
        """)
    )
    summary = record(tmp_path / "fjord.toml", tmp_path / "run.nc", progress=False)
    with open_run(tmp_path / "run.nc") as ds:
        area = ds["cell_area"].values
        # The band between the rows' edges on the sphere, over a column's width.
        edges = np.radians(np.concatenate([[59.995], lat + 0.005]))
        band = R_EARTH**2 * math.radians(0.02) * (np.sin(edges[1:]) - np.sin(edges[:-1]))
        np.testing.assert_allclose(area, np.broadcast_to(band[:, None], area.shape), rtol=1e-5)
        assert ds["oil_mass_per_area"].attrs["units"] == "kg m-2"
        assert ds["oil_thickness"].attrs["units"] == "m"
        assert ds["cell_area"].attrs["standard_name"] == "cell_area"
        per_particle = ds["spill_particle_mass"].values
        np.testing.assert_allclose(per_particle, [120.0 * 870 / 900, 50_000.0 / 300])
        released = ds["spill_released"].values @ per_particle
        afloat = ds["spill_afloat"].values @ per_particle
        on_map = (ds["oil_mass_per_area"].values.astype(np.float64) * area).sum(axis=(1, 2))
        np.testing.assert_allclose(on_map, afloat, rtol=1e-5)
        assert np.all(afloat <= released + 1e-9)
        # Every particle of a spill is one of its own or has left the map.
        particles = ds["particles"].values
        np.testing.assert_array_equal(ds["spill_afloat"].values.sum(axis=1), particles)
        thickness = (ds["oil_thickness"].values.astype(np.float64) * area).sum(axis=(1, 2))
        volumes = ds["spill_afloat"].values @ ds["spill_particle_volume"].values
        np.testing.assert_allclose(thickness, volumes, rtol=1e-5)
        final = ds["spill_released"].values[-1]
        assert final.tolist() == [900, 300]
        assert released[-1] == pytest.approx(120.0 * 870 + 50_000.0)
        gone = released - afloat
        assert gone[-1] > 0  # oil drifted out through the east edge
    assert summary.released == 1200 and summary.left_map == 1200 - summary.alive
    text = "\n".join(summary.notes)
    assert "spill 1 ('a'): released 120 m³" in text
    assert "spill 2: released 50 t" in text


def test_info_and_summary_report_amounts_in_the_spills_units(tmp_path, capsys):
    scenario = sea_scenario(
        tmp_path,
        [
            "[[spill]]\ncell = [20, 50]\nparticles = 400\nmass = 2.0\n",
            "[[spill]]\ncell = [5, 10]\nduration = 3600\nparticles = 100\nvolume = 4.0\n",
        ],
        engine="gamma = 0.1\ncapacity = 1000",
        steps=30,
    )
    scenario.save(tmp_path / "s.toml")
    out = tmp_path / "out"
    assert main(["run", str(tmp_path / "s.toml"), "--out", str(out), "--no-pictures"]) == 0
    printed = capsys.readouterr().out
    # 0.1 m/s for 5 hours carries the first spill 18 km east, off the map.
    assert "spill 1: released 2 t, afloat 0 t, off the map 2 t (400 particles)" in printed
    assert "spill 2: released 4 m³, afloat 4 m³, off the map 0 m³ (100 particles)" in printed
    assert "fuel left" not in printed
    assert main(["info", str(out / "run.nc")]) == 0
    info = capsys.readouterr().out
    assert "at the end: spill 1: released 2 t, afloat 0 t, off the map 2 t" in info
    assert "shore " in info and "first landfall" in info


# --- gamma and the capacity from physical values --------------------------------------


def test_diffusivity_gives_the_random_walk_its_variance(tmp_path):
    """One step of 600 s with K = 3 m2/s on 100 m cells: each coordinate's
    jump has variance 2 K dt / side^2 = 0.36 cells^2."""
    scenario = sea_scenario(
        tmp_path,
        ["[[spill]]\ncell = [20, 15]\nparticles = 20000\nvolume = 1.0\n"],
        engine="diffusivity = 3.0\ncapacity = 100000",
        steps=1,
    ).replace(**{"currents.east": 0.0})
    sim = Simulation(scenario, console=False)
    assert sim.gamma == pytest.approx(math.sqrt(1.5 * 3.0 * 600.0) / 100.0, rel=1e-15)
    assert "engine.diffusivity 3 m2 s-1" in sim.gamma_reason
    sim.advance(1)
    positions = np.asarray(sim.engine.contamination_position)
    variance = positions.var(axis=1)
    np.testing.assert_allclose(variance, 2 * 3.0 * 600.0 / 100.0**2, rtol=0.03)


@pytest.mark.parametrize(
    ("limit", "particles", "expected"),
    [
        # floor(thickness * area / volume per particle), area 100 m x 100 m
        ("max_thickness = 0.001", 1000, 500),  # 20 m3 / 1000 = 0.02 m3 each
        ("max_thickness = 0.001", 4000, 2000),  # four times the particles
        ("max_thickness = 0.0000001", 1000, 1),  # never below 1
        ("max_mass_per_area = 0.5", 1000, 250),  # 20 m3 * 1000 kg/m3 / 1000 = 20 kg each
    ],
)
def test_capacity_from_a_thickness_or_a_mass_per_area(tmp_path, limit, particles, expected):
    scenario = sea_scenario(
        tmp_path,
        [f"[[spill]]\ncell = [20, 15]\nparticles = {particles}\nvolume = 20.0\ndensity = 1000\n"],
        engine=limit,
    )
    sim = Simulation(scenario, console=False)
    assert sim.capacity == expected
    assert sim.engine.max_contamination_value == expected


def test_the_run_file_says_which_gamma_and_capacity_and_why(tmp_path):
    scenario = sea_scenario(
        tmp_path,
        ["[[spill]]\ncell = [20, 15]\nparticles = 100\nvolume = 1.0\n"],
        engine="diffusivity = 1.0\nmax_thickness = 0.0005",
        steps=2,
    )
    record(scenario, tmp_path / "run.nc", progress=False)
    with open_run(tmp_path / "run.nc") as ds:
        assert ds.attrs["gamma"] == pytest.approx(math.sqrt(900.0) / 100.0)
        assert ds.attrs["capacity"] == 500
        assert "engine.diffusivity" in ds.attrs["gamma_reason"]
        assert "engine.max_thickness" in ds.attrs["capacity_reason"]


@pytest.mark.parametrize(
    ("engine", "key", "message"),
    [
        ("diffusivity = 1.0\ngamma = 0.5", "engine.diffusivity", "not both"),
        ("max_thickness = 0.001\ncapacity = 5", "engine.max_thickness", "not both"),
        ("max_thickness = 0.001", "engine.max_thickness", "needs volume or mass"),
        ("diffusivity = -1.0", "engine.diffusivity", "must not be negative"),
    ],
)
def test_physical_parameters_refused(tmp_path, engine, key, message):
    with pytest.raises(ScenarioError) as caught:
        sea_scenario(tmp_path, ["[[spill]]\ncell = [20, 15]\nparticles = 10\n"], engine=engine)
    assert caught.value.key == key and message in str(caught.value)


# --- independent of the numbers of particles and the step ------------------------------


def slick(tmp_path, particles, seconds):
    """12 hours of one instantaneous spill of 50 m3 with K = 2 m2/s and a
    current of 0.08 m/s east and 0.02 m/s north, capacity from 2 mm."""
    grid = np.ones((80, 160), dtype=int)
    grid[:, :2] = 0
    grid[60:, 100:110] = 0
    write_map(tmp_path / "open.csv", grid)
    scenario = Scenario.from_toml(
        textwrap.dedent(f"""\
        [run]
        steps = {int(12 * 3600 / seconds)}
        seed = 3
        seconds_per_step = {seconds}
        [map]
        file = "open.csv"
        cell_size = 100.0
        north = "up"
        [engine]
        dt = 1.0
        kw = 0.0
        kc = 1.0
        diffusivity = 2.0
        max_thickness = 0.002
        [wind]
        row = 0.0
        col = 0.0
        [currents]
        kind = "uniform"
        east = 0.08
        north = 0.02
        [[spill]]
        cell = [40, 30]
        particles = {particles}
        volume = 50.0
        """),
        base_dir=tmp_path,
    )
    sim = Simulation(scenario, console=False)
    sim.advance(scenario.run.steps)
    positions = np.array(sim.engine.contamination_position)
    thickness = np.zeros((80, 160))
    cells = positions.astype(int)
    np.add.at(thickness, (cells[0], cells[1]), 50.0 / particles / 100.0**2)
    return {
        "area": int(np.count_nonzero(thickness > 1e-6)),  # cells above 1 micrometre
        "spread": float(np.sqrt(positions.var(axis=1).sum())),
        "centre": positions.mean(axis=1),
    }


@pytest.mark.not_sanitized
def test_the_answer_does_not_hang_on_particles_or_step(tmp_path):
    base = slick(tmp_path, 20_000, 600.0)
    more = slick(tmp_path, 80_000, 600.0)
    short = slick(tmp_path, 80_000, 300.0)
    long = slick(tmp_path, 80_000, 1200.0)
    assert more["area"] == pytest.approx(base["area"], rel=0.10)
    assert short["spread"] == pytest.approx(long["spread"], rel=0.05)
    # The drift alone carries the centre 34.56 cells east and 8.64 rows
    # north of the cell centre (40.5, 30.5) it starts at.
    expected = np.array([40.5 - 8.64, 30.5 + 34.56])
    for run in (base, more, short, long):
        np.testing.assert_allclose(run["centre"], expected, atol=0.1)
    np.testing.assert_allclose(more["centre"], base["centre"], atol=0.1)
    np.testing.assert_allclose(short["centre"], long["centre"], atol=0.1)
    # And the spread is the random walk's: sqrt(2 * 2 K t) / side in all.
    assert base["spread"] == pytest.approx(math.sqrt(4 * 2.0 * 12 * 3600) / 100.0, rel=0.05)
