"""A wind that differs from cell to cell, folded into the currents: the
engine reads ``kc * field + kw * wind``, so such a wind reaches it as the
field ``current + (kw / kc) * wind`` with the engine's own wind 0.

`Folds` makes the pairs of folded records a simulation hands the engine,
each pair in one pass over the map (`brinelark.CurrentRecord.folded_pair`)
from the records of currents and of wind the sources make once for every
run of the process. What differs between the members of an ensemble is
only their factors on the currents and the wind and the wind's turn, so
`folds_for` gives the members with the same ones the same `Folds`, each
pair then made once for all of them."""

from __future__ import annotations

import threading
import weakref
from typing import Any

import numpy as np
import numpy.typing as npt

import brinelark

from .base import SHARED_RECORD_BYTES, RecordCache, Source
from .series import RecordSeries


class Folds:
    """The pairs of folded records at ``times`` (seconds from the run's
    start): pair ``i`` holds the folds at ``times[i]`` and at the next time
    (the last time again for the last), each, on a water cell, the currents
    times ``current_scale`` plus ``ratio`` times the wind times
    ``wind_scale``, turned by ``turn`` ((cos, sin) in the engine's (row,
    col) frame, or None), 0 on land. ``base``, for currents the engine
    made, is their (row, col) fields, scaled already.

    Attributes
    ----------
    pairs : RecordCache
        The pairs by index, made on the forcing's threads when prefetched.
    """

    def __init__(
        self,
        currents: Source,
        wind: Source,
        times: npt.NDArray[np.float64],
        water: npt.NDArray[np.bool_],
        ratio: float,
        current_scale: float,
        wind_scale: float,
        turn: tuple[float, float] | None,
        base: tuple[Any, Any] | None = None,
        keep: int = 3,
    ) -> None:
        self.currents = currents
        self.wind = wind
        self.times = times
        self.water = water
        # The records' own order, column by column: the fold reads it in
        # one sweep.
        self._water_by_column = np.asfortranarray(water)
        self.ratio = float(ratio)
        # Fields the engine made took their scale there.
        self.current_scale = 1.0 if base is not None else float(current_scale)
        self.wind_scale = float(wind_scale)
        self.turn = turn
        self._base = None if base is None else self._record_of(base)
        self._constant_currents: Any = None
        self.pairs = RecordCache(self._make, keep=keep)

    def _record_of(self, fields: tuple[Any, Any]) -> Any:
        shape = self.water.shape
        row, col = (np.broadcast_to(np.asarray(f, dtype=np.float64), shape) for f in fields)
        return brinelark.CurrentRecord(col, row)

    def _part(self, source: Source, seconds: float) -> Any:
        """The record of ``source`` at ``seconds``: the one it made where
        the time is one of its records, else its fields interpolated in
        time (`Source.at`)."""
        state = source.state(seconds)
        assert state is not None
        if state.weight == 0.0 and isinstance(source, RecordSeries):
            return source.made(state.index)
        fields = source.at(seconds)
        assert fields is not None
        return self._record_of(fields)

    def _currents_at(self, seconds: float) -> Any:
        if self._base is not None:
            return self._base
        if self.currents.times is None and not isinstance(self.currents, RecordSeries):
            # One field for the whole run: its record made once.
            if self._constant_currents is None:
                self._constant_currents = self._part(self.currents, seconds)
            return self._constant_currents
        return self._part(self.currents, seconds)

    def _make(self, index: int) -> Any:
        following = min(index + 1, self.times.size - 1)
        parts = []
        for k in (index, following):
            seconds = float(self.times[k])
            parts.append((self._currents_at(seconds), self._part(self.wind, seconds)))
        (first_currents, first_wind), (second_currents, second_wind) = parts
        return brinelark.CurrentRecord.folded_pair(
            first_currents,
            first_wind,
            second_currents,
            second_wind,
            self._water_by_column,
            self.ratio,
            self.current_scale,
            self.wind_scale,
            self.turn,
        )


_shared: weakref.WeakValueDictionary[Any, Folds] = weakref.WeakValueDictionary()
_shared_lock = threading.Lock()


def folds_for(
    currents: Source,
    wind: Source,
    times: npt.NDArray[np.float64],
    water: npt.NDArray[np.bool_],
    ratio: float,
    current_scale: float,
    wind_scale: float,
    turn: tuple[float, float] | None,
    keep: int,
) -> Folds:
    """The `Folds` of these sources and factors, shared with every other
    simulation of the process that holds one of the same (the members of
    an ensemble with the same factors) for as long as any of them does."""
    # The Folds holds the sources and the mask, so that their ids name
    # them for as long as the entry lives.
    key = (id(currents), id(wind), id(water), ratio, current_scale, wind_scale, turn)
    with _shared_lock:
        found = _shared.get(key)
        if found is None or not np.array_equal(found.times, times):
            # The simulations sharing these folds run at times of their own:
            # keep every pair while they fit the budget, so each is made once.
            fits = SHARED_RECORD_BYTES // max(32 * water.size, 1)
            keep = max(keep, min(int(times.size), int(fits)))
            found = Folds(
                currents, wind, times, water, ratio, current_scale, wind_scale, turn, keep=keep
            )
            _shared[key] = found
        return found
