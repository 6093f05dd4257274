"""A small PPO agent in PyTorch that learns to survey the drifting spill.

    python3 examples/agents/ppo.py                   # train, evaluate, draw the curve
    python3 examples/agents/ppo.py --updates 2 --eval-seeds 2 --out /tmp/ppo   # a smoke run

Trains on `SpillSurveyVectorEnv` (partial observation, the default reward)
with the clipped objective of PPO and generalised advantage estimates, then
plays 10 evaluation episodes (seeds 1000 to 1009, none seen in training)
with the most likely moves, beside the greedy agent of policies.py on the
same seeds. Writes learning_curve.png (the mean return of the episodes that
ended in each update, and both agents' evaluation means), curve.csv and
policy.pt into --out.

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
# The survey learnt: two drones over the packaged coast, the team's memory
# in blocks of 4 x 4 cells.
SETTINGS = {"n_drones": 2, "obs_shape": (16, 20)}


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--updates", type=int, default=120, help="PPO updates (default: %(default)s)")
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
    """Observations as the network reads them: a grid of channels at the
    memory's resolution (memory, age / max_steps, one map per drone marking
    its block) and a flat vector (the sensors, the drones' cells / map)."""

    def __init__(self, survey, max_steps):
        self.rows, self.cols = survey.shape
        self.blocks = survey.obs_shape
        self.n_drones = survey.n_drones
        self.max_steps = float(max_steps)
        side = survey.sensor_side
        self.channels = 2 + self.n_drones
        self.flat = self.n_drones * side * side + 2 * self.n_drones

    def __call__(self, observation):
        memory = observation["memory"]
        batch = len(memory)
        down, across = self.blocks
        grid = np.zeros((batch, self.channels, down, across), dtype=np.float32)
        grid[:, 0] = memory
        grid[:, 1] = observation["age"] / self.max_steps
        drones = observation["drones"]
        block_rows = drones[:, :, 0] * down // self.rows
        block_cols = drones[:, :, 1] * across // self.cols
        index = np.arange(batch)
        for d in range(self.n_drones):
            grid[index, 2 + d, block_rows[:, d], block_cols[:, d]] = 1.0
        where = drones / np.array([self.rows, self.cols], dtype=np.float32)
        flat = np.concatenate(
            [observation["sensor"].reshape(batch, -1), where.reshape(batch, -1)], axis=1
        ).astype(np.float32)
        return grid, flat


def make_network(torch, encoder, moves):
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
        """A layer over the grid, one over the sensors, one over both; a
        move distribution per drone and the value."""

        def __init__(self):
            super().__init__()
            down, across = encoder.blocks
            # The grid read whole by one layer: on a CPU a few hundred
            # cells cost less this way than through convolutions.
            self.grid = nn.Flatten()
            width = encoder.channels * down * across
            self.flat = nn.Sequential(Dense(encoder.flat, 128), nn.ReLU())
            self.body = nn.Sequential(Dense(width, 256), nn.ReLU())
            self.join = nn.Sequential(Dense(256 + 128, 256), nn.ReLU())
            self.policy = Dense(256, encoder.n_drones * moves)
            self.value = Dense(256, 1)
            self.n_drones, self.moves = encoder.n_drones, moves
            nn.init.orthogonal_(self.policy.conv.weight, 0.01)
            nn.init.zeros_(self.policy.conv.bias)

        def forward(self, grid, flat):
            body = self.join(torch.cat([self.body(self.grid(grid)), self.flat(flat)], dim=1))
            logits = self.policy(body).view(-1, self.n_drones, self.moves)
            return logits, self.value(body).squeeze(1)

    return Network()


def train(args, torch, report=print):
    """PPO on the vector environment; the network and the curve."""
    from brinelark_tools.envs import MOVES, SpillSurveyVectorEnv

    torch.manual_seed(args.seed)
    torch.set_num_threads(args.torch_threads)
    torch.use_deterministic_algorithms(True)
    generator = torch.Generator().manual_seed(args.seed)
    envs = SpillSurveyVectorEnv(args.envs, **SETTINGS)
    encoder = Encoder(envs.survey, envs.max_steps)
    network = make_network(torch, encoder, len(MOVES))
    optimiser = torch.optim.Adam(network.parameters(), lr=3e-4, eps=1e-5)
    gamma, lam, clip, epochs, minibatches = 0.99, 0.95, 0.2, 4, 4
    n, steps, drones = args.envs, args.rollout, encoder.n_drones
    grids = torch.zeros(steps, n, encoder.channels, *encoder.blocks)
    flats = torch.zeros(steps, n, encoder.flat)
    actions = torch.zeros(steps, n, drones, dtype=torch.long)
    log_probs = torch.zeros(steps, n)
    rewards = torch.zeros(steps, n)
    dones = torch.zeros(steps, n)
    values = torch.zeros(steps, n)

    observation, _ = envs.reset(seed=args.seed * 100_000)
    episode_return = np.zeros(n)
    done = np.zeros(n, dtype=bool)
    curve = []
    start = time.perf_counter()
    for update in range(args.updates):
        for group in optimiser.param_groups:
            group["lr"] = 3e-4 * (1.0 - update / args.updates)
        ended = []
        for t in range(steps):
            grid, flat = (torch.from_numpy(a) for a in encoder(observation))
            with torch.no_grad():
                logits, value = network(grid, flat)
            dist = torch.distributions.Categorical(logits=logits)
            # Sampled through the seeded generator, not the global stream.
            u = torch.rand(logits.shape[:2], generator=generator)
            cumulative = dist.probs.cumsum(dim=2)
            action = (u.unsqueeze(2) > cumulative).sum(dim=2).clamp(max=len(MOVES) - 1)
            grids[t], flats[t], actions[t], values[t] = grid, flat, action, value
            log_probs[t] = dist.log_prob(action).sum(dim=1)
            # An environment that ended last step restarts now: its reward is
            # 0 and its action is ignored; the step is not learnt from.
            dones[t] = torch.from_numpy(done.astype(np.float32))
            observation, reward, terminated, truncated, _ = envs.step(action.numpy())
            rewards[t] = torch.from_numpy(reward.astype(np.float32))
            episode_return += reward
            done = terminated | truncated
            for i in np.flatnonzero(done):
                ended.append(episode_return[i])
                episode_return[i] = 0.0
        grid, flat = (torch.from_numpy(a) for a in encoder(observation))
        with torch.no_grad():
            _, next_value = network(grid, flat)
        # Generalised advantages. A step taken when its environment restarted
        # (dones[t] = 1) is cut from what came before it, and is not learnt.
        advantages = torch.zeros(steps, n)
        last = torch.zeros(n)
        for t in reversed(range(steps)):
            following = next_value if t == steps - 1 else values[t + 1]
            # The step after t is a restart: no value flows back from it.
            cut = torch.from_numpy(done.astype(np.float32)) if t == steps - 1 else dones[t + 1]
            delta = rewards[t] + gamma * following * (1.0 - cut) - values[t]
            last = delta + gamma * lam * (1.0 - cut) * last
            advantages[t] = last
        returns = advantages + values
        keep = (dones.reshape(-1) == 0).nonzero().squeeze(1)
        batch = len(keep)
        for _ in range(epochs):
            order = keep[torch.randperm(batch, generator=generator)]
            for part in order.chunk(minibatches):
                logits, value = network(
                    grids.reshape(-1, encoder.channels, *encoder.blocks)[part],
                    flats.reshape(-1, encoder.flat)[part],
                )
                dist = torch.distributions.Categorical(logits=logits)
                new_log_prob = dist.log_prob(actions.reshape(-1, drones)[part]).sum(dim=1)
                ratio = (new_log_prob - log_probs.reshape(-1)[part]).exp()
                advantage = advantages.reshape(-1)[part]
                advantage = (advantage - advantage.mean()) / (advantage.std() + 1e-8)
                policy_loss = -torch.min(
                    ratio * advantage, ratio.clamp(1 - clip, 1 + clip) * advantage
                ).mean()
                value_loss = 0.5 * ((value - returns.reshape(-1)[part]) ** 2).mean()
                entropy = dist.entropy().sum(dim=1).mean()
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


def ppo_moves(torch, network, encoder):
    """The network's most likely move for each drone of one environment."""

    def act(observation):
        batch = {key: value[None] for key, value in observation.items()}
        grid, flat = (torch.from_numpy(a) for a in encoder(batch))
        with torch.no_grad():
            logits, _ = network(grid, flat)
        return logits[0].argmax(dim=1).numpy()

    return act


def draw_curve(curve, ppo_mean, greedy_mean, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    steps = np.array([s for s, _ in curve]) / 1000
    means = np.array([m for _, m in curve])
    figure, axes = plt.subplots(figsize=(7, 4), layout="constrained")
    axes.plot(steps, means, color="tab:blue", label="PPO, training episodes")
    axes.axhline(
        ppo_mean, color="tab:blue", linestyle="--", label=f"PPO, evaluation ({ppo_mean:.1f})"
    )
    axes.axhline(
        greedy_mean, color="tab:red", linestyle=":", label=f"greedy, evaluation ({greedy_mean:.1f})"
    )
    axes.set_xlabel("environment steps (thousands)")
    axes.set_ylabel("episode return")
    axes.set_title("PPO on the partial-observation survey, two drones")
    axes.legend(loc="lower right")
    figure.savefig(path, dpi=110)
    plt.close(figure)


def main(argv=None):
    args = parse_args(argv)
    torch = need_torch()
    import gymnasium as gym
    from policies import GreedyAgent

    import brinelark_tools  # noqa: F401  (registers brinelark/SpillSurvey-v0)

    start = time.perf_counter()
    network, encoder, curve = train(args, torch)
    seconds = time.perf_counter() - start
    env = gym.make("brinelark/SpillSurvey-v0", **SETTINGS)
    seeds = list(EVAL_SEEDS)[: args.eval_seeds]
    ppo = play(env, ppo_moves(torch, network, encoder), seeds)
    greedy = play(env, GreedyAgent(env, seed=0).act, seeds)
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
    wins = sum(p > g for p, g in zip(ppo, greedy, strict=True))
    print(f"PPO beats greedy on {wins} of {len(seeds)} seeds")
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    torch.save(network.state_dict(), out / "policy.pt")
    with open(out / "curve.csv", "w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(["steps", "mean_return"])
        writer.writerows(curve)
    draw_curve(curve, float(np.mean(ppo)), float(np.mean(greedy)), out / "learning_curve.png")
    print(f"learning curve in {out / 'learning_curve.png'}")


if __name__ == "__main__":
    main()
