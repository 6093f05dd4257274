"""Scenarios, forcing from files, recorded runs, pictures, ensembles,
exports and the ``brinelark`` command, on top of the compiled simulator
`brinelark`."""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

import brinelark

from .envs.registration import register_when_imported as _register_environments
from .errors import ScenarioError

if TYPE_CHECKING:
    from .ensembles import ensemble
    from .recording import open_run, record, resume, run
    from .scenario import Scenario
    from .simulation import Simulation

#: The package's version, the compiled module's own.
__version__: str = brinelark.__version__

__all__ = [
    "Scenario",
    "ScenarioError",
    "Simulation",
    "__version__",
    "ensemble",
    "open_run",
    "record",
    "resume",
    "run",
]

# The names loaded when first asked for, and the modules holding them:
# importing the package (as the command does) stays quick, and a program
# pays only for the parts it uses.
_LAZY = {
    "Scenario": ".scenario",
    "Simulation": ".simulation",
    "ensemble": ".ensembles",
    "open_run": ".recording",
    "record": ".recording",
    "resume": ".recording",
    "run": ".recording",
}


def __getattr__(name: str) -> Any:
    where = _LAZY.get(name)
    if where is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(where, __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))


# With Gymnasium installed (the "gym" extra), "brinelark/SpillSurvey-v0" is
# registered by name, when Gymnasium is first imported if it is not yet; the
# environments' code loads when one is made.
_register_environments()
