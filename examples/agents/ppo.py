"""A small PPO agent in PyTorch that learns to survey the drifting spill.

    python3 examples/agents/ppo.py                   # train, evaluate, draw the curve
    python3 examples/agents/ppo.py --updates 2 --eval-seeds 2 --out /tmp/ppo   # a smoke run

Trains on `SpillSurveyVectorEnv` (partial observation, the default reward)
with the clipped objective of PPO and generalised advantage estimates, then
plays 10 evaluation episodes (seeds 1000 to 1009, none seen in training)
with its most likely moves and with moves drawn from its policy, beside the
greedy and the random agent of policies.py on the same seeds. Writes
learning_curve.png (the mean return of the episodes that ended in each
update, and each agent's evaluation mean), curve.csv (steps, mean return),
evaluation.csv (each seed's return by agent) and policy.pt into --out.
examples/agents/trained/ holds what a run with the defaults wrote (but the
picture, which is the guide's ppo-curve.png); the gallery plays its weights.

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
# The drone reads the memory around itself in the eight sectors of its
# moves, out to NEAR cells and from there out to FAR.
NEAR = 6
FAR = 18
# Oil is a few hundredths a cell: this brings it to the scale of the other
# inputs (shares of cells).
OIL = 20.0
LEARNING_RATE = 1e-3
GAMMA, LAMBDA, CLIP, EPOCHS, MINIBATCHES = 0.99, 0.95, 0.2, 4, 4
ENTROPY = 0.01  # at the start, down to none at the end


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
    p.add_argument(
        "--env-threads",
        type=int,
        default=4,
        help="threads the environments step on (default: 4; the numbers are the same on any)",
    )
    p.add_argument("--out", default=str(DEFAULT_OUT), help="output folder (default: %(default)s)")
    args = p.parse_args(argv)
    for name in ("updates", "envs", "rollout", "eval_seeds", "torch_threads", "env_threads"):
        if getattr(args, name) < 1:
            p.error(f"--{name.replace('_', '-')} must be at least 1")
    if args.eval_seeds > len(EVAL_SEEDS):
        p.error(f"--eval-seeds must be at most {len(EVAL_SEEDS)}")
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
    network): for each of its nine moves, what that move leads to, and the
    team's situation as a whole.

    For a move, at the cell it leads to, the share of the drone's footprint
    there that is remembered oil not seen in the last `forget_after` steps
    (what it would find anew if the oil stayed), water never seen, and all
    the remembered oil; and in the move's own direction (the eight sectors
    around the drone; the mean of them for staying), out to NEAR cells and
    from NEAR to FAR, the mean of that oil not seen lately and of the water
    never seen; and whether the move goes anywhere (a move stops at the
    map's edge). For the team: the map's means of the same three grids and
    of the cells seen lately, and the drone's cell over the map's size."""

    def __init__(self, survey, water, max_steps, forget_after):
        from brinelark_tools.envs import MOVES
        from brinelark_tools.envs.survey import footprint_offsets

        self.rows, self.cols = survey.shape
        if survey.obs_shape != survey.shape:
            raise ValueError("the PPO agent reads the memory cell by cell: leave obs_shape as is")
        self.n_drones = survey.n_drones
        self.steps = MOVES * survey.speed
        self.max_steps = max_steps
        self.forget_after = forget_after
        self.water = np.asarray(water, dtype=bool)
        self.offsets = footprint_offsets(survey.sensor_radius)
        # Past any sector and any footprint (of a cell on the map).
        self.pad = max(FAR, int(np.abs(self.offsets).max()))
        self.padded = np.zeros((0, 3, 0, 0), dtype=np.float32)
        rows, cols = np.mgrid[-FAR : FAR + 1, -FAR : FAR + 1]
        distance = np.hypot(rows, cols)
        # The sector of each cell: the move whose direction is nearest its own.
        sector = np.round(np.arctan2(cols, -rows) / (np.pi / 4)).astype(int) % 8
        kernels = np.zeros((2, 8, 2 * FAR + 1, 2 * FAR + 1), dtype=np.float32)
        for ring, (inner, outer) in enumerate(((0, NEAR), (NEAR, FAR))):
            for k in range(8):
                inside = (distance > inner) & (distance <= outer) & (sector == k)
                kernels[ring, k][inside] = 1.0 / inside.sum()
        self.kernels = kernels
        self.per_move = 3 + 4 + 1
        self.context = 4 + 2

    def __call__(self, observation):
        """Per move (batch * n_drones, per_move, 9) and for the team
        (batch * n_drones, context), float32, drone by drone within each
        environment."""
        memory = observation["memory"].astype(np.float32)
        age = observation["age"]
        drones = observation["drones"]
        batch, n = drones.shape[:2]
        p = self.pad
        if len(self.padded) != batch:
            # Kept between calls: only the middle is written, the rim stays 0.
            self.padded = np.zeros((batch, 3, self.rows + 2 * p, self.cols + 2 * p), np.float32)
        padded = self.padded
        stale, unseen, remembered = (padded[:, g, p:-p, p:-p] for g in range(3))
        np.multiply(memory, age >= self.forget_after, out=stale)
        np.logical_and(age >= self.max_steps, self.water, out=unseen, casting="unsafe")
        remembered[...] = memory
        index = np.arange(batch)[:, None, None, None]
        to = drones[:, :, None, :] + self.steps
        to[..., 0] = to[..., 0].clip(0, self.rows - 1)
        to[..., 1] = to[..., 1].clip(0, self.cols - 1)
        moves = (to != drones[:, :, None, :]).any(axis=3)
        moves[:, :, 0] = True  # staying is always a move
        rows = to[..., None, 0] + self.offsets[:, 0] + p
        cols = to[..., None, 1] + self.offsets[:, 1] + p
        footprint = padded[index, :, rows, cols].mean(axis=3)  # (batch, n, 9, 3)
        side = 2 * FAR + 1
        windows = np.lib.stride_tricks.sliding_window_view(padded[:, :2], (side, side), (2, 3))
        around = windows[
            np.arange(batch)[:, None], :, drones[..., 0] + p - FAR, drones[..., 1] + p - FAR
        ]  # (batch, n, 2, side, side)
        sectors = np.einsum("bdgij,rkij->bdkrg", around, self.kernels).reshape(batch, n, 8, 4)
        sectors = np.concatenate([sectors.mean(axis=2, keepdims=True), sectors], axis=2)
        scale = np.array([OIL, 1.0, OIL], dtype=np.float32)
        per_move = np.concatenate(
            [
                footprint * scale,
                sectors * np.array([OIL, 1.0, OIL, 1.0], np.float32),
                moves[..., None],
            ],
            axis=3,
        )
        means = np.stack(
            [
                stale.mean((1, 2)) * OIL,
                unseen.mean((1, 2)),
                memory.mean((1, 2)) * OIL,
                (age < self.forget_after).mean((1, 2)),
            ],
            axis=1,
        )
        context = np.concatenate(
            [np.repeat(means[:, None], n, axis=1), drones / np.array([self.rows, self.cols])],
            axis=2,
        )
        return (
            per_move.reshape(batch * n, 9, self.per_move).transpose(0, 2, 1).astype(np.float32),
            context.reshape(batch * n, self.context).astype(np.float32),
        )


def make_network(torch, per_move, context):
    nn = torch.nn

    class Network(nn.Module):
        """One drone's moves and value from what it reads.

        Each move's logit comes from what that move leads to and the team's
        situation, through one small network shared by the nine moves (a
        move is judged by what it finds, not by its name); the value comes
        from all the moves' inputs and the situation, through a network of
        its own. Every layer is a 1 x 1 convolution: PyTorch's convolutions
        go through oneDNN, its matrix products through the system's BLAS,
        which may be the plain reference one (some 17 times slower here)."""

        def __init__(self):
            super().__init__()
            self.actor = nn.Sequential(
                nn.Conv1d(per_move + context, 64, 1),
                nn.Tanh(),
                nn.Conv1d(64, 64, 1),
                nn.Tanh(),
                nn.Conv1d(64, 1, 1),
            )
            self.critic = nn.Sequential(
                nn.Conv1d(9 * per_move + context, 128, 1),
                nn.Tanh(),
                nn.Conv1d(128, 128, 1),
                nn.Tanh(),
                nn.Conv1d(128, 1, 1),
            )
            nn.init.orthogonal_(self.actor[-1].weight, 0.01)
            nn.init.zeros_(self.actor[-1].bias)

        def forward(self, per_move, context):
            batch = len(per_move)
            situation = context[:, :, None].expand(-1, -1, 9)
            logits = self.actor(torch.cat([per_move, situation], dim=1)).squeeze(1)
            # The critic's batch laid along the convolution's length.
            whole = torch.cat([per_move.reshape(batch, -1), context], dim=1)
            value = self.critic(whole.t()[None]).reshape(batch)
            return logits, value

    return Network()


class ReturnScale:
    """The running standard deviation of each drone's discounted return, by
    which its rewards are divided for learning: the value's targets then
    stay near 1 whatever the reward's weights."""

    def __init__(self, k):
        self.returns = np.zeros(k)
        self.count, self.mean, self.square = 0, 0.0, 0.0

    def __call__(self, rewards, restarted):
        self.returns = self.returns * GAMMA * ~restarted + rewards
        for value in self.returns:
            self.count += 1
            delta = value - self.mean
            self.mean += delta / self.count
            self.square += delta * (value - self.mean)
        std = np.sqrt(self.square / self.count) if self.count > 1 else 1.0
        return rewards / max(std, 1e-8)


def train(args, torch, report=print):
    """PPO on the vector environment, every drone a sample of one shared
    policy learning from its own reward; the network and the curve (steps
    taken, mean return of the episodes ended in each update)."""
    from brinelark_tools.envs import MOVES, SpillSurveyVectorEnv

    torch.manual_seed(args.seed)
    torch.set_num_threads(args.torch_threads)
    torch.use_deterministic_algorithms(True)
    generator = torch.Generator().manual_seed(args.seed)
    envs = SpillSurveyVectorEnv(args.envs, args.env_threads, **SETTINGS)
    encoder = Encoder(envs.survey, envs.water, envs.max_steps, envs.rewards.forget_after)
    network = make_network(torch, encoder.per_move, encoder.context)
    optimiser = torch.optim.Adam(network.parameters(), lr=LEARNING_RATE, eps=1e-5)
    n, steps, drones = args.envs, args.rollout, encoder.n_drones
    k = n * drones
    per_moves = torch.zeros(steps, k, encoder.per_move, 9)
    contexts = torch.zeros(steps, k, encoder.context)
    actions = torch.zeros(steps, k, dtype=torch.long)
    log_probs = torch.zeros(steps, k)
    rewards = torch.zeros(steps, k)
    dones = torch.zeros(steps, k)
    values = torch.zeros(steps, k)
    scale = ReturnScale(k)

    observation, _ = envs.reset(seed=args.seed * 100_000)
    episode_return = np.zeros(n)
    done = np.zeros(n, dtype=bool)
    curve = []
    start = time.perf_counter()
    for update in range(args.updates):
        progress = update / args.updates
        for group in optimiser.param_groups:
            group["lr"] = LEARNING_RATE * (1.0 - progress)
        ended = []
        for t in range(steps):
            per_move, context = (torch.from_numpy(a) for a in encoder(observation))
            with torch.no_grad():
                logits, value = network(per_move, context)
            probs = torch.softmax(logits, dim=1)
            # Sampled through the seeded generator, not the global stream.
            u = torch.rand(k, 1, generator=generator)
            action = (u > probs.cumsum(dim=1)).sum(dim=1).clamp(max=len(MOVES) - 1)
            per_moves[t], contexts[t], actions[t], values[t] = per_move, context, action, value
            log_probs[t] = torch.log_softmax(logits, dim=1).gather(1, action[:, None]).squeeze(1)
            # An environment that ended last step restarts now: its reward is
            # 0 and its action is ignored; the step is not learnt from.
            restarted = np.repeat(done, drones)
            dones[t] = torch.from_numpy(restarted.astype(np.float32))
            moves = action.numpy().reshape(n, drones)
            observation, reward, terminated, truncated, info = envs.step(
                moves[:, 0] if drones == 1 else moves
            )
            drone_rewards = info["drone_rewards"].reshape(-1)
            rewards[t] = torch.from_numpy(scale(drone_rewards, restarted).astype(np.float32))
            episode_return += reward
            done = terminated | truncated
            for i in np.flatnonzero(done):
                ended.append(episode_return[i])
                episode_return[i] = 0.0
        with torch.no_grad():
            _, next_value = network(*(torch.from_numpy(a) for a in encoder(observation)))
        # Generalised advantages; no value flows back across an episode's end.
        advantages = torch.zeros(steps, k)
        last = torch.zeros(k)
        for t in reversed(range(steps)):
            if t == steps - 1:
                following = next_value
                cut = torch.from_numpy(np.repeat(done, drones).astype(np.float32))
            else:
                following, cut = values[t + 1], dones[t + 1]
            delta = rewards[t] + GAMMA * following * (1.0 - cut) - values[t]
            last = delta + GAMMA * LAMBDA * (1.0 - cut) * last
            advantages[t] = last
        returns = advantages + values
        keep = (dones.reshape(-1) == 0).nonzero().squeeze(1)
        flat_per_move = per_moves.reshape(-1, encoder.per_move, 9)
        flat_context = contexts.reshape(-1, encoder.context)
        entropy_weight = ENTROPY * (1.0 - progress)
        for _ in range(EPOCHS):
            order = keep[torch.randperm(len(keep), generator=generator)]
            for part in order.chunk(MINIBATCHES):
                logits, value = network(flat_per_move[part], flat_context[part])
                log_prob = torch.log_softmax(logits, dim=1)
                new_log_prob = log_prob.gather(1, actions.reshape(-1)[part][:, None]).squeeze(1)
                ratio = (new_log_prob - log_probs.reshape(-1)[part]).exp()
                advantage = advantages.reshape(-1)[part]
                advantage = (advantage - advantage.mean()) / (advantage.std() + 1e-8)
                policy_loss = -torch.min(
                    ratio * advantage, ratio.clamp(1 - CLIP, 1 + CLIP) * advantage
                ).mean()
                value_loss = 0.5 * ((value - returns.reshape(-1)[part]) ** 2).mean()
                entropy = -(log_prob.exp() * log_prob).sum(dim=1).mean()
                loss = policy_loss + 0.5 * value_loss - entropy_weight * entropy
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


def ppo_moves(torch, network, encoder, seed, sample=True):
    """Moves for each drone of one environment drawn from the network's
    policy, through a generator of its own seeded with `seed`, or (with
    `sample` False) its most likely moves."""
    generator = torch.Generator().manual_seed(seed)

    def act(observation):
        batch = {key: value[None] for key, value in observation.items()}
        with torch.no_grad():
            logits, _ = network(*(torch.from_numpy(a) for a in encoder(batch)))
        probs = torch.softmax(logits, dim=1)
        if sample:
            u = torch.rand(len(probs), 1, generator=generator)
            moves = (u > probs.cumsum(dim=1)).sum(dim=1).clamp(max=probs.shape[1] - 1).numpy()
        else:
            moves = probs.argmax(dim=1).numpy()
        return int(moves[0]) if len(moves) == 1 else moves

    return act


AGENTS = ("PPO", "PPO, sampled", "greedy", "random")


def draw_curve(curve, returns, path):
    """The training curve and each agent's evaluation mean in one picture."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    steps = np.array([s for s, _ in curve]) / 1000
    means = np.array([m for _, m in curve])
    # An update in which no episode ended has no point of its own.
    ended = np.isfinite(means)
    drones = SETTINGS["n_drones"]
    figure, axes = plt.subplots(figsize=(7, 4), layout="constrained")
    axes.plot(steps[ended], means[ended], color="tab:blue", label="PPO, training episodes")
    styles = dict(
        zip(
            AGENTS,
            (("tab:blue", "--"), ("tab:cyan", "--"), ("tab:red", ":"), ("grey", "-.")),
            strict=True,
        )
    )
    for name, values in returns.items():
        colour, line = styles[name]
        axes.axhline(
            np.mean(values),
            color=colour,
            linestyle=line,
            label=f"{name}, evaluation ({np.mean(values):.1f} ± {np.std(values):.1f})",
        )
    axes.set_xlabel("environment steps (thousands)")
    axes.set_ylabel("episode return (default reward)")
    axes.set_title(
        f"PPO on the partial-observation survey, {drones} drone{'s' if drones > 1 else ''}"
    )
    axes.legend(loc="lower right", fontsize="small")
    figure.savefig(path, dpi=110)
    plt.close(figure)


def evaluate(torch, network, encoder, seed, seeds):
    """The return of each agent on each of `seeds`, by agent (`AGENTS`)."""
    import gymnasium as gym
    from policies import GreedyAgent, RandomAgent

    import brinelark_tools  # noqa: F401  (registers brinelark/SpillSurvey-v0)

    env = gym.make("brinelark/SpillSurvey-v0", **SETTINGS)
    returns = {
        "PPO": play(env, ppo_moves(torch, network, encoder, seed, sample=False), seeds),
        "PPO, sampled": play(env, ppo_moves(torch, network, encoder, seed), seeds),
        "greedy": play(env, GreedyAgent(env, seed=0).act, seeds),
        "random": play(env, RandomAgent(env, seed=0).act, seeds),
    }
    env.close()
    return returns


def main(argv=None):
    args = parse_args(argv)
    torch = need_torch()
    start = time.perf_counter()
    network, encoder, curve = train(args, torch)
    seconds = time.perf_counter() - start
    seeds = list(EVAL_SEEDS)[: args.eval_seeds]
    returns = evaluate(torch, network, encoder, args.seed, seeds)
    print(
        f"trained in {seconds:.0f} s ({curve[-1][0]} environment steps, "
        f"{args.torch_threads} PyTorch threads, environments on {args.env_threads})"
    )
    for name, values in returns.items():
        print(
            f"{name + ':':<14} mean return {np.mean(values):7.2f} ± {np.std(values):6.2f} "
            f"over {len(seeds)} seeds: " + " ".join(f"{r:.1f}" for r in values)
        )
    wins = sum(p > g for p, g in zip(returns["PPO"], returns["greedy"], strict=True))
    print(f"PPO beats greedy on {wins} of {len(seeds)} seeds")
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    torch.save(network.state_dict(), out / "policy.pt")
    with open(out / "curve.csv", "w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(["steps", "mean_return"])
        writer.writerows(curve)
    with open(out / "evaluation.csv", "w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(["seed", *AGENTS])
        writer.writerows(
            [seed, *(returns[name][i] for name in AGENTS)] for i, seed in enumerate(seeds)
        )
    draw_curve(curve, returns, out / "learning_curve.png")
    print(f"learning curve in {out / 'learning_curve.png'}")


if __name__ == "__main__":
    main()
