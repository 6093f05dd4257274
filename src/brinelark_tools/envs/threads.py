"""How many threads a vector environment steps its engines on by default."""

from __future__ import annotations

import os

__all__ = ["FASTEST_THREADS", "default_threads"]

# Measured with bench/agents.py (64 surveys of 128 x 128 cells): on 15 cores
# 8 threads stepped fastest, 15 about a seventh slower than 8, and 4 about a
# seventh slower too. Past some 8 threads a step waits on memory more than on
# arithmetic, and the threads only crowd each other's caches.
#: The most threads the vector environments use by default (see
#: `default_threads`): more only crowd each other's caches.
FASTEST_THREADS = 8


def usable_cores() -> int:
    """The cores this process may run on (its affinity), else the machine's."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError, OSError:
        return os.cpu_count() or 1


def default_threads() -> int:
    """The vector environments' default thread count: the cores this process
    may use, at most `FASTEST_THREADS`."""
    return max(1, min(FASTEST_THREADS, usable_cores()))
