"""Maps, currents and wind from files, in the engine's units and orientation.

The engine moves a particle by ``(kc * current + kw * wind) * dt`` cells per
step, with the current and the wind as (row, column) components. This module
turns what a scenario names into exactly that:

- A map is a CSV file, a ``.npy`` array or a variable of any file xarray
  opens. Row 0 is the first row of the array as stored. When the map has a
  latitude coordinate its direction says where north is: latitude falling
  along the rows puts north "up" (row 0 northernmost), rising puts it "down".
- Velocities are in m/s when the scenario gives both ``map.cell_size`` and
  ``run.seconds_per_step``; a velocity ``w`` then moves ``w *
  seconds_per_step / cell_size`` cells per step, which the engine reads as
  ``w * seconds_per_step / (cell_size * dt)`` cells per unit of dt.
  Without both, velocities are already in cells per unit of dt.
- Eastward and northward components go onto the column and row axes with the
  sign the map's directions require: northward is towards row 0 when north is
  up, and eastward is towards the last column unless longitude falls along
  the columns.
- A forcing that changes in time is interpolated linearly to the start of
  each step; a step outside the forcing's times is an error. NaN on a land
  cell reads as 0; NaN on a water cell is an error naming the time and cell.
"""

from __future__ import annotations

import dataclasses
import pathlib
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .errors import ForcingFileError, OutsideTimes, ScenarioError, missing_extra
from .files import is_stream, open_dataset, variable_names

if TYPE_CHECKING:
    from .scenario import MapSettings, Scenario


Field = npt.NDArray[np.float64]

LATITUDE_NAMES = ("lat", "latitude", "nav_lat", "y_lat")
LONGITUDE_NAMES = ("lon", "longitude", "nav_lon", "x_lon")


# --- Maps --------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Axis:
    """A coordinate of the map along rows or columns, kept for the run file."""

    name: str
    dim: str  # "row" or "col"
    values: np.ndarray
    attrs: dict[str, Any]


@dataclasses.dataclass(frozen=True)
class MapData:
    water: npt.NDArray[np.bool_]
    north: str  # "up", "down" or "unknown" (no latitude and none said)
    east: str  # "right", "left" or "unknown"
    coords: tuple[Axis, ...] = ()
    dims: tuple[str, str] | None = None  # the variable's dimensions, for NetCDF maps

    @property
    def shape(self) -> tuple[int, int]:
        rows, cols = self.water.shape
        return int(rows), int(cols)

    def coordinate(self, dim: str, names: tuple[str, ...], units: str) -> Axis | None:
        return _pick(self.coords, dim, names, units)


def _pick(coords: tuple[Axis, ...], dim: str, names: tuple[str, ...], units: str) -> Axis | None:
    standard = "latitude" if units == "degrees_north" else "longitude"
    letter = "N" if standard == "latitude" else "E"
    unit_names = {
        units,
        units.replace("degrees", "degree"),
        f"degrees_{letter}",
        f"degree_{letter}",
    }
    for axis in coords:
        if axis.dim == dim and (
            axis.name.lower() in names
            or axis.attrs.get("standard_name") == standard
            or axis.attrs.get("units") in unit_names
        ):
            return axis
    return None


def numbers(array: Any, name: str, key: str, source: str) -> None:
    """Refuses a forcing variable of text, dates or objects by its key."""
    if array.dtype.kind not in "biuf":
        raise ScenarioError(
            f"{name!r} must hold numbers, holds {array.dtype}", key=key, file=source
        )


def read_csv_map(path: pathlib.Path) -> npt.NDArray[np.int64]:
    """A CSV map as the engine reads it: the separator (',', ';' or one
    blank) is the one that follows the first value, and a separator at the
    end of a line opens no field (so a one-column map reads as "1,")."""
    with open(path, encoding="utf-8-sig") as handle:
        lines = handle.read().splitlines()
    if not any(line.strip() for line in lines):
        # numpy would warn, then hand back a 0 x 1 array
        raise ValueError("the file is empty")
    rest = lines[0].lstrip().lstrip("+-").lstrip("0123456789")
    separator = rest[:1] if rest[:1] in (",", ";") else None
    rows = [line.rstrip() for line in lines]
    if separator is not None:
        rows = [row.removesuffix(separator) for row in rows]
    return np.loadtxt(rows, delimiter=separator, dtype=np.int64, ndmin=2)


def direction(
    axis: Axis | None,
    rising: str,
    falling: str,
    key: str,
    source: str,
    periodic: bool = False,
) -> str:
    """``rising`` or ``falling`` as the axis's values do; a ``periodic`` axis
    (longitude) may pass 180 degrees, where its values jump by 360."""
    if axis is None:
        return "unknown"
    values = np.asarray(axis.values, dtype=float)
    if values.size < 2:
        return "unknown"
    if periodic:
        values = np.degrees(np.unwrap(np.radians(values)))
    steps = np.diff(values)
    if np.all(steps > 0):
        return rising
    if np.all(steps < 0):
        return falling
    raise ScenarioError(
        f"coordinate {axis.name!r} neither rises nor falls steadily",
        key=key,
        file=source,
    )


def load_map(settings: MapSettings, source: str = "<string>") -> MapData:
    path = settings.file
    coords: tuple[Axis, ...] = ()
    dims: tuple[str, str] | None = None
    suffix = path.suffix.lower()
    try:
        # A pipe has no name to tell its format by; the engine reads maps
        # from pipes as CSV, and so does this.
        if suffix in (".csv", ".txt") or is_stream(path):
            values: np.ndarray = read_csv_map(path)
        elif suffix == ".npy":
            values = np.load(path, allow_pickle=False)
        else:
            values, coords, dims = _map_from_dataset(settings, source)
    except ScenarioError:
        raise
    except ImportError:
        raise
    except Exception as error:
        raise ScenarioError(
            f"cannot read the map {path}: {error}", key="map.file", file=source
        ) from None
    if values.ndim != 2 or values.shape[0] == 0 or values.shape[1] == 0:
        raise ScenarioError(
            f"the map must be a 2-D array with rows and columns, got shape {values.shape}",
            key="map.file",
            file=source,
        )
    if values.dtype.kind not in "biuf":
        raise ScenarioError(
            f"the map must hold numbers, got {values.dtype}",
            key="map.file",
            file=source,
        )
    with np.errstate(invalid="ignore"):
        water = values > 0 if settings.water == "positive" else values == 1
    water = np.asarray(water & ~np.isnan(values) if values.dtype.kind == "f" else water)
    found = MapData(water=water, north="unknown", east="unknown", coords=coords, dims=dims)
    north = direction(
        found.coordinate("row", LATITUDE_NAMES, "degrees_north"),
        "down",
        "up",
        "map.file",
        source,
    )
    east = direction(
        found.coordinate("col", LONGITUDE_NAMES, "degrees_east"),
        "right",
        "left",
        "map.file",
        source,
        periodic=True,
    )
    if settings.north is not None:
        if north != "unknown" and north != settings.north:
            raise ScenarioError(
                f"the map's latitude puts north {north!r}", key="map.north", file=source
            )
        north = settings.north
    return dataclasses.replace(found, north=north, east=east)


def _map_from_dataset(
    settings: MapSettings, source: str
) -> tuple[np.ndarray, tuple[Axis, ...], tuple[str, str]]:
    assert settings.variable is not None
    with open_dataset(settings.file) as dataset:
        if settings.variable not in dataset.variables:
            raise ScenarioError(
                f"no variable {settings.variable!r} in {settings.file.name}",
                key="map.variable",
                file=source,
            )
        array = dataset[settings.variable]
        if array.ndim != 2:
            raise ScenarioError(
                f"{settings.variable!r} has dimensions {array.dims}; a map needs two",
                key="map.variable",
                file=source,
            )
        row_dim, col_dim = (str(d) for d in array.dims)
        axes = []
        for name, coord in array.coords.items():
            if coord.ndim == 1 and coord.dims[0] in (row_dim, col_dim):
                if coord.dtype.kind not in "biuf":
                    continue
                axes.append(
                    Axis(
                        name=str(name),
                        dim="row" if coord.dims[0] == row_dim else "col",
                        values=np.asarray(coord.values),
                        attrs=dict(coord.attrs),
                    )
                )
        return np.asarray(array.values), tuple(axes), (row_dim, col_dim)


# --- Converting velocities ----------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Frame:
    """How a velocity in the scenario's units becomes the engine's (row, col)."""

    scale: float  # engine units per scenario unit
    north_to_row: float  # -1: north is up (towards row 0), +1: down
    east_to_col: float

    @staticmethod
    def of(scenario: Scenario, grid: MapData, north: str | None = None) -> Frame:
        scale = 1.0
        if scenario.physical_units:
            assert scenario.map.cell_size is not None and scenario.run.seconds_per_step is not None
            scale = scenario.run.seconds_per_step / (scenario.map.cell_size * scenario.engine.dt)
        north = north or grid.north
        return Frame(
            scale=scale,
            north_to_row=1.0 if north == "down" else -1.0,
            east_to_col=-1.0 if grid.east == "left" else 1.0,
        )

    def engine(self, east: Any, north: Any) -> tuple[Any, Any]:
        """(row, col) components in engine units of an (east, north) velocity."""
        return (
            self.north_to_row * (self.scale * north),
            self.east_to_col * (self.scale * east),
        )


# --- Time ------------------------------------------------------------------------


def seconds_from_start(
    times: np.ndarray, start: np.datetime64 | None, key: str, source: str
) -> npt.NDArray[np.float64]:
    """Times of a forcing as seconds from the run's start: dates need the
    scenario's start time; plain numbers already are seconds from the start."""
    times = np.asarray(times)
    if times.dtype.kind == "M":
        if start is None:
            raise ScenarioError("dated forcing times need run.start_time", key=key, file=source)
        seconds = (times - start) / np.timedelta64(1, "ns") / 1e9
    elif times.dtype.kind in "iuf":
        seconds = times.astype(np.float64)
    elif times.dtype.kind == "m":
        seconds = times / np.timedelta64(1, "ns") / 1e9
    else:
        raise ScenarioError(
            f"times must be dates or numbers, got {times.dtype}", key=key, file=source
        )
    seconds = np.asarray(seconds, dtype=np.float64)
    if seconds.ndim != 1 or seconds.size == 0:
        raise ScenarioError("times must be a list of one or more values", key=key, file=source)
    if np.any(np.diff(seconds) <= 0):
        raise ScenarioError("times must increase", key=key, file=source)
    return seconds


@dataclasses.dataclass(frozen=True)
class Bracket:
    """Where a time falls in a series: value = (1 - weight) * f[index] +
    weight * f[index + 1]; weight 0 means f[index] exactly."""

    index: int
    weight: float


def bracket(times: npt.NDArray[np.float64], t: float) -> Bracket | None:
    """None when ``t`` lies outside ``times``."""
    if t < times[0] or t > times[-1]:
        return None
    index = int(np.searchsorted(times, t, side="right")) - 1
    if index >= times.size - 1:
        return Bracket(times.size - 1, 0.0)
    weight = float((t - times[index]) / (times[index + 1] - times[index]))
    return Bracket(index, weight)


def interpolate(bracket: Bracket, first: Any, second: Any) -> Any:
    if bracket.weight == 0.0:
        return first
    return (1.0 - bracket.weight) * first + bracket.weight * second


def describe_time(scenario: Scenario, seconds: float) -> str:
    start = scenario.start_time64
    if start is not None:
        when = start + np.timedelta64(int(round(seconds * 1e9)), "ns")
        return f"{np.datetime_as_string(when, unit='s')}"
    return f"{seconds:g} s from the start"


def bracket_within(
    scenario: Scenario,
    times: npt.NDArray[np.float64] | None,
    seconds: float,
    covers: str,
    key: str,
) -> Bracket:
    """Where ``seconds`` falls in a series, the one field of a constant
    forcing (``times`` None), or OutsideTimes naming what the series covers
    and what the run needs."""
    if times is None:
        return Bracket(0, 0.0)
    found = bracket(times, seconds)
    if found is None:
        raise OutsideTimes(
            f"{covers} {describe_time(scenario, times[0])} to "
            f"{describe_time(scenario, times[-1])}; the run needs "
            f"{describe_time(scenario, seconds)}",
            key=key,
            file=scenario.origin,
        )
    return found


def dataset_axis(
    array: Any, dim: str, which: str, names: tuple[str, ...], units: str
) -> Axis | None:
    axes = []
    for name, coord in array.coords.items():
        if coord.ndim == 1 and coord.dims[0] == dim and coord.dtype.kind in "biuf":
            axes.append(
                Axis(
                    name=str(name),
                    dim=which,
                    values=np.asarray(coord.values),
                    attrs=dict(coord.attrs),
                )
            )
    return _pick(tuple(axes), which, names, units)


def masked(grid: MapData, row: Field, col: Field) -> tuple[Field, Field]:
    """Copies of a (row, col) pair of fields with 0 on the map's land."""
    land = ~grid.water
    row, col = np.array(row, dtype=np.float64), np.array(col, dtype=np.float64)
    row[land] = 0.0
    col[land] = 0.0
    return row, col


__all__ = [
    "LATITUDE_NAMES",
    "LONGITUDE_NAMES",
    "Axis",
    "Bracket",
    "ForcingFileError",
    "Frame",
    "MapData",
    "OutsideTimes",
    "ScenarioError",
    "bracket",
    "bracket_within",
    "describe_time",
    "interpolate",
    "load_map",
    "masked",
    "missing_extra",
    "open_dataset",
    "read_csv_map",
    "seconds_from_start",
    "variable_names",
]
