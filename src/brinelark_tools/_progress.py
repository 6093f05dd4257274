"""The progress bar that long work shows on standard error."""

from __future__ import annotations

import importlib
import sys
from typing import Any


def progress_bar(
    total: int,
    enabled: bool | None,
    unit: str,
    *,
    desc: str | None = None,
    delay: float = 1.0,
) -> Any:
    """A tqdm bar over `total` units, or None where there is to be none.

    `enabled` None shows one only when standard error is a terminal, and then
    only after `delay` seconds, so that short work shows no bar at all; True
    shows one at once. Without tqdm there is no bar."""
    if enabled is False or (enabled is None and not sys.stderr.isatty()):
        return None
    try:
        tqdm = importlib.import_module("tqdm").tqdm
    except ImportError:
        return None
    return tqdm(
        total=total,
        unit=unit,
        desc=desc,
        dynamic_ncols=True,
        file=sys.stderr,
        delay=delay if enabled is None else 0.0,
    )
