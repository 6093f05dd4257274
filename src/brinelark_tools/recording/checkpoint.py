"""The engine's whole state at an output time as bytes kept in the run file,
so that `resume` goes on from it as if the run had never stopped; the
status and writer attributes a run file carries while it is being made."""

from __future__ import annotations

import dataclasses
import io
import json
import pathlib
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["STATUS", "WRITER", "Checkpoint", "read_checkpoint"]


# --- Checkpoints and commits ------------------------------------------------------

# The layout of a checkpoint's bytes; a checkpoint of another is refused.
CHECKPOINT_FORMAT = 1
# The root attribute saying whether the run reached its end: "recording"
# while it is being made (or after it was killed), "interrupted" after
# Ctrl-C, "complete" at its end. A file without it was made before runs had
# checkpoints, and is complete.
#: The root attribute of a run file's status while it is not complete.
STATUS = "run_status"
#: While recording: the root attribute naming ("host pid") the process writing the run.
WRITER = "run_writer"


@dataclasses.dataclass
class Checkpoint:
    """The engine's whole state at an output time, and what the run had
    counted by then: enough to go on from there as if never stopped.

    Attributes
    ----------
    step : int
        Steps done at the output time.
    records : int
        Output times up to and including this one.
    state : dict of str to value
        The engine's state (`brinelark.SIMULATOR.state`).
    first_arrival : ndarray of int32, shape (row, col)
        The step each cell first held a particle by then, -1 never.
    counters : dict of str to value
        The run's figures so far (particles at the start, particle steps,
        engine seconds).
    keep : bool
        Whether it is also kept for good under its step.
    """

    step: int
    records: int  # output times up to and including this one
    state: dict[str, Any]
    first_arrival: npt.NDArray[np.int32]
    counters: dict[str, Any]
    keep: bool = False  # also kept for good under its step

    def to_bytes(self) -> bytes:
        """An .npz (numpy's own format): the state's arrays under their
        keys, its other values and the run's figures as JSON in ``__state__``
        and ``__run__``."""
        arrays = {k: v for k, v in self.state.items() if isinstance(v, np.ndarray)}
        plain = {k: v for k, v in self.state.items() if not isinstance(v, np.ndarray)}
        run = {
            "format": CHECKPOINT_FORMAT,
            "step": self.step,
            "records": self.records,
            "counters": self.counters,
        }
        buffer = io.BytesIO()
        contents: dict[str, Any] = {
            "__state__": np.array(json.dumps(plain)),
            "__run__": np.array(json.dumps(run)),
            **arrays,
        }
        np.savez(buffer, **contents)
        return buffer.getvalue()

    @classmethod
    def from_bytes(cls, data: bytes, where: str) -> Checkpoint:
        """The checkpoint `to_bytes` made; ValueError naming ``where`` for
        bytes that are none, or of another checkpoint format."""
        try:
            with np.load(io.BytesIO(data), allow_pickle=False) as npz:
                contents = {name: npz[name] for name in npz.files}
            run = json.loads(str(contents.pop("__run__")))
            state: dict[str, Any] = json.loads(str(contents.pop("__state__")))
        except (ValueError, KeyError, OSError, TypeError) as error:
            raise ValueError(f"{where}: the checkpoint cannot be read: {error}") from None
        if run.get("format") != CHECKPOINT_FORMAT:
            raise ValueError(
                f"{where}: checkpoint of format {run.get('format')!r}, where this "
                f"brinelark_tools reads {CHECKPOINT_FORMAT}"
            )
        state.update(contents)
        arrival = np.asarray(state.get("first_arrival", np.zeros((0, 0), np.int32)))
        return cls(
            step=int(run["step"]),
            records=int(run["records"]),
            state=state,
            first_arrival=arrival,
            counters=dict(run["counters"]),
        )


def read_checkpoint(path: str | pathlib.Path, step: int | None = None) -> Checkpoint:
    """The checkpoint of a run file: the last (the state at its last output
    time), or the one kept at ``step`` (``output.checkpoint_every``)."""
    path = pathlib.Path(path)
    group, name = ("checkpoint", "state") if step is None else ("checkpoints", f"step_{step}")
    where = f"{path}" if step is None else f"{path} at step {step}"
    if path.is_dir():
        import zarr

        try:
            stored: Any = zarr.open_group(path, mode="r", use_consolidated=False)[f"{group}/{name}"]
            data = bytes(np.asarray(stored[...]))
        except KeyError:
            raise ValueError(f"{where}: no checkpoint in the run file") from None
    else:
        import netCDF4

        with netCDF4.Dataset(path, "r") as nc:
            if group not in nc.groups or name not in nc.groups[group].variables:
                raise ValueError(f"{where}: no checkpoint in the run file")
            variable = nc.groups[group].variables[name]
            count = int(variable.getncattr("bytes"))
            data = bytes(np.asarray(variable[:count], dtype=np.uint8))
    return Checkpoint.from_bytes(data, where)
