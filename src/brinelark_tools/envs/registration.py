"""Registers the environments with Gymnasium by name only.

`import brinelark_tools` calls `register_when_imported`: with Gymnasium
already loaded the id is registered at once; otherwise it is registered
right after something first imports Gymnasium, so the rest of the package
never pays for loading it (about 60 ms) and works without it.
"""

from __future__ import annotations

import importlib.abc
import importlib.machinery
import importlib.util
import sys
from collections.abc import Sequence
from types import ModuleType

__all__ = ["ENV_ID", "register", "register_when_imported"]

#: The id the survey environment is registered under, for ``gymnasium.make``.
ENV_ID = "brinelark/SpillSurvey-v0"
# The packaged survey's episode (its run.steps): what gymnasium.make wraps the
# environment in a TimeLimit of, and make_vec hands the vector environment.
MAX_EPISODE_STEPS = 150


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
            max_episode_steps=MAX_EPISODE_STEPS,
        )
    return True


class _RegisterAfterImport(importlib.abc.MetaPathFinder):
    """Finds nothing itself: on the first import of Gymnasium it steps aside,
    lets the usual finders find it, and registers the environments once
    Gymnasium's module has run."""

    def find_spec(
        self,
        fullname: str,
        path: Sequence[str] | None,
        target: ModuleType | None = None,
    ) -> importlib.machinery.ModuleSpec | None:
        if fullname != "gymnasium":
            return None
        sys.meta_path.remove(self)
        module_spec = importlib.util.find_spec(fullname)
        loader = None if module_spec is None else module_spec.loader
        if loader is None or not hasattr(loader, "exec_module"):
            return module_spec
        run_module = loader.exec_module

        def run_then_register(module: ModuleType) -> None:
            run_module(module)
            register()

        loader.exec_module = run_then_register  # type: ignore[method-assign]
        return module_spec


def register_when_imported() -> None:
    """Registers now if Gymnasium is loaded, else as soon as it is imported;
    nothing when it is not installed."""
    if "gymnasium" in sys.modules:
        register()
    elif importlib.util.find_spec("gymnasium") is not None:
        if not any(isinstance(f, _RegisterAfterImport) for f in sys.meta_path):
            sys.meta_path.insert(0, _RegisterAfterImport())
