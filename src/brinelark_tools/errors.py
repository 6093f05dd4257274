"""The package's error types and the message for a missing optional
dependency. Every other module of the package may import this one; it
imports none of them."""

from __future__ import annotations


class ScenarioError(ValueError):
    """A scenario value that cannot be used. ``key`` is the dotted key
    (``engine.capacity``), ``file`` the scenario file (or ``"<string>"``),
    ``line`` its line when known."""

    def __init__(
        self,
        message: str,
        *,
        key: str = "",
        file: str = "<string>",
        line: int | None = None,
    ) -> None:
        self.key = key
        self.file = file
        self.line = line
        self.problem = message
        where = file if line is None else f"{file}:{line}"
        super().__init__(f"{where}: {key}: {message}" if key else f"{where}: {message}")


class OutsideTimes(ScenarioError):
    """A step asks for forcing before the first or after the last time given."""


class ForcingFileError(ValueError):
    """A forcing or map file that cannot be opened or read."""


class UsageError(Exception):
    """A bad command line or input; exit status 2."""


def missing_extra(extra: str, what: str) -> ImportError:
    """The ImportError for ``what`` (``"reading x.nc"``) when the optional
    dependencies of brinelark's ``extra`` are not installed."""
    return ImportError(
        f"{what} needs the optional dependencies of brinelark's "
        f"'{extra}' extra: pip install 'brinelark[{extra}]'"
    )
