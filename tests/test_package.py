"""The package brinelark_tools: typed (a strict type check passes against the
module's stubs), each module importable on its own, the names it exports,
and the extras named when an optional dependency is missing."""

import pathlib
import subprocess
import sys
import tomllib

import pytest
from children import child_environment
from typecheck import strict_type_check

import brinelark
import brinelark_tools

ROOT = pathlib.Path(__file__).resolve().parent.parent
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
    "module", ["scenario", "forcing", "simulation", "record", "plot", "cli", "export", "viewer"]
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
