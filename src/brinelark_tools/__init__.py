"""Scenarios, forcing from files, recorded runs, pictures, ensembles,
exports and the ``brinelark`` command, on top of the compiled simulator
`brinelark`."""

import brinelark

# The name ensemble is the function; the module of the same name stays
# importable as brinelark_tools.ensemble for its parts.
from .ensemble import ensemble
from .envs.registration import register_when_imported as _register_environments
from .errors import ScenarioError
from .record import open_run, record, resume, run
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


# With Gymnasium installed (the "gym" extra), "brinelark/SpillSurvey-v0" is
# registered by name, when Gymnasium is first imported if it is not yet; the
# environments' code loads when one is made.
_register_environments()
