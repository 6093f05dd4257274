"""`SpillSurveyVectorEnv`: many surveys stepped at once."""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from typing import Any

import gymnasium as gym
import numpy as np
from gymnasium.utils import seeding
from gymnasium.vector import AutoresetMode
from gymnasium.vector.utils import batch_space
from numpy.typing import NDArray

from brinelark_tools.envs import render
from brinelark_tools.envs.engine import (
    Looking,
    Spill,
    TeamMemory,
    advance_all,
    advance_and_observe,
    default_scenario,
    load_scenario,
)
from brinelark_tools.envs.env import Observation, SpillSurveyEnv
from brinelark_tools.envs.rewards import RewardFunction, team_total
from brinelark_tools.envs.threads import default_threads
from brinelark_tools.scenario import Scenario

__all__ = ["SpillSurveyVectorEnv"]

# The most threads a call may ask for: what the engine's pool takes.
MAX_THREADS = 2**31 - 1


class SpillSurveyVectorEnv(gym.vector.VectorEnv[Observation, NDArray[Any], NDArray[Any]]):
    """`num_envs` copies of `SpillSurveyEnv` (the same arguments), stepped
    together: every engine advances in one call on `threads` threads (None:
    `default_threads()`, the count measured fastest for the machine's cores;
    0: every hardware thread) without the interpreter lock, each
    observing its new field and looking at it with its drones on the thread
    that made it, and the drones, rewards and observations of all
    environments are worked out as arrays.

    Environment i, reset with seed s + i (or the i-th of a list of seeds),
    gives the same observations, rewards, flags and info, bit for bit, as a
    lone `SpillSurveyEnv` reset with that seed and given the same actions.
    Episodes restart the way Gymnasium's vector environments do by default
    (`AutoresetMode.NEXT_STEP`): the step after an environment's episode
    ended resets it, ignores its action and reports reward 0, not
    terminated, not truncated and the new episode's first observation.
    `reset(options={"reset_mask": mask})` resets only the environments
    where the boolean mask is True.

    Observations are a dict of batch arrays, the lone environment's
    entries with the environment first; with `copy=False` they are the
    environment's own arrays, overwritten by the next call. Info is in the
    layout of Gymnasium's vector environments: per key an array over the
    environments and a mask "_key" of those that reported it ("reward_terms"
    and "drone_reward_terms" are dicts of such arrays, "drone_rewards" and
    the latter's arrays (num_envs, n_drones)).
    """

    #: The render modes and the frame rate, as Gymnasium reads them.
    metadata: dict[str, Any] = {
        "render_modes": ["rgb_array"],
        "render_fps": SpillSurveyEnv.metadata["render_fps"],
        "autoreset_mode": AutoresetMode.NEXT_STEP,
    }

    def __init__(
        self,
        num_envs: int,
        threads: int | None = None,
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
        copy: bool = True,
        max_episode_steps: int | None = None,
    ) -> None:
        if isinstance(num_envs, bool) or not isinstance(num_envs, (int, np.integer)):
            raise TypeError(f"num_envs must be an integer, got {num_envs!r}")
        if num_envs < 1:
            raise ValueError(f"num_envs must be at least 1, got {num_envs}")
        if threads is not None and (
            isinstance(threads, bool) or not isinstance(threads, (int, np.integer))
        ):
            raise TypeError(f"threads must be an integer or None, got {threads!r}")
        if threads is not None and not 0 <= threads <= MAX_THREADS:
            raise ValueError(
                f"threads must be in 0..{MAX_THREADS} (0: every hardware thread; None: the "
                f"default), got {threads}"
            )
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(
                f"render_mode must be one of {self.metadata['render_modes']} or None, "
                f"got {render_mode!r}"
            )
        if max_episode_steps is not None and max_steps is None:
            # From the registration (gymnasium.make_vec): episodes end there
            # or at the scenario's end, whichever comes first.
            if isinstance(max_episode_steps, bool) or not isinstance(
                max_episode_steps, (int, np.integer)
            ):
                raise TypeError(f"max_episode_steps must be an integer, got {max_episode_steps!r}")
            if max_episode_steps < 1:
                raise ValueError(f"max_episode_steps must be at least 1, got {max_episode_steps}")
            scenario = default_scenario() if scenario is None else load_scenario(scenario)
            steps = scenario.run.steps
            max_steps = min(int(max_episode_steps), steps) if steps >= 1 else None
        # One lone environment, never reset, sets the spaces and settings.
        single = SpillSurveyEnv(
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
        )
        self.num_envs = int(num_envs)
        self.threads = default_threads() if threads is None else int(threads)
        self.copy = copy
        self.render_mode = render_mode
        self.scenario = single.scenario
        self.survey = single.survey
        self.water = single.water
        self.max_steps = single.max_steps
        self.gaussian = single.gaussian
        self.observe = single.observe
        self.rewards = single.rewards
        self._prepared = single._prepared
        self.single_observation_space = single.observation_space
        self.single_action_space = single.action_space
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)

        n = self.num_envs
        # The fields themselves are not kept: a step's engine call observes
        # and looks at each on the thread that made it, while it is in that
        # thread's caches. Where they are needed (observations averaged
        # here, a reset, a frame) they are made again, the same numbers.
        self._fields: NDArray[np.float64] | None = None
        self._concentration = np.zeros((n, *self.survey.obs_shape), dtype=np.float32)
        self._drones = self.survey.start(n)
        self._steps = np.zeros(n, dtype=np.int64)
        self._particles = np.zeros(n, dtype=np.int64)
        self._fuel_left = np.zeros(n, dtype=np.int64)
        self._spills: list[Spill | None] = [None] * n
        # The spills' engines, and those whose forcing changes between steps.
        self._engines: list[Any] = [None] * n
        self._varying: list[Spill] | None = None
        self._generators: list[np.random.Generator | None] = [None] * n
        self._water_count = int(self.water.sum())
        self._surveyed = np.zeros((n, self.water.size), dtype=np.bool_)
        self._surveyed_cells = np.zeros(n, dtype=np.int64)
        self._new_cells = np.zeros(n, dtype=np.int64)
        self._memory = TeamMemory(self.survey, n, self.max_steps, self.rewards.forget_after)
        self._looking = Looking(
            self.survey,
            self._drones,
            self._surveyed,
            self.water,
            self._new_cells,
            memory=self._memory,
        )
        self._terms = {name: np.zeros((n, self.survey.n_drones)) for name in self.rewards.names}
        self._drone_rewards = np.zeros((n, self.survey.n_drones), dtype=np.float64)
        self._terminations = np.zeros(n, dtype=np.bool_)
        self._truncations = np.zeros(n, dtype=np.bool_)
        self._autoreset = np.zeros(n, dtype=np.bool_)

    def reset(
        self,
        *,
        seed: int | Sequence[int | None] | None = None,
        options: dict[str, Any] | None = None,
    ) -> tuple[Observation, dict[str, Any]]:
        """Start an episode in every environment (or, with
        ``options={"reset_mask": mask}``, where the boolean mask is True);
        environment ``i`` is seeded with ``seed + i``, or the ``i``-th of a
        list of seeds. Returns the batched observations and infos."""
        seeds = self._seeds(seed)
        options = dict(options or {})
        mask = options.pop("reset_mask", None)
        if mask is None:
            chosen = np.ones(self.num_envs, dtype=np.bool_)
        else:
            chosen = np.asarray(mask)
            if chosen.dtype != np.bool_ or chosen.shape != (self.num_envs,):
                raise ValueError(
                    f"options['reset_mask'] must be a bool array of shape ({self.num_envs},), "
                    f"got {mask!r}"
                )
            if not chosen.any():
                raise ValueError("options['reset_mask'] resets no environment")
        if options:
            raise ValueError(f"unknown reset options {sorted(options)}")
        for i in np.flatnonzero(chosen):
            self._reset_one(int(i), seeds[i])
        self._start(chosen)
        self._surveyed_cells[chosen] += self._new_cells[chosen]
        # New arrays: the infos handed out before keep their values.
        self._terms = {name: values.copy() for name, values in self._terms.items()}
        self._drone_rewards = self._drone_rewards.copy()
        for values in self._terms.values():
            values[chosen] = 0.0
        self._drone_rewards[chosen] = 0.0
        self._terminations[chosen] = False
        self._truncations[chosen] = False
        self._autoreset[chosen] = False
        return self._observation(), self._info(chosen)

    def step(
        self, actions: NDArray[Any]
    ) -> tuple[
        Observation, NDArray[np.float64], NDArray[np.bool_], NDArray[np.bool_], dict[str, Any]
    ]:
        """Step every environment with its row of ``actions`` (shape
        (num_envs, n_drones), or (num_envs,) for one drone): one engine call
        advances and observes them all. Returns the observations, rewards
        (float64, (num_envs,)), ``terminated``, ``truncated`` and the infos,
        as Gymnasium's vector environments do."""
        if None in self._spills:
            raise gym.error.ResetNeeded("call reset() before step()")
        moves = self.survey.check_actions(actions, self.num_envs)
        restarting = self._autoreset
        going_on = ~restarting
        everyone = not restarting.any()
        before = self._drones.copy()
        rewards = np.empty(self.num_envs, dtype=np.float64)
        looking = self._looking
        looking.rewards = rewards
        if everyone:
            # No environment restarts: the drones move, and look at the new
            # fields on the engines' threads.
            self.survey.move(self._drones, moves)
            self._steps += 1
            self._memory.now[:] = self._steps
            self._advance(
                self._spills,  # type: ignore[arg-type]
                self._concentration,
                self._particles,
                self._fuel_left,
                looking,
                keep=True,
            )
            self._terms = self.rewards.terms(
                self._memory.drone_terms, before, self._drones, self._steps
            )
            self._drone_rewards = self.rewards.drone_rewards(self._terms)
        else:
            if going_on.any():
                drones = self._drones[going_on]
                self.survey.move(drones, moves[going_on])
                self._drones[going_on] = drones
                self._steps[going_on] += 1
                spills = [
                    s for s, on in zip(self._spills, going_on, strict=False) if on and s is not None
                ]
                k = len(spills)
                observed = np.empty((k, *self.survey.obs_shape), dtype=np.float32)
                particles = np.empty(k, dtype=np.int64)
                fuel_left = np.empty(k, dtype=np.int64)
                surveyed = self._surveyed[going_on]
                memory = self._memory.part(going_on)
                memory.now[:] = self._steps[going_on]
                looked = Looking(
                    self.survey,
                    drones,
                    surveyed,
                    self.water,
                    np.empty(k, np.int64),
                    np.empty(k),
                    memory,
                )
                self._advance(spills, observed, particles, fuel_left, looked)
                self._concentration[going_on] = observed
                self._particles[going_on] = particles
                self._fuel_left[going_on] = fuel_left
                self._surveyed[going_on] = surveyed
                self._memory.put(going_on, memory)
                self._new_cells[going_on] = looked.new_cells
                terms = self.rewards.terms(
                    memory.drone_terms, before[going_on], drones, self._steps[going_on]
                )
                drone_rewards = self.rewards.drone_rewards(terms)
            for i in np.flatnonzero(restarting):
                self._reset_one(int(i), None)
            # The new episodes' drones look too, for their first cells
            # surveyed and remembered; their reward is 0.
            self._start(restarting)
            self._terms = {name: np.zeros_like(values) for name, values in self._terms.items()}
            self._drone_rewards = np.zeros_like(self._drone_rewards)
            if going_on.any():
                for name, values in terms.items():
                    self._terms[name][going_on] = values
                self._drone_rewards[going_on] = drone_rewards
        rewards[:] = team_total(self._drone_rewards)
        self._surveyed_cells += self._new_cells
        particles, fuel_left = self._particles, self._fuel_left
        self._terminations = (particles == 0) & (fuel_left == 0)
        self._truncations = self._steps >= self.max_steps
        if not everyone:
            self._terminations &= going_on
            self._truncations &= going_on
        self._autoreset = self._terminations | self._truncations
        return (
            self._observation(),
            rewards,
            self._terminations.copy(),
            self._truncations.copy(),
            self._info(None),
        )

    def _advance(
        self,
        spills: list[Spill],
        observed: NDArray[np.float32],
        particles: NDArray[np.int64],
        fuel_left: NDArray[np.int64],
        looking: Looking,
        keep: bool = False,
    ) -> None:
        """One step of `spills`, their observations and counts into the
        arrays given, and `looking`'s look at the new fields; the observation
        and the look on the engine's threads when the observation's blocks
        are all one size, else here as a lone environment makes them.
        `keep`: `spills` are the environment's own, whose engines it keeps
        a list of."""
        full = self.observe == "full"
        if self.survey.equal_blocks or not full:
            if keep and self._varying is None:
                self._varying = [s for s in self._spills if s is not None and s.varies]
            advance_and_observe(
                spills,
                self.threads,
                None,
                observed if full else None,
                particles,
                fuel_left,
                self.gaussian,
                looking,
                engines=self._engines if keep else None,
                varying=self._varying if keep else None,
            )
        else:
            fields = self._fields_of(len(spills))
            advance_all(spills, self.threads, fields, self.gaussian)
            self.survey.observe(fields, observed)
            particles[:] = [s.particles for s in spills]
            fuel_left[:] = [s.fuel_left for s in spills]
            looking.look(fields)
        if full:
            np.minimum(observed, 1.0, out=observed)

    def _fields_of(self, count: int) -> NDArray[np.float64]:
        """Room for `count` fields, column by column (the engine's own order,
        written without a transpose); kept for the next call."""
        if self._fields is None:
            rows, cols = self.survey.shape
            self._fields = np.empty((self.num_envs, cols, rows)).transpose(0, 2, 1)
        return self._fields[:count]

    def render(self) -> tuple[NDArray[np.uint8], ...] | None:
        """With ``render_mode="rgb_array"``, one frame per environment, each
        a uint8 array of shape (height, width, 3)."""
        if self.render_mode is None:
            gym.logger.warn(
                "render() called without a render_mode; "
                'make the environment with render_mode="rgb_array"'
            )
            return None
        pixels = render.cell_pixels(self.survey.shape)
        field = np.empty(self.survey.shape)
        frames = []
        for i, spill in enumerate(self._spills):
            if spill is None:
                field[:] = 0.0
            else:
                spill.observe(field, self.gaussian)
            seen = self.survey.seen_mask(self._drones[i])
            frames.append(render.draw(self.water, field, self._drones[i], seen, pixels))
        return tuple(frames)

    def close_extras(self, **kwargs: Any) -> None:
        """Let every environment's engine go (`close` calls it)."""
        for spill in self._spills:
            if spill is not None:
                spill.close()
        self._spills = [None] * self.num_envs
        self._engines = [None] * self.num_envs
        self._varying = None

    @property
    def diagnostics(self) -> list[dict[str, int]]:
        """Each environment's engine console lines of its episode, counted."""
        return [{} if s is None else dict(s.engine.diagnostics) for s in self._spills]

    def _seeds(self, seed: int | Sequence[int | None] | None) -> list[int | None]:
        if seed is None:
            return [None] * self.num_envs
        if isinstance(seed, (int, np.integer)):
            return [int(seed) + i for i in range(self.num_envs)]
        seeds = list(seed)
        if len(seeds) != self.num_envs:
            raise ValueError(f"reset got {len(seeds)} seeds for {self.num_envs} environments")
        return seeds

    def _reset_one(self, i: int, seed: int | None) -> None:
        # The same draws as SpillSurveyEnv.reset: a generator made from the
        # seed when there is one (or on first use), then the engine's seed.
        if seed is not None or self._generators[i] is None:
            self._generators[i], _ = seeding.np_random(seed)
        generator = self._generators[i]
        assert generator is not None
        old = self._spills[i]
        if old is not None:
            old.close()
        spill = Spill(self._prepared, int(generator.integers(2**31 - 1)))
        self._spills[i] = spill
        self._engines[i] = spill.engine
        self._varying = None
        self._particles[i] = spill.particles
        self._fuel_left[i] = spill.fuel_left
        self._drones[i] = self.survey.base
        self._steps[i] = 0
        self._surveyed[i] = False
        self._surveyed_cells[i] = 0

    def _start(self, chosen: NDArray[np.bool_]) -> None:
        """The first look of the `chosen` environments' new episodes: their
        observations from their fields, and the cells their drones see
        surveyed and remembered, as at step 0."""
        which = np.flatnonzero(chosen)
        fields = self._fields_of(len(which))
        for k, i in enumerate(which):
            spill = self._spills[i]
            assert spill is not None
            spill.observe(fields[k], self.gaussian)
        if self.observe == "full":
            observed = np.empty((len(which), *self.survey.obs_shape), dtype=np.float32)
            self.survey.observe(fields, observed)
            np.minimum(observed, 1.0, out=observed)
            self._concentration[chosen] = observed
        surveyed = self._surveyed[chosen]
        new = np.zeros(len(surveyed), dtype=np.int64)
        self._memory.forget(chosen)
        memory = self._memory.part(chosen)
        memory.now[:] = 0
        Looking(
            self.survey,
            self._drones[chosen],
            surveyed,
            self.water,
            new,
            np.empty(len(which)),
            memory,
        ).look(fields)
        self._surveyed[chosen] = surveyed
        self._memory.put(chosen, memory)
        self._new_cells[chosen] = new

    def _observation(self) -> Observation:
        memory = self._memory
        arrays: dict[str, NDArray[Any]]
        if self.observe == "full":
            arrays = {"concentration": self._concentration, "drones": self._drones}
        else:
            arrays = {
                "sensor": memory.sensor,
                "memory": memory.memory,
                "age": memory.age,
                "drones": self._drones,
            }
        if not self.copy:
            return arrays
        return {key: value.copy() for key, value in arrays.items()}

    def _info(self, present: NDArray[np.bool_] | None) -> dict[str, Any]:
        """Info in the layout of Gymnasium's vector environments: an array
        per key over the environments, with a mask "_key" of those that
        reported it (`present`; None: all of them). The keys share one mask."""
        mask = np.ones(self.num_envs, dtype=np.bool_) if present is None else present.copy()

        def masked(values: NDArray[Any]) -> NDArray[Any]:
            if present is None:
                return values
            shown = np.zeros_like(values)
            shown[present] = values[present]
            return shown

        info: dict[str, Any] = {}
        for key, values in (
            ("particles", self._particles.copy()),
            ("fuel_left", self._fuel_left.copy()),
            ("coverage", self._surveyed_cells / max(self._water_count, 1)),
            ("drone_rewards", self._drone_rewards),
        ):
            info[key] = masked(values)
            info[f"_{key}"] = mask
        totals: dict[str, Any] = {}
        per_drone: dict[str, Any] = {}
        for name, values in self._terms.items():
            totals[name] = masked(team_total(values))
            totals[f"_{name}"] = mask
            per_drone[name] = masked(values)
            per_drone[f"_{name}"] = mask
        info["reward_terms"] = totals
        info["_reward_terms"] = mask
        info["drone_reward_terms"] = per_drone
        info["_drone_reward_terms"] = mask
        return info
