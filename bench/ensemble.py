"""Ensembles of the example coast: how they scale over local threads, what a
Dask cluster of worker processes costs beside as many threads, and the
client's peak memory with few and with many members.

    ./dev python bench/ensemble.py [--members 256] [--steps 500]

Every figure is a ratio of timings taken in this one run.
"""

import argparse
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
    print(f"Thread scaling: {members} members of the example coast, "
          f"{scenario.run.steps} steps ({every} processors)")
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
        print(f"{threads:>8} {seconds:>9.2f} {speedup:>8.2f}x {speedup / threads:>10.2f}x   "
              f"{goal}{verdict}")


def cluster_cost(scenario, members):
    from distributed import Client, LocalCluster

    print(f"\nA cluster of single-threaded worker processes against as many local threads "
          f"({members} members)")
    print(f"{'workers':>8} {'threads s':>10} {'cluster s':>10} {'cluster/threads':>16}   goal")
    for workers in (2, 4):
        local, reference = timed(scenario, members, workers)
        with LocalCluster(n_workers=workers, processes=True, threads_per_worker=1,
                          dashboard_address=None, host="127.0.0.1") as cluster, \
                Client(cluster) as client:
            client.wait_for_workers(workers)
            distant, ds = timed(scenario, members, client)
        assert ds["probability"].equals(reference["probability"]), "the cluster changed the result"
        print(f"{workers:>8} {local:>10.2f} {distant:>10.2f} {distant / local:>15.2f}x   "
              f"(the price of going distributed; near 1 is good)")


def client_memory(members, steps):
    """Runs in its own process: an ensemble on a cluster of 4 worker
    processes, then prints the client process's peak resident memory."""
    import resource

    from distributed import Client, LocalCluster

    scenario = bt.Scenario.load(COAST).replace(**{"run.steps": steps})
    with LocalCluster(n_workers=4, processes=True, threads_per_worker=1,
                      dashboard_address=None, host="127.0.0.1") as cluster, \
            Client(cluster) as client:
        client.wait_for_workers(4)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        bt.ensemble(scenario, members, executor=client, progress=False)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"before_kib": before, "peak_kib": after}))


def memory(steps):
    print(f"\nThe client's peak memory on a cluster of 4 workers ({steps} steps)")
    print(f"{'members':>8} {'peak MiB':>9} {'of which the run':>17}")
    peaks = {}
    for members in (64, 1024):
        found = subprocess.run([sys.executable, __file__, "--client-memory", str(members),
                                "--steps", str(steps)], capture_output=True, text=True,
                               check=True)
        figures = json.loads(found.stdout.strip().splitlines()[-1])
        peaks[members] = figures["peak_kib"] / 1024
        grown = (figures["peak_kib"] - figures["before_kib"]) / 1024
        print(f"{members:>8} {peaks[members]:>9.1f} {grown:>16.1f}")
    ratio = peaks[1024] / peaks[64]
    print(f"1,024 members / 64 members: {ratio:.2f}x   goal: about the same (<= 1.2x) "
          f"{'met' if ratio <= 1.2 else 'MISSED'}")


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
