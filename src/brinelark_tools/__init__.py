"""Scenarios, forcing from files, recorded runs and the `brinelark` command,
on top of the compiled simulator `brinelark`."""

import importlib
from typing import Any

import brinelark

from .record import open_run, record, run
from .scenario import Scenario, ScenarioError
from .simulation import Simulation

__version__: str = brinelark.__version__

__all__ = [
    "Scenario",
    "ScenarioError",
    "Simulation",
    "__version__",
    "ensemble",
    "open_run",
    "record",
    "run",
]


def __getattr__(name: str) -> Any:
    # The ensemble tools pull in more than a single run needs; loaded on use.
    # Importing the module binds its name here; the function takes it back.
    if name == "ensemble":
        function = importlib.import_module(".ensemble", __name__).ensemble
        globals()["ensemble"] = function
        return function
    raise AttributeError(f"module 'brinelark_tools' has no attribute {name!r}")
