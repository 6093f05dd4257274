"""The folder a command writes into: checked before any work starts, made,
and held for the command's whole run, so that two runs never write into one
folder and a run that is refused at the start leaves nothing behind.

The hold is an exclusive `flock` on a lock file in the folder. The kernel
lets go of it when the process ends, however it ends, so a run killed
outright never leaves a folder that looks taken: the next run finds the
stale file unlocked and takes it over.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import pathlib
from collections.abc import Callable
from types import TracebackType

from .errors import UsageError

LOCK_NAME = ".brinelark-lock"


class FolderRefused(UsageError):
    """The output folder cannot be used: its name, a file in its place, no
    right to write there, or another run writing there. The message is one
    line naming the folder."""


def _describe(error: OSError) -> str:
    return error.strerror or str(error)


class OutputFolder:
    """The output folder ``path`` of ``command``, held until `release` (or
    the end of a ``with`` block). Make one with `OutputFolder.claim`."""

    def __init__(self, path: pathlib.Path, fd: int, made: list[pathlib.Path]) -> None:
        self.path = path
        self._fd: int | None = fd
        self._made = made

    @classmethod
    def claim(cls, given: str | os.PathLike[str], command: str) -> OutputFolder:
        """Checks that ``given`` names a folder this process may write into
        (making it, and the folders above it, when missing) and takes it for
        this run. Raises `FolderRefused` with a line that starts with
        ``command`` when it cannot."""
        path = pathlib.Path(given)
        shown = str(path)

        def refuse(why: str) -> FolderRefused:
            return FolderRefused(f"{command}: --out {shown!r}: {why}")

        try:
            os.fsencode(shown).decode("utf-8")
        except UnicodeError:
            raise refuse("the name is not valid UTF-8; give a name in UTF-8") from None
        if path.exists() and not path.is_dir():
            raise refuse("is a file, not a folder")
        made = [p for p in (path, *path.parents) if not p.exists()]
        try:
            path.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            _remove_empty(made)
            raise refuse(f"cannot make the folder: {_describe(error)}") from None
        try:
            fd = cls._take(path / LOCK_NAME, refuse)
        except BaseException:
            _remove_empty(made)
            raise
        return cls(path, fd, made)

    @staticmethod
    def _take(lock: pathlib.Path, refuse: Callable[[str], FolderRefused]) -> int:
        # A lock file removed by the run that held it, between our open and
        # our flock, would leave us holding a file nobody else opens: take
        # it only when the name still leads to the file we locked.
        for _ in range(100):
            try:
                fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
            except OSError as error:
                raise refuse(f"cannot write into the folder: {_describe(error)}") from None
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as error:
                holder = _read_holder(fd)
                os.close(fd)
                if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                    raise refuse(f"cannot lock the folder: {_describe(error)}") from None
                raise refuse(
                    f"another brinelark{holder} is writing into this folder; "
                    "wait for it to end or give another --out"
                ) from None
            try:
                same = os.fstat(fd).st_ino == os.stat(lock).st_ino
            except FileNotFoundError:
                same = False
            if same:
                os.ftruncate(fd, 0)
                os.write(fd, f"{os.getpid()}\n".encode())
                return fd
            os.close(fd)
        raise refuse("cannot lock the folder: its lock file keeps changing")

    def release(self) -> None:
        """Lets go of the folder; removes it again when this run made it
        and left nothing in it."""
        if self._fd is None:
            return
        fd, self._fd = self._fd, None
        lock = self.path / LOCK_NAME
        # Removed while still held, so that nobody takes a name that is
        # about to go.
        with contextlib.suppress(OSError):
            if os.fstat(fd).st_ino == os.stat(lock).st_ino:
                lock.unlink()
        os.close(fd)
        _remove_empty(self._made)

    def __enter__(self) -> OutputFolder:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.release()


def _read_holder(fd: int) -> str:
    """`` (process N)`` from the lock file when it names one."""
    try:
        text = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
    except OSError:
        return ""
    return f" (process {text})" if text.isdigit() else ""


def _remove_empty(made: list[pathlib.Path]) -> None:
    """Removes the folders this run made, deepest first, as long as they
    are empty."""
    for folder in made:
        try:
            folder.rmdir()
        except FileNotFoundError:
            continue  # never made: the making stopped above it
        except OSError:
            return
