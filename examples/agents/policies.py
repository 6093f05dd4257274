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
    """Each drone flies one step toward the highest concentration it knows
    of within `view` cells of itself (default: anywhere on the map): the
    team's memory under partial observation, the whole field under full
    observation. It leaves to the drones before it the cells near what they
    chase, so that several drones spread over the spill. With no oil known a
    drone goes on the way it last went, turning at random now and then and
    at the map's edge."""

    def __init__(self, env, view=None, seed=None):
        survey = env.unwrapped.survey
        self.survey = survey
        self.view = np.inf if view is None else float(view)
        # Drones keep at least this far from each other's targets.
        self.spacing = 2.0 * survey.sensor_radius + 1.0
        self.rng = np.random.default_rng(seed)
        self.heading = self.rng.integers(1, len(MOVES), size=survey.n_drones)
        rows, cols = survey.shape
        obs_rows, obs_cols = survey.obs_shape
        # Map cell of each observed block's centre, to measure distances in cells.
        self.block_rows = (np.arange(obs_rows) + 0.5) * rows / obs_rows
        self.block_cols = (np.arange(obs_cols) + 0.5) * cols / obs_cols

    def act(self, observation):
        concentration = observation.get("concentration", observation.get("memory"))
        drones = observation["drones"]
        moves = np.zeros(len(drones), dtype=np.int64)
        free = np.ones(concentration.shape, dtype=bool)
        for k, drone in enumerate(drones):
            target, value = self._best(concentration, drone, free)
            if value > 0:
                moves[k] = self._toward(drone, target)
                free &= self._distance(self._centre(target)) > self.spacing
            else:
                moves[k] = self._wander(k, drone)
        return int(moves[0]) if len(moves) == 1 else moves

    def _centre(self, block):
        return np.array([self.block_rows[block[0]], self.block_cols[block[1]]]) - 0.5

    def _distance(self, cell):
        return np.hypot(
            self.block_rows[:, None] - 0.5 - cell[0], self.block_cols[None, :] - 0.5 - cell[1]
        )

    def _best(self, concentration, drone, free):
        scores = np.where(free & (self._distance(drone) <= self.view), concentration, -np.inf)
        best = np.unravel_index(np.argmax(scores), scores.shape)
        return (int(best[0]), int(best[1])), float(scores[best])

    def _toward(self, drone, block):
        offset = self._centre(block) - drone
        # Within half a block of the target's centre is on it: stay.
        half = np.array([self.block_rows[0], self.block_cols[0]])
        step = np.where(np.abs(offset) < half, 0, np.sign(offset)).astype(int)
        return int(np.flatnonzero((MOVES == step).all(axis=1))[0])

    def _wander(self, k, drone):
        rows, cols = self.survey.shape
        ahead = drone + MOVES[self.heading[k]] * self.survey.speed
        off = not (0 <= ahead[0] < rows and 0 <= ahead[1] < cols)
        if off or self.rng.random() < 0.1:
            self.heading[k] = self.rng.integers(1, len(MOVES))
        return int(self.heading[k])
