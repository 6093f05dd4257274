"""The members of an ensemble: what makes member ``i`` differ from the
others, worked out from the base seed and ``i`` alone.

Member ``i`` of an ensemble with base seed ``s`` has the engine seed of the
first 31 bits of ``SeedSequence(s, spawn_key=(i, 0)).generate_state(1)``,
and draws its perturbations, in the registry's order
(`perturbations.PERTURBATIONS`), from
``Generator(PCG64(SeedSequence(s, spawn_key=(i, 1))))``.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Mapping
from typing import Any

import numpy as np

from ..metadata import SEED_LIMIT
from .perturbations import Perturbations, Unperturbed

__all__ = ["Member", "draw_member", "engine_seed", "perturbation_generator"]


@dataclasses.dataclass(frozen=True)
class Member:
    """What makes one member differ from the others; plain data, sent to
    whoever runs it.

    Attributes
    ----------
    index : int
        The member's number, from 0.
    engine_seed : int
        The engine's seed, in 0..2**31 - 1.
    drawn : Mapping
        Its perturbations' values, as `Simulation` keyword arguments
        (``wind_scale``, ``wind_rotation``, ``current_scale``, ``sources``
        as (row, col) pairs, ``spill_places`` as fractional (row, col)
        engine positions); a key not perturbed is absent.
    """

    index: int
    engine_seed: int
    drawn: Mapping[str, Any] = dataclasses.field(default_factory=dict)

    def simulation_arguments(self) -> dict[str, Any]:
        """The keyword arguments of the member's `Simulation`."""
        arguments = dict(self.drawn)
        if arguments.get("sources") is not None:
            # (row, col) pairs become the engine's 2 x n cells.
            arguments["sources"] = np.array(arguments["sources"], dtype=np.int32).T
        return arguments


def engine_seed(base_seed: int, index: int) -> int:
    """Member ``index``'s engine seed, in 0..2**31 - 1."""
    words = np.random.SeedSequence(base_seed, spawn_key=(index, 0)).generate_state(1, np.uint32)
    return int(words[0]) & SEED_LIMIT


def perturbation_generator(base_seed: int, index: int) -> np.random.Generator:
    """The generator member ``index`` draws its perturbations from."""
    return np.random.Generator(
        np.random.PCG64(np.random.SeedSequence(base_seed, spawn_key=(index, 1)))
    )


def draw_member(
    base_seed: int, index: int, perturbations: Perturbations, start: Unperturbed
) -> Member:
    """Member ``index`` of the ensemble of base seed ``base_seed``."""
    drawn = perturbations.draw(perturbation_generator(base_seed, index), start)
    return Member(index=index, engine_seed=engine_seed(base_seed, index), drawn=drawn)
