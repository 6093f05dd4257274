"""Independent simulators stepped from as many Python threads at once.

Every thread owns one simulator with the same scenario, so every thread has
the same work; the speed-up is the particle-steps per second of n threads
against those of one.
"""

import os
import sys
import threading
import time

import numpy as np

import brinelark

SIDE = 500
PARTICLES = 200_000
STEPS = 20
REPEATS = 5


def sea() -> np.ndarray:
    rng = np.random.default_rng(7)
    grid = np.ones((SIDE, SIDE), dtype=np.int32)
    rows, cols = np.mgrid[0:SIDE, 0:SIDE]
    for _ in range(25):
        r, c = rng.integers(0, SIDE, size=2)
        radius = rng.integers(5, 20)
        grid[(rows - r) ** 2 + (cols - c) ** 2 <= radius**2] = 0
    return grid


def cloud(grid: np.ndarray) -> np.ndarray:
    """Two Gaussian plumes in open water, 2 x PARTICLES."""
    rng = np.random.default_rng(11)
    centres = [(180.0, 200.0, 20.0, 30.0), (330.0, 310.0, 25.0, 20.0)]
    kept = []
    for k, (r, c, sr, sc) in enumerate(centres):
        want = PARTICLES // 2 if k == 0 else PARTICLES - PARTICLES // 2
        got = 0
        while got < want:
            pts = np.stack([rng.normal(r, sr, 2 * want), rng.normal(c, sc, 2 * want)])
            inside = (pts >= 0).all(axis=0) & (pts[0] < SIDE) & (pts[1] < SIDE)
            pts = pts[:, inside]
            pts = pts[:, grid[pts[0].astype(int), pts[1].astype(int)] == 1]
            pts = pts[:, : want - got]
            kept.append(pts)
            got += pts.shape[1]
    return np.asfortranarray(np.concatenate(kept, axis=1))


def make(grid: np.ndarray) -> brinelark.brinelark:
    return brinelark.brinelark(
        grid,
        _dt=2.0,
        _number_of_sources=0,
        _max_contamination_value=2**31 - 1,
        _source_fuel=0,
        _random_seed=1,
    )


def run(sims: list, positions: np.ndarray) -> tuple[float, int, float]:
    """Seconds for one thread per simulator to step it STEPS times from the
    same scenario, the particle-steps they made, and the largest CPU time of
    a thread (below the wall time when the threads wait for each other)."""
    n = len(sims)
    for sim in sims:
        sim.reset(_seed=1, _wind_speed=np.array([0.2, -0.1]), _contamination_position=positions)
    particle_steps = [0] * n
    cpu = [0.0] * n
    barrier = threading.Barrier(n + 1)

    def work(k: int) -> None:
        sim = sims[k]
        barrier.wait()
        start = time.thread_time()
        for _ in range(STEPS):
            particle_steps[k] += sim.contamination_position.shape[1]
            sim.step()
        cpu[k] = time.thread_time() - start

    threads = [threading.Thread(target=work, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - start, sum(particle_steps), max(cpu)


def main() -> None:
    grid = sea()
    positions = cloud(grid)
    cpus = os.cpu_count() or 1
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cpus
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    print(
        f"threads: {SIDE} x {SIDE} map, {PARTICLES} particles in 2 plumes per simulator, "
        f"{STEPS} steps per thread; os.cpu_count() = {cpus}, usable here = {usable}, "
        f"GIL {'enabled' if gil else 'disabled'}"
    )
    print(f"  best of {REPEATS} runs per thread count")
    base = None
    for n in sorted({1, 2, 4, cpus}):
        sims = [make(grid) for _ in range(n)]
        best_rate, best_seconds, busy = 0.0, 0.0, 0.0
        for _ in range(REPEATS):
            seconds, work, cpu = run(sims, positions)
            if work / seconds > best_rate:
                best_rate, best_seconds, busy = work / seconds, seconds, cpu / seconds
        del sims
        if base is None:
            base = best_rate
        print(
            f"  {n:3d} threads: {best_seconds:.3f} s, {best_rate / 1e6:.1f} M particle-steps/s, "
            f"speed-up {best_rate / base:.2f}x against one (ideal {min(n, usable)}); "
            f"busiest thread on CPU {100 * busy:.0f}% of the run, "
            f"{busy * best_seconds / STEPS * 1e3:.1f} ms CPU per step"
        )
        sys.stdout.flush()


if __name__ == "__main__":
    main()
