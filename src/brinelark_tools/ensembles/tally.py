"""The integer tally of an ensemble: every member's outcome reduced to
integer sums and counts, so that the sums are the same to the bit in
whatever order members finish and tallies are merged, on however many
workers."""

from __future__ import annotations

import concurrent.futures
import threading
from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from ..metadata import STATISTICS

__all__ = ["CONCENTRATION_UNIT", "PARALLEL_FOLD", "STATS", "Tally"]

#: Each member's concentration is summed as a whole multiple of this:
#: integer sums do not depend on the order they are formed in.
CONCENTRATION_UNIT = 2.0**-32

#: Arrivals waiting to be folded past which a fold given a pool shares
#: the work out over its threads.
PARALLEL_FOLD = 1 << 18

#: The per-member figures a member reports, in this order: a run's
#: statistics (`metadata.STATISTICS`).
STATS = tuple(STATISTICS)


class Tally:
    """Integer sums over members, the same whatever order members are added
    or tallies merged in.

    First arrivals are kept as a histogram over (cell, step) pairs, keyed
    ``cell * (steps + 1) + step``, stored in whichever of two forms is the
    smaller: sparse, as sorted keys with their member counts (new members'
    keys wait in a buffer that is folded in once it outgrows the histogram),
    or dense, a count for every pair. The dense form does not grow with the
    members, so neither does a tally."""

    def __init__(self, shape: tuple[int, int], steps: int, times: int, members: int) -> None:
        self.shape = shape
        self.span = steps + 1
        self.cells = shape[0] * shape[1]
        self.keys = np.zeros(0, dtype=np.int64)
        self.counts = np.zeros(0, dtype=np.int64)
        # The dense form's counts never exceed the members it may hold.
        self.dense_type = np.uint16 if members <= np.iinfo(np.uint16).max else np.int32
        self.dense: npt.NDArray[np.integer[Any]] | None = None
        self._pending_keys: list[npt.NDArray[np.int64]] = []
        self._pending_counts: list[npt.NDArray[np.int64]] = []
        self._pending = 0
        self.concentration = np.zeros((times, *shape), dtype=np.int64) if times else None
        self.members: dict[int, tuple[int, ...]] = {}
        self.sources: dict[int, npt.NDArray[np.int32]] = {}
        # Members in which the cell's oil exceeded the threshold at some step;
        # made with the first member that brings a threshold's cells, so that
        # a tally without one does not carry a field of zeros to the client.
        self._exceeded: npt.NDArray[np.int64] | None = None
        self.places: dict[int, npt.NDArray[np.float64]] = {}
        self._lock = threading.Lock()
        # A pool, and its threads, that reading the arrivals may share its
        # work out on; None reads them on the calling thread.
        self.helpers: tuple[concurrent.futures.Executor, int] | None = None

    def partial(self) -> Tally:
        """An empty tally of other members of the same ensemble, to be merged
        into this one: the same map, steps and dense form, without the
        concentration (which goes to this tally's `add_concentration`)."""
        part = Tally(self.shape, self.span - 1, 0, 1)
        part.dense_type = self.dense_type
        return part

    def sparse_bytes(self) -> int:
        """Bytes the sparse form holds, folded and waiting (0 once dense)."""
        return 16 * (self.keys.size + self._pending)

    def dense_bytes(self) -> int:
        """Bytes the dense form takes."""
        return self.cells * self.span * np.dtype(self.dense_type).itemsize

    def add_member(
        self,
        index: int,
        first_arrival: npt.NDArray[np.int32],
        stats: tuple[int, ...],
        sources: npt.NDArray[np.int32],
        exceeded: npt.NDArray[np.bool_] | None = None,
        places: npt.NDArray[np.float64] | None = None,
    ) -> None:
        """Adds member ``index``'s outcome: its first arrivals (rows x cols
        steps, -1 never), its `STATS`, its source cells (n x 2), the cells
        whose oil exceeded the threshold and where its spills started."""
        if exceeded is not None:
            self._add_exceeded(exceeded)
        if places is not None:
            self.places[index] = places
        flat = first_arrival.ravel()
        reached = np.flatnonzero(flat >= 0)
        self._add_keys(reached * self.span + flat[reached], np.ones(reached.size, dtype=np.int64))
        self.members[index] = stats
        self.sources[index] = sources

    @property
    def exceeded(self) -> npt.NDArray[np.int64]:
        """Per cell (rows x cols), the members whose oil there exceeded the
        threshold after some step."""
        if self._exceeded is None:
            return np.zeros(self.shape, dtype=np.int64)
        return self._exceeded

    def _add_exceeded(self, exceeded: npt.NDArray[Any]) -> None:
        if self._exceeded is None:
            self._exceeded = np.zeros(self.shape, dtype=np.int64)
        self._exceeded += exceeded

    def add_concentration(self, time: int, field: npt.NDArray[np.int64]) -> None:
        """Adds a member's concentration at output time ``time``, in whole
        multiples of `CONCENTRATION_UNIT`; safe from several threads."""
        assert self.concentration is not None
        with self._lock:
            self.concentration[time] += field

    def merge(self, other: Tally, *, defer: bool = False) -> None:
        """Adds every member of ``other``, a tally of other members. With
        ``defer``, its arrivals wait unfolded (as sorted runs) until `fold`,
        unless the dense form becomes the smaller."""
        other.fold()
        if other.dense is not None:
            self.fold()
            if self.dense is None:
                self._densify()
            assert self.dense is not None
            self.dense += other.dense
        else:
            self._add_keys(other.keys, other.counts, defer)
        if other.concentration is not None:
            assert self.concentration is not None
            self.concentration += other.concentration
        if other._exceeded is not None:
            self._add_exceeded(other._exceeded)
        self.places.update(other.places)
        self.members.update(other.members)
        self.sources.update(other.sources)

    def _add_keys(
        self, keys: npt.NDArray[np.int64], counts: npt.NDArray[np.int64], defer: bool = False
    ) -> None:
        """Adds arrivals given in key order, each key once (one member's, or
        a folded tally's)."""
        if self.dense is not None:
            # Keys of one member or of a folded tally are unique.
            self.dense[keys] += counts.astype(self.dense_type)
            return
        self._pending_keys.append(keys.astype(np.int64, copy=False))
        self._pending_counts.append(counts)
        self._pending += keys.size
        # Folding needs about three times the sparse form: past half the
        # dense form's size, the dense form is the smaller.
        if 2 * self.sparse_bytes() > self.dense_bytes():
            self._densify()
        elif not defer and self._pending > max(self.keys.size, 1 << 18):
            self.fold()

    def _densify(self) -> None:
        self.dense = np.zeros(self.cells * self.span, dtype=self.dense_type)
        for keys, counts in (
            (self.keys, self.counts),
            *zip(self._pending_keys, self._pending_counts, strict=True),
        ):
            self.dense[keys] += counts.astype(self.dense_type)
        self.keys, self.counts = self.keys[:0], self.counts[:0]
        self._pending_keys, self._pending_counts, self._pending = [], [], 0

    def fold(self, pool: concurrent.futures.Executor | None = None, pieces: int = 1) -> None:
        """Folds the arrivals waiting in the buffer into the sorted keys;
        with ``pool``, many of them in ``pieces`` ranges of keys side by
        side (the sort releases the interpreter lock)."""
        if not self._pending_keys:
            return
        runs = [
            (self.keys, self.counts),
            *zip(self._pending_keys, self._pending_counts, strict=True),
        ]
        waiting = self._pending
        self._pending_keys, self._pending_counts, self._pending = [], [], 0
        if pool is None or pieces < 2 or waiting < PARALLEL_FOLD:
            self.keys, self.counts = _folded(
                np.concatenate([keys for keys, _ in runs]),
                np.concatenate([counts for _, counts in runs]),
            )
            return
        # Every run is in key order: the ranges cut each run at the same
        # keys, and equal keys fall in one range.
        largest = max((keys for keys, _ in runs), key=len)
        cuts = largest[np.linspace(0, largest.size, pieces + 1).astype(np.int64)[1:-1]]
        bounds = [np.r_[0, np.searchsorted(keys, cuts), keys.size] for keys, _ in runs]

        def piece(k: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
            return _folded(
                np.concatenate(
                    [keys[b[k] : b[k + 1]] for (keys, _), b in zip(runs, bounds, strict=True)]
                ),
                np.concatenate(
                    [counts[b[k] : b[k + 1]] for (_, counts), b in zip(runs, bounds, strict=True)]
                ),
            )

        folded = list(pool.map(piece, range(pieces)))
        self.keys = np.concatenate([keys for keys, _ in folded])
        self.counts = np.concatenate([counts for _, counts in folded])

    def __getstate__(self) -> dict[str, Any]:
        self.fold()
        state = self.__dict__.copy()
        del state["_lock"]
        state["helpers"] = None
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._lock = threading.Lock()

    # What the Dataset is made of.

    def _cumulative(self) -> Iterator[tuple[slice, npt.NDArray[np.integer[Any]]]]:
        """Members reached by each step, a block of cells at a time, so the
        dense form is never copied whole."""
        assert self.dense is not None
        table = self.dense.reshape(self.cells, self.span)
        block = max(1, (1 << 20) // self.span)
        for start in range(0, self.cells, block):
            cells = slice(start, min(start + block, self.cells))
            yield cells, np.cumsum(table[cells], axis=1, dtype=self.dense_type)

    def reached(self) -> npt.NDArray[np.int64]:
        """Members that ever reached each cell (flat)."""
        self.fold()
        if self.dense is not None:
            total: npt.NDArray[np.int64] = self.dense.reshape(self.cells, self.span).sum(
                axis=1, dtype=np.int64
            )
            return total
        out = np.zeros(self.cells, dtype=np.int64)
        np.add.at(out, self.keys // self.span, self.counts)
        return out

    def kth_arrival(self, ranks: Sequence[int]) -> npt.NDArray[np.float64]:
        """Per rank k, the step by which k members had reached each cell
        (flat); NaN where fewer did."""
        self.fold()
        out = np.full((len(ranks), self.cells), np.nan)
        if self.dense is not None:
            for cells, running in self._cumulative():
                for q, k in enumerate(ranks):
                    known = np.flatnonzero(running[:, -1] >= k)
                    out[q, cells][known] = np.argmax(running[known] >= k, axis=1)
            return out
        if not self.keys.size:
            return out
        helpers = self.helpers
        if helpers is None or helpers[1] < 2 or self.keys.size < PARALLEL_FOLD:
            _kth_sparse(self.keys, self.counts, self.span, ranks, out)
            return out
        # Ranges of whole cells (a cell's pairs lie together), each read on
        # a thread of its own into its own cells of ``out``.
        pool, pieces = helpers
        at = np.linspace(0, self.keys.size, pieces + 1).astype(np.int64)[1:-1]
        cuts = np.r_[
            0, np.searchsorted(self.keys, (self.keys[at] // self.span) * self.span), self.keys.size
        ]

        def piece(k: int) -> None:
            part = slice(int(cuts[k]), int(cuts[k + 1]))
            _kth_sparse(self.keys[part], self.counts[part], self.span, ranks, out)

        for _ in pool.map(piece, range(pieces)):
            pass
        return out

    def oiled_by(self, steps: Sequence[int]) -> npt.NDArray[np.int64]:
        """Members that had reached each cell by each of ``steps`` (flat)."""
        self.fold()
        if self.dense is not None:
            by_time = np.empty((len(steps), self.cells), dtype=np.int64)
            for cells, running in self._cumulative():
                by_time[:, cells] = running[:, list(steps)].T
            return by_time
        counts = np.zeros((len(steps), self.cells), dtype=np.int64)
        if self.keys.size:
            cell, step = np.divmod(self.keys, self.span)
            time = np.searchsorted(np.asarray(steps), step, side="left")
            inside = time < len(steps)
            np.add.at(counts, (time[inside], cell[inside]), self.counts[inside])
        return np.cumsum(counts, axis=0)


def _kth_sparse(
    keys: npt.NDArray[np.int64],
    counts: npt.NDArray[np.int64],
    span: int,
    ranks: Sequence[int],
    out: npt.NDArray[np.float64],
) -> None:
    """For the cells of ``keys`` (sorted, each once, a cell's pairs together)
    and per rank k, the step by which k members had reached the cell, into
    ``out[q, cell]``; the cells fewer reached are left alone."""
    if not keys.size:
        return
    cell, step = np.divmod(keys, span)
    running = np.cumsum(counts)
    first = np.flatnonzero(np.r_[True, cell[1:] != cell[:-1]])
    before = np.repeat(running[first] - counts[first], np.diff(np.r_[first, keys.size]))
    within = running - before
    for q, k in enumerate(ranks):
        # The first pair of each cell to reach k: a cell's pairs are
        # together and by step.
        hit = np.flatnonzero(within >= k)
        if not hit.size:
            continue
        hit_cells = cell[hit]
        at = np.flatnonzero(np.r_[True, hit_cells[1:] != hit_cells[:-1]])
        out[q, hit_cells[at]] = step[hit[at]]


def _folded(
    keys: npt.NDArray[np.int64], counts: npt.NDArray[np.int64]
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """The pairs in key order, each key once with the sum of its counts."""
    keys, counts = _sorted_pairs(keys, counts)
    if not keys.size:
        return keys, counts
    starts = np.flatnonzero(np.r_[True, keys[1:] != keys[:-1]])
    return keys[starts], np.add.reduceat(counts, starts)


def _sorted_pairs(
    keys: npt.NDArray[np.int64], counts: npt.NDArray[np.int64]
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """The (key, count) pairs in key order. Packed into one integer each,
    key above count, the pairs sort as plain numbers, in place, about three
    times as fast as sorting the keys indirectly and gathering both: equal
    keys come together whatever order their counts take, and their sum is
    the same. Pairs too wide to pack go the indirect way."""
    if not keys.size:
        return keys, counts
    bits = max(1, int(counts.max()).bit_length())
    if int(counts.min()) >= 0 and int(keys.min()) >= 0 and int(keys.max()) < 1 << (62 - bits):
        packed = (keys << bits) | counts
        packed.sort()
        return packed >> bits, packed & ((1 << bits) - 1)
    order = np.argsort(keys, kind="stable")
    return keys[order], counts[order]
