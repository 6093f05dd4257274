"""Ensembles: many runs of one scenario, each with its own seed and
perturbed forcing, reduced to the odds of oil reaching each cell and when.

`ensemble` is the whole of it; its parts, in the order a member goes
through them:

- `perturbations`: the ``[perturb]`` table read into distributions, and the
  registry of perturbations in draw order;
- `members`: what makes member ``i`` differ, from the base seed and ``i``
  alone;
- `running`: one member on a `Simulation`, a batch of them on a worker;
- `tally`: every member's outcome as integer sums, the same to the bit in
  whatever order members finish;
- `executors`: local threads, or a Dask cluster;
- `dataset`: the tally made into the Dataset;
- `driver`: all of it from start to end.

Member ``i`` of an ensemble with base seed ``s`` is fixed by ``(s, i)``
alone: its engine seed is the first 31 bits of
``SeedSequence(s, spawn_key=(i, 0)).generate_state(1)``, and its
perturbations are drawn, in the registry's order, from
``Generator(PCG64(SeedSequence(s, spawn_key=(i, 1))))``. Every member's
outcome is reduced to integer sums and counts, so the Dataset is the same
to the bit whichever executor runs the members, on how many workers, in
whatever order they finish.

Perturbations come from the scenario's ``[perturb]`` table, with the keys of
the ``perturb`` argument replacing those of the same name:

- ``wind_speed``: factor on the wind;
- ``wind_direction``: degrees the wind turns, counter-clockwise on the map
  drawn with north up;
- ``current_scale``: factor on the currents;
- ``source_jitter``: cells each source moves along rows, then along columns
  (each offset drawn and rounded to the nearest cell; an offset landing on
  land or off the map is drawn again, up to 64 times, before the source
  stays where it was). It needs the sources given as cells, or spills:
  each spill's place moves the same way, by the offsets as drawn (a spill's
  position is fractional), after the sources' draws.

Each is a distribution: a number (that value in every member, no draw),
``[low, high]`` or ``{uniform = [low, high]}``, or ``{normal = [mean, std]}``.
"""

from __future__ import annotations

from .driver import MEMBER_LIMIT, ensemble
from .executors import SchedulerError, connect

__all__ = ["MEMBER_LIMIT", "SchedulerError", "connect", "ensemble"]
