"""`SpillSurveyParallelEnv`: the survey with one observation, action and
reward per drone, in the shape of the parallel multi-agent API that RL
libraries use (PettingZoo's `ParallelEnv`)."""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

import gymnasium as gym
import numpy as np
from gymnasium import spaces
from numpy.typing import NDArray

from brinelark_tools.envs.env import SpillSurveyEnv
from brinelark_tools.envs.rewards import RewardFunction
from brinelark_tools.envs.survey import MOVES
from brinelark_tools.scenario import Scenario

__all__ = ["SpillSurveyParallelEnv"]

AgentID = str


class SpillSurveyParallelEnv:
    """The drones of `SpillSurveyEnv` (the same arguments), each an agent
    named "drone_0", "drone_1", ...: `reset` and `step` take and return
    dicts keyed by agent name, as PettingZoo's `ParallelEnv` does.

    - `possible_agents`: every drone's name; `agents`: those still flying
      (all of them during an episode, none once it has ended).
    - `observation_space(agent)`: a `Dict` of the drone's own "sensor"
      (float32 (side, side), in [0, 1]) or, with `observe="full"`, the whole
      "concentration"; the team's "memory" and "age" (partial observation
      only: the drones share what they have seen); its own "position"
      (int64 (2,), row and column) and every drone's "drones" (int64
      (n_drones, 2)). `action_space(agent)`: `Discrete(9)`, the moves of
      `MOVES`.
    - `reset(seed=None, options=None)` gives (observations, infos);
      `step(actions)`, with an action for every agent in `agents`, gives
      (observations, rewards, terminations, truncations, infos). A drone's
      reward is its own: its terms weighted (see `Rewards`), so the drones'
      rewards add up to the single-agent environment's reward. Its info
      holds "reward_terms" (its raw terms by name), "particles",
      "fuel_left" and "coverage" (the team's).
    - Episodes end for all drones at once: terminated when no particle is
      left and the fuel is spent, truncated after `max_steps`.

    The numbers are those of `SpillSurveyEnv` given the same seed and the
    drones' actions in agent order, bit for bit.
    """

    #: The environment's name, render modes and frame rate, as PettingZoo
    #: reads them.
    metadata: dict[str, Any] = {
        "name": "brinelark_spill_survey_v0",
        "render_modes": ["rgb_array"],
        "render_fps": SpillSurveyEnv.metadata["render_fps"],
        "is_parallelizable": True,
    }

    def __init__(
        self,
        scenario: Scenario | str | os.PathLike[str] | None = None,
        *,
        n_drones: int = 2,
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
        self.env = SpillSurveyEnv(
            scenario,
            n_drones=n_drones,
            sensor_radius=sensor_radius,
            speed=speed,
            max_steps=max_steps,
            base=base,
            obs_shape=obs_shape,
            gaussian=gaussian,
            observe=observe,
            rewards=rewards,
            reward_fn=reward_fn,
            forget_after=forget_after,
            render_mode=render_mode,
        )
        self.render_mode = render_mode
        survey = self.env.survey
        self.possible_agents: list[AgentID] = [f"drone_{d}" for d in range(survey.n_drones)]
        self.agents: list[AgentID] = []
        self._index = {agent: d for d, agent in enumerate(self.possible_agents)}
        team = self.env.observation_space
        assert isinstance(team, spaces.Dict)
        rows, cols = survey.shape
        self.observation_spaces: dict[AgentID, spaces.Dict] = {}
        for agent in self.possible_agents:
            entries: dict[str, spaces.Space[Any]] = {}
            if self.env.observe == "full":
                entries["concentration"] = team["concentration"]
            else:
                side = survey.sensor_side
                entries["sensor"] = spaces.Box(0.0, 1.0, shape=(side, side), dtype=np.float32)
                entries["memory"] = team["memory"]
                entries["age"] = team["age"]
            entries["position"] = spaces.MultiDiscrete(np.array([rows, cols], dtype=np.int64))
            entries["drones"] = team["drones"]
            self.observation_spaces[agent] = spaces.Dict(entries)
        self.action_spaces: dict[AgentID, spaces.Space[Any]] = {
            agent: spaces.Discrete(len(MOVES)) for agent in self.possible_agents
        }

    @property
    def num_agents(self) -> int:
        """Agents flying now."""
        return len(self.agents)

    @property
    def max_num_agents(self) -> int:
        """Agents there can be: the drones."""
        return len(self.possible_agents)

    def observation_space(self, agent: AgentID) -> spaces.Dict:
        """The observation space of `agent` (the same object every call)."""
        return self.observation_spaces[self._agent(agent)]

    def action_space(self, agent: AgentID) -> spaces.Space[Any]:
        """The action space of `agent`: `Discrete(9)`."""
        return self.action_spaces[self._agent(agent)]

    def reset(
        self, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[dict[AgentID, dict[str, NDArray[Any]]], dict[AgentID, dict[str, Any]]]:
        """A new episode: every drone at the base. The seed as for
        `SpillSurveyEnv.reset`."""
        observation, info = self.env.reset(seed=seed, options=options)
        self.agents = list(self.possible_agents)
        return self._observations(observation), self._infos(info)

    def step(
        self, actions: Mapping[AgentID, Any]
    ) -> tuple[
        dict[AgentID, dict[str, NDArray[Any]]],
        dict[AgentID, float],
        dict[AgentID, bool],
        dict[AgentID, bool],
        dict[AgentID, dict[str, Any]],
    ]:
        """One step of every drone; `actions` maps each agent in `agents` to
        its move (0..8)."""
        if not self.agents:
            raise gym.error.ResetNeeded(
                "no agent is flying: call reset() first, or again after an episode's end"
            )
        if not isinstance(actions, Mapping):
            raise TypeError(f"actions must be a dict of agent names to moves, got {actions!r}")
        unknown = sorted(set(actions) - set(self.agents), key=str)
        if unknown:
            raise ValueError(f"actions name agents that are not flying: {unknown}")
        missing = [agent for agent in self.agents if agent not in actions]
        if missing:
            raise ValueError(f"actions have no move for {missing}")
        moves = np.empty(len(self.possible_agents), dtype=np.int64)
        for agent in self.possible_agents:
            move = np.asarray(actions[agent])
            if move.shape != () or move.dtype.kind not in "iu" or not 0 <= move < len(MOVES):
                raise ValueError(
                    f"the move of {agent} must be an integer in 0..{len(MOVES) - 1}, "
                    f"got {actions[agent]!r}"
                )
            moves[self._index[agent]] = move
        action: Any = int(moves[0]) if len(moves) == 1 else moves
        observation, _, terminated, truncated, info = self.env.step(action)
        drone_rewards = info["drone_rewards"]
        rewards = {agent: float(drone_rewards[d]) for agent, d in self._index.items()}
        terminations = {agent: bool(terminated) for agent in self.agents}
        truncations = {agent: bool(truncated) for agent in self.agents}
        observations = self._observations(observation)
        infos = self._infos(info)
        if terminated or truncated:
            self.agents = []
        return observations, rewards, terminations, truncations, infos

    def render(self) -> NDArray[np.uint8] | None:
        """The team's frame, as `SpillSurveyEnv.render` draws it."""
        return self.env.render()

    def close(self) -> None:
        """Close the environment underneath."""
        self.env.close()

    def state(self) -> NDArray[np.float64]:
        """The whole normalised field now (rows, cols), held at 1: what no
        drone sees, for centralised critics."""
        return np.minimum(self.env._density, 1.0)

    @property
    def unwrapped(self) -> SpillSurveyParallelEnv:
        """The environment itself (it wraps nothing)."""
        return self

    def _agent(self, agent: AgentID) -> AgentID:
        if agent not in self._index:
            raise KeyError(f"no agent {agent!r}; the agents are {self.possible_agents}")
        return agent

    def _observations(
        self, observation: Mapping[str, NDArray[Any]]
    ) -> dict[AgentID, dict[str, NDArray[Any]]]:
        drones = observation["drones"]
        observations = {}
        for agent, d in self._index.items():
            own: dict[str, NDArray[Any]] = {}
            if "concentration" in observation:
                own["concentration"] = observation["concentration"].copy()
            else:
                own["sensor"] = observation["sensor"][d].copy()
                own["memory"] = observation["memory"].copy()
                own["age"] = observation["age"].copy()
            own["position"] = drones[d].copy()
            own["drones"] = drones.copy()
            observations[agent] = own
        return observations

    def _infos(self, info: Mapping[str, Any]) -> dict[AgentID, dict[str, Any]]:
        terms = info["drone_reward_terms"]
        return {
            agent: {
                "reward_terms": {name: float(values[d]) for name, values in terms.items()},
                "particles": info["particles"],
                "fuel_left": info["fuel_left"],
                "coverage": info["coverage"],
            }
            for agent, d in self._index.items()
        }
