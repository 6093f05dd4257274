"""Where the members of an ensemble run: a window of members on a local
thread pool, each outcome added to a tally of the thread that ran it, or
batches of members on a Dask cluster, each batch's tally merged as it comes
back."""

from __future__ import annotations

import concurrent.futures
import contextlib
import importlib
import itertools
import os
import secrets
import threading
from collections.abc import Callable, Iterable, Iterator
from typing import Any

import numpy as np

from ..errors import missing_extra
from .members import Member
from .running import Engines, Plan, run_batch, run_member
from .tally import Tally

__all__ = [
    "CONNECT_TIMEOUT",
    "WORKER_WAIT",
    "SchedulerError",
    "client_of",
    "connect",
    "local_pool",
    "Partials",
    "on_cluster",
    "on_threads",
]

#: Seconds a cluster without workers is waited for.
WORKER_WAIT = 60.0
#: Seconds a scheduler address is given to answer as one.
CONNECT_TIMEOUT = 5.0


class SchedulerError(OSError):
    """The Dask scheduler named by an address cannot be used: nothing
    answers there, what answers is not a Dask scheduler, or it went away
    during the ensemble. The message is one line naming the address."""


def local_pool(executor: Any, members: int) -> tuple[concurrent.futures.Executor, bool, int]:
    """The thread pool ``executor`` names (None: one thread per processor; a
    number of threads; a ThreadPoolExecutor), whether it was made here, and
    its threads; never more threads than ``members``."""
    if executor is None or (
        isinstance(executor, (int, np.integer)) and not isinstance(executor, bool)
    ):
        threads = (os.cpu_count() or 1) if executor is None else int(executor)
        if threads < 1:
            raise ValueError(f"threads must be at least 1, got {threads}")
        # A thread beyond one per member would have nothing to run.
        threads = min(threads, members)
        return (
            concurrent.futures.ThreadPoolExecutor(threads, thread_name_prefix="member"),
            True,
            threads,
        )
    if isinstance(executor, concurrent.futures.ThreadPoolExecutor):
        return executor, False, max(1, executor._max_workers)
    raise TypeError(
        "executor must be None, a number of threads, a ThreadPoolExecutor, a "
        f"distributed.Client or a scheduler address, got {type(executor).__name__}"
    )


class Partials:
    """A tally of its own for every thread that runs members of one
    ensemble: a member's outcome is added on the thread that ran it, where
    the work of adding and folding it runs beside the other threads instead
    of queueing on the one thread that waits for them all. A partial tally
    hands what it holds to the ensemble's once it holds more than a share
    of what the dense form would take (so that the threads' tallies together
    never grow past it), and every one does at the end (`merge_into`)."""

    def __init__(self, tally: Tally, threads: int) -> None:
        self._tally = tally
        self._threads = threads
        self._here = threading.local()
        self._lock = threading.Lock()
        self._every: list[Tally] = []
        # A member's arrivals take 16 bytes a cell it reached. Partial tallies
        # hold a quarter of the dense form at most, all together; one that
        # densifies itself first (a small map's) takes at most 2 MiB.
        self._budget = max(1 << 20, tally.dense_bytes() // (4 * max(1, threads)))

    def add(self, index: int, outcome: tuple[Any, ...]) -> None:
        """Adds member ``index``'s outcome (what `run_member` returns) to
        this thread's tally."""
        mine = getattr(self._here, "tally", None)
        if mine is None:
            mine = self._here.tally = self._tally.partial()
            with self._lock:
                self._every.append(mine)
        mine.add_member(index, *outcome)
        if mine.sparse_bytes() > self._budget:
            mine.fold()
            with self._lock:
                self._every.remove(mine)
                self._tally.merge(mine, defer=True)
            self._here.tally = None

    def merge_into(self, pool: concurrent.futures.Executor) -> None:
        """Adds every thread's tally to the ensemble's, once its threads are
        through; each is folded on ``pool`` first, side by side."""
        with self._lock:
            every, self._every = self._every, []
        for _ in pool.map(Tally.fold, every):
            pass
        for part in every:
            self._tally.merge(part, defer=True)
        self._tally.fold(pool, self._threads)


def on_threads(
    plan: Plan,
    members: Iterable[Member],
    gaussian: bool,
    tally: Tally,
    pool: concurrent.futures.Executor,
    window: int,
    advance: Callable[[int], None],
    stop: threading.Event,
) -> None:
    """Members on a local pool, at most ``window`` of them submitted and not
    yet finished; each is added to a tally of its thread's as it finishes
    (`Partials`), and those to ``tally`` at the end. Whatever ends this
    early (Ctrl-C included) sets ``stop``, which the running members see
    within a slice of steps."""
    queue = iter(members)
    engines = Engines()
    partials = Partials(tally, window // 2)

    def run(member: Member) -> None:
        outcome = run_member(plan, member, gaussian, tally.add_concentration, stop.is_set, engines)
        partials.add(member.index, outcome)

    running: set[concurrent.futures.Future[Any]] = set()
    try:
        while True:
            while len(running) < window:
                member = next(queue, None)
                if member is None:
                    break
                running.add(pool.submit(run, member))
            if not running:
                break
            done, _ = concurrent.futures.wait(
                running, return_when=concurrent.futures.FIRST_COMPLETED
            )
            for future in done:
                running.discard(future)
                future.result()
                advance(1)
    except BaseException:
        stop.set()
        raise
    finally:
        for future in running:
            future.cancel()
    partials.merge_into(pool)


def on_cluster(
    plan: Plan,
    members: Iterable[Member],
    count: int,
    gaussian: bool,
    tally: Tally,
    client: Any,
    advance: Callable[[int], None],
) -> None:
    """Members in batches on a Dask cluster. The plan goes to every worker
    once; two to four batches per worker thread are out at a time, sent
    two per worker thread in one call, and each batch's tally
    is merged and let go as it comes back (fetched as soon as it is done).
    A batch whose worker is lost is run again elsewhere by the scheduler. Whatever ends
    this early (Ctrl-C included) sets a Dask event that the running
    batches look for between slices of steps."""
    distributed = importlib.import_module("distributed")
    address = client.scheduler.address
    try:
        if not client.nthreads():
            try:
                client.wait_for_workers(1, timeout=WORKER_WAIT)
            except TimeoutError, distributed.TimeoutError:
                raise RuntimeError(
                    f"the Dask cluster at {address} has no workers (waited {WORKER_WAIT:g} s)"
                ) from None
        threads = max(1, sum(client.nthreads().values()))
        shared = client.scatter(plan, broadcast=True, hash=False)
    except (OSError, distributed.comm.CommClosedError) as error:
        raise _lost(client, address, error) from None
    token = secrets.token_hex(4)
    stop_name = f"brinelark-ensemble-{token}-stop"
    batches = _batches(members, count, threads)
    out: set[Any] = set()

    def submit(most: int) -> list[Any]:
        # One call of the scheduler for many batches: a call costs it several
        # milliseconds, and each batch in it about one more.
        chosen = list(itertools.islice(batches, most))
        if not chosen:
            return []
        futures = client.map(
            run_batch,
            [shared] * len(chosen),
            chosen,
            [gaussian] * len(chosen),
            [stop_name] * len(chosen),
            pure=False,
            retries=2,
            key=[f"brinelark-ensemble-{token}-{batch[0].index}" for batch in chosen],
        )
        out.update(futures)
        return list(futures)

    finished = True
    try:
        # Each result is fetched on the client's event loop as soon as its
        # batch finishes, not when this thread comes to it.
        running = distributed.as_completed(
            submit(4 * threads),
            loop=client.loop,
            with_results=True,
            raise_errors=False,
        )
        for future, part in running:
            try:
                if future.status != "finished":
                    part = future.result()
            except Exception as error:
                if client.status != "running" or isinstance(
                    error, (OSError, distributed.comm.CommClosedError, _cancelled(distributed))
                ):
                    raise _lost(client, address, error, len(tally.members), count) from None
                raise
            out.discard(future)
            future.release()
            tally.merge(part)
            advance(len(part.members))
            if len(out) <= 2 * threads:
                running.update(submit(2 * threads))
    except BaseException:
        finished = False
        raise
    finally:
        if not finished and client.status == "running":
            with contextlib.suppress(Exception):
                distributed.Event(stop_name, client=client).set()
        if out and client.status == "running":
            with contextlib.suppress(Exception):
                client.cancel(list(out))
        with contextlib.suppress(Exception):
            shared.release()


def _batches(members: Iterable[Member], count: int, threads: int) -> Iterator[list[Member]]:
    """``members`` in batches that shrink as the members left do: a
    quarter of their share per worker thread, at most 16 and at least one.
    Early batches are large, so that few tasks carry the many members; the
    last ones hold a member each, so that the workers finish close together
    instead of one running a whole batch while the others wait."""
    queue = iter(members)
    left = count
    while left > 0:
        batch = list(itertools.islice(queue, max(1, min(16, left // (4 * threads)))))
        if not batch:
            return
        left -= len(batch)
        yield batch


def _cancelled(distributed: Any) -> type[BaseException]:
    return getattr(distributed.client, "FutureCancelledError", concurrent.futures.CancelledError)


def _lost(
    client: Any, address: str, error: BaseException, done: int = 0, count: int = 0
) -> SchedulerError:
    """The one line that says the scheduler went away."""
    progress = f" after {done} of {count} members" if count else ""
    return SchedulerError(f"lost the Dask scheduler at {address}{progress}; no ensemble was made")


def connect(address: str, timeout: float = CONNECT_TIMEOUT) -> Any:
    """A `distributed.Client` of the Dask scheduler at ``address``
    (``tcp://host:port``). Raises ValueError for an address that is not one,
    and `SchedulerError` within about ``timeout`` seconds when nothing
    answers there or what answers is not a Dask scheduler."""
    try:
        distributed = importlib.import_module("distributed")
    except ImportError:
        raise missing_extra("dask", "running an ensemble on a cluster") from None
    from distributed.comm.addressing import parse_address, parse_host_port

    try:
        scheme, location = parse_address(address, strict=True)
        if scheme in ("tcp", "tls", "ucx", "ws", "wss"):
            parse_host_port(location)
    except (TypeError, ValueError) as error:
        reason = str(error).split(". ")[0].rstrip(".")
        raise ValueError(
            f"scheduler address {address!r} is not one ({reason}); give tcp://host:port"
        ) from None
    try:
        return distributed.Client(address, timeout=timeout, set_as_default=False)
    except (OSError, TimeoutError) as error:
        if "Timed out" in str(error) or isinstance(error, TimeoutError):
            raise SchedulerError(
                f"no Dask scheduler answers at {address} (waited {timeout:g} s)"
            ) from None
        raise SchedulerError(f"no Dask scheduler at {address}: {error}") from None
    except Exception:
        # What answers there speaks another protocol: its bytes read as
        # Dask's frames give anything from a decoding error to a request
        # for exabytes.
        raise SchedulerError(
            f"what answers at {address} is not a Dask scheduler (it speaks another protocol)"
        ) from None


def client_of(executor: Any) -> tuple[Any, bool] | None:
    """The Dask client ``executor`` names (and whether it was made here),
    or None for a local executor."""
    if isinstance(executor, str):
        return connect(executor), True
    module = type(executor).__module__ or ""
    if module.split(".")[0] == "distributed":
        return executor, False
    return None
