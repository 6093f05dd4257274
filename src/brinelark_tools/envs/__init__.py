"""Gymnasium environments on the engine: drones surveying a drifting spill.

- `SpillSurveyEnv`, registered as "brinelark/SpillSurvey-v0":
  `gymnasium.make("brinelark/SpillSurvey-v0", scenario=...)`.
- `SpillSurveyVectorEnv`, many of them stepped at once; also what
  `gymnasium.make_vec("brinelark/SpillSurvey-v0", num_envs=n)` gives.
- `SpillSurveyParallelEnv`, one observation, action and reward per drone,
  in the shape of the parallel multi-agent API (PettingZoo's `ParallelEnv`).

They need Gymnasium (the "gym" extra). `import brinelark_tools` registers the
id by name only (at once when Gymnasium is loaded, else right after it is
first imported), so `gymnasium.make("brinelark/SpillSurvey-v0")` works after
it, and `gymnasium.make("brinelark_tools.envs:brinelark/SpillSurvey-v0")`
works on its own. The environments' code loads when one is made or named
here.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from brinelark_tools.envs.registration import ENV_ID, register

if TYPE_CHECKING:
    from brinelark_tools.envs.env import SpillSurveyEnv
    from brinelark_tools.envs.parallel import SpillSurveyParallelEnv
    from brinelark_tools.envs.rewards import DEFAULT_WEIGHTS, TERMS, Rewards
    from brinelark_tools.envs.survey import MOVE_NAMES, MOVES
    from brinelark_tools.envs.vector import SpillSurveyVectorEnv

__all__ = [
    "DEFAULT_WEIGHTS",
    "ENV_ID",
    "MOVES",
    "MOVE_NAMES",
    "TERMS",
    "Rewards",
    "SpillSurveyEnv",
    "SpillSurveyParallelEnv",
    "SpillSurveyVectorEnv",
    "register",
]

_LAZY = {
    "SpillSurveyEnv": "brinelark_tools.envs.env",
    "SpillSurveyVectorEnv": "brinelark_tools.envs.vector",
    "SpillSurveyParallelEnv": "brinelark_tools.envs.parallel",
    "Rewards": "brinelark_tools.envs.rewards",
    "TERMS": "brinelark_tools.envs.rewards",
    "DEFAULT_WEIGHTS": "brinelark_tools.envs.rewards",
    "MOVES": "brinelark_tools.envs.survey",
    "MOVE_NAMES": "brinelark_tools.envs.survey",
}


def __getattr__(name: str) -> Any:
    if name not in _LAZY:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    from brinelark_tools.envs.registration import require_gymnasium

    require_gymnasium()
    return getattr(importlib.import_module(_LAZY[name]), name)
