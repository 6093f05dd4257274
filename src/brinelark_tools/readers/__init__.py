"""Forcing kinds: the currents and the wind a scenario can name, each one
class registered in `base`'s registry (see `base` for the interface).
Importing this package registers every kind; the order of the wind kinds
is the order in which they claim a ``[wind]`` table."""

from .base import (
    ROLES,
    CurrentSettings,
    Kind,
    Role,
    Source,
    WindSettings,
    key_list,
    kind_of,
    open_shared,
    open_source,
    register,
)

# Registered in this order: a wind table with a file is the file's before
# a series' or a constant's.
from . import generated  # noqa: E402, F401  isort: skip
from . import wind_file  # noqa: E402, F401  isort: skip
from . import wind_given  # noqa: E402, F401  isort: skip
from . import uniform  # noqa: E402, F401  isort: skip
from . import currents_file  # noqa: E402, F401  isort: skip

__all__ = [
    "ROLES",
    "CurrentSettings",
    "Kind",
    "Role",
    "Source",
    "WindSettings",
    "key_list",
    "kind_of",
    "open_shared",
    "open_source",
    "register",
]
