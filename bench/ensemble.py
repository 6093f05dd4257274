"""Ensembles of the example coast: how they scale over local threads, what a
Dask cluster of worker processes costs beside as many threads, and the
client's peak memory with few and with many members.

    ./dev python bench/ensemble.py [--members 256] [--steps 500]

Every figure is a ratio of timings taken in this one run.
"""

import argparse
import contextlib
import json
import os
import pathlib
import subprocess
import sys
import time

import brinelark_tools as bt

COAST = pathlib.Path(__file__).resolve().parents[1] / "examples" / "coast.toml"


def timed(scenario, members, executor):
    started = time.perf_counter()
    ds = bt.ensemble(scenario, members, executor=executor, progress=False)
    return time.perf_counter() - started, ds


def thread_scaling(scenario, members):
    every = os.cpu_count() or 1
    counts = sorted({n for n in (1, 2, 4, 8) if n <= every} | {every})
    print(
        f"Thread scaling: {members} members of the example coast, "
        f"{scenario.run.steps} steps ({every} processors)"
    )
    print(f"{'threads':>8} {'seconds':>9} {'speed-up':>9} {'per thread':>11}   goal")
    base = None
    reference = None
    for threads in counts:
        seconds, ds = timed(scenario, members, threads)
        if base is None:
            base, reference = seconds, ds
        else:
            assert ds["probability"].equals(reference["probability"]), "threads changed the result"
        speedup = base / seconds
        goal = f">= {0.7 * threads:.1f}x" if threads <= 8 and every >= 8 else "-"
        verdict = "" if goal == "-" else ("  met" if speedup >= 0.7 * threads else "  MISSED")
        print(
            f"{threads:>8} {seconds:>9.2f} {speedup:>8.2f}x {speedup / threads:>10.2f}x   "
            f"{goal}{verdict}"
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
    print(f"{'workers':>8} {'threads s':>10} {'cluster s':>10} {'cluster/threads':>16}   goal")
    for workers in (2, 4):
        local, reference = timed(scenario, members, workers)
        with cluster_client(workers) as client:
            distant, ds = timed(scenario, members, client)
        assert ds["probability"].equals(reference["probability"]), "the cluster changed the result"
        print(
            f"{workers:>8} {local:>10.2f} {distant:>10.2f} {distant / local:>15.2f}x   "
            f"(the price of going distributed; near 1 is good)"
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--members", type=int, default=256)
    parser.add_argument("--steps", type=int, default=500)
    parser.add_argument("--cluster-members", type=int, default=128)
    parser.add_argument("--memory-steps", type=int, default=100)
    parser.add_argument("--client-memory", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.client_memory is not None:
        client_memory(args.client_memory, args.steps)
        return
    scenario = bt.Scenario.load(COAST).replace(**{"run.steps": args.steps})
    thread_scaling(scenario, args.members)
    cluster_cost(scenario, args.cluster_members)
    memory(args.memory_steps)


if __name__ == "__main__":
    main()
