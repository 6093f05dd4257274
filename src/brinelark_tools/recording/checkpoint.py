"""The engine's whole state at an output time as bytes kept in the run file,
so that `resume` goes on from it as if the run had never stopped; the
status and writer attributes a run file carries while it is being made."""

from __future__ import annotations

import dataclasses
import io
import json
import pathlib
import zipfile
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["STATUS", "WRITER", "Checkpoint", "read_checkpoint"]


# --- Checkpoints and commits ------------------------------------------------------

# The layout of a checkpoint's bytes; a checkpoint of another is refused.
CHECKPOINT_FORMAT = 1
# Bytes in each chunk of a checkpoint kept in a file, and in each piece of
# it written or read at a time.
BLOB_CHUNK = 4 << 20
# What a checkpoint's variable says of its bytes.
BLOB_LONG_NAME = "the engine's whole state at an output time, as the bytes of an .npz"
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

    def _plain(self) -> tuple[dict[str, Any], dict[str, Any]]:
        """The state's values that are no arrays, and the run's figures."""
        plain = {k: v for k, v in self.state.items() if not isinstance(v, np.ndarray)}
        run = {
            "format": CHECKPOINT_FORMAT,
            "step": self.step,
            "records": self.records,
            "counters": self.counters,
        }
        return plain, run

    def to_bytes(self) -> bytes:
        """An .npz (numpy's own format): the state's arrays under their
        keys, its other values and the run's figures as JSON in ``__state__``
        and ``__run__``."""
        arrays = {k: v for k, v in self.state.items() if isinstance(v, np.ndarray)}
        plain, run = self._plain()
        buffer = io.BytesIO()
        contents: dict[str, Any] = {
            "__state__": np.array(json.dumps(plain)),
            "__run__": np.array(json.dumps(run)),
            **arrays,
        }
        np.savez(buffer, **contents)
        return buffer.getvalue()

    @property
    def nbytes(self) -> int:
        """At least the bytes `write` makes of it (its arrays, their headers
        and the JSON), for the room a file needs for it."""
        plain, run = self._plain()
        arrays = [v for v in self.state.values() if isinstance(v, np.ndarray)]
        text = len(json.dumps(plain)) + len(json.dumps(run))
        # An array's entry: its .npy header (at most a few hundred bytes),
        # the zip's headers of it, and its unicode JSON at four bytes a letter.
        return sum(a.nbytes for a in arrays) + 4 * text + 1024 * (len(arrays) + 3)

    def write(self, out: Any) -> int:
        """Writes the .npz `to_bytes` makes, the same entries (the largest
        arrays first), to ``out`` (a file open for writing forward: ``write`` and
        ``tell``, no ``seek``, so each entry's sizes follow its data, which
        numpy and every zip reader read), and lets go of each of the state's
        arrays once it is written: the state of a large map is a good part
        of a run's memory, and no whole copy of it in bytes is ever made.
        The checkpoint holds none of the state's arrays afterwards. Returns
        the bytes written."""
        plain, run = self._plain()
        # The largest arrays first, so that most of the state is let go early
        # (records go on being made while a checkpoint is written); a reader
        # finds the entries by their names.
        names = sorted(
            (k for k, v in self.state.items() if isinstance(v, np.ndarray)),
            key=lambda k: -self.state[k].nbytes,
        )
        start = int(out.tell())
        with zipfile.ZipFile(out, mode="w", compression=zipfile.ZIP_STORED, allowZip64=True) as zf:
            entries: list[tuple[str, Any]] = [
                ("__state__", json.dumps(plain)),
                ("__run__", json.dumps(run)),
            ]
            entries += [(name, None) for name in names]
            for name, text in entries:
                values = np.array(text) if text is not None else self.state.pop(name)
                # numpy's own savez forces the large form of every entry too.
                with zf.open(f"{name}.npy", "w", force_zip64=True) as entry:
                    _write_npy(entry, values)
                del values
        return int(out.tell()) - start

    @classmethod
    def from_bytes(cls, data: bytes, where: str) -> Checkpoint:
        """The checkpoint `to_bytes` made; ValueError naming ``where`` for
        bytes that are none, or of another checkpoint format."""
        return cls.read(io.BytesIO(data), where)

    @classmethod
    def read(cls, source: Any, where: str) -> Checkpoint:
        """The checkpoint `to_bytes` or `write` made, from ``source``, a
        file open for reading (``read``, ``seek``, ``tell``) at its start:
        its arrays are read one after the other, never its bytes whole.
        ValueError naming ``where`` for bytes that are none, or of another
        checkpoint format."""
        try:
            with np.load(source, allow_pickle=False) as npz:
                contents = {name: npz[name] for name in npz.files}
            run = json.loads(str(contents.pop("__run__")))
            state: dict[str, Any] = json.loads(str(contents.pop("__state__")))
        except (
            ValueError,
            KeyError,
            OSError,
            TypeError,
            EOFError,
            zipfile.BadZipFile,
        ) as error:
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


def _write_npy(out: Any, values: npt.NDArray[Any]) -> None:
    """``values`` as numpy's .npy file, as `np.save` writes it; an array in
    C order goes out as it lies in memory, where numpy's writer hands on a
    copy of each sixteen megabytes of it."""
    if not values.flags.c_contiguous or values.dtype.hasobject:
        np.lib.format.write_array(out, values, allow_pickle=False)
        return
    header = np.lib.format.header_data_from_array_1_0(values)
    np.lib.format.write_array_header_1_0(out, header)
    if values.size:
        out.write(memoryview(values.reshape(-1)).cast("B"))


class _Pieces:
    """A file open for writing forward only (``write`` and ``tell``, no
    ``seek``): what is written goes on as ``put(offset, piece)`` in pieces
    of ``size`` bytes, each at a multiple of ``size``, the last perhaps
    shorter (on `close`). A stored checkpoint is so written chunk by chunk,
    each chunk once."""

    def __init__(self, put: Callable[[int, memoryview], None], size: int = BLOB_CHUNK) -> None:
        self.put = put
        self.buffer = bytearray(size)
        self.size = size
        self.filled = 0
        self.offset = 0  # bytes handed on

    def write(self, data: Any) -> int:
        view = memoryview(data).cast("B")
        done = 0
        while done < len(view):
            take = min(self.size - self.filled, len(view) - done)
            self.buffer[self.filled : self.filled + take] = view[done : done + take]
            self.filled += take
            done += take
            if self.filled == self.size:
                self._hand_on()
        return done

    def _hand_on(self) -> None:
        if self.filled:
            self.put(self.offset, memoryview(self.buffer)[: self.filled])
            self.offset += self.filled
            self.filled = 0

    def tell(self) -> int:
        return self.offset + self.filled

    def flush(self) -> None:
        # zipfile flushes after each entry: the pieces stay whole until `close`.
        pass

    def close(self) -> None:
        self._hand_on()


class _Blocks:
    """A stored checkpoint as a file open for reading: read in whole blocks
    of ``block`` bytes (``get(start, stop)`` the bytes from ``start`` to
    ``stop``), the last block kept, as zipfile reads a few hundred
    kilobytes at a time and each part of a compressed chunk read alone would
    cost the whole chunk's decompression."""

    def __init__(
        self, get: Callable[[int, int], npt.NDArray[np.uint8]], size: int, block: int
    ) -> None:
        self.get = get
        self.size = size
        self.block = max(1, block)
        self.position = 0
        self.held = -1
        self.data = b""

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return self.position

    def seek(self, offset: int, whence: int = 0) -> int:
        base = {0: 0, 1: self.position, 2: self.size}[whence]
        if base + offset < 0:
            raise OSError("a seek before the start of the checkpoint")
        self.position = base + offset
        return self.position

    def read(self, count: int | None = -1) -> bytes:
        end = self.size if count is None or count < 0 else min(self.size, self.position + count)
        parts = []
        while self.position < end:
            index = self.position // self.block
            if index != self.held:
                start = index * self.block
                self.data = bytes(self.get(start, min(self.size, start + self.block)))
                self.held = index
            within = self.position - index * self.block
            part = self.data[within : within + end - self.position]
            parts.append(part)
            self.position += len(part)
        return b"".join(parts)

    def close(self) -> None:
        self.data = b""


def _blob_names(checkpoint: Checkpoint) -> list[tuple[str, str]]:
    """(group, variable) of each place a commit writes the checkpoint to:
    the last one, and its own when it is kept for good."""
    names = [("checkpoint", "state")]
    if checkpoint.keep:
        names.append(("checkpoints", f"step_{checkpoint.step}"))
    return names


def _compressed(group_name: str) -> bool:
    """Whether a checkpoint is stored compressed: those kept for good are;
    the last one is rewritten at every commit, where compressing the
    engine's whole state took longer than all else the commit does."""
    return group_name != "checkpoint"


def put_in_netcdf(nc: Any, checkpoint: Checkpoint) -> None:
    """Writes ``checkpoint`` into the open NetCDF file ``nc`` (netCDF4),
    chunk by chunk as `Checkpoint.write` makes it (and lets go of it): a
    variable of bytes in a group (``checkpoint/state``, and
    ``checkpoints/step_N`` when kept), whose ``bytes`` attribute says how
    many of them count (a variable's length never shrinks)."""
    variables = []
    for group_name, name in _blob_names(checkpoint):
        group = nc.groups.get(group_name) or nc.createGroup(group_name)
        if name not in group.variables:
            group.createDimension(f"{name}_bytes", None)
            # In chunks of a few megabytes: the library's own choice for a
            # variable of unlimited length is a few kilobytes, and writing a
            # state of a hundred megabytes in those took seconds.
            group.createVariable(
                name,
                "u1",
                (f"{name}_bytes",),
                zlib=_compressed(group_name),
                complevel=1,
                chunksizes=(BLOB_CHUNK,),
            )
        variable = group.variables[name]
        # Written whole chunks at a time, each once: the library's cache of
        # chunks (tens of megabytes a variable) would only hold them back.
        variable.set_var_chunk_cache(size=0)
        variables.append(variable)

    def put(offset: int, piece: memoryview) -> None:
        values = np.frombuffer(piece, dtype=np.uint8)
        for variable in variables:
            variable[offset : offset + len(values)] = values

    pieces = _Pieces(put)
    checkpoint.write(pieces)
    pieces.close()
    for variable in variables:
        variable.setncattr("bytes", pieces.offset)
        variable.setncattr("long_name", BLOB_LONG_NAME)


def put_in_zarr(group: Any, checkpoint: Checkpoint) -> None:
    """Writes ``checkpoint`` into the open Zarr group ``group`` of a run
    store, chunk by chunk as `Checkpoint.write` makes it (and lets go of
    it): an array of bytes (``checkpoint/state``, and
    ``checkpoints/step_N`` when kept), each replacing the one before."""
    # Made as long as the checkpoint can be and cut to its length at the
    # end: growing it piece by piece rewrote its metadata at each.
    longest = checkpoint.nbytes
    arrays = [
        group.require_group(group_name).create_array(
            name,
            shape=(longest,),
            dtype=np.uint8,
            chunks=(BLOB_CHUNK,),
            overwrite=True,
            **({} if _compressed(group_name) else {"compressors": None}),
        )
        for group_name, name in _blob_names(checkpoint)
    ]

    def put(offset: int, piece: memoryview) -> None:
        values = np.frombuffer(piece, dtype=np.uint8)
        end = offset + len(values)
        for array in arrays:
            if end > array.shape[0]:  # beyond `nbytes`, which should not be
                array.resize((end,))
            array[offset:end] = values

    pieces = _Pieces(put)
    checkpoint.write(pieces)
    pieces.close()
    for array in arrays:
        array.resize((pieces.offset,))


def read_checkpoint(path: str | pathlib.Path, step: int | None = None) -> Checkpoint:
    """The checkpoint of a run file: the last (the state at its last output
    time), or the one kept at ``step`` (``output.checkpoint_every``). Read
    from the file a few megabytes at a time, array by array."""
    path = pathlib.Path(path)
    group, name = ("checkpoint", "state") if step is None else ("checkpoints", f"step_{step}")
    where = f"{path}" if step is None else f"{path} at step {step}"
    if path.is_dir():
        import zarr

        try:
            stored: Any = zarr.open_group(path, mode="r", use_consolidated=False)[f"{group}/{name}"]
        except KeyError:
            raise ValueError(f"{where}: no checkpoint in the run file") from None
        chunk = int(stored.chunks[0]) if stored.shape[0] else 1
        source = _Blocks(
            lambda start, stop: np.asarray(stored[start:stop]),
            int(stored.shape[0]),
            max(1, BLOB_CHUNK // chunk) * chunk,
        )
        return Checkpoint.read(source, where)
    import netCDF4

    with netCDF4.Dataset(path, "r") as nc:
        if group not in nc.groups or name not in nc.groups[group].variables:
            raise ValueError(f"{where}: no checkpoint in the run file")
        variable = nc.groups[group].variables[name]
        # Read whole chunks at a time, each once (see `_Blocks`).
        variable.set_var_chunk_cache(size=0)
        count = int(variable.getncattr("bytes"))
        chunking = variable.chunking()
        chunk = int(chunking[0]) if isinstance(chunking, list) else BLOB_CHUNK
        source = _Blocks(
            lambda start, stop: np.asarray(variable[start:stop], dtype=np.uint8),
            count,
            max(1, BLOB_CHUNK // chunk) * chunk,
        )
        return Checkpoint.read(source, where)
