"""Scenarios, forcing from files, recorded runs and the `brinelark` command,
on top of the compiled simulator `brinelark`."""

import importlib
from typing import Any

import brinelark

from .envs.registration import register_when_imported as _register_environments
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


# With Gymnasium installed (the "gym" extra), "brinelark/SpillSurvey-v0" is
# registered by name, when Gymnasium is first imported if it is not yet; the
# environments' code loads when one is made.
_register_environments()


def __getattr__(name: str) -> Any:
    # The ensemble tools pull in more than a single run needs; loaded on use.
    # Importing the module binds its name here; the function takes it back.
    if name == "ensemble":
        function = importlib.import_module(".ensemble", __name__).ensemble
        globals()["ensemble"] = function
        return function
    raise AttributeError(f"module 'brinelark_tools' has no attribute {name!r}")
