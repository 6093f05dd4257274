"""
A drone that learnt to survey
=============================

A small PPO agent (``examples/agents/ppo.py``, in PyTorch) trained for a few
minutes of CPU on the vector environment: one drone under partial
observation (its sensor and the team's memory) and the default reward, which
pays for oil not seen lately. Its learning curve and its evaluation on 10
seeds come from that training run, kept in ``examples/agents/trained/``; the
episodes below are played here, with the trained weights, beside the greedy
agent that flies to the most oil the team remembers.
"""

import csv
import pathlib
import sys

import gymnasium as gym
import numpy as np
import torch
from matplotlib.figure import Figure

import brinelark_tools  # noqa: F401  (registers brinelark/SpillSurvey-v0)

# The examples' folder holds this script's: the gallery runs it from its
# own folder, without __file__.
HERE = pathlib.Path(__file__).parent if "__file__" in globals() else pathlib.Path.cwd()
AGENTS = HERE.resolve().parent / "agents"
TRAINED = AGENTS / "trained"
sys.path.insert(0, str(AGENTS))
import ppo  # noqa: E402
from policies import GreedyAgent  # noqa: E402

with open(TRAINED / "curve.csv", newline="") as file:
    curve = np.array([[float(v) for v in row] for row in list(csv.reader(file))[1:]])
with open(TRAINED / "evaluation.csv", newline="") as file:
    rows = list(csv.reader(file))
evaluation = {name: np.array([float(row[k]) for row in rows[1:]]) for k, name in enumerate(rows[0])}
for name in ppo.AGENTS:
    print(f"{name:>13}: {evaluation[name].mean():6.1f} ± {evaluation[name].std():5.1f}")

# %%
# The mean return of the training episodes that ended in each update, and
# each agent's mean over the 10 evaluation seeds (none seen in training).
# "PPO" takes its most likely move; "PPO, sampled" draws its moves from its
# policy, as it did while it learnt.

learning = Figure(figsize=(8, 3.6), layout="constrained")
ax = learning.add_subplot()
ended = np.isfinite(curve[:, 1])
ax.plot(curve[ended, 0] / 1000, curve[ended, 1], color="tab:blue", label="PPO, training")
for name, colour in zip(ppo.AGENTS, ("tab:blue", "tab:cyan", "tab:red", "grey"), strict=True):
    ax.axhline(evaluation[name].mean(), color=colour, linestyle="--", label=name)
ax.set_xlabel("environment steps (thousands)")
ax.set_ylabel("episode return")
ax.legend(fontsize="small", ncols=2)

# %%
# Each evaluation seed draws its own sources, wind and currents, and the
# returns vary with it: on seeds 1006 and 1008, where after 20 steps the
# nearest oil is 22 and 38 cells from the drone's start, every agent finds
# little.

seeds = Figure(figsize=(8, 3.2), layout="constrained")
ax = seeds.add_subplot()
width = 0.2
for k, name in enumerate(ppo.AGENTS):
    ax.bar(evaluation["seed"] + (k - 1.5) * width, evaluation[name], width, label=name)
ax.set_xlabel("seed")
ax.set_ylabel("episode return")
ax.legend(fontsize="small", ncols=4)

# %%
# One evaluation episode played now by the trained network and by the greedy
# agent. The greedy drone parks on the thickest oil it remembers and earns
# only when that oil has drifted or its sighting has aged; the trained drone
# keeps moving over the spill, into cells whose oil it has not seen lately.

env = gym.make("brinelark/SpillSurvey-v0", render_mode="rgb_array", **ppo.SETTINGS)
encoder = ppo.Encoder(
    env.unwrapped.survey,
    env.unwrapped.water,
    env.unwrapped.max_steps,
    env.unwrapped.rewards.forget_after,
)
network = ppo.make_network(torch, encoder.per_move, encoder.context)
network.load_state_dict(torch.load(TRAINED / "policy.pt"))
agents = {
    "PPO": ppo.ppo_moves(torch, network, encoder, seed=0, sample=False),
    "greedy": GreedyAgent(env, seed=0).act,
}
SEED, SHOWN = 1003, (20, 60, 120)
rewards, frames = {}, {}
for name, act in agents.items():
    observation, _ = env.reset(seed=SEED)
    rewards[name], frames[name] = [], []
    done = False
    while not done:
        observation, reward, terminated, truncated, _ = env.step(act(observation))
        rewards[name].append(float(reward))
        if len(rewards[name]) in SHOWN:
            frames[name].append(env.render())
        done = terminated or truncated
env.close()
print({name: round(sum(r), 1) for name, r in rewards.items()})

film = Figure(figsize=(12, 6), layout="constrained")
grid = film.subplots(2, len(SHOWN))
for row, name in zip(grid, agents, strict=True):
    for ax, step, frame in zip(row, SHOWN, frames[name], strict=True):
        ax.imshow(frame)
        ax.set_title(f"{name}, step {step}")
        ax.set_axis_off()

totals = Figure(figsize=(8, 3.2), layout="constrained")
ax = totals.add_subplot()
for name, values in rewards.items():
    ax.plot(np.cumsum(values), label=name)
ax.set_xlabel("step")
ax.set_ylabel("return so far")
ax.legend()
