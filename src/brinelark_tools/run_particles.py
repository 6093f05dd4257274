"""The particles of a recorded run at one of its output times, for a spill
that starts from them (``[[spill]] from_run``). A leaf module: the scenario
reads a run file here without the recording machinery."""

from __future__ import annotations

import datetime
import functools
import pathlib

import numpy as np
import numpy.typing as npt


def particles_at(
    path: pathlib.Path, time: int | datetime.datetime | None
) -> tuple[npt.NDArray[np.float64], tuple[int, int], int]:
    """The (row, col) engine positions (2 x particles) the run at ``path``
    kept at output time ``time`` (a step number, or a date; None for its
    last output time), the shape of its map, and the step. ValueError, in
    one line, for a file that holds no run with positions or no such time."""
    stamp = path.stat().st_mtime_ns if path.exists() else 0
    return _read(str(path), stamp, time)


@functools.lru_cache(maxsize=8)
def _read(
    name: str, stamp: int, time: int | datetime.datetime | None
) -> tuple[npt.NDArray[np.float64], tuple[int, int], int]:
    import xarray as xr

    path = pathlib.Path(name)
    try:
        if path.is_dir():
            ds = xr.open_dataset(path, engine="zarr", consolidated=False)
        else:
            ds = xr.open_dataset(path, engine="netcdf4")
    except Exception as error:  # the file libraries' many kinds of refusal
        raise ValueError(f"{path} is not a run file: {str(error).splitlines()[0]}") from None
    with ds:
        if "position" not in ds.variables or "particle_count" not in ds.variables:
            raise ValueError(
                f"{path} kept no particle positions (run it with output.positions = true)"
            )
        steps = np.asarray(ds["step"].values, dtype=np.int64)
        if steps.size == 0:
            raise ValueError(f"{path} holds no output time")
        if time is None:
            index = steps.size - 1
        elif isinstance(time, datetime.datetime):
            times = ds["time"].values
            if times.dtype.kind != "M":
                raise ValueError(f"{path} has no dates; give time as a step number")
            found = np.flatnonzero(times == np.datetime64(time.replace(tzinfo=None), "ns"))
            if found.size == 0:
                raise ValueError(f"{path} has no output time at {time.isoformat()}")
            index = int(found[0])
        else:
            found = np.flatnonzero(steps == int(time))
            if found.size == 0:
                shown = ", ".join(str(s) for s in steps[:6]) + (", ..." if steps.size > 6 else "")
                raise ValueError(f"{path} has no output time at step {time} (it has {shown})")
            index = int(found[0])
        counts = np.asarray(ds["particle_count"].values, dtype=np.int64)
        first = int(counts[:index].sum())
        n = int(counts[index])
        positions = np.asarray(ds["position"][first : first + n].values, dtype=np.float64).T
        shape = (int(ds.sizes["row"]), int(ds.sizes["col"]))
        return np.ascontiguousarray(positions), shape, int(steps[index])
