"""Survey environments stepped many at once.

64 environments of a 128 x 128 survey, each spill holding a few thousand
particles: environment steps per second of SpillSurveyVectorEnv in full
sight on 1, 4, 8 and all threads against Gymnasium's SyncVectorEnv and
AsyncVectorEnv of the same environment, as ratios measured in this one run;
the share of a vector step spent outside the engine's call; partial
observation (the default: sensors and the team's memory) against full sight
on the same threads, one step of each in turn; and partial observation over
a range of thread counts, for the default.
"""

import functools
import os
import pathlib
import sys
import tempfile
import time

import gymnasium as gym
import numpy as np

import brinelark
from brinelark_tools.envs import SpillSurveyEnv, SpillSurveyVectorEnv
from brinelark_tools.envs import engine as env_engine
from brinelark_tools.envs.threads import default_threads
from brinelark_tools.scenario import Scenario

ENVS = 64
SIDE = 128
WARMUP = 40  # steps: by then the sources have spent their fuel
STEPS = 30  # measured steps per run
REPEATS = 5
ENGINE_CALLS = ("advance_all", "advance_and_observe")
SETTINGS = {"n_drones": 2, "sensor_radius": 3.0, "obs_shape": (32, 32), "observe": "full"}
PARTIAL = {**SETTINGS, "observe": "partial"}
THREAD_COUNTS = (1, 2, 4, 6, 8, 10, 12, 0)


def survey(folder: pathlib.Path) -> Scenario:
    """An open 128 x 128 sea with three islands; three sources release 3000
    particles in their first ten steps."""
    rows, cols = np.mgrid[0:SIDE, 0:SIDE]
    water = np.ones((SIDE, SIDE), dtype=np.int32)
    for r, c, radius in [(30, 40, 9), (90, 100, 12), (100, 30, 7)]:
        water[(rows - r) ** 2 + (cols - c) ** 2 <= radius**2] = 0
    np.save(folder / "survey.npy", water)
    return Scenario.from_dict(
        {
            "run": {"steps": WARMUP + (REPEATS + 1) * STEPS},
            "map": {"file": str(folder / "survey.npy")},
            "engine": {
                "dt": 1.0,
                "kw": 0.2,
                "kc": 0.5,
                "gamma": 0.6,
                "flow": 100.0,
                "capacity": 5,
                "fuel": 3000,
            },
            "sources": {"cells": [[64, 64], [40, 90], [90, 60]]},
        }
    )


def actions(space: gym.Space, seed: int) -> list:
    space.seed(seed)
    return [space.sample() for _ in range(WARMUP + REPEATS * STEPS)]


def steps_per_second(envs: gym.vector.VectorEnv, moves: list) -> tuple[float, int]:
    """Best of REPEATS runs of STEPS vector steps after a warm-up, in
    environment steps per second; and the particles of environment 0."""
    envs.reset(seed=100)
    for a in moves[:WARMUP]:
        envs.step(a)
    best = 0.0
    info = {}
    for k in range(REPEATS):
        chunk = moves[WARMUP + k * STEPS : WARMUP + (k + 1) * STEPS]
        start = time.perf_counter()
        for a in chunk:
            _, _, _, _, info = envs.step(a)
        best = max(best, ENVS * STEPS / (time.perf_counter() - start))
    return best, int(info["particles"][0])


def engine_share(envs: SpillSurveyVectorEnv, moves: list) -> float:
    """Share of the time of vector steps spent outside the engine's calls
    (brinelark.advance_and_observe, or advance_all for unequal blocks)."""
    inside = 0.0
    originals = {name: getattr(brinelark, name) for name in ENGINE_CALLS}

    def timed(call):
        def run(*args, **kwargs):
            nonlocal inside
            start = time.perf_counter()
            call(*args, **kwargs)
            inside += time.perf_counter() - start

        return run

    envs.reset(seed=100)
    for a in moves[:WARMUP]:
        envs.step(a)
    for name, call in originals.items():
        setattr(env_engine.brinelark, name, timed(call))
    try:
        start = time.perf_counter()
        for a in moves[WARMUP : WARMUP + STEPS]:
            envs.step(a)
        total = time.perf_counter() - start
    finally:
        for name, call in originals.items():
            setattr(env_engine.brinelark, name, call)
    return 1.0 - inside / total


def step_by_step(
    scenario: Scenario, moves: list, forms: tuple[dict, ...], threads: int
) -> list[np.ndarray]:
    """Seconds of each of REPEATS * STEPS vector steps, after a warm-up, for
    each of `forms` (settings), the forms' steps taken in turn."""
    envs = [SpillSurveyVectorEnv(ENVS, threads, scenario, **settings) for settings in forms]
    for env in envs:
        env.reset(seed=100)
        for a in moves[:WARMUP]:
            env.step(a)
    seconds = np.zeros((len(envs), REPEATS * STEPS))
    for k, a in enumerate(moves[WARMUP : WARMUP + REPEATS * STEPS]):
        for i, env in enumerate(envs):
            start = time.perf_counter()
            env.step(a)
            seconds[i, k] = time.perf_counter() - start
    for env in envs:
        env.close()
    return list(seconds)


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        measure(survey(pathlib.Path(folder)))


def measure(scenario: Scenario) -> None:
    make = functools.partial(SpillSurveyEnv, scenario, **SETTINGS)
    cores = os.cpu_count() or 1
    print(
        f"{ENVS} environments of a {SIDE} x {SIDE} survey, {SETTINGS['n_drones']} drones, "
        f"observations {SETTINGS['obs_shape']}; best of {REPEATS} runs of {STEPS} steps; "
        f"{cores} hardware threads"
    )
    probe = SpillSurveyVectorEnv(ENVS, 1, scenario, **SETTINGS)
    moves = actions(probe.action_space, 5)
    probe.close()

    results: dict[str, float] = {}
    sync = gym.vector.SyncVectorEnv([make] * ENVS)
    results["SyncVectorEnv"], particles = steps_per_second(sync, moves)
    sync.close()
    asynchronous = gym.vector.AsyncVectorEnv([make] * ENVS)
    results["AsyncVectorEnv"], _ = steps_per_second(asynchronous, moves)
    asynchronous.close()
    share = 0.0
    for threads in (1, 4, 8, 0):
        envs = SpillSurveyVectorEnv(ENVS, threads, scenario, **SETTINGS)
        label = f"vector, {threads or cores} threads" + (" (all)" if threads == 0 else "")
        results[label], _ = steps_per_second(envs, moves)
        if threads == 8:
            share = engine_share(envs, moves)
        envs.close()
    print(f"particles per spill when measured: {particles}")
    # Other work on the machine moves these figures, the threaded ones most.
    print(f"load average over the last minute, at the end: {os.getloadavg()[0]:.1f}")
    sync_rate, async_rate = results["SyncVectorEnv"], results["AsyncVectorEnv"]
    for label, rate in results.items():
        print(
            f"  {label:<24} {rate:10.0f} env steps/s  {rate / sync_rate:5.2f}x Sync"
            f"  {rate / async_rate:5.2f}x Async"
        )
    at8 = results["vector, 8 threads"]
    print(
        f"at 8 threads: {at8 / sync_rate:.2f}x SyncVectorEnv (goal >= 5), "
        f"{at8 / async_rate:.2f}x AsyncVectorEnv (goal >= 3)"
    )
    print(f"share of a vector step (8 threads) spent outside the engine: {share:.1%}")

    # Partial observation against full sight, one step of each in turn on
    # the same actions, so that the machine's other work weighs on both
    # alike; the median of the steps' ratios.
    full, partial = step_by_step(scenario, moves, (SETTINGS, PARTIAL), 8)
    ratio = float(np.median(partial / full))
    print(
        f"8 threads, steps taken in turn: full sight {ENVS / np.median(full):.0f}, "
        f"partial observation {ENVS / np.median(partial):.0f} env steps/s (medians); "
        f"a partial step takes {ratio:.2f}x a full one (median of {len(full)} pairs; goal <= 1.2)"
    )
    scan = {}
    for threads in THREAD_COUNTS:
        envs = SpillSurveyVectorEnv(ENVS, threads, scenario, **PARTIAL)
        scan[threads or cores] = steps_per_second(envs, moves)[0]
        envs.close()
    best = max(scan, key=scan.__getitem__)
    print(
        "partial observation by threads: "
        + ", ".join(f"{t}: {rate:.0f}" for t, rate in scan.items())
        + f"; fastest {best}, default {default_threads()}"
    )
    sys.stdout.flush()


if __name__ == "__main__":
    main()
