"""The survey's reward: named terms, each drone's, weighted and added up.

Everything here works on batches (first axis: the environment, second: the
drone), so that a lone environment and a vector of them add the same numbers
in the same order.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

__all__ = ["DEFAULT_FORGET_AFTER", "DEFAULT_WEIGHTS", "TERMS", "RewardFunction", "Rewards"]

#: The reward's named terms, in the order they are added into a drone's reward.
TERMS = ("newly_detected", "oil_in_view", "coverage", "distance", "collision")

# Searching pays: oil counts when the team finds it, not while it hovers over
# it, so a drone that stays on the thickest oil earns nothing after the first
# look and must look elsewhere, or come back once the oil has moved. Water
# never seen before pays a little, so that a drone with no oil in sight
# still learns to sweep new water; two drones in one cell lose a little,
# since they see the same cells.
#: Each term's weight when neither the environment's arguments nor the
#: scenario's ``[env.rewards]`` table give one.
DEFAULT_WEIGHTS: Mapping[str, float] = {
    "newly_detected": 1.0,
    "oil_in_view": 0.0,
    "coverage": 0.01,
    "distance": 0.0,
    "collision": -0.1,
}
#: Steps after which a cell seen before counts as unseen again for
#: "newly_detected": oil drifts, and oil found there again is news.
DEFAULT_FORGET_AFTER = 20

RewardFunction = Callable[
    [Mapping[str, NDArray[np.float64]], NDArray[np.int64], NDArray[np.int64]], Any
]
"""A reward of one's own: called with the raw terms by name, each (batch,
n_drones), the drones' cells (batch, n_drones, 2) and the steps of the
episodes (batch,); returns what is added to the reward."""


class Rewards:
    """The weights of the terms, the callable for anything else, and how
    long a cell's sighting counts (`forget_after` steps).

    Terms of one step, per drone (a cell seen by k drones gives each a k-th
    of what it brings):

    - "newly_detected": the concentration of the cells the drone sees now
      that no drone had seen in the `forget_after` steps before;
    - "oil_in_view": the concentration of the cells the drone sees now;
    - "coverage": the water cells it sees that no drone had seen before in
      the episode;
    - "distance": the cells it flew this step, centre to centre;
    - "collision": 1 when another drone is in its cell after the moves.

    A drone's reward is the sum of weight times term, in the order of
    `TERMS`, plus what `reward_fn` returns for it; the environment's reward
    is the drones' rewards added in drone order.
    """

    def __init__(
        self,
        weights: Mapping[str, Any] | None = None,
        reward_fn: RewardFunction | None = None,
        forget_after: int = DEFAULT_FORGET_AFTER,
        *,
        name: str = "rewards",
    ) -> None:
        chosen = dict(DEFAULT_WEIGHTS)
        if weights is not None:
            if not isinstance(weights, Mapping):
                raise TypeError(
                    f"{name} must be a mapping of term names to weights, got {weights!r}"
                )
            for term, weight in weights.items():
                if term not in DEFAULT_WEIGHTS:
                    raise ValueError(
                        f"{name} has no term {term!r}; the terms are {', '.join(TERMS)}"
                    )
                if isinstance(weight, bool) or not isinstance(weight, (int, float, np.number)):
                    raise TypeError(f"{name}[{term!r}] must be a number, got {weight!r}")
                if not math.isfinite(weight):
                    raise ValueError(f"{name}[{term!r}] must be finite, got {weight}")
                chosen[term] = float(weight)
        self.weights: Mapping[str, float] = chosen
        if reward_fn is not None and not callable(reward_fn):
            raise TypeError(f"reward_fn must be callable, got {reward_fn!r}")
        self.reward_fn = reward_fn
        if isinstance(forget_after, bool) or not isinstance(forget_after, (int, np.integer)):
            raise TypeError(f"forget_after must be an integer, got {forget_after!r}")
        if forget_after < 0:
            raise ValueError(f"forget_after must not be negative, got {forget_after}")
        self.forget_after = int(forget_after)

    @property
    def names(self) -> tuple[str, ...]:
        """The terms reported in `info`: TERMS, then "custom" with a reward_fn."""
        return TERMS + (("custom",) if self.reward_fn is not None else ())

    def __repr__(self) -> str:
        return (
            f"Rewards(weights={dict(self.weights)}, reward_fn={self.reward_fn!r}, "
            f"forget_after={self.forget_after})"
        )

    def terms(
        self,
        looked: NDArray[np.float64],
        before: NDArray[np.int64],
        after: NDArray[np.int64],
        steps: NDArray[np.int64],
    ) -> dict[str, NDArray[np.float64]]:
        """The raw terms by name, each (batch, n_drones): `looked` is the
        compiled look's (batch, n_drones, 3) of oil in view, newly detected
        and coverage; `before` and `after` the drones' cells around the
        moves, (batch, n_drones, 2)."""
        moved = (after - before).astype(np.float64)
        terms = {
            "newly_detected": looked[:, :, 1].copy(),
            "oil_in_view": looked[:, :, 0].copy(),
            "coverage": looked[:, :, 2].copy(),
            "distance": np.hypot(moved[:, :, 0], moved[:, :, 1]),
            "collision": collisions(after),
        }
        if self.reward_fn is not None:
            shape = terms["distance"].shape
            extra = np.asarray(self.reward_fn(terms, after.copy(), steps.copy()), dtype=np.float64)
            try:
                terms["custom"] = np.broadcast_to(extra, shape).copy()
            except ValueError:
                raise ValueError(
                    f"reward_fn must return one value per drone, shape {shape} or one that "
                    f"broadcasts to it, got shape {extra.shape}"
                ) from None
            if not np.isfinite(terms["custom"]).all():
                raise ValueError("reward_fn returned a value that is not finite")
        return terms

    def drone_rewards(self, terms: Mapping[str, NDArray[np.float64]]) -> NDArray[np.float64]:
        """Each drone's reward (batch, n_drones) from the raw terms."""
        reward = np.zeros_like(terms["distance"])
        for term in TERMS:
            weight = self.weights[term]
            if weight != 0.0:
                reward += weight * terms[term]
        if "custom" in terms:
            reward += terms["custom"]
        return reward


def team_total(values: NDArray[np.float64]) -> NDArray[np.float64]:
    """Per environment, the drones' values (batch, n_drones) added in drone
    order, whatever the batch."""
    total = values[:, 0].copy()
    for d in range(1, values.shape[1]):
        total += values[:, d]
    return total


def collisions(drones: NDArray[np.int64]) -> NDArray[np.float64]:
    """1.0 for each drone (batch, n_drones, 2) sharing its cell with another."""
    batch, n_drones, _ = drones.shape
    met = np.zeros((batch, n_drones), dtype=np.bool_)
    # Pair by pair: a handful of drones, where a (batch, n, n, 2) comparison
    # costs more in temporaries than in comparisons.
    for a in range(n_drones):
        for b in range(a + 1, n_drones):
            same = (drones[:, a, 0] == drones[:, b, 0]) & (drones[:, a, 1] == drones[:, b, 1])
            met[:, a] |= same
            met[:, b] |= same
    return met.astype(np.float64)
