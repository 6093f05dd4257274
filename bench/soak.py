"""Memory across many scenarios on one simulator.

One simulator repeats reset, a few steps and the reads a caller makes (the
views and both density fields) for 2000 rounds, in a fresh interpreter. A
simulator that keeps nothing from one scenario to the next holds exactly as
much memory after round 2000 as after round 1000: the bytes malloc has handed
out (the engine's storage and numpy's buffers) and Python's allocated blocks
must not grow by one between the two. The first rounds are allowed their
warm-up (the nearest-cell search keeps the rings it has needed).

What this does not count: the peak resident set, which is printed beside
the figures but is no test. It once read "NOT flat (+44 KiB after 1000
rounds)" on some machines, from the interpreter rather than the simulator:
pybind11 interns each parameter name that a keyword call leaves out, and the
string dies when the call returns, so every such call adds an entry to the
interpreter's table of interned strings and removes it again. Removed
entries leave holes; when the table runs out of room it is rebuilt, sized
for the strings alive then, which can make it larger once (from 32768 to
65536 slots at some 14000 interned strings: a 961216-byte table for a
417768-byte one) and never again. When that happens depends on
how many strings the interpreter holds, so on the machine. The soak holds the
names itself, as any program that keeps a string would, so that the table
sees no churn and the figures are the simulator's own.
"""

import ctypes
import gc
import os
import resource
import subprocess
import sys

SIDE = 200
PARTICLES = 5_000
STEPS = 2
MARKS = (10, 1000, 2000)
# Every parameter name of reset and get_normalized_density.
PARAMETER_NAMES = (
    "_seed",
    "_source_points_pos",
    "_v",
    "_u",
    "_wind_speed",
    "_contamination_position",
    "gaussian",
)


class MallocInfo(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def malloc_counter():
    """A function giving the bytes malloc has handed out and not had back
    (glibc), or None there. Made once: a ctypes library object made per
    reading would itself show as growth."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return lambda: None
    mallinfo2.restype = MallocInfo

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    return in_use


def soak() -> None:
    import numpy as np

    import brinelark

    held_names = [sys.intern(name) for name in PARAMETER_NAMES]  # noqa: F841 (see above)
    rng = np.random.default_rng(5)
    sea = np.ones((SIDE, SIDE), dtype=np.int32)
    sea[:, SIDE - 30 :] = 0  # a coast
    sea[60:90, 40:70] = 0  # an island
    positions = np.asfortranarray(
        np.stack([rng.uniform(100, 140, PARTICLES), rng.uniform(60, 160, PARTICLES)])
    )
    sim = brinelark.brinelark(sea, _random_seed=1)
    malloc_in_use = malloc_counter()

    def reading():
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return f"{malloc_in_use()} {len(gc.get_objects())} {sys.getallocatedblocks()} {peak}"

    reading()  # the first one warms up what it uses itself
    for k in range(MARKS[-1] + 1):
        if k in MARKS:
            print(k, reading(), flush=True)
        if k == MARKS[-1]:
            break
        if k % 2:
            sim.reset(_seed=k, _contamination_position=positions)
        else:
            sim.reset(_seed=k)  # sources, wind and currents drawn
        for _ in range(STEPS):
            sim.step()
        reads = (
            sim.contamination_position,
            sim.density,
            sim.source_points,
            sim.u,
            sim.v,
            sim.wind_speed,
            sim.get_normalized_density(True),
            sim.get_normalized_density(False),
        )
        assert reads[1].shape == (SIDE, SIDE)
        del reads


def fixed_layout() -> None:
    """Runs in the child before it starts: no address randomisation, so that
    runs lay out their memory alike."""
    addr_no_randomize = 0x0040000
    libc = ctypes.CDLL(None, use_errno=True)
    libc.personality(addr_no_randomize)


def main() -> None:
    if sys.argv[1:] == ["--child"]:
        soak()
        return
    env = dict(os.environ, PYTHONHASHSEED="0")
    out = subprocess.run(
        [sys.executable, __file__, "--child"],
        env=env,
        preexec_fn=fixed_layout,
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    marks = {}
    for line in out.splitlines():
        round_, malloc, objects, blocks, peak = line.split()
        marks[int(round_)] = (
            None if malloc == "None" else int(malloc),
            int(objects),
            int(blocks),
            int(peak),
        )
    (m10, _, _, p10), (m1, o1, b1, p1), (m2, o2, b2, p2) = (marks[k] for k in MARKS)
    growth = {"Python objects": o2 - o1}
    if m1 is not None:
        growth["malloc bytes"] = m2 - m1
    flat = all(g == 0 for g in growth.values())
    print(
        f"soak: {SIDE} x {SIDE} map; one round = reset (supplied {PARTICLES} particles or "
        f"all drawn, alternately), {STEPS} steps, every property and both density fields; "
        f"{MARKS[-1]} rounds in a fresh interpreter (fixed hash seed, no address randomisation)"
    )
    malloc_text = (
        "malloc in use: not measured (no glibc)"
        if m1 is None
        else f"malloc in use {m1} B after round 1000 and {m2} B after round 2000 "
        f"({m1 - m10:+d} B of warm-up from round 10)"
    )
    print(
        f"  {malloc_text}; Python objects {o1} and {o2}; Python blocks {b1} and {b2} "
        f"({b2 - b1:+d}; the interpreter's free lists move them by a block or two)"
    )
    print(
        "  growth from round 1000 to round 2000: "
        + ", ".join(f"{name} {g:+d}" for name, g in growth.items())
        + f": {'flat' if flat else 'NOT flat'} (target: +0 for each); "
        f"peak resident set {p10}, {p1} and {p2} KiB after rounds 10, 1000 and 2000"
    )


if __name__ == "__main__":
    main()
