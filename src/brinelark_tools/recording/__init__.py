"""Recorded runs: a scenario run to the end, its output times in a Dataset.

`run` returns the Dataset in memory; `record` writes it to a NetCDF file
(compressed, chunked by time) or a Zarr store as the run goes, one output
time at a time, so a long run holds no more than the record it is writing;
`open_run` reads either back. The layout:

- dimensions ``time``, ``row``, ``col``, ``obs`` (particle positions, one
  after the other), ``source``, ``axis`` (row component, column component);
- per output time: ``density``, ``concentration``, ``particles``,
  ``fuel_left``, ``wind``; ``position`` with ``particle_count`` when the
  scenario asks for positions (a CF contiguous ragged array), and
  ``current_series`` when it asks to keep time-varying currents;
- once: ``first_arrival``, ``land``, ``source_position``, ``current``;
- attributes saying how the run was made, the whole scenario included.

Output times are step 0 (the state after reset), every ``output.every``
steps, and the last step.

The parts, each in a module of its own: `layout` (what a run file holds),
`checkpoint` (the engine's state kept in the file), `sinks` (where records
go, and the writer thread), `driver` (`run`, `record`, `resume`) and
`reading` (`open_run`, `open_ensemble`).
"""

from __future__ import annotations

from .checkpoint import STATUS, WRITER, Checkpoint, read_checkpoint
from .driver import (
    FORMATS,
    RunInterrupted,
    RunSummary,
    format_of,
    partial_path,
    record,
    resume,
    run,
    run_status,
)
from .layout import Layout
from .reading import check_ensemble, check_run, is_ensemble, open_ensemble, open_run

__all__ = [
    "FORMATS",
    "STATUS",
    "WRITER",
    "Checkpoint",
    "Layout",
    "RunInterrupted",
    "RunSummary",
    "check_ensemble",
    "check_run",
    "format_of",
    "is_ensemble",
    "open_ensemble",
    "open_run",
    "partial_path",
    "read_checkpoint",
    "record",
    "resume",
    "run",
    "run_status",
]
