"""A small PPO agent in PyTorch that learns to survey the drifting spill.

    python3 examples/agents/ppo.py                   # train, evaluate, draw the curve
    python3 examples/agents/ppo.py --updates 2 --eval-seeds 2 --out /tmp/ppo   # a smoke run

Trains on `SpillSurveyVectorEnv` (partial observation, the default reward)
with the clipped objective of PPO and generalised advantage estimates, then
plays 10 evaluation episodes (seeds 1000 to 1009, none seen in training),
its moves drawn from its policy, beside the greedy agent of policies.py on
the same seeds. Writes learning_curve.png (the mean return of the episodes
that ended in each update, and both agents' evaluation means), curve.csv
and policy.pt into --out.

Training is repeatable: the same --seed and --updates give the same
weights, the same curve and the same returns (the environment is bit-exact
whatever its threads; PyTorch runs deterministic algorithms on a fixed
number of threads).
"""

import argparse
import csv
import pathlib
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

DEFAULT_OUT = HERE.parents[1] / "build" / "demo" / "ppo"
EVAL_SEEDS = range(1000, 1010)
# The survey learnt: one drone over the packaged coast, partial
# observation with the team's memory cell by cell (the defaults).
SETTINGS = {"n_drones": 1}
# Trained on the default reward with a little more for oil merely in view: a
# signal at every step near the spill, where the default pays only for oil
# not seen lately. It is evaluated on the default reward alone.
TRAINING_REWARDS: dict[str, float] = {}
# Each drone reads the memory around itself, this many cells each way,
# summed over the eight sectors of the moves, and closely this many.
REACH = 12
CLOSE = 3
# And the whole map coarsely, in this many blocks.
COARSE = (8, 10)
LEARNING_RATE = 1e-3


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--updates", type=int, default=100, help="PPO updates (default: %(default)s)")
    p.add_argument("--envs", type=int, default=32, help="environments (default: %(default)s)")
    p.add_argument(
        "--rollout", type=int, default=128, help="steps per update (default: %(default)s)"
    )
    p.add_argument("--seed", type=int, default=0, help="training seed (default: %(default)s)")
    p.add_argument(
        "--eval-seeds", type=int, default=len(EVAL_SEEDS), help="evaluation episodes (default: 10)"
    )
    p.add_argument("--torch-threads", type=int, default=4, help="PyTorch threads (default: 4)")
    p.add_argument("--out", default=str(DEFAULT_OUT), help="output folder (default: %(default)s)")
    args = p.parse_args(argv)
    for name in ("updates", "envs", "rollout", "eval_seeds", "torch_threads"):
        if getattr(args, name) < 1:
            p.error(f"--{name.replace('_', '-')} must be at least 1")
    return args


def need_torch():
    try:
        import torch
    except ModuleNotFoundError as error:
        if error.name != "torch":
            raise
        sys.exit('the PPO example needs PyTorch: install brinelark with the "learn" extra')
    return torch


class Encoder:
    """What one drone reads, the same for every drone (they share one
    network). Around it, within REACH cells, summed over the eight sectors
    that the moves N, NE, ... point into (each cell weighed by the inverse of
    its distance): the remembered oil whose cells no drone saw in the last
    `forget_after` steps (news if seen again), all remembered oil, and the
    water never seen. Closer, within CLOSE cells, the memory, the ages and
    the land cell by cell. The whole map's memory and ages in COARSE blocks,
    its cell and the other drones' offsets from it (over the map's size) and
    which drone it is."""

    def __init__(self, survey, water, max_steps, forget_after):
        self.rows, self.cols = survey.shape
        if survey.obs_shape != survey.shape:
            raise ValueError("the PPO agent reads the memory cell by cell: leave obs_shape as is")
        self.n_drones = survey.n_drones
        self.max_steps = float(max_steps)
        self.forget_after = float(forget_after)
        self.side = 2 * REACH + 1
        self.water = np.pad(water, REACH, constant_values=False)
        self.land = (~self.water).astype(np.float32)
        self.row_edges = (np.arange(COARSE[0]) * self.rows) // COARSE[0]
        self.col_edges = (np.arange(COARSE[1]) * self.cols) // COARSE[1]
        rows, cols = np.mgrid[-REACH : REACH + 1, -REACH : REACH + 1]
        distance = np.hypot(rows, cols)
        # The sector of each cell: the move whose direction is nearest its own.
        angle = np.arctan2(cols, -rows)  # 0 north, clockwise
        sector = np.round(angle / (np.pi / 4)).astype(int) % 8
        inside = (distance > 0) & (distance <= REACH)
        self.sectors = np.zeros((8, self.side, self.side), dtype=np.float32)
        for k in range(8):
            self.sectors[k][inside & (sector == k)] = 1.0 / distance[inside & (sector == k)]
        self.sector_weight = np.tile(self.sectors.sum(axis=(1, 2)), 3)
        close = 2 * CLOSE + 1
        self.width = 3 * 8 + 3 * close * close + 2 * COARSE[0] * COARSE[1] + 3 * self.n_drones + 6

    def _coarse(self, grid):
        sums = np.add.reduceat(
            np.add.reduceat(grid, self.row_edges, axis=1), self.col_edges, axis=2
        )
        counts = np.outer(
            np.diff(np.append(self.row_edges, self.rows)),
            np.diff(np.append(self.col_edges, self.cols)),
        )
        return (sums / counts).reshape(len(grid), -1)

    def __call__(self, observation):
        """(batch * n_drones, width) float32, drone by drone within each environment."""
        memory = observation["memory"]
        age = observation["age"]
        drones = observation["drones"]
        batch = len(memory)
        never = age >= self.max_steps
        stale = memory * (age > self.forget_after)
        unseen = never & self.water[None, REACH:-REACH, REACH:-REACH]
        pad = ((0, 0), (REACH, REACH), (REACH, REACH))
        index = np.arange(batch)[:, None]
        at = (index, drones[:, :, 0], drones[:, :, 1])

        def around(grid, fill):
            padded = np.pad(grid.astype(np.float32), pad, constant_values=fill)
            windows = np.lib.stride_tricks.sliding_window_view(
                padded, (self.side, self.side), (1, 2)
            )
            return windows[at]  # (batch, n_drones, side, side)

        # On one scale: oil, a few hundredths a cell, counts as much as the
        # share of a sector never seen.
        sectors = np.concatenate(
            [
                np.einsum("bdij,kij->bdk", around(grid, 0.0), self.sectors) * scale
                for grid, scale in ((stale, 20.0), (memory, 20.0), (unseen, 1.0))
            ],
            axis=2,
        )
        sectors /= self.sector_weight
        cut = slice(REACH - CLOSE, REACH + CLOSE + 1)
        land = np.lib.stride_tricks.sliding_window_view(self.land, (self.side, self.side))
        close = np.stack(
            [
                around(memory, 0.0)[:, :, cut, cut],
                around(age / self.max_steps, 1.0)[:, :, cut, cut],
                land[drones[:, :, 0], drones[:, :, 1]][:, :, cut, cut],
            ],
            axis=2,
        ).reshape(batch, self.n_drones, -1)
        coarse = np.concatenate([self._coarse(memory), self._coarse(age / self.max_steps)], axis=1)
        size = np.array([self.rows, self.cols], dtype=np.float32)
        # Where the most oil is remembered, and the most not seen lately:
        # what the greedy agent flies to, and what would be news.
        targets = []
        for grid in (memory, stale):
            flat = grid.reshape(batch, -1)
            best = flat.argmax(axis=1)
            cells = np.stack(np.divmod(best, self.cols), axis=1)
            targets.append((cells, flat[np.arange(batch), best] * 20.0))
        parts = []
        for d in range(self.n_drones):
            others = (drones - drones[:, d : d + 1]) / size
            # Which drone it is: drones on one cell would otherwise read the
            # same and, moving alike, never part.
            who = np.zeros((batch, self.n_drones), dtype=np.float32)
            who[:, d] = 1.0
            parts.append(
                np.concatenate(
                    [
                        sectors[:, d],
                        close[:, d],
                        coarse,
                        drones[:, d] / size,
                        np.delete(others, d, axis=1).reshape(batch, -1),
                        who,
                        *[
                            np.concatenate([(cells - drones[:, d]) / size, value[:, None]], axis=1)
                            for cells, value in targets
                        ],
                    ],
                    axis=1,
                )
            )
        return np.stack(parts, axis=1).reshape(batch * self.n_drones, -1).astype(np.float32)


def make_network(torch, width, moves):
    nn = torch.nn

    class Dense(nn.Module):
        """A fully connected layer run as a 1 x 1 convolution over the batch
        laid out as an image: PyTorch's convolutions go through oneDNN, its
        matrix products through the system's BLAS, which may be the plain
        reference one (some 25 times slower here)."""

        def __init__(self, inputs, outputs):
            super().__init__()
            self.conv = nn.Conv2d(inputs, outputs, 1)

        def forward(self, x):
            batch, width = x.shape
            image = x.t().reshape(1, width, batch, 1)
            return self.conv(image).reshape(self.conv.out_channels, batch).t()

    class Network(nn.Module):
        """One drone's moves and value from what it reads."""

        def __init__(self):
            super().__init__()
            self.body = nn.Sequential(Dense(width, 256), nn.Tanh(), Dense(256, 128), nn.Tanh())
            self.policy = Dense(128, moves)
            self.value = Dense(128, 1)
            nn.init.orthogonal_(self.policy.conv.weight, 0.01)
            nn.init.zeros_(self.policy.conv.bias)

        def forward(self, x):
            body = self.body(x)
            return self.policy(body), self.value(body).squeeze(1)

    return Network()


def train(args, torch, report=print):
    """PPO on the vector environment, every drone a sample of one shared
    policy learning from its own reward; the network and the curve."""
    from brinelark_tools.envs import MOVES, SpillSurveyVectorEnv

    torch.manual_seed(args.seed)
    torch.set_num_threads(args.torch_threads)
    torch.use_deterministic_algorithms(True)
    generator = torch.Generator().manual_seed(args.seed)
    envs = SpillSurveyVectorEnv(args.envs, rewards=TRAINING_REWARDS, **SETTINGS)
    encoder = Encoder(envs.survey, envs.water, envs.max_steps, envs.rewards.forget_after)
    network = make_network(torch, encoder.width, len(MOVES))
    optimiser = torch.optim.Adam(network.parameters(), lr=LEARNING_RATE, eps=1e-5)
    gamma, lam, clip, epochs, minibatches = 0.99, 0.95, 0.2, 4, 4
    n, steps, drones = args.envs, args.rollout, encoder.n_drones
    k = n * drones
    inputs = torch.zeros(steps, k, encoder.width)
    actions = torch.zeros(steps, k, dtype=torch.long)
    log_probs = torch.zeros(steps, k)
    rewards = torch.zeros(steps, k)
    dones = torch.zeros(steps, k)
    values = torch.zeros(steps, k)

    observation, _ = envs.reset(seed=args.seed * 100_000)
    episode_return = np.zeros(n)
    done = np.zeros(n, dtype=bool)
    curve = []
    start = time.perf_counter()
    for update in range(args.updates):
        for group in optimiser.param_groups:
            group["lr"] = LEARNING_RATE * (1.0 - update / args.updates)
        ended = []
        for t in range(steps):
            x = torch.from_numpy(encoder(observation))
            with torch.no_grad():
                logits, value = network(x)
            probs = torch.softmax(logits, dim=1)
            # Sampled through the seeded generator, not the global stream.
            u = torch.rand(k, 1, generator=generator)
            action = (u > probs.cumsum(dim=1)).sum(dim=1).clamp(max=len(MOVES) - 1)
            inputs[t], actions[t], values[t] = x, action, value
            log_probs[t] = torch.log_softmax(logits, dim=1).gather(1, action[:, None]).squeeze(1)
            # An environment that ended last step restarts now: its reward is
            # 0 and its action is ignored; the step is not learnt from.
            dones[t] = torch.from_numpy(np.repeat(done, drones).astype(np.float32))
            moves = action.numpy().reshape(n, drones)
            observation, reward, terminated, truncated, info = envs.step(
                moves[:, 0] if drones == 1 else moves
            )
            rewards[t] = torch.from_numpy(info["drone_rewards"].reshape(-1).astype(np.float32))
            episode_return += reward
            done = terminated | truncated
            for i in np.flatnonzero(done):
                ended.append(episode_return[i])
                episode_return[i] = 0.0
        with torch.no_grad():
            _, next_value = network(torch.from_numpy(encoder(observation)))
        # Generalised advantages; no value flows back across an episode's end.
        advantages = torch.zeros(steps, k)
        last = torch.zeros(k)
        for t in reversed(range(steps)):
            if t == steps - 1:
                following = next_value
                cut = torch.from_numpy(np.repeat(done, drones).astype(np.float32))
            else:
                following, cut = values[t + 1], dones[t + 1]
            delta = rewards[t] + gamma * following * (1.0 - cut) - values[t]
            last = delta + gamma * lam * (1.0 - cut) * last
            advantages[t] = last
        returns = advantages + values
        keep = (dones.reshape(-1) == 0).nonzero().squeeze(1)
        for _ in range(epochs):
            order = keep[torch.randperm(len(keep), generator=generator)]
            for part in order.chunk(minibatches):
                logits, value = network(inputs.reshape(-1, encoder.width)[part])
                log_prob = torch.log_softmax(logits, dim=1)
                new_log_prob = log_prob.gather(1, actions.reshape(-1)[part][:, None]).squeeze(1)
                ratio = (new_log_prob - log_probs.reshape(-1)[part]).exp()
                advantage = advantages.reshape(-1)[part]
                advantage = (advantage - advantage.mean()) / (advantage.std() + 1e-8)
                policy_loss = -torch.min(
                    ratio * advantage, ratio.clamp(1 - clip, 1 + clip) * advantage
                ).mean()
                value_loss = 0.5 * ((value - returns.reshape(-1)[part]) ** 2).mean()
                entropy = -(log_prob.exp() * log_prob).sum(dim=1).mean()
                loss = policy_loss + 0.5 * value_loss - 0.01 * entropy
                optimiser.zero_grad()
                loss.backward()
                torch.nn.utils.clip_grad_norm_(network.parameters(), 0.5)
                optimiser.step()
        mean = float(np.mean(ended)) if ended else float("nan")
        curve.append(((update + 1) * steps * n, mean))
        report(
            f"update {update + 1:>4}/{args.updates}: {curve[-1][0]:>8} steps, "
            f"mean return of {len(ended):>3} episodes {mean:7.2f} "
            f"({time.perf_counter() - start:.0f} s)"
        )
    envs.close()
    return network, encoder, curve


def play(env, act, seeds):
    """The return of one episode per seed, moves from `act(observation)`."""
    returns = []
    for seed in seeds:
        observation, _ = env.reset(seed=seed)
        total, done = 0.0, False
        while not done:
            observation, reward, terminated, truncated, _ = env.step(act(observation))
            total += reward
            done = terminated or truncated
        returns.append(total)
    return returns


def ppo_moves(torch, network, encoder, seed):
    """Moves for each drone of one environment drawn from the network's
    policy, through a generator of its own seeded with `seed`."""
    generator = torch.Generator().manual_seed(seed)

    def act(observation):
        batch = {key: value[None] for key, value in observation.items()}
        with torch.no_grad():
            logits, _ = network(torch.from_numpy(encoder(batch)))
        probs = torch.softmax(logits, dim=1)
        u = torch.rand(len(probs), 1, generator=generator)
        moves = (u > probs.cumsum(dim=1)).sum(dim=1).clamp(max=probs.shape[1] - 1).numpy()
        return int(moves[0]) if len(moves) == 1 else moves

    return act


def draw_curve(curve, means, path):
    """The training curve and the evaluation means (by agent) in one picture."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    steps = np.array([s for s, _ in curve]) / 1000
    returns = np.array([m for _, m in curve])
    drones = SETTINGS["n_drones"]
    figure, axes = plt.subplots(figsize=(7, 4), layout="constrained")
    axes.plot(steps, returns, color="tab:blue", label="PPO, training episodes")
    styles = {"PPO": ("tab:blue", "--"), "greedy": ("tab:red", ":"), "random": ("grey", "-.")}
    for name, mean in means.items():
        colour, line = styles[name]
        axes.axhline(mean, color=colour, linestyle=line, label=f"{name}, evaluation ({mean:.1f})")
    axes.set_xlabel("environment steps (thousands)")
    axes.set_ylabel("episode return (default reward)")
    axes.set_title(
        f"PPO on the partial-observation survey, {drones} drone{'s' if drones > 1 else ''}"
    )
    axes.legend(loc="upper left", fontsize="small")
    figure.savefig(path, dpi=110)
    plt.close(figure)


def main(argv=None):
    args = parse_args(argv)
    torch = need_torch()
    import gymnasium as gym
    from policies import GreedyAgent, RandomAgent

    import brinelark_tools  # noqa: F401  (registers brinelark/SpillSurvey-v0)

    start = time.perf_counter()
    network, encoder, curve = train(args, torch)
    seconds = time.perf_counter() - start
    env = gym.make("brinelark/SpillSurvey-v0", **SETTINGS)
    seeds = list(EVAL_SEEDS)[: args.eval_seeds]
    ppo = play(env, ppo_moves(torch, network, encoder, args.seed), seeds)
    greedy = play(env, GreedyAgent(env, seed=0).act, seeds)
    wandering = play(env, RandomAgent(env, seed=0).act, seeds)
    env.close()
    print(f"trained in {seconds:.0f} s ({curve[-1][0]} environment steps)")
    print(
        f"PPO    mean return {np.mean(ppo):7.2f} over {len(seeds)} seeds: "
        + " ".join(f"{r:.1f}" for r in ppo)
    )
    print(
        f"greedy mean return {np.mean(greedy):7.2f} over {len(seeds)} seeds: "
        + " ".join(f"{r:.1f}" for r in greedy)
    )
    print(f"random mean return {np.mean(wandering):7.2f} over {len(seeds)} seeds")
    wins = sum(p > g for p, g in zip(ppo, greedy, strict=True))
    print(f"PPO beats greedy on {wins} of {len(seeds)} seeds")
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    torch.save(network.state_dict(), out / "policy.pt")
    with open(out / "curve.csv", "w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(["steps", "mean_return"])
        writer.writerows(curve)
    means = {"PPO": np.mean(ppo), "greedy": np.mean(greedy), "random": np.mean(wandering)}
    draw_curve(
        curve, {name: float(mean) for name, mean in means.items()}, out / "learning_curve.png"
    )
    print(f"learning curve in {out / 'learning_curve.png'}")


if __name__ == "__main__":
    main()
