"""Where records go: a run in memory (`MemorySink`), a NetCDF file
(`NetCDFSink`) or a Zarr store (`ZarrSink`), each commit a whole new version
of the file put in place in one step (`CommittingSink`), and the writer
thread that runs a file's sink beside the steps (`Background`)."""

from __future__ import annotations

import errno
import itertools
import os
import pathlib
import queue
import shutil
import socket
import sys
import threading
import time
import warnings
import zlib
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor, wait
from typing import TYPE_CHECKING, Any, NamedTuple, Protocol

import numpy as np
import numpy.typing as npt

from ..errors import missing_extra
from .checkpoint import STATUS, WRITER, Checkpoint, put_in_netcdf, put_in_zarr
from .layout import Layout

if TYPE_CHECKING:
    import xarray as xr

# The sinks are the recorded run's own machinery; `driver` is their user.
__all__: list[str] = []


POSITION_CHUNK = 1 << 16
# A record's variables of fewer bytes than this wait in memory until a
# Zarr store's version is closed, and are appended then all at once.
SMALL_BYTES = 64 << 10
# A field of a record is stored in tiles of at most this many rows and
# columns, each compressed on a thread of its own: a spill covers a small
# part of a large map, and a tile of zeros costs nothing to compress (its
# bytes are made once), so small tiles leave the threads little to do.
TILE = 256
# The same in a Zarr store, whose every chunk is a file: zstd compresses a
# field's zeros several times faster than deflate does.
ZARR_TILE = 512
# Fields smaller than this go through the file library as they are.
PARALLEL_BYTES = 1 << 20
# A Zarr store takes records in batches of at most this many, or this many bytes.
BATCH_RECORDS = 8
BATCH_BYTES = 32 << 20

# --- Where records go --------------------------------------------------------------


class Sink(Protocol):
    """What `_drive` hands a run's output times to: ``append`` each record
    (a dict of the layout's variable names to arrays, the time first),
    ``commit`` the file so far with a checkpoint, ``finish`` with the last
    one and a status, ``close`` without finishing."""

    def append(self, record: dict[str, npt.NDArray[Any]]) -> None: ...
    def commit(self, checkpoint: Checkpoint) -> None: ...
    def finish(self, checkpoint: Checkpoint, status: str) -> None: ...
    def close(self) -> None: ...


class _FileLock:
    """The lock held around the NetCDF and HDF5 libraries, which are not safe
    to call from two threads at once: the writer takes it, so a forcing file
    read meanwhile on the stepping thread waits its turn.

    xarray guards those libraries with locks of its own; they are taken too
    once xarray is loaded (a forcing file read through it loads it before
    the run starts). Importing xarray only to reach them would cost more
    than half a second at start-up for a run that reads no file."""

    def __init__(self) -> None:
        self.own = threading.Lock()
        self.theirs: Any = None

    def _xarray_locks(self) -> Any:
        if "xarray" not in sys.modules:
            return None
        try:
            from xarray.backends.locks import HDF5_LOCK, NETCDFC_LOCK, combine_locks
        except ImportError:  # pragma: no cover - an xarray without these names
            return None
        return combine_locks([NETCDFC_LOCK, HDF5_LOCK])

    def __enter__(self) -> None:
        self.own.acquire()
        try:
            theirs = self._xarray_locks()
            if theirs is not None:
                theirs.acquire()
        except BaseException:
            self.own.release()
            raise
        self.theirs = theirs

    def __exit__(self, *exc: object) -> None:
        theirs, self.theirs = self.theirs, None
        if theirs is not None:
            theirs.release()
        self.own.release()


def _file_lock() -> _FileLock:
    return _FileLock()


def _quiet_hdf5() -> None:
    """Switches HDF5's printing of its error stack off on this thread, as
    netCDF4 does on the thread that imports it: the errors reach Python as
    exceptions, and the stack would only fill the terminal."""
    try:
        import ctypes

        with open("/proc/self/maps", encoding="utf-8") as maps:
            found = [line.split()[-1] for line in maps if "libhdf5" in line and ".so" in line]
        if not found:
            return
        library = ctypes.CDLL(found[0])
        library.H5Eset_auto2(ctypes.c_int64(0), None, None)
    except OSError, AttributeError, IndexError:
        pass


class Background:
    """Runs a sink on a thread of its own, so that compressing and writing a
    record overlaps the next steps (the engine and the file libraries both
    let go of the interpreter lock). At most two records wait in line, so a
    run holds no more than a few. An error on the writing thread is raised
    on the stepping thread at the next record or at the end.

    The sink is made on the writing thread too: loading the file library
    and making the file overlap the first steps instead of delaying them."""

    def __init__(self, make: Callable[[], Sink]) -> None:
        self.jobs: queue.Queue[Callable[[], None] | None] = queue.Queue(maxsize=2)
        # Clear from a commit's request until it is done; what it cost is
        # known only then.
        self.settled = threading.Event()
        self.settled.set()
        self.error: BaseException | None = None
        self.lock = _file_lock()
        self.sink: Sink | None = None
        self.thread = threading.Thread(
            target=self._work, args=(make,), name="brinelark-writer", daemon=True
        )
        self.thread.start()

    def _work(self, make: Callable[[], Sink]) -> None:
        _quiet_hdf5()
        try:
            with self.lock:
                self.sink = make()
            while (job := self.jobs.get()) is not None:
                with self.lock:
                    job()
        except BaseException as error:  # handed to the stepping thread
            self.error = error
            # Drain, so that the stepping thread never waits on a full line.
            while self.jobs.get() is not None:
                pass

    def _put(self, job: Callable[[], None] | None) -> None:
        self._check()
        self.jobs.put(job)

    def _check(self) -> None:
        if self.error is not None:
            error, self.error = self.error, None
            raise error

    def _made(self) -> Sink:
        # Jobs run on the writing thread, after the sink is made there.
        assert self.sink is not None
        return self.sink

    def append(self, record: dict[str, npt.NDArray[Any]]) -> None:
        self._put(lambda: self._made().append(record))

    def commit(self, checkpoint: Checkpoint) -> None:
        self.settled.clear()
        # The job hands the checkpoint on and holds it no longer, so the sink
        # can let its state go once it has its bytes.
        held = [checkpoint]
        del checkpoint

        def job() -> None:
            try:
                self._made().commit(held.pop())
            finally:
                self.settled.set()

        self._put(job)

    def finish(self, checkpoint: Checkpoint, status: str) -> None:
        if self.error is None:
            held = [checkpoint]
            self.jobs.put(lambda: self._made().finish(held.pop(), status))
            del checkpoint
        self.jobs.put(None)
        self.thread.join()
        # The file library may have been loaded on the writing thread, which
        # quiets HDF5's error stack there only: quiet it on this thread too.
        _quiet_hdf5()
        self._check()

    def close(self) -> None:
        if self.thread.is_alive():
            self.jobs.put(None)
            self.thread.join()
        _quiet_hdf5()
        with self.lock:
            if self.sink is not None:
                self.sink.close()


class MemorySink:
    """Keeps a run's records in memory and makes them one Dataset (``result``)
    when the run finishes: the sink of `run`."""

    def __init__(self, layout: Layout) -> None:
        self.layout = layout
        self.records: list[dict[str, npt.NDArray[Any]]] = []
        self.result: xr.Dataset | None = None

    def append(self, record: dict[str, npt.NDArray[Any]]) -> None:
        self.records.append(self.layout.settled(record))

    def commit(self, checkpoint: Checkpoint) -> None:
        pass

    def finish(self, checkpoint: Checkpoint, status: str) -> None:
        self.result = self.layout.dataset(self.records, checkpoint.first_arrival)
        self.records = []

    def close(self) -> None:
        pass


def _writer_tag() -> str:
    return f"{socket.gethostname()} {os.getpid()}"


def _fsync(path: pathlib.Path) -> None:
    """Flushes a file, or a folder's entries, to the disk."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


class _Writeback:
    """Starts the system writing a file's dirty pages to the disk without
    waiting for it (Linux sync_file_range), as records go into the file: a
    commit's fsync then waits only for the last of them, where it would
    otherwise write the whole version at once while the run waits. Where
    the system cannot, it does nothing, and the fsync does it all."""

    _call: Any = None

    def __init__(self, path: pathlib.Path) -> None:
        self.descriptor: int | None = None
        if _Writeback._call is None:
            _Writeback._call = _sync_file_range()
        if _Writeback._call is False:
            return
        try:
            self.descriptor = os.open(path, os.O_RDONLY)
        except OSError:
            self.descriptor = None

    def start(self) -> None:
        if self.descriptor is not None:
            # The whole file (a length of 0 is to its end); only starts the
            # writing, so an error here says nothing the fsync will not.
            _Writeback._call(self.descriptor, 0, 0, _SYNC_FILE_RANGE_WRITE)

    def close(self) -> None:
        if self.descriptor is not None:
            os.close(self.descriptor)
            self.descriptor = None


_SYNC_FILE_RANGE_WRITE = 2


def _sync_file_range() -> Any:
    """libc's sync_file_range, or False where there is none."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        import ctypes

        call = ctypes.CDLL(None, use_errno=True).sync_file_range
    except OSError, AttributeError:
        return False
    call.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]
    call.restype = ctypes.c_int
    return call


_RENAME_EXCHANGE = 2


def _exchange(a: pathlib.Path, b: pathlib.Path) -> bool:
    """Swaps two paths in one step (Linux renameat2); False where the system
    cannot."""
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        swap = libc.renameat2
    except OSError, AttributeError:
        return False
    at_cwd = -100
    if swap(at_cwd, os.fsencode(a), at_cwd, os.fsencode(b), _RENAME_EXCHANGE) == 0:
        return True
    return False


_asides = itertools.count()


def _put_in_place(
    made: pathlib.Path,
    target: pathlib.Path,
    remove: Callable[[pathlib.Path], None] = shutil.rmtree,
) -> None:
    """Puts the finished version ``made`` at ``target`` so that ``target``
    is, at every moment, either the version before or this one. A folder
    version put aside is removed by ``remove``, which may do it later."""
    parent = target.parent
    if made.is_dir() and target.exists():
        if _exchange(made, target):
            _fsync(parent)
            # Under a name of its own: the next version is made at ``made``.
            aside = parent / f".{target.name}.{os.getpid()}.{next(_asides)}.old"
            os.rename(made, aside)
            remove(aside)
            return
        # Without an exchange there is a moment with the old version aside.
        aside = parent / f".{target.name}.{os.getpid()}.old"
        os.rename(target, aside)
        os.rename(made, target)
        shutil.rmtree(aside)
    else:
        if target.is_dir() and not made.is_dir():
            shutil.rmtree(target)
        elif made.is_dir() and target.exists():
            target.unlink()
        os.replace(made, target)
    _fsync(parent)


def _room_for(folder: pathlib.Path, needed: int, target: pathlib.Path, held: str) -> None:
    """Refuses, before a byte is written, a commit the disk has no room for:
    file libraries fail badly on a full disk (HDF5 aborts the process)."""
    free = shutil.disk_usage(folder).free
    if needed > free:
        raise OSError(
            errno.ENOSPC,
            f"no room on the disk for {target}: about {needed / 1e6:.1f} MB needed, "
            f"{free / 1e6:.1f} MB free; {held}",
        )


def _work_path(target: pathlib.Path) -> pathlib.Path:
    return target.parent / f".{target.name}.{os.getpid()}.writing"


def _remove(path: pathlib.Path) -> None:
    if path.is_dir():
        shutil.rmtree(path, ignore_errors=True)
    elif path.exists():
        path.unlink()


def clear_leftovers(target: pathlib.Path) -> None:
    """Removes versions of ``target`` that killed writers left half made."""
    for leftover in target.parent.glob(f".{target.name}.*"):
        if leftover.name.endswith((".writing", ".old")):
            _remove(leftover)


class CommittingSink:
    """Writes each record as it comes into a new version of the run file
    made beside it (the version in place copied, or for Zarr linked), and at
    each commit writes the first arrivals and the checkpoint into it and
    puts it in place in one step. So the run file is at every moment a whole
    run of the output times it claims, whatever stops the process; a commit
    costs a copy of the file so far, which the caller keeps to a small part
    of the run's time."""

    def __init__(self, layout: Layout, target: pathlib.Path, records: int, obs: int) -> None:
        self.layout = layout
        self.target = target
        self.work = _work_path(target)
        self.open = False
        # What the version in place holds, and what the one being made does.
        self.committed = records
        self.records = records
        self.obs = obs
        self.pending_bytes = 0
        self.begin_seconds = 0.0
        self.last_commit_seconds = 0.0
        self.removing: threading.Thread | None = None
        # Root attributes each version gets beyond the status.
        self.extra_attrs: dict[str, Any] = {}

    def _held(self) -> str:
        if self.committed:
            return f"{self.target} holds the run up to its output time {self.committed}"
        return "nothing was written"

    def append(self, record: dict[str, npt.NDArray[Any]]) -> None:
        # The record's concentration is made as it is written (`_write`
        # settles it), while the pool compresses the rest.
        size = sum(values.nbytes for values in record.values()) + self.layout.unsettled_bytes(
            record
        )
        if not self.open:
            started = time.perf_counter()
            self._begin()
            self.begin_seconds = time.perf_counter() - started
        _room_for(self.work.parent, size + (1 << 20), self.target, self._held())
        try:
            self._write(record)
        except OSError as error:
            self._no_room(error)
            raise
        self.records += 1
        if "position" in record:
            self.obs += record["position"].shape[0]
        self.pending_bytes += size

    def commit(self, checkpoint: Checkpoint, status: str = "recording") -> None:
        # The engine's state is a good part of a run's memory: it goes into
        # the file array by array and is let go as it goes (the caller hands
        # the checkpoint over and keeps no hold of it).
        held = [checkpoint]
        del checkpoint
        if not self.open:
            started = time.perf_counter()
            self._begin()
            self.begin_seconds = time.perf_counter() - started
        copies = 2 if held[0].keep else 1
        _room_for(
            self.work.parent,
            copies * held[0].nbytes + self._waiting() + (1 << 20),
            self.target,
            self._held(),
        )
        started = time.perf_counter()
        try:
            self._end(status, held.pop())
            self.open = False
            _put_in_place(self.work, self.target, self._remove_later)
        except BaseException as error:
            self.abandon()
            if isinstance(error, OSError):
                self._no_room(error)
            raise
        # What the cycle of a version cost beyond writing its records.
        self.last_commit_seconds = self.begin_seconds + time.perf_counter() - started
        self.begin_seconds = 0.0
        self.committed = self.records
        self.pending_bytes = 0

    def _no_room(self, error: OSError) -> None:
        """Says a disk that filled in the middle of a write as `_room_for`
        says one found full before it: the room a write takes is known only
        roughly beforehand (compression, the file system's blocks)."""
        if error.errno == errno.ENOSPC:
            free = shutil.disk_usage(self.work.parent).free
            raise OSError(
                errno.ENOSPC,
                f"no room on the disk for {self.target}: {free / 1e6:.1f} MB free; {self._held()}",
            ) from None

    def _remove_later(self, aside: pathlib.Path) -> None:
        """Removes a Zarr store's version put aside on a thread of its own:
        its thousands of files cost the writer more than a record, and the
        next records need not wait for it. Waited for at the next and at
        the end."""
        self._removed()
        self.removing = threading.Thread(
            target=shutil.rmtree,
            args=(aside,),
            kwargs={"ignore_errors": True},
            name="brinelark-remove",
            daemon=True,
        )
        self.removing.start()

    def _removed(self) -> None:
        if self.removing is not None:
            self.removing.join()
            self.removing = None

    def finish(self, checkpoint: Checkpoint, status: str) -> None:
        held = [checkpoint]
        del checkpoint
        try:
            self.commit(held.pop(), status)
        finally:
            self._removed()

    def abandon(self) -> None:
        """Drops the version being made; the one in place stays."""
        self._removed()
        self._close()
        self.open = False
        _remove(self.work)
        self.records = self.committed

    def close(self) -> None:
        self.abandon()

    def _attributes(self, status: str) -> tuple[dict[str, Any], list[str]]:
        """The root attributes to set and those to remove: a complete run
        carries neither status nor writer, as runs did before they had them."""
        if status == "complete":
            return dict(self.extra_attrs), [STATUS, WRITER]
        return {STATUS: status, WRITER: _writer_tag(), **self.extra_attrs}, []

    def _waiting(self) -> int:
        """Bytes of records taken but not yet written, which closing the
        version writes."""
        return 0

    # What each format does: open a new version (`_begin`), write a record
    # into it, write the rest and close it (`_end`), close it unfinished.
    def _begin(self) -> None:
        raise NotImplementedError

    def _write(self, record: dict[str, npt.NDArray[Any]]) -> None:
        raise NotImplementedError

    def _end(self, status: str, checkpoint: Checkpoint) -> None:
        raise NotImplementedError

    def _close(self) -> None:
        raise NotImplementedError


class NetCDFSink(CommittingSink):
    """Writes with netCDF4 itself: xarray writes a NetCDF file in one go,
    and a run's records must reach the file as they are made. A killed
    write of HDF5 can leave its file unreadable, so the file in place is
    never written to: a new version is a copy of it, renamed over it."""

    def __init__(self, layout: Layout, target: pathlib.Path, records: int, obs: int) -> None:
        try:
            import netCDF4
        except ImportError:
            raise missing_extra("netcdf", "writing a run to NetCDF") from None
        self.netCDF4 = netCDF4
        self.file: Any = None
        # Records go in through h5py where it is there: its direct writes of
        # chunks let them be compressed on several threads, where the NetCDF
        # library compresses one chunk after the other on the writer's.
        self.h5py: Any = None
        try:
            import h5py  # type: ignore[import-untyped]

            self.h5py = h5py
        except ImportError:
            pass
        self.h5: Any = None
        self.writeback: _Writeback | None = None
        # The positions past their last whole chunk, from version to version.
        self.held: dict[str, _Rows] = {}
        super().__init__(layout, target, records, obs)

    def _begin(self) -> None:
        _remove(self.work)
        fresh = self.committed == 0 or not self.target.exists()
        size = 0 if fresh else self.target.stat().st_size
        _room_for(self.work.parent, size + (1 << 20), self.target, self._held())
        if fresh:
            self.file = self.netCDF4.Dataset(self.work, "w", format="NETCDF4")
            _define_netcdf(self.file, self.layout, statics=self.h5py is None)
        else:
            shutil.copyfile(self.target, self.work)
            self.file = self.netCDF4.Dataset(self.work, "a")
        if self.h5py is not None:
            self.file.close()
            self.file = None
            self.h5 = self.h5py.File(self.work, "r+")
            if fresh:
                for name, (_, values, _) in self.layout.static.items():
                    _put_tiles(self.h5[name], values)
        self.writeback = _Writeback(self.work)
        self.writeback.start()
        self.open = True

    def _write(self, record: dict[str, npt.NDArray[Any]]) -> None:
        obs = self.obs
        if self.h5 is not None:
            _append_hdf5_record(self.h5, self.layout, record, self.records, obs, self.held)
        else:
            record = self.layout.settled(record)
            _write_netcdf_record(self.file, self.layout, record, self.records, obs)
        if self.writeback is not None:
            self.writeback.start()

    def _end(self, status: str, checkpoint: Checkpoint) -> None:
        finals = self.layout.final_values(checkpoint.first_arrival)
        if self.h5 is not None:
            h5, self.h5 = self.h5, None
            for name, values in finals.items():
                _put_tiles(h5[name], values)
            for name, rows in self.held.items():
                _put_tail(h5[name], rows)
            h5.close()
            self.file = self.netCDF4.Dataset(self.work, "a")
            finals = {}
        nc = self.file
        for name, values in finals.items():
            nc.variables[name][:] = values
        put_in_netcdf(nc, checkpoint)
        del checkpoint
        settled, dropped = self._attributes(status)
        nc.setncatts(settled)
        for name in dropped:
            if name in nc.ncattrs():
                nc.delncattr(name)
        self.file = None
        nc.close()
        _fsync(self.work)
        if self.writeback is not None:
            self.writeback.close()
            self.writeback = None

    def _close(self) -> None:
        # Read again from the version in place when next needed.
        self.held = {}
        if self.writeback is not None:
            self.writeback.close()
            self.writeback = None
        for name in ("h5", "file"):
            opened = getattr(self, name)
            if opened is not None:
                try:
                    opened.close()
                except Exception:  # a file the disk had no room for
                    pass
                setattr(self, name, None)


# --- Records written chunk by chunk -----------------------------------------------

_pool: ThreadPoolExecutor | None = None
_pool_lock = threading.Lock()


def _compressing_pool() -> ThreadPoolExecutor:
    """The threads that compress chunks (zlib lets go of the interpreter
    lock): made once, a few of them, as the machine is shared with the
    steps."""
    global _pool
    with _pool_lock:
        if _pool is None:
            _pool = ThreadPoolExecutor(
                max_workers=max(1, min(8, os.cpu_count() or 1)),
                thread_name_prefix="brinelark-compress",
            )
        return _pool


def _deflate_filters(dataset: Any) -> tuple[bool, int] | None:
    """(shuffled, level) when the HDF5 dataset's filters are deflate, after
    the byte shuffle or alone; None for any other pipeline."""
    plist = dataset.id.get_create_plist()
    filters = [plist.get_filter(i) for i in range(plist.get_nfilters())]
    codes = [f[0] for f in filters]
    if codes == [2, 1]:
        return True, int(filters[1][2][0])
    if codes == [1]:
        return False, int(filters[0][2][0])
    return None


def _all_zero_bits(values: npt.NDArray[Any]) -> bool:
    """Whether every value of ``values`` is stored as zero bytes: -0.0 is
    zero to ``any`` but not in the file."""
    if values.any():
        return False
    return values.dtype.kind != "f" or not np.signbit(values).any()


def _encoded_chunk(
    values: npt.NDArray[Any], shape: tuple[int, ...], filters: tuple[bool, int]
) -> bytes:
    """``values`` (at most ``shape``) as the bytes of one stored chunk:
    padded to ``shape``, in C order, byte-shuffled if the dataset is, then
    deflated; what HDF5's own filters make of it, read back alike."""
    if _all_zero_bits(values):
        # Most tiles of a spill's fields hold nothing: all-zero chunks of a
        # kind are the same bytes, made once.
        return _zero_chunk(shape, values.dtype, ("hdf5", *filters))
    if values.shape != shape:
        padded = np.zeros(shape, dtype=values.dtype)
        padded[tuple(slice(0, n) for n in values.shape)] = values
        values = padded
    raw = np.ascontiguousarray(values)
    shuffled, level = filters
    if shuffled and raw.itemsize > 1:
        raw = np.ascontiguousarray(raw.reshape(-1).view(np.uint8).reshape(-1, raw.itemsize).T)
    return zlib.compress(raw.reshape(-1).view(np.uint8), level)


_zero_chunks: dict[tuple[Any, ...], bytes] = {}


def _zero_chunk(shape: tuple[int, ...], dtype: np.dtype[Any], codec: tuple[Any, ...]) -> bytes:
    """The stored bytes of a chunk of zeros of ``shape`` and ``dtype`` as
    ``codec`` (("hdf5", shuffled, level) or ("zstd", level)) encodes it."""
    key = (shape, np.dtype(dtype).str, codec)
    found = _zero_chunks.get(key)
    if found is None:
        zeros = np.zeros(shape, dtype=dtype)
        if codec[0] == "hdf5":
            found = zlib.compress(zeros.reshape(-1).view(np.uint8), codec[2])
        else:
            found = _zstd(codec[1]).encode(zeros)
        _zero_chunks[key] = found
    return found


def _direct(dataset: Any, values: npt.NDArray[Any]) -> tuple[bool, int] | None:
    """The filters to compress ``values`` for ``dataset`` with, or None when
    the file library is to write them itself."""
    if values.nbytes < PARALLEL_BYTES or values.dtype != dataset.dtype:
        return None
    return _deflate_filters(dataset)


# A chunk on its way: the dataset, the chunk's offsets, its bytes being made.
_Pending = list[tuple[Any, tuple[int, ...], "Future[bytes]"]]


def _put_tiles(dataset: Any, values: npt.NDArray[Any], lead: tuple[int, ...] = ()) -> None:
    """``values`` as ``dataset[lead]`` (all of the dataset past the indices
    ``lead``): chunk by chunk, compressed on threads, for a large field
    whose chunks are one deep along ``lead``."""
    pending: _Pending = []
    _submit_tiles(dataset, values, lead, pending)
    _write_chunks(pending)


def _submit_tiles(
    dataset: Any, values: npt.NDArray[Any], lead: tuple[int, ...], pending: _Pending
) -> None:
    """Hands the tiles of ``values`` (as ``dataset[lead]``) to the pool to
    compress, into ``pending``; a field the file library is to write
    itself it writes at once."""
    filters = _direct(dataset, values)
    chunks = tuple(dataset.chunks or ())
    if filters is None or not chunks or any(c != 1 for c in chunks[: len(lead)]):
        dataset[lead if lead else ...] = values
        return
    shape = chunks[len(lead) :]
    pool = _compressing_pool()
    for corner in itertools.product(
        *(range(0, n, c) for n, c in zip(values.shape, shape, strict=True))
    ):
        part = values[tuple(slice(o, o + c) for o, c in zip(corner, shape, strict=True))]
        pending.append(
            (dataset, (*lead, *corner), pool.submit(_encoded_chunk, part, shape, filters))
        )


def _write_chunks(pending: _Pending) -> None:
    """Writes the chunks of ``pending`` in turn as each is made."""
    for dataset, offsets, made in pending:
        dataset.id.write_direct_chunk(offsets, made.result())


class _Rows:
    """Rows of a variable that grows along its first dimension (the
    positions), handed on a whole chunk at a time: the rows past the last
    whole chunk wait in ``tail`` until more fill it, so that no chunk is
    written twice in a version, nor read back to be added to. A version is
    closed with the tail as a chunk of its own (padded), which the next
    version writes over once the chunk is full."""

    def __init__(self, rows: int, start: int, tail: npt.NDArray[Any]) -> None:
        self.rows = rows
        self.start = start  # first row of the tail's chunk
        self.tail = tail

    def add(self, values: npt.NDArray[Any]) -> list[tuple[int, npt.NDArray[Any]]]:
        """The whole chunks ``values`` completes, as (first row, rows)."""
        whole: list[tuple[int, npt.NDArray[Any]]] = []
        held = self.tail.shape[0]
        if held and held + values.shape[0] >= self.rows:
            whole.append((self.start, np.concatenate([self.tail, values[: self.rows - held]])))
            values = values[self.rows - held :]
            self.start += self.rows
            held = 0
        elif held:
            self.tail = np.concatenate([self.tail, values])
            return whole
        count = values.shape[0] // self.rows
        whole += [
            (self.start + n * self.rows, values[n * self.rows : (n + 1) * self.rows])
            for n in range(count)
        ]
        self.start += count * self.rows
        # A copy: the record's own array is let go of.
        self.tail = values[count * self.rows :].copy()
        return whole


def _held_rows(stored: Any, rows: int, end: int) -> _Rows:
    """The rows of ``stored`` (an array, ``end`` rows long) in its last
    chunk, as a `_Rows` to go on adding to."""
    start = end // rows * rows
    return _Rows(rows, start, np.asarray(stored[start:end]))


def _put_rows(dataset: Any, rows: _Rows, values: npt.NDArray[Any]) -> None:
    """``values`` as the rows of ``dataset`` (already long enough) after
    those of ``rows``: the chunks they fill compressed on threads."""
    filters = _deflate_filters(dataset)
    shape = tuple(dataset.chunks)
    assert filters is not None

    def encode(block: tuple[int, npt.NDArray[Any]]) -> bytes:
        return _encoded_chunk(block[1], shape, filters)

    blocks = rows.add(values)
    for (row, _), data in zip(blocks, _compressing_pool().map(encode, blocks), strict=True):
        dataset.id.write_direct_chunk((row, *([0] * (values.ndim - 1))), data)


def _put_tail(dataset: Any, rows: _Rows) -> None:
    """The rows waiting in ``rows`` as their chunk, padded."""
    if rows.tail.shape[0]:
        filters = _deflate_filters(dataset)
        assert filters is not None
        data = _encoded_chunk(rows.tail, tuple(dataset.chunks), filters)
        dataset.id.write_direct_chunk((rows.start, *([0] * (rows.tail.ndim - 1))), data)


def _rows_direct(dataset: Any, values: npt.NDArray[Any]) -> bool:
    """Whether rows of ``values`` go to ``dataset`` as whole chunks of
    their own make (its chunks whole rows, deflated, of the same type)."""
    return (
        values.dtype == dataset.dtype
        and dataset.chunks is not None
        and tuple(dataset.chunks[1:]) == values.shape[1:]
        and _deflate_filters(dataset) is not None
    )


def _append_hdf5_record(
    h5: Any,
    layout: Layout,
    record: dict[str, npt.NDArray[Any]],
    k: int,
    obs: int,
    held: dict[str, _Rows],
) -> None:
    """One record at output time ``k`` (and particle ``obs`` onward) of a
    NetCDF file open in h5py: every variable of the time grows by one, as
    the NetCDF library would grow it. The positions go in by whole chunks,
    the rows of the last one waiting in ``held``."""
    time_variable = h5["time"]
    time_variable.resize(k + 1, axis=0)
    time_variable[k] = layout.encoded_time(int(record["step"][0]))
    pending: _Pending = []
    try:
        for name, values in record.items():
            _put_hdf5_variable(h5, name, values, k, obs, held, pending)
        # The concentration, made while the pool compresses the rest.
        settled = layout.settled(record)
        for name in settled.keys() - record.keys():
            _put_hdf5_variable(h5, name, settled[name], k, obs, held, pending)
        _write_chunks(pending)
    finally:
        for _, _, made in pending:
            made.cancel()


def _put_hdf5_variable(
    h5: Any,
    name: str,
    values: npt.NDArray[Any],
    k: int,
    obs: int,
    held: dict[str, _Rows],
    pending: _Pending,
) -> None:
    """Variable ``name`` of a record of `_append_hdf5_record`: the tiles of
    a field handed to the pool, into ``pending``."""
    dataset = h5[name]
    if name == "position":
        n = values.shape[0]
        if n:
            dataset.resize(obs + n, axis=0)
            if "obs" in h5 and h5["obs"].shape[0] < obs + n:
                h5["obs"].resize(obs + n, axis=0)
            if not _rows_direct(dataset, values):
                dataset[obs : obs + n] = values
                return
            if name not in held:
                held[name] = _held_rows(dataset, int(dataset.chunks[0]), obs)
            _put_rows(dataset, held[name], values)
    else:
        dataset.resize(k + 1, axis=0)
        _submit_tiles(dataset, values[0], (k,), pending)


def _tiled(dims: tuple[str, ...], sizes: tuple[int, ...]) -> tuple[int, ...] | None:
    """The chunks of a variable written once: tiles of the map, or None
    (the library's choice) for one not on the map."""
    if "row" not in dims or "col" not in dims:
        return None
    return tuple(
        min(n, TILE) if d in ("row", "col") else n for d, n in zip(dims, sizes, strict=True)
    )


def _define_netcdf(nc: Any, layout: Layout, statics: bool = True) -> None:
    """Defines a new run file's dimensions, variables and attributes; the
    values of the variables written once go in too when ``statics``."""
    nc.createDimension("time", None)
    nc.createDimension("row", layout.rows)
    nc.createDimension("col", layout.cols)
    nc.createDimension("axis", 2)
    nc.createDimension("source", layout.static["source_position"][1].shape[0])
    if layout.oil.spills:
        nc.createDimension("spill", layout.oil.spills)
    if layout.positions:
        nc.createDimension("obs", None)
    nc.setncatts(layout.attrs)
    for name, (dims, values, attrs) in layout.coords.items():
        kind = str if values.dtype == object else values.dtype
        variable = nc.createVariable(name, kind, dims)
        variable.setncatts(attrs)
        variable[:] = values
    encoding = layout.time_encoding()
    time_variable = nc.createVariable("time", "i8", ("time",), chunksizes=(1024,))
    time_variable.setncatts(
        {**layout.time_attrs, **{k: v for k, v in encoding.items() if k != "dtype"}}
    )
    for name in layout.record_names():
        dims, dtype, attrs = layout.variable_spec(name)
        sizes = {
            "time": 1,
            "obs": POSITION_CHUNK,
            "row": layout.rows,
            "col": layout.cols,
            "axis": 2,
            "spill": layout.oil.spills,
        }
        sizes["row"], sizes["col"] = min(layout.rows, TILE), min(layout.cols, TILE)
        chunks = (1024,) if dims == ("time",) else tuple(sizes[d] for d in dims)
        variable = nc.createVariable(
            name,
            dtype,
            dims,
            zlib=True,
            complevel=1,
            shuffle=True,
            chunksizes=chunks,
            fill_value=False,
        )
        variable.setncatts(attrs)
    for name, (dims, values, attrs) in layout.static.items():
        variable = nc.createVariable(
            name,
            values.dtype,
            dims,
            zlib=True,
            complevel=1,
            fill_value=False,
            chunksizes=_tiled(dims, values.shape),
        )
        variable.setncatts(attrs)
        if statics:
            variable[:] = values
    for name, attrs in layout.finals.items():
        variable = nc.createVariable(
            name,
            "i4",
            ("row", "col"),
            zlib=True,
            complevel=1,
            fill_value=False,
            chunksizes=_tiled(("row", "col"), (layout.rows, layout.cols)),
        )
        variable.setncatts(attrs)
    # Coordinates beside the dimensions (step, latitude, ...) are named in
    # each variable's `coordinates`, as CF readers (xarray included) expect.
    extra = {name: dims for name, (dims, _, _) in layout.coords.items() if dims != (name,)}
    extra["step"] = ("time",)
    for name, variable in nc.variables.items():
        if name in extra or name in layout.coords or name == "time":
            continue
        mine = [c for c, dims in extra.items() if set(dims) <= set(variable.dimensions)]
        if mine:
            variable.setncattr("coordinates", " ".join(mine))


def _write_netcdf_record(
    nc: Any, layout: Layout, record: dict[str, npt.NDArray[Any]], k: int, obs: int
) -> int:
    nc.variables["time"][k] = layout.encoded_time(int(record["step"][0]))
    for name, values in record.items():
        if name == "position":
            n = values.shape[0]
            if n:
                nc.variables["position"][obs : obs + n] = values
            obs += n
        else:
            nc.variables[name][k] = values[0]
    return obs


def _joined(parts: list[npt.NDArray[Any]]) -> npt.NDArray[Any]:
    """The records' values one after the other; a lone record's as they are."""
    return parts[0] if len(parts) == 1 else np.concatenate(parts)


_zstd_codecs: dict[int, Any] = {}


def _zstd(level: int) -> Any:
    """numcodecs' Zstd at ``level``: the compressor of zarr's own zstd codec
    (which lets go of the interpreter lock)."""
    found = _zstd_codecs.get(level)
    if found is None:
        from numcodecs import Zstd  # type: ignore[import-untyped]

        found = _zstd_codecs[level] = Zstd(level=level)
    return found


class _ZarrChunks:
    """The chunks of one array of a Zarr store (format 3) written as files
    of their own, each encoded on a thread as zarr's codecs would (the
    bytes codec, little-endian, then zstd), which is how zarr reads them
    back: zarr itself encodes the chunks of a write one after the other.
    The array's shape in its metadata is set once, when the version is
    closed (`grow`)."""

    def __init__(self, folder: pathlib.Path, meta: dict[str, Any]) -> None:
        self.folder = folder
        self.chunks = tuple(int(n) for n in meta["chunk_grid"]["configuration"]["chunk_shape"])
        self.dtype = np.dtype(meta["data_type"]).newbyteorder("<")
        self.level = int(meta["codecs"][1]["configuration"]["level"])
        self.rows: _Rows | None = None

    @classmethod
    def of(cls, folder: pathlib.Path, dtype: np.dtype[Any]) -> _ZarrChunks | None:
        """The writer of the array in ``folder``, or None for one whose
        layout or codecs are not those this writes."""
        import json

        try:
            meta = json.loads((folder / "zarr.json").read_text())
            grid = meta["chunk_grid"]
            keys = meta["chunk_key_encoding"]
            codecs = meta["codecs"]
            plain = (
                meta.get("zarr_format") == 3
                and grid["name"] == "regular"
                and keys["name"] == "default"
                and keys.get("configuration", {}).get("separator", "/") == "/"
                and len(codecs) == 2
                and codecs[0]["name"] == "bytes"
                and codecs[0].get("configuration", {}).get("endian", "little") == "little"
                and codecs[1]["name"] == "zstd"
                and not codecs[1].get("configuration", {}).get("checksum", False)
                and np.dtype(meta["data_type"]) == dtype
                and not meta.get("storage_transformers")
            )
        except OSError, ValueError, KeyError, TypeError, IndexError:
            return None
        return cls(folder, meta) if plain else None

    def encode(self, values: npt.NDArray[Any]) -> bytes:
        """One chunk's bytes from ``values`` (at most a chunk, padded)."""
        if _all_zero_bits(values):
            return _zero_chunk(self.chunks, self.dtype, ("zstd", self.level))
        if values.shape != self.chunks:
            padded = np.zeros(self.chunks, dtype=self.dtype)
            padded[tuple(slice(0, n) for n in values.shape)] = values
            values = padded
        return bytes(_zstd(self.level).encode(np.ascontiguousarray(values, dtype=self.dtype)))

    def put(self, index: tuple[int, ...], values: npt.NDArray[Any]) -> None:
        """Encodes and writes chunk ``index``. The file is made anew, never
        written into: the version in place holds links to the same files."""
        path = self.folder.joinpath("c", *(str(i) for i in index))
        data = self.encode(values)
        path.parent.mkdir(parents=True, exist_ok=True)
        made = path.with_name(f".{path.name}.{threading.get_ident()}.part")
        with open(made, "wb") as out:
            out.write(data)
        os.replace(made, path)

    def put_record(self, k: int, values: npt.NDArray[Any]) -> list[Future[None]]:
        """Hands ``values`` (a record: one output time of a field) to the
        pool as the chunks of time ``k``, which must be a chunk of its own
        along the time; the chunks are written once their futures are done."""
        shape = self.chunks[1:]
        field = values[0]
        pool = _compressing_pool()
        made = []
        for corner in itertools.product(
            *(range(0, n, c) for n, c in zip(field.shape, shape, strict=True))
        ):
            part = field[tuple(slice(o, o + c) for o, c in zip(corner, shape, strict=True))]
            index = (k, *(o // c for o, c in zip(corner, shape, strict=True)))
            made.append(pool.submit(self.put, index, part[np.newaxis]))
        return made

    def put_rows(self, stored: Any, end: int, values: npt.NDArray[Any]) -> None:
        """``values`` as the rows after the ``end`` the array holds."""
        if self.rows is None:
            self.rows = _held_rows(stored, self.chunks[0], end)
        blocks = self.rows.add(values)
        zeros = (0,) * (values.ndim - 1)
        list(
            _compressing_pool().map(
                lambda block: self.put((block[0] // self.chunks[0], *zeros), block[1]), blocks
            )
        )

    def close_rows(self) -> None:
        """Writes the rows waiting for their chunk to fill, as it is."""
        if self.rows is not None and self.rows.tail.shape[0]:
            zeros = (0,) * (self.rows.tail.ndim - 1)
            self.put((self.rows.start // self.chunks[0], *zeros), self.rows.tail)


class ZarrSink(CommittingSink):
    """The first version is made through xarray (which writes the layout,
    the encodings and the attributes as its readers expect); records after
    it are appended to the arrays with zarr itself, in small batches. A new
    version's files are links to those of the one in place: zarr replaces
    a file it writes rather than writing into it, so the version in place
    never changes, and the new one is swapped in whole."""

    def __init__(self, layout: Layout, target: pathlib.Path, records: int, obs: int) -> None:
        try:
            import zarr
        except ImportError:
            raise missing_extra("zarr", "writing a run to Zarr") from None
        self.zarr = zarr
        self.group: Any = None
        self.batch: list[dict[str, npt.NDArray[Any]]] = []
        # The small variables of the records appended since the version opened.
        self.small: list[dict[str, npt.NDArray[Any]]] = []
        self.batch_size = 1
        # The arrays whose chunks go in as files of this sink's own make
        # (None: through zarr), and the lengths they have reached.
        self.direct: dict[str, _ZarrChunks | None] = {}
        self.lengths: dict[str, int] = {}
        super().__init__(layout, target, records, obs)

    def _encoding(self) -> dict[str, dict[str, Any]]:
        layout = self.layout
        encoding: dict[str, dict[str, Any]] = {"time": dict(layout.time_encoding())}
        encoding["time"]["chunks"] = (1024,)
        for name in layout.record_names():
            dims = layout.variable_spec(name)[0]
            if name == "position":
                encoding[name] = {"chunks": (POSITION_CHUNK, 2)}
            elif dims == ("time",):
                encoding[name] = {"chunks": (1024,)}
            else:
                # A record's field in tiles, as in a NetCDF file, compressed
                # on threads side by side.
                trailing = layout._trailing(name)
                encoding[name] = {
                    "chunks": (1,)
                    + tuple(
                        min(n, ZARR_TILE) if d in ("row", "col") else n
                        for d, n in zip(dims[1:], trailing, strict=True)
                    )
                }
        encoding["step"] = encoding.pop("step")
        return encoding

    def _begin(self) -> None:
        _remove(self.work)
        self.group = None
        if self.committed and self.target.exists():
            for folder, _, files in os.walk(self.target):
                here = self.work / pathlib.Path(folder).relative_to(self.target)
                here.mkdir(exist_ok=True)
                for name in files:
                    os.link(pathlib.Path(folder) / name, here / name)
            self.group = self.zarr.open_group(self.work, mode="r+", use_consolidated=False)
        self.open = True

    def _write(self, record: dict[str, npt.NDArray[Any]]) -> None:
        if self.group is None:
            record = self.layout.settled(record)
            placeholder = np.full((self.layout.rows, self.layout.cols), -1, np.int32)
            dataset = self.layout.dataset([record], placeholder)
            dataset.to_zarr(self.work, mode="w", encoding=self._encoding(), consolidated=False)
            self.group = self.zarr.open_group(self.work, mode="r+", use_consolidated=False)
            # Each append costs the store a few milliseconds of its own, so
            # small records go in small batches.
            size = sum(values.nbytes for values in record.values())
            self.batch_size = max(1, min(BATCH_RECORDS, BATCH_BYTES // max(size, 1)))
            return
        made: list[Future[None]] = []
        try:
            direct = self._put_direct(record, made)
            # The concentration, made while the pool compresses the rest.
            settled = self.layout.settled(record)
            direct += self._put_direct(
                {name: settled[name] for name in settled.keys() - record.keys()}, made
            )
            for done in made:
                done.result()
        finally:
            for done in made:
                done.cancel()
            # A chunk written after the sink has given up would bring back
            # the work folder it removes.
            wait(made)
        record = {name: v for name, v in settled.items() if name not in direct}
        self.batch.append(record)
        if len(self.batch) >= self.batch_size:
            self._flush()

    def _put_direct(
        self, record: dict[str, npt.NDArray[Any]], made: list[Future[None]]
    ) -> list[str]:
        """Writes the variables of ``record`` that go in as chunk files of
        this sink's own make (the fields' chunks handed to the pool, into
        ``made``), and returns their names."""
        direct = [name for name, values in record.items() if self._chunks_of(name, values)]
        for name in direct:
            chunks = self.direct[name]
            assert chunks is not None
            values = record[name]
            if name == "position":
                end = self.lengths.setdefault(name, self.obs)
                chunks.put_rows(self.group[name], end, values)
                self.lengths[name] = end + values.shape[0]
            else:
                made += chunks.put_record(self.records, values)
                self.lengths[name] = self.records + 1
        return direct

    def _chunks_of(self, name: str, values: npt.NDArray[Any]) -> _ZarrChunks | None:
        """The direct writer of array ``name``, for values like ``values``:
        the positions, and the fields on the map of one chunk a time; else
        None (the small variables, which wait for the version's end)."""
        if name not in self.direct:
            dims = self.layout.variable_spec(name)[0]
            found = None
            if name == "position" or {"row", "col"} <= set(dims):
                found = _ZarrChunks.of(self.work / name, values.dtype)
            if found is not None and name != "position" and found.chunks[0] != 1:
                found = None
            if found is not None and name == "position" and found.chunks[1:] != values.shape[1:]:
                found = None
            self.direct[name] = found
        return self.direct[name]

    def _waiting(self) -> int:
        return sum(v.nbytes for r in (*self.batch, *self.small) for v in r.values())

    def _flush(self, whole: bool = False) -> None:
        """Appends the batch's fields to the store; the variables of a few
        bytes per record wait until the version is closed (``whole``), as
        each append costs the store a rewrite of the array's last chunk and
        its metadata whatever it adds."""
        if self.batch:
            for name in self.batch[0]:
                if self.batch[0][name].nbytes < SMALL_BYTES:
                    continue
                values = _joined([r[name] for r in self.batch])
                if values.shape[0]:
                    with self.zarr.config.set({"array.write_empty_chunks": True}):
                        # A record's chunks are never all zeros to skip, and
                        # looking cost as much as compressing them.
                        self.group[name].append(values, axis=0)
            self.small.extend(
                {name: v for name, v in r.items() if v.nbytes < SMALL_BYTES} for r in self.batch
            )
            self.batch = []
        if not whole or not self.small:
            return
        group = self.group
        times = [self.layout.encoded_time(int(r["step"][0])) for r in self.small]
        group["time"].append(np.array(times, dtype=np.int64))
        for name in self.small[0]:
            values = np.concatenate([r[name] for r in self.small])
            if values.shape[0]:
                group[name].append(values, axis=0)
        self.small = []

    def _end(self, status: str, checkpoint: Checkpoint) -> None:
        self._flush(whole=True)
        group = self.group
        for name, chunks in self.direct.items():
            if chunks is None or name not in self.lengths:
                continue
            chunks.close_rows()
            array = group[name]
            array.resize((self.lengths[name], *array.shape[1:]))
        for name, values in self.layout.final_values(checkpoint.first_arrival).items():
            group[name][...] = values
        put_in_zarr(group, checkpoint)
        del checkpoint
        settled, dropped = self._attributes(status)
        group.attrs.update(settled)
        for name in dropped:
            if name in group.attrs:
                del group.attrs[name]
        # xr.open_dataset looks for consolidated metadata first and warns
        # when there is none; written with each version, it holds its shapes.
        # zarr warns that format 3 has no such thing yet, which says nothing
        # about this store.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", self.zarr.errors.ZarrUserWarning)
            self.zarr.consolidate_metadata(self.work)
        self.group = None
        # Flushing each of a store's thousands of folders to the disk would
        # cost more than the run: a killed process loses nothing the system
        # holds, and a lost power supply may cost the last versions.

    def _close(self) -> None:
        self.group = None
        self.batch = []
        self.small = []
        # Found again in the version in place when next needed.
        self.direct = {}
        self.lengths = {}


# --- The formats -------------------------------------------------------------------


class RunFormat(NamedTuple):
    """A format a run file is written in.

    Attributes
    ----------
    sink : type
        The `CommittingSink` that writes it.
    suffix : str
        The suffix of its file (``brinelark run`` writes ``run`` + suffix).
    """

    sink: type[CommittingSink]
    suffix: str


#: Every format of `metadata.FORMATS` by name: the sink that writes it and
#: its file's suffix. A new format is one sink and one entry here.
SINKS: dict[str, RunFormat] = {
    "netcdf": RunFormat(NetCDFSink, ".nc"),
    "zarr": RunFormat(ZarrSink, ".zarr"),
}
