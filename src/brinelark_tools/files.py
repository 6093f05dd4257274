"""Opening the files a scenario names: maps and forcing in any format xarray
reads, a Zarr store given as its folder, and a series of files opened as one
along time. Imports only `errors` of this package."""

from __future__ import annotations

import glob
import importlib.util
import os
import pathlib
import stat
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from .errors import ForcingFileError, ScenarioError, missing_extra

if TYPE_CHECKING:
    import xarray as xr

#: The suffixes of the files that need a NetCDF library (netCDF4 or h5netcdf).
NETCDF_SUFFIXES = (".nc", ".nc4", ".cdf", ".netcdf")


def is_stream(path: pathlib.Path) -> bool:
    """Whether ``path`` is a pipe or a socket (``/dev/stdin`` fed by a pipe,
    a FIFO, a shell's ``<(...)``): read once, from start to end, and named
    by no file name of its own."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)


def is_device(path: pathlib.Path) -> bool:
    """Whether ``path`` is a character or block device (``/dev/zero``, a
    disk): no file, and one that may never end."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return stat.S_ISCHR(mode) or stat.S_ISBLK(mode)


def _time_coder(decode: bool) -> Any:
    # Calendars numpy's datetime64 cannot hold (noleap, 360_day, julian,
    # all_leap, dates beyond 2262) are decoded to cftime dates rather than
    # refused; the standard calendar stays datetime64. The forcing keeps its
    # times as stored (decode False) and reads them itself
    # (readers.gridded.seconds_of), refusing what it cannot read by the
    # scenario key where xarray's decoding would fail as the file opens.
    if not decode:
        return False
    import xarray

    coders = getattr(xarray, "coders", None)
    if coders is not None and hasattr(coders, "CFDatetimeCoder"):
        return coders.CFDatetimeCoder(use_cftime=None)
    return True


class BothOrNeither:
    """A lock over several locks that takes all of them or none, waiting
    while any is held elsewhere without holding the others.

    xarray's netCDF4 reads take the netCDF-C and HDF5 locks in the order of
    one set, and its writes take them with the file's own lock in the order
    of another: a read on one thread (the forcing reads records ahead, on
    threads of its own) and a write on another (``to_netcdf``) could each
    hold the lock the other waits for, and stop for good. Taking both or
    neither, a read never holds one while waiting for the other."""

    def __init__(self, *locks: Any) -> None:
        self.locks = locks

    def acquire(self, blocking: bool = True, timeout: float = -1) -> bool:
        """Takes every lock, or, with ``blocking`` False, none if any is
        held elsewhere; ``timeout`` is taken for `threading.Lock`'s
        signature and not used. Whether the locks were taken."""
        import time

        while True:
            first, *others = self.locks
            if not first.acquire(blocking):
                return False
            taken = [first]
            for lock in others:
                if not lock.acquire(False):
                    break
                taken.append(lock)
            else:
                return True
            for lock in reversed(taken):
                lock.release()
            if not blocking:
                return False
            time.sleep(0.0002)

    def release(self) -> None:
        """Gives every lock back."""
        for lock in reversed(self.locks):
            lock.release()

    def __enter__(self) -> None:
        self.acquire()

    def __exit__(self, *args: Any) -> None:
        self.release()

    def locked(self) -> bool:
        """Whether any of the locks is held."""
        return any(lock.locked() for lock in self.locks)


def _reading_lock(path: pathlib.Path) -> dict[str, Any]:
    # The engine xarray would choose for ``path``, named so that it does not
    # look into the file a second time to choose it again, and for netCDF4
    # the lock (see BothOrNeither); other engines keep their own locks. A
    # file no engine claims is left to xarray, whose refusal says so.
    from xarray.backends import locks
    from xarray.backends.plugins import guess_engine

    try:
        engine = guess_engine(str(path))
    except Exception:
        return {}
    if engine != "netcdf4":
        return {"engine": engine}
    return {"engine": engine, "lock": BothOrNeither(locks.NETCDFC_LOCK, locks.HDF5_LOCK)}


def _check_backend(path: pathlib.Path) -> None:
    if path.suffix.lower() in NETCDF_SUFFIXES and not any(
        importlib.util.find_spec(name) for name in ("netCDF4", "h5netcdf")
    ):
        raise missing_extra("netcdf", f"reading {path.name}")


def open_dataset(path: pathlib.Path, decode_times: bool = True) -> xr.Dataset:
    """Opens any file xarray can read, lazily; a folder is taken as a Zarr
    store. ``decode_times`` False keeps CF times as the numbers stored."""
    import xarray

    try:
        dataset: xarray.Dataset
        if path.is_dir():
            if importlib.util.find_spec("zarr") is None:
                raise missing_extra("zarr", f"reading {path.name}")
            dataset = xarray.open_dataset(
                path, engine="zarr", chunks=None, decode_times=_time_coder(decode_times)
            )
            return dataset
        _check_backend(path)
        dataset = xarray.open_dataset(
            path, decode_times=_time_coder(decode_times), **_reading_lock(path)
        )
        return dataset
    except ImportError:
        raise
    except Exception as error:
        raise ForcingFileError(f"cannot open {path}: {_first_line(error)}") from None


def open_series(paths: Sequence[pathlib.Path], time: str) -> xr.Dataset:
    """One file as `open_dataset` opens it; several as one Dataset along
    ``time`` (xarray's open_mfdataset over dask, one record a chunk, so a
    record is read only when it is asked for)."""
    if len(paths) == 1:
        return open_dataset(paths[0], decode_times=False)
    import xarray

    if importlib.util.find_spec("dask") is None:
        raise missing_extra("dask", f"reading {len(paths)} files as one series")
    for path in paths:
        _check_backend(path)
    try:
        dataset: xarray.Dataset = xarray.open_mfdataset(
            [str(p) for p in paths],
            combine="nested",
            concat_dim=time,
            data_vars="minimal",
            coords="minimal",
            compat="override",
            join="override",
            decode_times=False,
            chunks={time: 1},
            parallel=False,
            **_reading_lock(paths[0]),
        )
    except Exception as error:
        names = ", ".join(p.name for p in paths[:3]) + (", ..." if len(paths) > 3 else "")
        raise ForcingFileError(
            f"cannot open {names} as one series along {time!r}: {_first_line(error)}"
        ) from None
    return dataset


def expand(pattern: str, base_dir: pathlib.Path) -> list[pathlib.Path]:
    """The files a name stands for: itself, or, when it holds a wildcard
    (``*``, ``?``, ``[``), every file it matches, sorted by name. Relative
    names are taken from ``base_dir``."""
    path = pathlib.Path(pattern).expanduser()
    if not path.is_absolute():
        path = base_dir / path
    if not glob.has_magic(str(path)):
        return [path.resolve()]
    return [pathlib.Path(p).resolve() for p in sorted(glob.glob(str(path)))]


def variable_names(path: pathlib.Path) -> set[str]:
    """The names of the arrays a file holds (data variables and coordinates)."""
    if path.suffix.lower() == ".npz":
        try:
            with np.load(path, allow_pickle=False) as arrays:
                return set(arrays.files)
        except Exception as error:
            raise ForcingFileError(f"cannot open {path}: {_first_line(error)}") from None
    with open_dataset(path, decode_times=False) as dataset:
        return {str(name) for name in dataset.variables}


def npz_array(arrays: Any, name: str, path: pathlib.Path, key: str, source: str) -> np.ndarray:
    """Array ``name`` of an open ``.npz`` file; one that needs unpickling
    (an object array) or cannot be read is refused naming the file and key."""
    try:
        return np.asarray(arrays[name])
    except ValueError as error:
        if "allow_pickle" in str(error):
            message = f"{path.name}: {name!r} holds Python objects, not numbers"
        else:
            message = f"{path.name}: cannot read {name!r}: {_first_line(error)}"
        raise ScenarioError(message, key=key, file=source) from None
    except Exception as error:
        raise ScenarioError(
            f"{path.name}: cannot read {name!r}: {_first_line(error)}", key=key, file=source
        ) from None


def _first_line(error: BaseException) -> str:
    # Backends' messages run over several lines (with links to their docs);
    # the package's errors are one line.
    text = str(error).strip()
    if "match in any of xarray's currently installed IO backends" in text:
        # a file no reader knows, in the words of someone who gave it as one
        return "it is not a NetCDF file, nor any other format xarray reads here"
    return text.splitlines()[0] if text else type(error).__name__
