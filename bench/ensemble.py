"""Ensembles of the example coast: how they scale over local threads, what a
Dask cluster of worker processes costs beside as many threads, and the
client's peak memory with few and with many members; then ensembles on a
large map (1000 x 1000 cells, 10,000 particles a member): a member's set-up
against its stepping, how they scale over threads, and the memory each
member in flight adds.

    ./dev python bench/ensemble.py [--members 256] [--steps 500] [--quick]

Every figure is a ratio of timings taken in this one run. The machine's
load average is printed beside the figures: on a shared machine, scaling
over threads is only as good as the processors nobody else is using.
"""

import argparse
import contextlib
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import brinelark_tools as bt
from brinelark_tools.simulation import Simulation

COAST = pathlib.Path(__file__).resolve().parents[1] / "examples" / "coast.toml"


def timed(scenario, members, executor):
    started = time.perf_counter()
    ds = bt.ensemble(scenario, members, executor=executor, progress=False)
    return time.perf_counter() - started, ds


def load():
    return f"load {os.getloadavg()[0]:.1f}"


def thread_counts():
    every = os.cpu_count() or 1
    return sorted({n for n in (1, 2, 4, 8, 12) if n <= every} | {every})


def busy_elsewhere(run):
    """``run()``'s seconds, and the processors the machine's other processes
    kept busy meanwhile on average (from /proc/stat, less this process's own
    time): a truer measure than the load average of what the figure had to
    share the machine with."""
    import resource

    def machine():
        try:
            with open("/proc/stat") as stat:
                ticks = [int(x) for x in stat.readline().split()[1:9]]
        except OSError:
            return None
        return (sum(ticks) - ticks[3] - ticks[4]) / os.sysconf("SC_CLK_TCK")

    def mine():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    before, own = machine(), mine()
    started = time.perf_counter()
    run()
    seconds = time.perf_counter() - started
    if before is None:
        return seconds, float("nan")
    return seconds, max(0.0, (machine() - before - (mine() - own)) / seconds)


def engines_alone(scenario, members, threads):
    """Seconds ``brinelark.advance_all`` takes to step the engines of the
    ensemble's members (set up beforehand, untimed) on ``threads`` threads:
    the same stepping with no Python between members, the ceiling of what
    the ensemble can reach."""
    import brinelark
    from brinelark_tools.ensembles.driver import _plan
    from brinelark_tools.ensembles.members import draw_member
    from brinelark_tools.ensembles.perturbations import Perturbations

    plan, _, _, unperturbed = _plan(scenario, None, None)
    perturbations = Perturbations.of(scenario, None)
    sims = []
    for i in range(members):
        member = draw_member(scenario.run.seed, i, perturbations, unperturbed)
        sims.append(
            Simulation(
                scenario,
                seed=member.engine_seed,
                console=False,
                track_arrival=True,
                grid=plan.grid,
                shared_forcing=True,
                **member.simulation_arguments(),
            )
        )
    engines = [sim.engine for sim in sims]
    started = time.perf_counter()
    brinelark.advance_all(engines, scenario.run.steps, threads=threads)
    seconds = time.perf_counter() - started
    for sim in sims:
        sim.close()
    return seconds


def thread_scaling(scenario, members):
    every = os.cpu_count() or 1
    print(
        f"Thread scaling: {members} members of the example coast, "
        f"{scenario.run.steps} steps ({every} processors; {load()} before)"
    )
    print(
        "the engines alone: the same members' engines stepped by brinelark.advance_all, "
        "set up beforehand; busy elsewhere: processors other processes kept busy meanwhile"
    )
    print(
        f"{'threads':>8} {'seconds':>9} {'speed-up':>9} {'per thread':>11}   goal"
        f"{'':>17}{'engines alone':>14} {'busy elsewhere':>15}"
    )
    timed(scenario, min(members, 8), 2)  # imports and first touches, outside the figures
    base = base_alone = None
    reference = None
    for threads in thread_counts():
        found = {}
        seconds, elsewhere = busy_elsewhere(
            lambda n=threads, out=found: out.update(ds=timed(scenario, members, n)[1])
        )
        ds = found["ds"]
        alone = engines_alone(scenario, members, threads)
        if base is None:
            base, base_alone, reference = seconds, alone, ds
        else:
            assert ds["probability"].equals(reference["probability"]), "threads changed the result"
        speedup = base / seconds
        goal = 0.8 * threads
        verdict = "met" if speedup >= goal else "MISSED"
        print(
            f"{threads:>8} {seconds:>9.2f} {speedup:>8.2f}x {speedup / threads:>10.2f}x   "
            f">= {goal:>4.1f}x {verdict:<6}   {base_alone / alone:>12.2f}x {elsewhere:>15.1f}"
            f"   ({load()})"
        )


@contextlib.contextmanager
def cluster_client(workers):
    """A client of a cluster of single-threaded worker processes on loopback,
    once all its workers are up."""
    from distributed import Client, LocalCluster

    with (
        LocalCluster(
            n_workers=workers,
            processes=True,
            threads_per_worker=1,
            dashboard_address=None,
            host="127.0.0.1",
            # Its HTTP server would otherwise ask for port 8787.
            scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        ) as cluster,
        Client(cluster) as client,
    ):
        client.wait_for_workers(workers)
        yield client


def cluster_cost(scenario, members):
    print(
        f"\nA cluster of single-threaded worker processes against as many local threads "
        f"({members} members)"
    )
    print(
        "cluster s: the best of two ensembles on workers that have run one; first s: the "
        "first ensemble on new workers (their imports); start-up s: the cluster's own start"
    )
    print(
        f"{'workers':>8} {'threads s':>10} {'cluster s':>10} {'cluster/threads':>16}   goal"
        f"{'':>17}{'first s':>8} {'start-up s':>11}"
    )
    for workers in (4, 8):
        if workers > (os.cpu_count() or 1):
            continue
        started = time.perf_counter()
        with cluster_client(workers) as client:
            start_up = time.perf_counter() - started
            # Threads and cluster in turn, so that a change in the machine's
            # load falls on both; the first cluster run is on new workers.
            local, distant = [], []
            for _ in range(3):
                seconds, reference = timed(scenario, members, workers)
                local.append(seconds)
                seconds, ds = timed(scenario, members, client)
                distant.append(seconds)
                assert ds["probability"].equals(reference["probability"]), (
                    "the cluster changed the result"
                )
        ratio = min(distant[1:]) / min(local)
        print(
            f"{workers:>8} {min(local):>10.2f} {min(distant[1:]):>10.2f} {ratio:>15.2f}x   "
            f"<= 1.15x {'met' if ratio <= 1.15 else 'MISSED':<6}   {distant[0]:>8.2f} "
            f"{start_up:>11.2f}   ({load()})"
        )


def client_memory(members, steps):
    """Runs in its own process: an ensemble on a cluster of 4 worker
    processes. Prints the client process's resident memory before the
    ensemble and its highest while it ran (sampled every 5 ms), and the
    most memory Python and numpy held at once for the ensemble."""
    import threading
    import tracemalloc

    import psutil

    scenario = bt.Scenario.load(COAST).replace(**{"run.steps": steps})
    me = psutil.Process()
    with cluster_client(4) as client:
        before = me.memory_info().rss
        highest = [before]
        done = threading.Event()

        def sample():
            while not done.wait(0.005):
                highest[0] = max(highest[0], me.memory_info().rss)

        sampler = threading.Thread(target=sample)
        tracemalloc.start()
        sampler.start()
        try:
            bt.ensemble(scenario, members, executor=client, progress=False)
        finally:
            done.set()
            sampler.join()
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
    print(json.dumps({"rss_before": before, "rss_peak": highest[0], "allocated_peak": peak}))


def memory(steps):
    print(f"\nThe client's memory on a cluster of 4 workers ({steps} steps)")
    print(f"{'members':>8} {'resident MiB':>13} {'grown MiB':>10} {'held by the run MiB':>20}")
    held, resident = {}, {}
    mib = 1 << 20
    for members in (64, 256, 1024):
        found = subprocess.run(
            [
                sys.executable,
                __file__,
                "--client-memory",
                str(members),
                "--steps",
                str(steps),
            ],
            capture_output=True,
            text=True,
            check=True,
        )
        figures = json.loads(found.stdout.strip().splitlines()[-1])
        held[members] = figures["allocated_peak"]
        resident[members] = figures["rss_peak"]
        print(
            f"{members:>8} {figures['rss_peak'] / mib:>13.1f} "
            f"{(figures['rss_peak'] - figures['rss_before']) / mib:>10.1f} "
            f"{figures['allocated_peak'] / mib:>20.1f}"
        )
    ratio = resident[1024] / resident[64]
    print(
        f"peak resident memory, 1,024 members / 64 members: {ratio:.2f}x   "
        f"goal: about the same (<= 1.25x) {'met' if ratio <= 1.25 else 'MISSED'}"
    )
    print(
        f"held by the run, 1,024 members / 64 members: {held[1024] / held[64]:.2f}x; "
        f"1,024 / 256: {held[1024] / held[256]:.2f}x (a few members' arrivals are kept "
        f"sparsely, many as a count per cell and step, which no more members enlarge)"
    )


# --- Large maps ------------------------------------------------------------------


def large_coast(folder, side=1000, particles=10_000, steps=200):
    """A side x side coast with a bay, an island and currents of a file
    (shared by every member), whose two sources release ``particles`` in
    all over the run."""
    r, c = np.mgrid[0:side, 0:side]
    water = (c < side * 0.8 + side * 0.04 * np.sin(r / (side * 0.037))) & (
        (r - side * 0.4) ** 2 + (c - side * 0.45) ** 2 > (side * 0.08) ** 2
    )
    np.save(folder / "coast.npy", water.astype(np.int32))
    u = 0.6 * np.sin(2 * np.pi * r / (side * 0.4)) * np.cos(2 * np.pi * c / (side * 0.3)) * water
    v = 0.6 * np.cos(2 * np.pi * r / (side * 0.4)) * np.sin(2 * np.pi * c / (side * 0.3)) * water
    np.savez(folder / "currents.npz", u=u, v=v)
    sources = [[int(side * 0.3), int(side * 0.3)], [int(side * 0.7), int(side * 0.6)]]
    (folder / "large.toml").write_text(
        f"""title = "a large coast"
[run]
steps = {steps}
seed = 4
[map]
file = "coast.npy"
north = "up"
[engine]
dt = 2.0
kw = 0.6
gamma = 0.5
flow = {particles / steps / 2 * 1.25}
capacity = 6
fuel = {particles}
[sources]
cells = {sources}
[currents]
kind = "file"
file = "currents.npz"
[perturb]
wind_speed = [0.7, 1.3]
wind_direction = {{normal = [0.0, 20.0]}}
current_scale = [0.8, 1.2]
source_jitter = {{normal = [0.0, 1.5]}}
"""
    )
    return bt.Scenario.load(folder / "large.toml")


def set_up_and_stepping(scenario, members):
    """Median milliseconds of a member's set-up (its `Simulation` on the
    engine of the member before, refuelled and reset, as an ensemble's
    members are set up), of the same on a new engine, and of its stepping,
    one member at a time."""
    probe = Simulation(scenario, seed=0, console=False, shared_forcing=True)
    reused, new, stepping = [], [], []
    engine = None
    for k in range(members):
        for times, given in ((new, None), (reused, engine)):
            started = time.perf_counter()
            sim = Simulation(
                scenario,
                seed=k + 1,
                console=False,
                shared_forcing=True,
                grid=probe.grid,
                track_arrival=True,
                current_scale=1.1,
                wind_scale=0.9,
                engine=given,
            )
            times.append(time.perf_counter() - started)
        made = time.perf_counter()
        sim.advance(scenario.run.steps)
        stepping.append(time.perf_counter() - made)
        engine = sim.engine
        sim.close()
    probe.close()
    return tuple(1e3 * statistics.median(t) for t in (reused[1:], new, stepping))


def peak_growth(run):
    """``run()``'s seconds and the most the process's resident memory grew
    while it ran (bytes, sampled every 2 ms)."""
    import psutil

    me = psutil.Process()
    before = me.memory_info().rss
    highest = [before]
    done = threading.Event()

    def sample():
        while not done.wait(0.002):
            highest[0] = max(highest[0], me.memory_info().rss)

    sampler = threading.Thread(target=sample)
    sampler.start()
    started = time.perf_counter()
    try:
        run()
    finally:
        seconds = time.perf_counter() - started
        done.set()
        sampler.join()
    return seconds, highest[0] - before


def large_maps(members, quick):
    side = 300 if quick else 1000
    particles = 2_000 if quick else 10_000
    steps = 50 if quick else 200
    print(
        f"\nLarge maps: {members} members x {particles:,} particles x {steps} steps "
        f"on a {side} x {side} coast ({load()})"
    )
    with tempfile.TemporaryDirectory() as folder:
        scenario = large_coast(pathlib.Path(folder), side, particles, steps)
        set_up, new, stepping = set_up_and_stepping(scenario, 5 if quick else 9)
        ratio = set_up / stepping
        print(
            f"a member's set-up {set_up:.1f} ms (on a new engine {new:.1f} ms), its stepping "
            f"{stepping:.1f} ms: set-up / stepping {ratio:.2f}   goal <= 0.10 "
            f"{'met' if ratio <= 0.1 else 'MISSED'}"
        )
        print(f"{'threads':>8} {'seconds':>9} {'speed-up':>9} {'MiB/member':>11}   goal")
        base = grown_alone = None
        for threads in [n for n in thread_counts() if n in (1, 8, os.cpu_count())]:
            seconds, grown = peak_growth(
                lambda n=threads: bt.ensemble(scenario, members, executor=n, progress=False)
            )
            if base is None:
                base, grown_alone = seconds, grown
                print(f"{threads:>8} {seconds:>9.2f} {1:>8.2f}x {'-':>11}   ({load()})")
                continue
            speedup = base / seconds
            # What each member in flight beyond the first adds to the peak.
            per_member = (grown - grown_alone) / (threads - 1) / 2**20
            print(
                f"{threads:>8} {seconds:>9.2f} {speedup:>8.2f}x {per_member:>11.1f}   "
                f">= {0.8 * threads:.1f}x {'met' if speedup >= 0.8 * threads else 'MISSED'}, "
                f"<= 20 MiB {'met' if per_member <= 20 else 'MISSED'}   ({load()})"
            )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--members", type=int, default=256)
    parser.add_argument("--steps", type=int, default=500)
    parser.add_argument("--cluster-members", type=int, default=128)
    parser.add_argument("--memory-steps", type=int, default=100)
    parser.add_argument("--large-members", type=int, default=64)
    parser.add_argument("--quick", action="store_true", help="small cases, to check the bench")
    parser.add_argument(
        "--only", choices=("threads", "cluster", "memory", "large"), help="one part alone"
    )
    parser.add_argument("--client-memory", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.client_memory is not None:
        client_memory(args.client_memory, args.steps)
        return
    if args.quick:
        args.members, args.steps, args.cluster_members = 32, 100, 32
        args.memory_steps, args.large_members = 20, 16
    scenario = bt.Scenario.load(COAST).replace(**{"run.steps": args.steps})
    if args.only in (None, "threads"):
        thread_scaling(scenario, args.members)
    if args.only in (None, "cluster"):
        cluster_cost(scenario, args.cluster_members)
    if args.only in (None, "memory"):
        memory(args.memory_steps)
    if args.only in (None, "large"):
        large_maps(args.large_members, args.quick)


if __name__ == "__main__":
    main()
