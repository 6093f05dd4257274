"""`SpillSurveyEnv`: drones survey a drifting oil spill."""

from __future__ import annotations

import os
from typing import Any, SupportsFloat

import gymnasium as gym
import numpy as np
from gymnasium import spaces
from numpy.typing import NDArray

from brinelark_tools.envs import render
from brinelark_tools.envs.engine import Looking, Spill, default_scenario, load_scenario
from brinelark_tools.envs.survey import MOVES, Survey, concentration_bound, coverage
from brinelark_tools.scenario import Scenario

__all__ = ["SpillSurveyEnv"]

Observation = dict[str, NDArray[Any]]
Action = int | np.integer[Any] | NDArray[np.integer[Any]]


class SpillSurveyEnv(gym.Env[Observation, Action]):
    """Drones survey an oil spill drifting over the scenario's map.

    Each step the spill advances one engine step and every drone makes one
    of nine moves (`MOVES`: stay, or `speed` cells towards one of the eight
    neighbours, N first and then clockwise; a move stops at the map's
    edge). A drone sees the cells within `sensor_radius` cells of its own
    (centre to centre). The reward is the sum of the normalised density over
    the cells that any drone sees after the step, each cell counted once.

    Observation, a `Dict`:
      - "concentration": float32 array of `obs_shape` (default: the map's
        shape), the normalised density (particles per cell capacity,
        smoothed unless `gaussian=False`), averaged over blocks of cells when
        `obs_shape` is smaller than the map. Its declared upper bound is the
        most any cell could ever hold: every particle of the scenario in one
        cell.
      - "drones": int64 array (n_drones, 2), each drone's (row, column).

    Actions: `Discrete(9)` for one drone, `MultiDiscrete([9] * n_drones)`
    for several. An episode ends `terminated` when no particle is left and
    the fuel is spent, `truncated` after `max_steps` steps (default: the
    scenario's step count, which is also the most it may be). `info` holds
    "particles", "fuel_left" and "coverage" (the share of the map's water
    cells that the drones have seen so far in the episode).

    Every episode runs on a new engine seeded from the environment's own
    generator, so `reset(seed=s)` repeats an episode exactly and `reset()`
    goes on with fresh ones.
    """

    #: The render modes (``"human"``, ``"rgb_array"``) and the frame rate, as
    #: Gymnasium reads them.
    metadata: dict[str, Any] = {"render_modes": ["human", "rgb_array"], "render_fps": 8}

    def __init__(
        self,
        scenario: Scenario | str | os.PathLike[str] | None = None,
        *,
        n_drones: int = 1,
        sensor_radius: float = 3.0,
        speed: int = 1,
        max_steps: int | None = None,
        base: tuple[int, int] | None = None,
        obs_shape: tuple[int, int] | None = None,
        gaussian: bool = True,
        render_mode: str | None = None,
    ) -> None:
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(
                f"render_mode must be one of {self.metadata['render_modes']} or None, "
                f"got {render_mode!r}"
            )
        self.scenario = default_scenario() if scenario is None else load_scenario(scenario)
        self.render_mode = render_mode
        self.gaussian = bool(gaussian)
        # A first spill shows the map and how many particles there can be.
        probe = Spill(self.scenario, seed=0)
        self.water = probe.water
        self.survey = Survey(self.water.shape, n_drones, sensor_radius, speed, base, obs_shape)
        self.max_steps = _max_steps(max_steps, probe.simulation.total_steps)
        high = concentration_bound(probe.particles, probe.fuel_left, probe.capacity)
        probe.close()
        rows, cols = self.survey.shape
        n_drones = self.survey.n_drones
        drones_high = np.tile(np.array([rows, cols], dtype=np.int64), (n_drones, 1))
        self.observation_space = spaces.Dict(
            {
                "concentration": spaces.Box(
                    0.0, high, shape=self.survey.obs_shape, dtype=np.float32
                ),
                "drones": spaces.MultiDiscrete(drones_high),
            }
        )
        self.action_space: spaces.Space[Any] = (
            spaces.Discrete(len(MOVES))
            if n_drones == 1
            else spaces.MultiDiscrete(np.full(n_drones, len(MOVES), dtype=np.int64))
        )
        self._spill: Spill | None = None
        self._density = np.zeros(self.survey.shape, dtype=np.float64)
        self._drones = self.survey.start(1)
        self._steps = 0
        self._done = False
        self._water_count = int(self.water.sum())
        self._surveyed = np.zeros((1, self.water.size), dtype=np.bool_)
        self._surveyed_cells = 0
        self._figure: Any = None
        self._image: Any = None

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[Observation, dict[str, Any]]:
        """Start an episode on a new engine seeded from the environment's
        generator; ``seed`` re-seeds that generator, so ``reset(seed=s)``
        repeats an episode exactly. Returns the first observation and the
        info (``"particles"``, ``"fuel_left"``, ``"coverage"``)."""
        super().reset(seed=seed)
        engine_seed = int(self.np_random.integers(2**31 - 1))
        if self._spill is not None:
            self._spill.close()
        self._spill = Spill(self.scenario, engine_seed)
        self._spill.observe(self._density, self.gaussian)
        self._drones = self.survey.start(1)
        self._steps = 0
        self._done = False
        self._surveyed[:] = False
        self._surveyed_cells = 0
        self._look()
        if self.render_mode == "human":
            self.render()
        return self._observation(), self._info()

    def step(self, action: Action) -> tuple[Observation, SupportsFloat, bool, bool, dict[str, Any]]:
        """Move the drones (one of the nine `MOVES` each), advance the spill
        one engine step, and look. Returns the observation, the reward (the
        normalised density summed over the cells the drones see, each once),
        ``terminated`` (no particle left and the fuel spent), ``truncated``
        (after ``max_steps``) and the info."""
        if self._spill is None:
            raise gym.error.ResetNeeded("call reset() before step()")
        if self._done:
            raise gym.error.ResetNeeded(
                "this episode has ended (terminated or truncated); call reset()"
            )
        moves = self.survey.check_actions(action, None)
        self.survey.move(self._drones, moves)
        self._spill.advance(self._density, self.gaussian)
        self._steps += 1
        reward = self._look()
        terminated = self._spill.particles == 0 and self._spill.fuel_left == 0
        truncated = self._steps >= self.max_steps
        self._done = terminated or truncated
        if self.render_mode == "human":
            self.render()
        return (
            self._observation(),
            reward,
            terminated,
            truncated,
            self._info(),
        )

    def render(self) -> NDArray[np.uint8] | None:
        """With ``render_mode="rgb_array"``, the frame as a uint8 array of
        shape (height, width, 3); with ``"human"``, show it with matplotlib
        and return None."""
        if self.render_mode is None:
            gym.logger.warn(
                "render() called without a render_mode; make the environment with "
                'render_mode="rgb_array" or "human"'
            )
            return None
        frame = render.draw(
            self.water,
            self._density,
            self._drones[0],
            self.survey.seen_mask(self._drones[0]),
            render.cell_pixels(self.survey.shape),
        )
        if self.render_mode == "rgb_array":
            return frame
        self._show(frame)
        return None

    def close(self) -> None:
        """Let the engine and any window go."""
        if self._spill is not None:
            self._spill.close()
            self._spill = None
        if self._figure is not None:
            import matplotlib.pyplot as plt

            plt.close(self._figure)
            self._figure = None
            self._image = None

    @property
    def diagnostics(self) -> dict[str, int]:
        """The engine's console lines of this episode, counted (key: the line)."""
        return {} if self._spill is None else dict(self._spill.engine.diagnostics)

    def _observation(self) -> Observation:
        concentration = np.empty((1, *self.survey.obs_shape), dtype=np.float32)
        self.survey.observe(self._density[None], concentration)
        return {"concentration": concentration[0], "drones": self._drones[0].copy()}

    def _look(self) -> float:
        """What the drones see now: the reward, and the cells surveyed."""
        new = np.zeros(1, dtype=np.int64)
        reward = np.zeros(1, dtype=np.float64)
        looking = Looking(self.survey, self._drones, self._surveyed, self.water, new, reward)
        looking.look(self._density[None])
        self._surveyed_cells += int(new[0])
        return float(reward[0])

    def _info(self) -> dict[str, Any]:
        assert self._spill is not None
        return {
            "particles": self._spill.particles,
            "fuel_left": self._spill.fuel_left,
            "coverage": coverage(self._surveyed_cells, self._water_count),
        }

    def _show(self, frame: NDArray[np.uint8]) -> None:
        try:
            import matplotlib.pyplot as plt
        except ImportError as error:
            raise ImportError(
                'render_mode="human" needs matplotlib: install brinelark with the "plot" extra'
            ) from error
        if self._figure is None:
            self._figure, axes = plt.subplots()
            axes.set_axis_off()
            self._image = axes.imshow(frame)
            plt.show(block=False)
        else:
            self._image.set_data(frame)
        self._figure.canvas.draw_idle()
        plt.pause(1 / self.metadata["render_fps"])


def _max_steps(max_steps: int | None, limit: int) -> int:
    if limit < 1:
        raise ValueError("the scenario runs no step (run.steps = 0); an episode needs one at least")
    if max_steps is None:
        return limit
    if isinstance(max_steps, bool) or not isinstance(max_steps, (int, np.integer)):
        raise TypeError(f"max_steps must be an integer, got {max_steps!r}")
    if not 1 <= max_steps <= limit:
        raise ValueError(
            f"max_steps must be in 1..{limit} (the scenario's run.steps), got {max_steps}"
        )
    return int(max_steps)
