"""What a run file and an ensemble file say about themselves, written once.

The CF global attributes, the land and shore masks with their flags, the
time coordinate (its values, attributes and stored encoding), the run's
statistics and their descriptions, the seed's range and the file formats
a run is written in. `record` and `ensemble` both take them from here, so
that the two kinds of file describe a run the same way; the module needs
nothing of the package above `errors`, so `scenario`, `simulation` and the
command check seeds with it too.
"""

from __future__ import annotations

import datetime
import pathlib
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

import brinelark

if TYPE_CHECKING:
    from .scenario import Scenario

__all__ = [
    "CONVENTIONS",
    "FORMATS",
    "LAND_ATTRS",
    "SEED_LIMIT",
    "SHORE_ATTRS",
    "STATISTICS",
    "default_title",
    "encoded_time",
    "global_attributes",
    "land_variable",
    "run_statistics",
    "seed_in_range",
    "shore_variable",
    "time_attributes",
    "time_encoding",
    "time_value",
    "time_values",
]

#: The CF conventions the files follow.
CONVENTIONS = "CF-1.8"

#: The formats a run is written in: ``output.format`` and ``record(format=)``.
FORMATS = ("netcdf", "zarr")

#: The largest seed the engine takes; seeds are whole numbers from 0 to this.
SEED_LIMIT = 2**31 - 1

#: CF attributes of ``land``: 1 on land, 0 on water.
LAND_ATTRS: dict[str, Any] = {
    "long_name": "land mask",
    "flag_values": np.array([0, 1], dtype=np.int8),
    "flag_meanings": "water land",
}

#: CF attributes of ``shore``: 1 on a water cell sharing a side with land.
SHORE_ATTRS: dict[str, Any] = {
    "long_name": "shore: water cell sharing a side with land",
    "flag_values": np.array([0, 1], dtype=np.int8),
    "flag_meanings": "not_shore shore",
}

#: A run's statistics, in the order an ensemble keeps them per member, with
#: the ``long_name`` each has in a file.
STATISTICS: dict[str, str] = {
    "released": "particles released",
    "alive": "particles on the map at the end",
    "left_map": "particles that left the map",
    "cells_oiled": "cells that ever held oil",
    "first_landfall": "step at which oil first reached a shore cell (-1: never)",
}


def seed_in_range(seed: int) -> bool:
    """Whether ``seed`` (a whole number) lies in 0..`SEED_LIMIT`."""
    return 0 <= seed <= SEED_LIMIT


def global_attributes(
    scenario: Scenario,
    title: str,
    north: str,
    fields: Mapping[str, Any],
) -> dict[str, Any]:
    """The CF global attributes of a file made from ``scenario``.

    Parameters
    ----------
    scenario : Scenario
        The scenario as it ran (seed included); kept whole as TOML under
        ``scenario``, and its ``origin`` named in ``history``.
    title : str
        The file's ``title``.
    north : str
        Where north is on the map (``"up"``, ...), as the map's grid says.
    fields : mapping of str to value
        What the kind of file adds (``seed``, ``members``, ...), placed after
        ``source`` in the order given.

    Returns
    -------
    dict of str to value
        ``Conventions``, ``title``, ``history`` (the time made, in UTC, and
        the package's version), ``source``, the ``fields``, ``scenario``,
        ``brinelark_version`` and ``north``.
    """
    now = datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%dT%H:%M:%SZ")
    version = brinelark.__version__
    return {
        "Conventions": CONVENTIONS,
        "title": title,
        "history": f"{now} made by brinelark_tools {version} from {scenario.origin}",
        "source": f"brinelark {version} particle model of drifting oil",
        **fields,
        "scenario": scenario.to_toml(),
        "brinelark_version": version,
        "north": north,
    }


def default_title(scenario: Scenario) -> str:
    """The scenario's title, or one naming its file."""
    return scenario.title or f"brinelark run of {pathlib.Path(scenario.origin).name}"


def land_variable(
    water: npt.NDArray[np.bool_],
) -> tuple[tuple[str, ...], npt.NDArray[np.int8], dict[str, Any]]:
    """``land`` as (dimensions, values, attributes): int8 of shape (row,
    col) in map orientation, 1 where ``water`` is False."""
    return ("row", "col"), (~np.asarray(water, dtype=bool)).astype(np.int8), dict(LAND_ATTRS)


def shore_variable(
    shore: npt.NDArray[np.bool_],
) -> tuple[tuple[str, ...], npt.NDArray[np.int8], dict[str, Any]]:
    """``shore`` as (dimensions, values, attributes): int8 of shape (row,
    col) in map orientation, 1 on the shore cells."""
    return ("row", "col"), np.asarray(shore).astype(np.int8), dict(SHORE_ATTRS)


def time_attributes(dated: bool) -> dict[str, Any]:
    """The attributes of the ``time`` coordinate: a CF time when the run has
    dates, else the steps done."""
    if dated:
        return {"standard_name": "time", "long_name": "time of the output"}
    return {"long_name": "steps done"}


def time_value(step: int, start: np.datetime64 | None, seconds_per_step: float | None) -> Any:
    """The time of ``step``: ``start`` plus the steps' seconds to the
    nearest nanosecond when the run has dates, else the step (int64)."""
    if start is None or seconds_per_step is None:
        return np.int64(step)
    return start + np.timedelta64(int(round(step * seconds_per_step * 1e9)), "ns")


def time_values(
    steps: Sequence[int], start: np.datetime64 | None, seconds_per_step: float | None
) -> npt.NDArray[Any]:
    """`time_value` of each of ``steps``: datetime64[ns] when the run has
    dates, else int64."""
    if start is None or seconds_per_step is None:
        return np.asarray(steps, dtype=np.int64)
    return np.array([time_value(s, start, seconds_per_step) for s in steps], dtype="datetime64[ns]")


def time_encoding(start: np.datetime64 | None, seconds_per_step: float | None) -> dict[str, Any]:
    """How the time coordinate is stored: whole seconds since ``start`` when
    a step is a whole number of seconds, else nanoseconds, both exact and
    int64; the step itself without dates."""
    if start is None or seconds_per_step is None:
        return {"dtype": "int64"}
    unit = "seconds" if float(seconds_per_step).is_integer() else "nanoseconds"
    origin = np.datetime_as_string(start, unit="ns").replace("T", " ")
    return {
        "units": f"{unit} since {origin}",
        "calendar": "proleptic_gregorian",
        "dtype": "int64",
    }


def encoded_time(step: int, start: np.datetime64 | None, seconds_per_step: float | None) -> int:
    """The stored value of the time of ``step`` (see `time_encoding`)."""
    if start is None or seconds_per_step is None:
        return step
    whole = float(seconds_per_step).is_integer()
    unit = np.timedelta64(1, "s" if whole else "ns")
    return int((time_value(step, start, seconds_per_step) - start) // unit)


def run_statistics(
    released: int,
    first_arrival: npt.NDArray[np.int32],
    alive: int,
    shore: npt.NDArray[np.bool_] | None = None,
) -> dict[str, int]:
    """A run's `STATISTICS` from what it ended with.

    Parameters
    ----------
    released : int
        Particles the sources and spills released, those placed at the
        start included.
    first_arrival : ndarray of int32, shape (row, col)
        The step at which each cell first held a particle, -1 never.
    alive : int
        Particles on the map at the end.
    shore : ndarray of bool, shape (row, col), optional
        The shore cells; without it ``first_landfall`` is left out.

    Returns
    -------
    dict of str to int
        ``released``, ``alive``, ``left_map`` (``released - alive``),
        ``cells_oiled`` (cells that ever held a particle) and, with
        ``shore``, ``first_landfall`` (the earliest step at which a shore
        cell held one, -1 never).
    """
    arrival = np.asarray(first_arrival)
    stats = {
        "released": int(released),
        "alive": int(alive),
        "left_map": int(released) - int(alive),
        "cells_oiled": int(np.count_nonzero(arrival >= 0)),
    }
    if shore is not None:
        landed = arrival[np.asarray(shore, dtype=bool) & (arrival >= 0)]
        stats["first_landfall"] = int(landed.min()) if landed.size else -1
    return stats
