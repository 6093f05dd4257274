"""The viewer: its server on loopback answered over real HTTP, and its page
in a real headless Chromium (Debian's chromium and chromedriver, driven by
Selenium), checked against the values in the run and ensemble files.

Not run against the sanitized build: the browser is a process of its own
that the sanitizer's preloaded runtime would be forced into."""

import gzip
import http.client
import json
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from browser import chromium, executables
from children import as_from_a_terminal, child_environment

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")

from brinelark_tools import Scenario, ensemble, record  # noqa: E402
from brinelark_tools.viewer import Viewer, palette, reachability_note  # noqa: E402

pytestmark = pytest.mark.not_sanitized

ROWS, COLS = 12, 16
WATER = (207, 227, 241)
LAND = (216, 207, 181)

SCENARIO = """
[run]
steps = 12
seed = 5
seconds_per_step = 1800
start_time = 2026-03-01T06:00:00
[map]
{map}
[engine]
dt = 0.3
capacity = 3
fuel = 80
[wind]
east = 1.0
north = 0.5
[currents]
kind = "uniform"
east = 0.5
north = 0.0
[sources]
cells = [[6, 8]]
[output]
every = 4
positions = true
"""


def sea():
    water = np.ones((ROWS, COLS), dtype=np.int8)
    water[:, :2] = 0
    water[0, 10:] = 0
    return water


def write_scenario(folder, north="up", lon_order="east", coordinates=True):
    if coordinates:
        lat = 54.0 + 0.01 * np.arange(ROWS)
        lat = lat[::-1] if north == "up" else lat
        lon = 8.0 + 0.02 * np.arange(COLS)
        lon = lon[::-1] if lon_order == "west" else lon
        xr.Dataset(
            {"mask": (("lat", "lon"), sea())},
            coords={"lat": ("lat", lat), "lon": ("lon", lon)},
        ).to_netcdf(folder / "map.nc")
        table = 'file = "map.nc"\nvariable = "mask"'
    else:
        np.save(folder / "sea.npy", sea().astype(np.int32))
        table = f'file = "sea.npy"\nnorth = "{north}"\ncell_size = 500.0'
    (folder / "spill.toml").write_text(SCENARIO.format(map=table))
    return Scenario.load(folder / "spill.toml")


def recorded(folder, **kwargs):
    record(write_scenario(folder, **kwargs), folder / "run.nc", progress=False)
    return folder / "run.nc"


@pytest.fixture(scope="module")
def run_file(tmp_path_factory):
    return recorded(tmp_path_factory.mktemp("run"))


@pytest.fixture(scope="module")
def browser():
    chromium_path, driver_path = executables()
    if chromium_path is None or driver_path is None:
        pytest.skip("no chromium or chromedriver (set BRINELARK_CHROMIUM, BRINELARK_CHROMEDRIVER)")
    pytest.importorskip("selenium")
    with chromium() as driver:
        yield driver


def get(url, path):
    """A raw GET of ``path`` exactly as written (no client-side clean-up)."""
    host, port = url.removeprefix("http://").rstrip("/").rsplit(":", 1)
    connection = http.client.HTTPConnection(host, int(port), timeout=10)
    try:
        connection.putrequest("GET", path, skip_accept_encoding=True)
        connection.endheaders()
        response = connection.getresponse()
        body = response.read()
        if response.getheader("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        return response.status, body, response
    finally:
        connection.close()


# --- the server ---------------------------------------------------------------

TRAVERSALS = [
    "/../../../../etc/passwd",
    "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
    "/..%2f..%2f..%2fetc%2fpasswd",
    "//etc/passwd",
    "/etc/passwd",
    "/viewer.js/../../../../etc/passwd",
    "/api/../../../etc/passwd",
    "/api/info/../../run.nc",
    "/run.nc",
    "/spill.toml",
    "/index.html",
    "/static/viewer.js",
    "/api/",
    "/viewer.js%00.html",
    "/./viewer.css/.",
]


def test_only_the_page_and_its_data_are_served_and_anything_else_is_404(run_file):
    with Viewer(run_file) as viewer:
        assert viewer.url.startswith("http://127.0.0.1:")
        for path in ("/", "/viewer.js", "/viewer.css"):
            status, body, _ = get(viewer.url, path)
            assert status == 200 and body
        absolute = "/" + str(run_file).lstrip("/")
        for path in [*TRAVERSALS, absolute, "/" + str(pathlib.Path(__file__).resolve())]:
            status, body, _ = get(viewer.url, path)
            assert status == 404, path
            assert body == b"not found\n", path
        status, _, _ = get(viewer.url, "/api/frame?layer=../../etc/passwd&time=0")
        assert status == 400
        status, _, _ = get(viewer.url, "/api/value?layer=density&time=99&row=0&col=0")
        assert status == 400


def test_the_data_the_page_reads_are_the_files(run_file):
    with xr.open_dataset(run_file) as ds:
        density = ds["density"].values
        concentration = ds["concentration"].values
        counts = ds["particle_count"].values
        positions = ds["position"].values
        lat, lon = ds["lat"].values, ds["lon"].values
    with Viewer(run_file) as viewer:
        status, body, _ = get(viewer.url, "/api/info")
        info = json.loads(body)
        assert (info["rows"], info["cols"], info["kind"]) == (ROWS, COLS, "run")
        assert info["steps"] == [0, 4, 8, 12]
        assert info["times"][1] == "2026-03-01T08:00:00Z"
        assert info["coordinates"]["crs"] == "EPSG:4326"
        np.testing.assert_allclose(info["coordinates"]["y"], lat)
        np.testing.assert_allclose(info["coordinates"]["x"], lon)
        status, body, _ = get(viewer.url, "/api/land")
        assert np.array_equal(np.frombuffer(body, np.uint8).reshape(ROWS, COLS), 1 - sea())
        for t in range(4):
            status, body, response = get(viewer.url, f"/api/frame?layer=density&time={t}")
            codes = np.frombuffer(body, np.uint8).reshape(ROWS, COLS)
            vmax = float(response.getheader("X-Vmax"))
            assert vmax == 3.0  # the cell capacity
            expected = np.where(
                density[t] > 0, 1 + np.rint(254 * np.minimum(density[t] / vmax, 1)), 0
            )
            np.testing.assert_array_equal(codes, np.where(sea() == 1, expected, 0))
            status, body, _ = get(viewer.url, f"/api/particles?time={t}")
            start = counts[:t].sum()
            np.testing.assert_array_equal(
                np.frombuffer(body, np.float32).reshape(-1, 2),
                positions[start : start + counts[t]].astype(np.float32),
            )
        r, c = np.unravel_index(np.argmax(concentration[2]), concentration[2].shape)
        status, body, _ = get(viewer.url, f"/api/value?layer=concentration&time=2&row={r}&col={c}")
        found = json.loads(body)
        assert found["value"] == float(concentration[2, r, c])
        assert found["units"] == "particles per cell capacity"
        _, body, _ = get(viewer.url, "/api/value?layer=density&time=2&row=3&col=0")
        assert json.loads(body) == {"value": None, "land": True, "units": "particles"}


def test_frames_are_cached_and_made_only_when_asked(run_file, monkeypatch):
    with Viewer(run_file) as viewer:
        reads = []
        original = viewer.view._read

        def counted(layer, t):
            reads.append((layer.key, t))
            return original(layer, t)

        monkeypatch.setattr(viewer.view, "_read", counted)
        assert reads == [] and viewer.view.frames == {}  # opening read no frame
        for _ in range(3):
            get(viewer.url, "/api/frame?layer=density&time=1")
        assert reads == [("density", 1)]
        get(viewer.url, "/api/frame?layer=density&time=2")
        assert reads == [("density", 1), ("density", 2)]


@pytest.mark.parametrize(
    ("host", "warned"),
    [
        ("127.0.0.1", False),
        ("::1", False),
        ("localhost", False),
        ("0.0.0.0", True),
        ("10.1.2.3", True),
    ],
)
def test_listening_beyond_loopback_says_it_is_reachable_from_the_network(host, warned):
    note = reachability_note(host)
    assert (note is not None) == warned
    if warned:
        assert host in note and "reachable from the network" in note


def test_the_command_prints_the_address_serves_and_stops_on_ctrl_c(run_file):
    child = subprocess.Popen(
        [sys.executable, "-m", "brinelark_tools.cli", "view", str(run_file)],
        env=child_environment(),
        preexec_fn=as_from_a_terminal,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = child.stdout.readline()
        assert line.startswith(f"brinelark view: {run_file} at http://127.0.0.1:")
        url = line.split(" at ")[1].split()[0]
        status, body, _ = get(url, "/api/info")
        assert status == 200 and json.loads(body)["file"] == "run.nc"
        assert get(url, "/../run.nc")[0] == 404
    finally:
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    assert child.returncode == 0, err
    assert "warning" not in err


@pytest.mark.parametrize(
    ("args", "fragment"),
    [
        (["nowhere.nc"], "no run file nowhere.nc"),
        (["spill.toml"], "spill.toml"),
        (["run.nc", "--port", "70000"], "--port 70000"),
    ],
)
def test_bad_view_requests_exit_2_with_one_line(run_file, monkeypatch, capsys, args, fragment):
    from brinelark_tools.cli import main

    monkeypatch.chdir(run_file.parent)
    assert main(["view", *args]) == 2
    err = capsys.readouterr().err
    assert fragment in err and err.count("\n") == 1, err


# --- the page in a browser --------------------------------------------------------------


def load(driver, url):
    from selenium.webdriver.support.ui import WebDriverWait

    driver.get(url)
    WebDriverWait(driver, 30).until(
        lambda d: d.execute_script("return document.body.dataset.shown || ''")
    )
    driver.execute_script(
        "const box = document.getElementById('particles'); if (box.checked) box.click();"
    )
    return WebDriverWait(driver, 30)


def move_slider(driver, wait, t, layer="density"):
    driver.execute_script(
        "const s = document.getElementById('slider'); s.value = arguments[0];"
        "s.dispatchEvent(new Event('input'));",
        t,
    )
    wait.until(lambda d: d.execute_script("return document.body.dataset.shown") == f"{layer}@{t}")


def pick_layer(driver, wait, key):
    from selenium.webdriver.support.ui import Select

    Select(driver.find_element("id", "layer")).select_by_value(key)
    wait.until(lambda d: d.execute_script("return document.body.dataset.shown").startswith(key))


def pixel(driver, row, col):
    """The colour the map canvas shows at the centre of cell (row, col)."""
    return tuple(
        driver.execute_script(
            "const p = window.viewer.screenOf(arguments[0], arguments[1]);"
            "const c = document.getElementById('map').getContext('2d');"
            "return Array.from(c.getImageData(Math.floor(p.x), Math.floor(p.y), 1, 1).data)"
            ".slice(0, 3);",
            row,
            col,
        )
    )


def point_at(driver, wait, key, t, row, col):
    """Moves the pointer over cell (row, col) and waits for the readout of it."""
    from selenium.webdriver.common.action_chains import ActionChains

    canvas = driver.find_element("id", "map")
    x, y = driver.execute_script(
        "const p = window.viewer.screenOf(arguments[0], arguments[1]); return [p.x, p.y];", row, col
    )
    size = canvas.size
    ActionChains(driver).move_to_element_with_offset(
        canvas, int(x - size["width"] / 2), int(y - size["height"] / 2)
    ).perform()
    wait.until(
        lambda d: (
            d.execute_script("return document.body.dataset.readout") == f"{key}@{t}:{row},{col}"
        )
    )
    return {
        name: driver.find_element("id", name).text for name in ("where", "cell", "value", "when")
    }


def colour_of(value, vmax, name="oil"):
    """The colour a value is drawn in, worked out from the palette's definition:
    the 1 + round(254 * min(v / vmax, 1))-th colour."""
    level = 1 + int(np.rint(254 * min(max(value, 0) / vmax, 1)))
    return tuple(int(v) for v in palette(name)[level])


def severe(driver):
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def oil_cells(density):
    """A water cell with oil at one time and none at another, and those times."""
    times = density.shape[0]
    for t in range(times):
        for u in range(times):
            moved = (density[t] > 0) & (density[u] == 0)
            if moved.any():
                r, c = np.argwhere(moved)[0]
                return int(t), int(u), int(r), int(c)
    raise AssertionError("the oil never moved")


@pytest.mark.parametrize(
    "layout",
    [
        {"north": "up"},
        {"north": "down", "lon_order": "west"},
        {"north": "down", "coordinates": False},
    ],
    ids=["north-up", "north-down-lon-west", "no-coordinates"],
)
def test_the_slider_shows_each_times_oil_and_the_pointer_reads_the_files_value(
    browser, tmp_path, layout
):
    path = recorded(tmp_path, **layout)
    with xr.open_dataset(path) as ds:
        density = ds["density"].values
        concentration = ds["concentration"].values
        lat = ds["lat"].values if "lat" in ds.coords else None
        lon = ds["lon"].values if "lon" in ds.coords else None
    t, u, r, c = oil_cells(density)
    browser.get_log("browser")
    with Viewer(path) as viewer:
        wait = load(browser, viewer.url)
        move_slider(browser, wait, t)
        assert pixel(browser, r, c) == colour_of(density[t, r, c], 3.0)
        assert pixel(browser, 3, 0) == LAND
        move_slider(browser, wait, u)
        assert pixel(browser, r, c) == WATER
        move_slider(browser, wait, t)
        readout = point_at(browser, wait, "density", t, r, c)
        assert readout["cell"] == f"row {r}, col {c}"
        assert readout["value"] == f"{density[t, r, c]} particles"
        assert f"step {4 * t}" in readout["when"]
        if lat is not None:
            assert readout["where"] == f"{lat[r]:.4f}°N {lon[c]:.4f}°E"
        else:
            assert readout["where"] == "not georeferenced"
        # a float value: the file's to six significant digits
        pick_layer(browser, wait, "concentration")
        r2, c2 = np.unravel_index(np.argmax(concentration[t]), concentration[t].shape)
        readout = point_at(browser, wait, "concentration", t, int(r2), int(c2))
        shown, units = readout["value"].split(" ", 1)
        assert float(shown) == float(f"{float(concentration[t, r2, c2]):.6g}")
        assert units == "particles per cell capacity"
        assert pixel(browser, int(r2), int(c2)) == colour_of(float(concentration[t, r2, c2]), 1.0)
    assert severe(browser) == []


def test_particles_show_and_hide(browser, run_file):
    with xr.open_dataset(run_file) as ds:
        counts = ds["particle_count"].values
        position = ds["position"].values[counts[:-1].sum()]
    row, col = (float(v) for v in position)
    with Viewer(run_file) as viewer:
        wait = load(browser, viewer.url)
        at = (
            "const p = window.viewer.toScreen(arguments[0], arguments[1]);"
            "const c = document.getElementById('map').getContext('2d');"
            "return Array.from(c.getImageData(Math.floor(p.x), Math.floor(p.y), 1, 1).data)"
            ".slice(0, 3);"
        )
        hidden = browser.execute_script(at, row, col)
        browser.find_element("id", "particles").click()
        wait.until(lambda d: d.execute_script("return window.viewer.state.points !== null"))
        assert browser.execute_script(at, row, col) == [17, 17, 17]  # a dot at the particle
        assert hidden != [17, 17, 17]
    assert severe(browser) == []


def test_play_moves_through_the_times_and_pause_stops(browser, run_file):
    with Viewer(run_file) as viewer:
        wait = load(browser, viewer.url)
        move_slider(browser, wait, 0)
        browser.find_element("id", "play").click()
        wait.until(lambda d: d.execute_script("return document.body.dataset.shown") == "density@2")
        browser.find_element("id", "play").click()
        stopped = browser.execute_script("return window.viewer.state.time")
        time.sleep(0.6)
        assert browser.execute_script("return window.viewer.state.time") == stopped
        assert browser.find_element("id", "time-label").text.startswith("2026-03-01")
    assert severe(browser) == []


def test_a_forbidden_path_asked_by_the_page_gets_404(browser, run_file):
    with Viewer(run_file) as viewer:
        load(browser, viewer.url)
        statuses = browser.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "Promise.all(arguments[0].map((p) => fetch(p).then((r) => r.status))).then(done);",
            ["/%2e%2e/%2e%2e/etc/passwd", "/..%2f..%2fetc%2fpasswd", "/run.nc", "/etc/passwd"],
        )
        assert statuses == [404, 404, 404, 404]
        browser.get(viewer.url + "..%2f..%2fetc%2fpasswd")
        assert browser.find_element("tag name", "body").text == "not found"
    browser.get_log("browser")  # the 404s asked for on purpose


def test_an_ensemble_shows_probability_and_arrival_with_legends(browser, tmp_path):
    scenario = write_scenario(tmp_path)
    odds = ensemble(scenario, 6, seed=2, executor=2, output_every=4)
    odds.to_netcdf(tmp_path / "ensemble.nc")
    probability = odds["probability"].values
    arrival = odds["arrival"].values
    with Viewer(tmp_path / "ensemble.nc") as viewer:
        wait = load(browser, viewer.url)
        assert browser.find_element("id", "legend-title").text == "probability of oil"
        assert browser.find_element("id", "legend-top").text == "100 %"
        r, c = 6, 8  # the source's cell: oiled in every member
        assert probability[r, c] == 1.0
        assert pixel(browser, r, c) == colour_of(1.0, 1.0, "probability")
        readout = point_at(browser, wait, "probability", 3, r, c)
        assert readout["value"] == "1 fraction of members"
        pick_layer(browser, wait, "arrival_p50")
        assert browser.find_element("id", "legend-units").text == "hours after the start"
        reached = np.argwhere(~np.isnan(arrival[1]) & (arrival[1] > 0))
        r, c = (int(v) for v in reached[0])
        hours = arrival[1, r, c] * 0.5
        assert pixel(browser, r, c) == colour_of(hours, 12 * 0.5, "arrival")
        readout = point_at(browser, wait, "arrival_p50", 3, r, c)
        assert float(readout["value"].split()[0]) == float(f"{hours:.6g}")
        never = np.argwhere(np.isnan(arrival[1]) & (sea() == 1))
        if len(never):
            assert pixel(browser, *(int(v) for v in never[0])) == WATER
    assert severe(browser) == []


def test_a_projected_maps_readout_gives_latitude_and_longitude(tmp_path):
    pyproj = pytest.importorskip("pyproj")
    np.save(tmp_path / "sea.npy", sea().astype(np.int32))
    table = (
        'file = "sea.npy"\nnorth = "down"\ncell_size = 250.0\ncrs = "EPSG:32632"\n'
        "origin = [440000.0, 6000000.0]"
    )
    (tmp_path / "spill.toml").write_text(SCENARIO.format(map=table))
    record(Scenario.load(tmp_path / "spill.toml"), tmp_path / "run.nc", progress=False)
    with Viewer(tmp_path / "run.nc") as viewer:
        info = json.loads(get(viewer.url, "/api/info")[1])
        assert info["coordinates"]["crs"] == "EPSG:32632"
        assert info["coordinates"]["y"][:2] == [6000125.0, 6000375.0]  # north down: rising
        found = json.loads(get(viewer.url, "/api/value?layer=density&time=0&row=6&col=8")[1])
    # the centre of cell (6, 8): 8.5 cells east of the corner, 6.5 cells north of it
    lon, lat = pyproj.Transformer.from_crs("EPSG:32632", "EPSG:4326", always_xy=True).transform(
        440000.0 + 8.5 * 250, 6000000.0 + 6.5 * 250
    )
    assert (found["lat"], found["lon"]) == (lat, lon)
    assert found["value"] >= 1  # the source's cell at step 0


def test_a_spill_with_a_volume_shows_its_mass_per_area_first(tmp_path):
    write_scenario(tmp_path)
    text = (tmp_path / "spill.toml").read_text()
    text = text.replace(
        "[sources]\ncells = [[6, 8]]", "[[spill]]\ncell = [6, 8]\nparticles = 40\nvolume = 12.0"
    )
    (tmp_path / "spill.toml").write_text(text)
    record(Scenario.load(tmp_path / "spill.toml"), tmp_path / "run.nc", progress=False)
    with xr.open_dataset(tmp_path / "run.nc") as ds:
        per_area = ds["oil_mass_per_area"].values
    with Viewer(tmp_path / "run.nc") as viewer:
        info = json.loads(get(viewer.url, "/api/info")[1])
        assert [layer["key"] for layer in info["layers"]][:2] == ["oil", "thickness"]
        assert info["layers"][0]["units"] == "kg m-2"
        _, body, response = get(viewer.url, "/api/frame?layer=oil&time=1")
        vmax = float(response.getheader("X-Vmax"))
        assert vmax == float(np.nanmax(np.where(sea() == 1, per_area[-1], np.nan)))
        codes = np.frombuffer(body, np.uint8).reshape(ROWS, COLS)
        r, c = np.argwhere((per_area[1] > 0) & (sea() == 1))[0]
        value = float(per_area[1, r, c])
        assert codes[r, c] == 1 + int(np.rint(254 * min(value / vmax, 1)))
        found = json.loads(get(viewer.url, f"/api/value?layer=oil&time=1&row={r}&col={c}")[1])
        assert found["value"] == value and found["units"] == "kg m-2"
