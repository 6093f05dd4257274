"""Memory across many scenarios on one simulator.

Each case runs in a fresh interpreter: it repeats reset, a few steps and the
reads a caller makes (the views and the density field), then reports the peak
resident set. A simulator that keeps nothing from one scenario to the next
peaks at the same size after 10 rounds and after 1000.
"""

import os
import resource
import subprocess
import sys

SIDE = 200
PARTICLES = 5_000
STEPS = 2


def soak(rounds: int) -> int:
    import numpy as np

    import brinelark

    rng = np.random.default_rng(5)
    sea = np.ones((SIDE, SIDE), dtype=np.int32)
    sea[:, SIDE - 30:] = 0  # a coast
    sea[60:90, 40:70] = 0  # an island
    positions = np.asfortranarray(
        np.stack([rng.uniform(100, 140, PARTICLES), rng.uniform(60, 160, PARTICLES)]))
    sim = brinelark.brinelark(sea, _random_seed=1)
    for k in range(rounds):
        if k % 2:
            sim.reset(_seed=k, _contamination_position=positions)
        else:
            sim.reset(_seed=k)  # sources, wind and currents drawn
        for _ in range(STEPS):
            sim.step()
        reads = (sim.contamination_position, sim.density, sim.source_points, sim.u, sim.v,
                 sim.wind_speed, sim.get_normalized_density(True),
                 sim.get_normalized_density(False))
        assert reads[1].shape == (SIDE, SIDE)
        del reads
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def resident_kib() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * (resource.getpagesize() // 1024)


def fixed_layout() -> None:
    """Runs in the child before it starts: no address randomisation, so that
    two interpreters lay out their memory alike and their peaks compare."""
    import ctypes

    addr_no_randomize = 0x0040000
    libc = ctypes.CDLL(None, use_errno=True)
    libc.personality(addr_no_randomize)


def main() -> None:
    if len(sys.argv) == 3 and sys.argv[1] == "--rounds":
        peak = soak(int(sys.argv[2]))
        print(peak, resident_kib())
        return
    env = dict(os.environ, PYTHONHASHSEED="0")
    peaks, resident = {}, {}
    for rounds in (10, 1000):
        out = subprocess.run([sys.executable, __file__, "--rounds", str(rounds)], env=env,
                             preexec_fn=fixed_layout, check=True, capture_output=True,
                             text=True).stdout
        peaks[rounds], resident[rounds] = (int(v) for v in out.split()[-2:])
    flat = peaks[10] == peaks[1000]
    print(f"soak: {SIDE} x {SIDE} map; one round = reset (supplied {PARTICLES} particles or "
          f"all drawn, alternately), {STEPS} steps, every property and both density fields; "
          f"each case in a fresh interpreter (fixed hash seed, no address randomisation)")
    print(f"  peak memory after 10 rounds: {peaks[10]} KiB; after 1000 rounds: {peaks[1000]} KiB "
          f"({peaks[1000] - peaks[10]:+d} KiB): {'flat' if flat else 'NOT flat'} "
          f"(target: equal); resident at the end {resident[10]} and {resident[1000]} KiB")


if __name__ == "__main__":
    main()
