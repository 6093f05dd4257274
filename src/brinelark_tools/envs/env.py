"""`SpillSurveyEnv`: drones survey a drifting oil spill."""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any, SupportsFloat

import gymnasium as gym
import numpy as np
from gymnasium import spaces
from numpy.typing import NDArray

from brinelark_tools.envs import render
from brinelark_tools.envs.engine import (
    Looking,
    Spill,
    TeamMemory,
    default_scenario,
    load_scenario,
    prepare,
)
from brinelark_tools.envs.rewards import DEFAULT_FORGET_AFTER, RewardFunction, Rewards, team_total
from brinelark_tools.envs.survey import MOVES, Survey, coverage
from brinelark_tools.scenario import Scenario, ScenarioError

__all__ = ["SpillSurveyEnv"]

Observation = dict[str, NDArray[Any]]
Action = int | np.integer[Any] | NDArray[np.integer[Any]]


OBSERVE = ("partial", "full")


class SpillSurveyEnv(gym.Env[Observation, Action]):
    """Drones survey an oil spill drifting over the scenario's map.

    Each step the spill advances one engine step and every drone makes one
    of nine moves (`MOVES`: stay, or `speed` cells towards one of the eight
    neighbours, N first and then clockwise; a move stops at the map's
    edge). A drone sees the cells within `sensor_radius` cells of its own
    (centre to centre).

    Concentration, wherever it is shown, is the normalised density
    (particles per cell capacity, smoothed unless `gaussian=False`) held at
    1: a cell at its capacity reads 1, and so does a cell the engine had to
    fill past it. It lies in [0, 1].

    Observation, a `Dict`; with `observe="partial"` (the default) the drones
    see only what they fly over:

      - "sensor": float32 (n_drones, side, side), side = 2 * floor(radius) + 1:
        each drone's view now, its footprint's concentration on a square
        centred on the drone (0 outside the footprint and off the map);
      - "memory": float32 `obs_shape` (default: the map's shape), the team's
        memory: per cell the concentration when a drone last saw it (0 if
        never), averaged over blocks of cells when `obs_shape` is smaller;
      - "age": float32 `obs_shape`, steps since a drone last saw any cell of
        the block, in [0, max_steps]; a block never seen reads max_steps,
        which a block seen reaches only on the episode's last observation;
      - "drones": int64 (n_drones, 2), each drone's (row, column).

    With `observe="full"` (pursuit with full sight) it is "concentration",
    float32 `obs_shape`, the whole field (block means), and "drones".

    Reward: named terms per drone with weights (`rewards`, a mapping of term
    to weight, over the scenario's ``[env.rewards]`` table, over
    `DEFAULT_WEIGHTS`), plus `reward_fn` for anything else; see `Rewards`.
    The default makes searching pay: "newly_detected" oil (not seen by any
    drone in the last `forget_after` steps) earns 1 per unit of
    concentration, new water 0.01 a cell, two drones in one cell -0.1 each;
    oil merely in view earns nothing.

    Actions: `Discrete(9)` for one drone, `MultiDiscrete([9] * n_drones)`
    for several. An episode ends `terminated` when no particle is left and
    the fuel is spent, `truncated` after `max_steps` steps (default: the
    scenario's step count, which is also the most it may be). `info` holds
    "particles", "fuel_left", "coverage" (the share of the map's water
    cells that the drones have seen so far in the episode), "reward_terms"
    (each term's raw value, the drones' added), "drone_rewards" (n_drones,)
    and "drone_reward_terms" (each term's (n_drones,) raw values).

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
        observe: str | None = None,
        rewards: Mapping[str, float] | None = None,
        reward_fn: RewardFunction | None = None,
        forget_after: int | None = None,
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
        self.observe, self.rewards = env_settings(
            self.scenario, observe, rewards, reward_fn, forget_after
        )
        # The map and its forcing are read once, here; each episode's spill
        # builds on them.
        self._prepared = prepare(self.scenario)
        probe = Spill(self._prepared, seed=0)
        self.water = probe.water
        self.survey = Survey(self.water.shape, n_drones, sensor_radius, speed, base, obs_shape)
        self.max_steps = _max_steps(max_steps, probe.simulation.total_steps)
        probe.close()
        self.observation_space = observation_space(self.survey, self.observe, self.max_steps)
        n_drones = self.survey.n_drones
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
        self._memory = TeamMemory(self.survey, 1, self.max_steps, self.rewards.forget_after)
        self._terms: dict[str, NDArray[np.float64]] = {}
        self._drone_rewards = np.zeros((1, n_drones), dtype=np.float64)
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
        self._spill = Spill(self._prepared, engine_seed)
        self._spill.observe(self._density, self.gaussian)
        self._drones = self.survey.start(1)
        self._steps = 0
        self._done = False
        self._surveyed[:] = False
        self._surveyed_cells = 0
        self._memory.forget(slice(None))
        self._memory.now[0] = 0
        self._look()
        self._terms = {name: np.zeros((1, self.survey.n_drones)) for name in self.rewards.names}
        self._drone_rewards[:] = 0.0
        if self.render_mode == "human":
            self.render()
        return self._observation(), self._info()

    def step(self, action: Action) -> tuple[Observation, SupportsFloat, bool, bool, dict[str, Any]]:
        """Move the drones (one of the nine `MOVES` each), advance the spill
        one engine step, and look. Returns the observation, the reward (the
        drones' rewards added up, each the weighted sum of its terms; see
        `Rewards`), ``terminated`` (no particle left and the fuel spent), ``truncated``
        (after ``max_steps``) and the info."""
        if self._spill is None:
            raise gym.error.ResetNeeded("call reset() before step()")
        if self._done:
            raise gym.error.ResetNeeded(
                "this episode has ended (terminated or truncated); call reset()"
            )
        moves = self.survey.check_actions(action, None)
        before = self._drones.copy()
        self.survey.move(self._drones, moves)
        self._spill.advance(self._density, self.gaussian)
        self._steps += 1
        self._memory.now[0] = self._steps
        self._look()
        steps = np.array([self._steps], dtype=np.int64)
        self._terms = self.rewards.terms(self._memory.drone_terms, before, self._drones, steps)
        self._drone_rewards = self.rewards.drone_rewards(self._terms)
        reward = float(team_total(self._drone_rewards)[0])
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
        drones = self._drones[0].copy()
        if self.observe == "full":
            concentration = np.empty((1, *self.survey.obs_shape), dtype=np.float32)
            self.survey.observe(self._density[None], concentration)
            np.minimum(concentration, 1.0, out=concentration)
            return {"concentration": concentration[0], "drones": drones}
        memory = self._memory
        return {
            "sensor": memory.sensor[0].copy(),
            "memory": memory.memory[0].copy(),
            "age": memory.age[0].copy(),
            "drones": drones,
        }

    def _look(self) -> None:
        """What the drones see now: the cells surveyed and the memory."""
        new = np.zeros(1, dtype=np.int64)
        reward = np.zeros(1, dtype=np.float64)
        looking = Looking(
            self.survey, self._drones, self._surveyed, self.water, new, reward, self._memory
        )
        looking.look(self._density[None])
        self._surveyed_cells += int(new[0])

    def _info(self) -> dict[str, Any]:
        assert self._spill is not None
        return {
            "particles": self._spill.particles,
            "fuel_left": self._spill.fuel_left,
            "coverage": coverage(self._surveyed_cells, self._water_count),
            "reward_terms": {
                name: float(team_total(values)[0]) for name, values in self._terms.items()
            },
            "drone_rewards": self._drone_rewards[0].copy(),
            "drone_reward_terms": {name: values[0].copy() for name, values in self._terms.items()},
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


def observation_space(survey: Survey, observe: str, max_steps: int) -> spaces.Dict:
    """The observation space of a survey seen `observe` ("partial" or "full")."""
    rows, cols = survey.shape
    drones_high = np.tile(np.array([rows, cols], dtype=np.int64), (survey.n_drones, 1))
    drones = spaces.MultiDiscrete(drones_high)
    if observe == "full":
        return spaces.Dict(
            {
                "concentration": spaces.Box(0.0, 1.0, shape=survey.obs_shape, dtype=np.float32),
                "drones": drones,
            }
        )
    side = survey.sensor_side
    return spaces.Dict(
        {
            "sensor": spaces.Box(0.0, 1.0, shape=(survey.n_drones, side, side), dtype=np.float32),
            "memory": spaces.Box(0.0, 1.0, shape=survey.obs_shape, dtype=np.float32),
            "age": spaces.Box(0.0, float(max_steps), shape=survey.obs_shape, dtype=np.float32),
            "drones": drones,
        }
    )


_ENV_KEYS = ("observe", "rewards", "forget_after")


def env_settings(
    scenario: Scenario,
    observe: str | None,
    rewards: Mapping[str, float] | None,
    reward_fn: RewardFunction | None,
    forget_after: int | None,
) -> tuple[str, Rewards]:
    """The observation kind and the rewards: the arguments given, else the
    scenario's ``[env]`` table, else the defaults. A bad value in the table
    raises `ScenarioError` naming its key."""
    table = dict(scenario.env)

    def fail(key: str, error: Exception) -> ScenarioError:
        return ScenarioError(str(error), key=f"env.{key}", file=scenario.origin)

    for key in table:
        if key not in _ENV_KEYS:
            raise ScenarioError(
                f"unknown key (known here: {', '.join(_ENV_KEYS)})",
                key=f"env.{key}",
                file=scenario.origin,
            )
    if observe is None:
        observe = table.get("observe", "partial")
        if observe not in OBSERVE:
            raise fail("observe", ValueError(f"must be one of {OBSERVE}, got {observe!r}"))
    elif observe not in OBSERVE:
        raise ValueError(f"observe must be one of {OBSERVE}, got {observe!r}")
    weights: dict[str, Any] = {}
    if "rewards" in table:
        try:
            weights.update(Rewards(table["rewards"], name="rewards").weights)
        except (TypeError, ValueError) as error:
            raise fail("rewards", error) from None
    if forget_after is None and "forget_after" in table:
        try:
            forget_after = Rewards(forget_after=table["forget_after"]).forget_after
        except (TypeError, ValueError) as error:
            raise fail("forget_after", error) from None
    if rewards is not None:
        checked = Rewards(rewards)  # refuses what is wrong, by name
        weights.update({term: checked.weights[term] for term in rewards})
    if forget_after is None:
        forget_after = DEFAULT_FORGET_AFTER
    return str(observe), Rewards(weights, reward_fn, forget_after)
