"""The Dataset of an ensemble, made from its tally: the odds of oil over the
map, the percentiles of its arrival, the shore, what each member drew and
reported, and the attributes that say how it was made."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ..metadata import STATISTICS, global_attributes, land_variable, shore_variable, time_values
from . import perturbations as registry
from .members import Member
from .perturbations import Perturbations
from .running import Plan
from .tally import CONCENTRATION_UNIT, STATS, Tally

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["PERCENTILES", "dataset", "needed"]

#: The percentiles of arrival over the members that the Dataset holds.
PERCENTILES = (10, 50, 90)

_ONE = {"units": "1"}

Variables = dict[str, Any]


def needed(percentile: int, members: int) -> int:
    """How many members must have reached a cell for its ``percentile``-th
    percentile arrival to be known: the smallest k with k / members >= p / 100."""
    return (percentile * members + 99) // 100


def dataset(
    tally: Tally,
    members: list[Member],
    plan: Plan,
    perturbations: Perturbations,
    seed: int,
    start: np.datetime64 | None,
    seconds_per_step: float | None,
) -> xr.Dataset:
    """The ensemble's Dataset: ``tally`` of ``members`` (every member, by
    index), run to ``plan`` with base seed ``seed``; ``start`` (the date of
    step 0) and ``seconds_per_step`` give the times, when the scenario has
    them."""
    import xarray as xr

    count = len(members)
    rows, cols = plan.grid.shape
    stats = np.array([tally.members[i] for i in range(count)], dtype=np.int64).reshape(
        count, len(STATS)
    )
    reached = tally.reached().reshape(rows, cols) / count
    arrival = tally.kth_arrival([needed(p, count) for p in PERCENTILES]).reshape(-1, rows, cols)
    data: Variables = {
        **_odds(reached, arrival, plan),
        **_draws(members, tally),
        **_member_stats(stats),
        **_shore(plan, reached, stats[:, STATS.index("first_landfall")]),
        **_oil(tally, plan, count),
    }
    if start is not None and seconds_per_step is not None:
        data |= _dates(stats[:, STATS.index("first_landfall")], arrival, start, seconds_per_step)
    coords = _coordinates(plan, count)
    if plan.output_steps is not None:
        times, by_time = _by_time(tally, plan, count, start, seconds_per_step)
        coords |= times
        data |= by_time
    return xr.Dataset(
        data, coords=coords, attrs=_attributes(plan, count, perturbations, seed, seconds_per_step)
    )


def _odds(
    reached: npt.NDArray[np.float64], arrival: npt.NDArray[np.float64], plan: Plan
) -> Variables:
    """Where oil went, over the members, and the land it went around."""
    return {
        "probability": (
            ("row", "col"),
            reached,
            {"long_name": "fraction of members in which the cell ever held oil", **_ONE},
        ),
        "arrival": (
            ("quantile", "row", "col"),
            arrival,
            {
                "long_name": "step at which oil first reached the cell, percentile over "
                "members (NaN: too few members reached it)",
                **_ONE,
            },
        ),
        "land": land_variable(plan.grid.water),
    }


def _draws(members: list[Member], tally: Tally) -> Variables:
    """What made each member differ: its engine seed, the values of the
    registry's perturbations, and the cells its sources started from."""
    data: Variables = {
        "member_seed": (
            ("member",),
            np.array([m.engine_seed for m in members], dtype=np.int64),
            {"long_name": "engine seed of the member"},
        )
    }
    for perturbation in registry.PERTURBATIONS:
        for variable in perturbation.variables:
            data[variable.name] = (
                ("member",),
                np.array([m.drawn.get(variable.name, variable.neutral) for m in members]),
                dict(variable.attrs),
            )
    count = len(members)
    most = max(tally.sources[i].shape[0] for i in range(count))
    sources = np.full((count, most, 2), -1, dtype=np.int32)
    for i in range(count):
        sources[i, : tally.sources[i].shape[0]] = tally.sources[i]
    data["source_position"] = (
        ("member", "source", "axis"),
        sources,
        {"long_name": "source cell (row, column); -1 past the member's sources", "units": "cells"},
    )
    return data


def _member_stats(stats: npt.NDArray[np.int64]) -> Variables:
    """The figures each member reported, one variable per entry of STATS."""
    return {
        name: (("member",), stats[:, k], {"long_name": STATISTICS[name], **_ONE})
        for k, name in enumerate(STATS)
    }


def _shore(
    plan: Plan, reached: npt.NDArray[np.float64], landfall: npt.NDArray[np.int64]
) -> Variables:
    """The shore cells, the odds of oil on each, and the percentiles of the
    first landfall over the members."""
    shore = plan.shore
    landed = np.sort(landfall)
    landed = landed[landed >= 0]
    quantiles = []
    for p in PERCENTILES:
        k = needed(p, landfall.size)
        quantiles.append(float(landed[k - 1]) if k <= landed.size else np.nan)
    return {
        "shore": shore_variable(shore),
        "shore_probability": (
            ("row", "col"),
            np.where(shore, reached, np.nan),
            {"long_name": "fraction of members in which oil reached the shore cell", **_ONE},
        ),
        "landfall": (
            ("quantile",),
            np.array(quantiles),
            {
                "long_name": "step at which oil first reached the shore, percentile over "
                "members (NaN: too few members reached it)",
                **_ONE,
            },
        ),
    }


def _oil(tally: Tally, plan: Plan, count: int) -> Variables:
    """With spills: the odds of oil per area above the threshold, and where
    each member's spills started."""
    data: Variables = {}
    if plan.threshold is not None:
        data["exceedance_probability"] = (
            ("row", "col"),
            tally.exceeded / count,
            {
                "long_name": "fraction of members in which the cell's oil per area exceeded "
                "the threshold",
                "threshold": plan.threshold,
                "threshold_units": "kg m-2",
                **_ONE,
            },
        )
    if tally.places and plan.scenario.spills:
        data["spill_position"] = (
            ("member", "spill", "axis"),
            np.array([tally.places[i] for i in range(count)]),
            {"long_name": "where the member's spill started (row, column)", "units": "cells"},
        )
    return data


def _moments(
    steps: npt.NDArray[Any], start: np.datetime64, seconds_per_step: float
) -> npt.NDArray[Any]:
    """The dates of (whole or fractional) steps, to the nanosecond; steps
    that are NaN or negative are NaT."""
    unknown = np.isnan(steps) | (steps < 0)
    nanoseconds = np.where(unknown, 0, steps * seconds_per_step * 1e9)
    moments = start + np.rint(nanoseconds).astype("timedelta64[ns]")
    moments[unknown] = np.datetime64("NaT")
    return moments


def _dates(
    landfall: npt.NDArray[np.int64],
    arrival: npt.NDArray[np.float64],
    start: np.datetime64,
    seconds_per_step: float,
) -> Variables:
    """The first landfall and the arrival percentiles as dates."""
    return {
        "first_landfall_time": (
            ("member",),
            _moments(landfall.astype(np.float64), start, seconds_per_step),
            {"long_name": "time at which oil first reached a shore cell"},
        ),
        "arrival_time": (
            ("quantile", "row", "col"),
            _moments(arrival, start, seconds_per_step),
            {"long_name": "time at which oil first reached the cell, percentile over members"},
        ),
    }


def _coordinates(plan: Plan, count: int) -> Variables:
    """The index coordinates, and the map's own (latitude, longitude, x, y)."""
    rows, cols = plan.grid.shape
    coords: Variables = {
        "row": np.arange(rows, dtype=np.int64),
        "col": np.arange(cols, dtype=np.int64),
        "member": np.arange(count, dtype=np.int64),
        "quantile": np.array(PERCENTILES) / 100.0,
        "axis": np.array(["row", "col"], dtype=object),
    }
    for axis in plan.grid.coords:
        if axis.name not in coords:
            coords[axis.name] = ((axis.dim,), np.asarray(axis.values), dict(axis.attrs))
    return coords


def _by_time(
    tally: Tally,
    plan: Plan,
    count: int,
    start: np.datetime64 | None,
    seconds_per_step: float | None,
) -> tuple[Variables, Variables]:
    """The output times (coordinates) and the odds and mean concentration
    at each."""
    assert plan.output_steps is not None and tally.concentration is not None
    rows, cols = plan.grid.shape
    coords: Variables = {
        "time": time_values(plan.output_steps, start, seconds_per_step),
        "step": (
            ("time",),
            np.asarray(plan.output_steps, dtype=np.int64),
            {"long_name": "steps done"},
        ),
    }
    data: Variables = {
        "probability_by_time": (
            ("time", "row", "col"),
            tally.oiled_by(plan.output_steps).reshape(-1, rows, cols) / count,
            {"long_name": "fraction of members in which the cell held oil by this time", **_ONE},
        ),
        "mean_concentration": (
            ("time", "row", "col"),
            tally.concentration * CONCENTRATION_UNIT / count,
            {"long_name": "member mean of particles in the cell per cell capacity", **_ONE},
        ),
    }
    return coords, data


def _attributes(
    plan: Plan,
    count: int,
    perturbations: Perturbations,
    seed: int,
    seconds_per_step: float | None,
) -> dict[str, Any]:
    """The global attributes: CF's, and what the ensemble was made of."""
    scenario = plan.scenario
    title = f"ensemble of {count} members of {scenario.title or os.path.basename(scenario.origin)}"
    fields = {
        "members": count,
        "seed": seed,
        "perturbations": perturbations.to_text(),
        "quantile_method": "inverted_cdf over all members, those not reached counting as never",
    }
    attrs = global_attributes(scenario, title, plan.grid.north, fields)
    attrs["steps"] = scenario.run.steps
    if seconds_per_step is not None:
        attrs["seconds_per_step"] = seconds_per_step
    return attrs
