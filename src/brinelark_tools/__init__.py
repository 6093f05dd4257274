"""Scenarios, forcing from files, recorded runs and the `brinelark` command,
on top of the compiled simulator `brinelark`."""

import brinelark

# The name ensemble is the function; the module of the same name stays
# importable as brinelark_tools.ensemble for its parts.
from .ensemble import ensemble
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
