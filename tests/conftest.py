"""Shared test setup.

The tests import the module `brinelark` that `./dev test` puts on PYTHONPATH:
build/release/python, then, in a second run, the sanitized build in
build/asan/python. That second run sets BRINELARK_SANITIZED=1; a test that
does not belong in it (too slow under the sanitizers, or one that measures
memory or time) is marked `@pytest.mark.not_sanitized`; a module that needs
to know reads `support.SANITIZED`.

Run without ./dev (plain `python3.14 -m pytest`), the tests fall back to the
release build when no other brinelark is importable, and to src/ for the
package brinelark_tools.
"""

import importlib.util
import pathlib
import sys

import pytest
from support import SANITIZED, assert_sound
from tally import WorkerTallies

if importlib.util.find_spec("brinelark") is None:
    sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "build/release/python"))
if importlib.util.find_spec("brinelark_tools") is None:
    sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "src"))


@pytest.fixture
def console(capfd):
    """The engine's console: it writes to the process's standard output, so
    `console.readouterr().out` holds the lines printed since the last read."""
    capfd.readouterr()
    return capfd


@pytest.fixture
def sound():
    """`sound(sim, grid)` fails unless the scenario is sound (support.assert_sound)."""
    return assert_sound


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "not_sanitized: skip this test in the run against the sanitized build"
    )
    if not hasattr(config, "workerinput"):
        config.pluginmanager.register(WorkerTallies(), "brinelark-worker-tallies")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason="not run against the sanitized build")
    for item in items:
        if "not_sanitized" in item.keywords:
            item.add_marker(skip)
