"""A random and a greedy agent survey the drifting spill.

    python3 examples/agents/run.py                       # the default survey
    python3 examples/agents/run.py --episodes 5 --drones 3 --out /tmp/agents

Runs a few episodes of each agent, prints their mean episode reward, and
writes greedy.gif: one greedy episode drawn from the environment's
rgb_array frames.
"""

import argparse
import pathlib
import sys
import time

import gymnasium as gym
import numpy as np

import brinelark_tools  # noqa: F401  (registers brinelark/SpillSurvey-v0)

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from policies import GreedyAgent, RandomAgent  # noqa: E402

DEFAULT_OUT = HERE.parents[1] / "build" / "demo" / "agents"


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--scenario", help="scenario file (default: the environment's own survey)")
    p.add_argument(
        "--episodes", type=int, default=3, help="episodes per agent (default: %(default)s)"
    )
    p.add_argument("--drones", type=int, default=2, help="drones (default: %(default)s)")
    p.add_argument(
        "--radius", type=float, default=3.0, help="sensor radius in cells (default: %(default)s)"
    )
    p.add_argument("--steps", type=int, help="steps per episode (default: the scenario's)")
    p.add_argument(
        "--seed", type=int, default=1, help="seed of the first episode (default: %(default)s)"
    )
    p.add_argument("--out", default=str(DEFAULT_OUT), help="output folder (default: %(default)s)")
    p.add_argument("--no-gif", action="store_true", help="only print the rewards")
    args = p.parse_args(argv)
    if args.episodes < 1:
        p.error("--episodes must be at least 1")
    return args


def make_env(args, render_mode=None):
    settings = {"n_drones": args.drones, "sensor_radius": args.radius, "render_mode": render_mode}
    if args.scenario is not None:
        settings["scenario"] = args.scenario
    if args.steps is not None:
        settings["max_steps"] = args.steps
    return gym.make("brinelark/SpillSurvey-v0", **settings)


def episode(env, agent, seed, frames=None):
    observation, _ = env.reset(seed=seed)
    if frames is not None:
        frames.append(env.render())
    total = 0.0
    while True:
        observation, reward, terminated, truncated, info = env.step(agent.act(observation))
        total += reward
        if frames is not None:
            frames.append(env.render())
        if terminated or truncated:
            return total, info


def write_gif(frames, path, fps):
    from PIL import Image

    images = [Image.fromarray(frame) for frame in frames]
    images[0].save(
        path, save_all=True, append_images=images[1:], duration=round(1000 / fps), loop=0
    )


def main(argv=None):
    args = parse_args(argv)
    env = make_env(args)
    seeds = [args.seed + k for k in range(args.episodes)]
    for name, agent_type in (("random", RandomAgent), ("greedy", GreedyAgent)):
        agent = agent_type(env, seed=args.seed)
        start = time.perf_counter()
        rewards = [episode(env, agent, seed)[0] for seed in seeds]
        seconds = time.perf_counter() - start
        print(
            f"{name:>6} agent: mean reward {np.mean(rewards):8.2f} over {args.episodes} episodes "
            f"(each {', '.join(f'{r:.2f}' for r in rewards)}; {seconds:.1f} s)"
        )
    env.close()
    if args.no_gif:
        return
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    shown = make_env(args, render_mode="rgb_array")
    frames = []
    reward, _ = episode(shown, GreedyAgent(shown, seed=args.seed), seeds[0], frames)
    shown.close()
    path = out / "greedy.gif"
    write_gif(frames, path, shown.metadata["render_fps"])
    print(
        f"greedy episode (seed {seeds[0]}, reward {reward:.2f}, {len(frames) - 1} steps) "
        f"drawn in {path}"
    )


if __name__ == "__main__":
    main()
