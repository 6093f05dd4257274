"""The package brinelark_tools: typed (a strict type check passes against the
module's stubs), each module importable on its own, the names it exports,
and the extras named when an optional dependency is missing."""

import ast
import pathlib
import subprocess
import sys
import tomllib

import pytest
from children import child_environment
from typecheck import strict_type_check

import brinelark
import brinelark_tools

ROOT = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "src" / "brinelark_tools"


def test_exports():
    for name in (
        "Scenario",
        "ScenarioError",
        "Simulation",
        "run",
        "record",
        "open_run",
    ):
        assert hasattr(brinelark_tools, name), name
    assert brinelark_tools.__version__ == brinelark.__version__
    assert issubclass(brinelark_tools.ScenarioError, ValueError)
    assert (PACKAGE / "py.typed").exists()


@pytest.mark.parametrize(
    "module", ["scenario", "forcing", "simulation", "recording", "plot", "cli", "export", "viewer"]
)
def test_each_module_imports_on_its_own(module):
    done = subprocess.run(
        [sys.executable, "-c", f"import brinelark_tools.{module}"],
        env=child_environment(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr


# Optional or heavy packages that importing the package or the command must
# not load: each is loaded where it is used.
HEAVY = (
    "xarray",
    "pandas",
    "matplotlib",
    "dask",
    "distributed",
    "netCDF4",
    "h5netcdf",
    "zarr",
    "cftime",
    "scipy",
    "pint",
    "geopandas",
    "shapely",
    "pyproj",
    "rasterio",
    "fiona",
    "pyogrio",
    "torch",
    "gymnasium",
    "tqdm",
)

LOADED = f"""
import sys
heavy = {HEAVY!r}
print(sorted({{m.split(".")[0] for m in sys.modules}} & set(heavy)))
"""


def loaded_after(code):
    """The heavy packages loaded in a fresh process after `code`."""
    done = subprocess.run(
        [sys.executable, "-c", code + LOADED],
        env=child_environment(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()[-1]


@pytest.mark.parametrize(
    "code",
    [
        "import brinelark_tools",
        "import brinelark_tools.cli",
        "from brinelark_tools import Scenario, Simulation, record, run, open_run, resume",
    ],
)
def test_importing_the_package_or_the_command_loads_no_heavy_package(code):
    assert loaded_after(code) == "[]"


def test_a_run_reading_no_file_loads_no_heavy_package_before_its_first_step(tmp_path):
    # netCDF4 (with its cftime) writes the file; xarray and the rest wait
    # until something needs them.
    import numpy as np

    np.save(tmp_path / "sea.npy", np.ones((20, 30), dtype=np.int32))
    (tmp_path / "s.toml").write_text(
        '[run]\nsteps = 5\nseed = 1\n[map]\nfile = "sea.npy"\n[sources]\ncells = [[10, 15]]\n'
    )
    code = f"""
import sys
import brinelark
first = brinelark.brinelark.advance
seen = []
def advance(self, *args):
    seen.append(sorted({{m.split(".")[0] for m in sys.modules}} & set({HEAVY!r})))
    brinelark.brinelark.advance = first
    return first(self, *args)
brinelark.brinelark.advance = advance
from brinelark_tools.cli import main
status = main(["run", "s.toml", "--out", "out", "--no-progress", "--no-pictures"])
assert status == 0, status
print(seen[0])
"""
    done = subprocess.run(
        [sys.executable, "-c", code],
        cwd=tmp_path,
        env=child_environment(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    # The writer may have loaded the file library by then, and only it.
    assert set(ast.literal_eval(done.stdout.splitlines()[-1])) <= {"cftime", "netCDF4"}
    assert (tmp_path / "out" / "run.nc").is_file()


def test_lazy_names_are_the_package_functions_and_classes():
    # The package's functions are never hidden by a module of theirs: the
    # recorded run's parts are the package recording and the ensemble's the
    # package ensembles, so both functions and both packages stay reachable
    # whatever is imported first.
    code = """
import brinelark_tools.recording, brinelark_tools.ensembles
import brinelark_tools as b
from brinelark_tools.recording import record, Layout
from brinelark_tools.recording.layout import Layout as Home
assert b.recording.Layout is Layout is Home
from brinelark_tools.ensembles import ensemble
from brinelark_tools.scenario import Scenario
assert b.record is record and callable(b.record), b.record
assert b.ensemble is ensemble and callable(b.ensemble), b.ensemble
assert b.ensembles.tally.Tally is not None and b.ensembles.ensemble is ensemble
assert b.Scenario is Scenario
assert set(b.__all__) <= set(dir(b)), set(b.__all__) - set(dir(b))
assert all(getattr(b, name) is not None for name in b.__all__)
try:
    b.no_such_name
except AttributeError as error:
    assert "no_such_name" in str(error), error
else:
    raise AssertionError("no AttributeError")
"""
    assert loaded_after(code).startswith("[")


BLOCK = """\
import importlib.abc, sys
class Block(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in {blocked!r}:
            raise ImportError(f"No module named {{name!r}}")
sys.meta_path.insert(0, Block())
"""


@pytest.mark.parametrize(
    "blocked, code, extra",
    [
        (["zarr"], "record(s, 'out/run.zarr', progress=False)", "zarr"),
        (["netCDF4"], "record(s, 'out/run.nc', progress=False)", "netcdf"),
        (
            ["matplotlib"],
            "import brinelark_tools.plot as p; p.plot_time(run(s), 0)",
            "plot",
        ),
        (
            ["rasterio"],
            "from brinelark_tools.export import export; export(run(s), 'out/x.tif')",
            "gis",
        ),
        (
            ["geopandas"],
            "from brinelark_tools.export import export; export(run(s), 'out/x.kml')",
            "gis",
        ),
    ],
)
def test_a_missing_optional_dependency_names_its_extra(tmp_path, blocked, code, extra):
    import numpy as np

    np.save(tmp_path / "sea.npy", np.ones((5, 6), dtype=np.int32))
    (tmp_path / "s.toml").write_text('[run]\nsteps = 2\nseed = 1\n[map]\nfile = "sea.npy"\n')
    (tmp_path / "out").mkdir()
    script = BLOCK.format(blocked=blocked) + (
        f"from brinelark_tools import Scenario, record, run\ns = Scenario.load('s.toml')\n{code}\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script],
        cwd=tmp_path,
        env=child_environment(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode != 0
    assert f"pip install 'brinelark[{extra}]'" in done.stderr


def test_pyproject_declares_the_package_its_extras_and_the_command():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    assert set(project["project"]["dependencies"]) == {"numpy", "xarray"}
    assert set(project["project"]["optional-dependencies"]) == {
        "netcdf",
        "zarr",
        "plot",
        "dask",
        "gym",
        "gis",
        "docs",
        "learn",
    }
    assert project["project"]["scripts"] == {"brinelark": "brinelark_tools.cli:main"}
    assert project["tool"]["scikit-build"]["wheel"]["packages"] == ["src/brinelark_tools"]


# A check of the source text alone, which one run is enough for.
@pytest.mark.not_sanitized
def test_strict_type_check_of_the_package(tmp_path):
    checked = strict_type_check(tmp_path, PACKAGE, timeout=600)
    assert checked.returncode == 0, checked.stdout + checked.stderr
