"""Two survey agents: one that flies at random, one that flies toward the
highest concentration in view."""

import numpy as np

from brinelark_tools.envs import MOVES


class RandomAgent:
    """Every drone makes one of the nine moves at random."""

    def __init__(self, env, seed=None):
        self.n_drones = env.unwrapped.survey.n_drones
        self.rng = np.random.default_rng(seed)

    def act(self, observation):
        moves = self.rng.integers(len(MOVES), size=self.n_drones)
        return int(moves[0]) if self.n_drones == 1 else moves


class GreedyAgent:
    """Each drone looks at the observed concentration within `view` cells of
    itself (default: three times its sensor radius, at least 2) and moves one
    step toward the highest; with no oil in view it goes on in the direction
    it last took, turning at random now and then and at the map's edge.
    Drones that would chase the same cell leave it to the nearest one."""

    def __init__(self, env, view=None, seed=None):
        survey = env.unwrapped.survey
        self.survey = survey
        self.view = max(2.0, 3.0 * survey.sensor_radius) if view is None else float(view)
        self.rng = np.random.default_rng(seed)
        self.heading = self.rng.integers(1, len(MOVES), size=survey.n_drones)
        rows, cols = survey.shape
        obs_rows, obs_cols = survey.obs_shape
        # Map cell of each observed block's centre, to measure distances in cells.
        self.block_rows = (np.arange(obs_rows) + 0.5) * rows / obs_rows
        self.block_cols = (np.arange(obs_cols) + 0.5) * cols / obs_cols

    def act(self, observation):
        concentration = observation["concentration"]
        drones = observation["drones"]
        moves = np.zeros(len(drones), dtype=np.int64)
        taken = set()
        order = np.argsort([-self._best(concentration, d)[1] for d in drones], kind="stable")
        for k in order:
            target, value = self._best(concentration, drones[k], taken)
            if value > 0:
                taken.add(target)
                moves[k] = self._toward(drones[k], target)
            else:
                moves[k] = self._wander(k, drones[k])
        return int(moves[0]) if len(moves) == 1 else moves

    def _best(self, concentration, drone, taken=()):
        dr = self.block_rows[:, None] - (drone[0] + 0.5)
        dc = self.block_cols[None, :] - (drone[1] + 0.5)
        in_view = dr**2 + dc**2 <= self.view**2
        scores = np.where(in_view, concentration, -np.inf)
        for cell in taken:
            scores[cell] = -np.inf
        best = np.unravel_index(np.argmax(scores), scores.shape)
        return (int(best[0]), int(best[1])), float(scores[best])

    def _toward(self, drone, block):
        step = np.sign([self.block_rows[block[0]] - (drone[0] + 0.5),
                        self.block_cols[block[1]] - (drone[1] + 0.5)]).astype(int)
        return int(np.flatnonzero((MOVES == step).all(axis=1))[0])

    def _wander(self, k, drone):
        rows, cols = self.survey.shape
        ahead = drone + MOVES[self.heading[k]] * self.survey.speed
        off = not (0 <= ahead[0] < rows and 0 <= ahead[1] < cols)
        if off or self.rng.random() < 0.1:
            self.heading[k] = self.rng.integers(1, len(MOVES))
        return int(self.heading[k])
