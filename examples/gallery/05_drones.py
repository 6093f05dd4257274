"""
Drones over a drifting spill
============================

The Gymnasium environment ``brinelark/SpillSurvey-v0``: drones survey a
spill that drifts one engine step per environment step, each drone making
one of nine moves; by default the drones see only what they fly over and
the reward pays for oil that no drone has seen lately. Here two drones
fly for one episode under the greedy agent of ``examples/agents/``, which
flies each drone toward the most oil the team remembers, beside a random
agent for comparison.
"""

import pathlib
import sys

import gymnasium as gym
import numpy as np
from matplotlib.figure import Figure

import brinelark_tools  # noqa: F401  (registers brinelark/SpillSurvey-v0)

# The examples' folder holds this script's: the gallery runs it from its
# own folder, without __file__.
HERE = pathlib.Path(__file__).parent if "__file__" in globals() else pathlib.Path.cwd()
EXAMPLES = HERE.resolve().parent
sys.path.insert(0, str(EXAMPLES / "agents"))
from policies import GreedyAgent, RandomAgent  # noqa: E402

env = gym.make("brinelark/SpillSurvey-v0", n_drones=2, render_mode="rgb_array")
print(env.observation_space)
print(env.action_space)


def episode(agent_of, seed, frames_at=()):
    """Run one episode; return its rewards and the frames at those steps."""
    agent = agent_of(env, seed=seed)
    observation, info = env.reset(seed=seed)
    rewards, frames = [], {}
    for step in range(1, 10**6):
        observation, reward, terminated, truncated, info = env.step(agent.act(observation))
        rewards.append(float(reward))
        if step in frames_at:
            frames[step] = env.render()
        if terminated or truncated:
            return np.array(rewards), frames, info


greedy, frames, info = episode(GreedyAgent, seed=3, frames_at=(10, 40, 80))
at_random, _, _ = episode(RandomAgent, seed=3)
print(f"greedy: {greedy.sum():.1f} in {len(greedy)} steps, coverage {info['coverage']:.2f}")
print(f"random: {at_random.sum():.1f}")

# %%
# Frames of the greedy episode, as ``render()`` draws them: land, water
# darkened by oil, the cells the drones have seen lightened, the drones in
# red.

film = Figure(figsize=(12, 3.4), layout="constrained")
for ax, (step, frame) in zip(film.subplots(1, len(frames)), frames.items(), strict=True):
    ax.imshow(frame)
    ax.set_title(f"step {step}")
    ax.set_axis_off()

# %%
# The reward of each step: mostly the oil the drones find that no drone had
# seen in the 20 steps before, and a little for water never seen.

curve = Figure(figsize=(8, 3.2), layout="constrained")
ax = curve.add_subplot()
ax.plot(greedy, label="greedy")
ax.plot(at_random, label="random")
ax.set_xlabel("step")
ax.set_ylabel("reward")
ax.legend()
env.close()
