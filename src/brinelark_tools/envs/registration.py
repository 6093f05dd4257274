"""Registers the environments with Gymnasium by name only, so that
`import brinelark_tools` loads neither them nor, without Gymnasium,
anything at all."""

from __future__ import annotations

from types import ModuleType

ENV_ID = "brinelark/SpillSurvey-v0"


def gymnasium_or_none() -> ModuleType | None:
    try:
        import gymnasium
    except ModuleNotFoundError as error:
        if error.name != "gymnasium":
            raise
        return None
    return gymnasium


def require_gymnasium() -> ModuleType:
    gymnasium = gymnasium_or_none()
    if gymnasium is None:
        raise ImportError(
            'the brinelark environments need Gymnasium: install brinelark with the "gym" extra'
        )
    return gymnasium


def register() -> bool:
    """Registers ENV_ID with Gymnasium unless it is there already; False
    when Gymnasium is not installed."""
    gymnasium = gymnasium_or_none()
    if gymnasium is None:
        return False
    if ENV_ID not in gymnasium.registry:
        gymnasium.register(
            id=ENV_ID,
            entry_point="brinelark_tools.envs.env:SpillSurveyEnv",
            vector_entry_point="brinelark_tools.envs.vector:SpillSurveyVectorEnv",
        )
    return True
