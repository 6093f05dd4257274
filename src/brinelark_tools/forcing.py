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
from .geometry import cell_sizes, wrap_order

if TYPE_CHECKING:
    from .scenario import MapSettings, Scenario


Field = npt.NDArray[np.float64]

#: Names a map's or a forcing file's latitude coordinate goes by.
LATITUDE_NAMES = ("lat", "latitude", "nav_lat", "y_lat")
#: Names a map's or a forcing file's longitude coordinate goes by.
LONGITUDE_NAMES = ("lon", "longitude", "nav_lon", "x_lon")


# --- Maps --------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Axis:
    """A coordinate of the map along rows or columns, kept for the run file.

    Attributes
    ----------
    name : str
        The coordinate's name in the map's file (``lat``).
    dim : str
        ``"row"`` or ``"col"``: the axis it runs along.
    values : ndarray
        One value per row or column.
    attrs : dict
        Its attributes in the file (``units``, ``standard_name``, ...).
    """

    name: str
    dim: str  # "row" or "col"
    values: np.ndarray
    attrs: dict[str, Any]


@dataclasses.dataclass(frozen=True)
class MapData:
    """A map as read: which cells are water, where north and east are, and
    the coordinates the run file keeps.

    Attributes
    ----------
    water : ndarray of bool, shape (rows, columns)
        True on the water cells, row 0 first as stored.
    north : str
        ``"up"`` (towards row 0), ``"down"`` or ``"unknown"`` (no latitude and
        no ``map.north``).
    east : str
        ``"right"`` (towards higher columns), ``"left"`` or ``"unknown"``.
    coords : tuple of Axis
        The map's coordinates along its rows and columns.
    dims : (str, str) or None
        The map variable's dimensions in its file, for NetCDF maps.
    """

    water: npt.NDArray[np.bool_]
    north: str  # "up", "down" or "unknown" (no latitude and none said)
    east: str  # "right", "left" or "unknown"
    coords: tuple[Axis, ...] = ()
    dims: tuple[str, str] | None = None  # the variable's dimensions, for NetCDF maps

    @property
    def shape(self) -> tuple[int, int]:
        """The map's (rows, columns)."""
        rows, cols = self.water.shape
        return int(rows), int(cols)

    def coordinate(self, dim: str, names: tuple[str, ...], units: str) -> Axis | None:
        """The map's coordinate along ``dim`` that goes by one of ``names`` or
        has ``units`` (``"degrees_north"``, ``"degrees_east"``), or None."""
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


WATER_FLAGS = ("sea", "water", "ocean", "wet", "sea_water", "open_sea")


def load_map(settings: MapSettings, source: str = "<string>", currents: Any = None) -> MapData:
    """The map a scenario names, read and checked: its water cells, where
    north and east are, and its coordinates. ``currents`` are the scenario's
    current settings, for a map that is water where they are defined."""
    path = settings.file
    coords: tuple[Axis, ...] = ()
    dims: tuple[str, str] | None = None
    suffix = path.suffix.lower()
    attrs: dict[str, Any] = {}
    try:
        # A pipe has no name to tell its format by; the engine reads maps
        # from pipes as CSV, and so does this.
        if suffix in (".csv", ".txt") or is_stream(path):
            values: np.ndarray = read_csv_map(path)
        elif suffix == ".npy":
            values = np.load(path, allow_pickle=False)
        elif settings.water == "finite":
            values, coords, dims = _map_from_currents(settings, source, currents)
        else:
            values, coords, dims, attrs = _map_from_dataset(settings, source)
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
        if settings.water == "positive":
            water = values > 0
        elif settings.water == "zero":
            water = values == 0
        elif settings.water == "finite":
            water = np.isfinite(values)
        elif settings.water == "flags":
            meanings = str(attrs.get("flag_meanings", "")).split()
            flags = np.atleast_1d(np.asarray(attrs.get("flag_values", [])))
            wet = [
                v
                for v, m in zip(flags.tolist(), meanings, strict=False)
                if m.lower() in WATER_FLAGS
            ]
            water = np.isin(values, wet)
        else:
            water = values == 1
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


def _map_from_currents(
    settings: MapSettings, source: str, currents: Any
) -> tuple[np.ndarray, tuple[Axis, ...], tuple[str, str]]:
    """Finite where the currents' first record (at their depth) is."""
    assert settings.variable is not None
    time = getattr(currents, "time", "time")
    depth = getattr(currents, "depth", None)
    with open_dataset(settings.file, decode_times=False) as dataset:
        array = dataset[settings.variable]
        if time in array.dims:
            array = array.isel({time: 0})
        for dim in [str(d) for d in array.dims]:
            if array.ndim <= 2:
                break
            if _is_latitude(array, dim) or _is_longitude(array, dim):
                continue  # the map's own, in whichever place they stand
            coord = array.coords.get(dim)
            if coord is not None and coord.ndim == 1 and coord.dtype.kind in "iuf":
                levels = np.abs(np.asarray(coord.values, dtype=np.float64))
                wanted = 0.0 if depth is None else abs(float(depth))
                array = array.isel({dim: int(np.argmin(np.abs(levels - wanted)))})
            elif array.sizes[dim] == 1:
                array = array.isel({dim: 0})
        if array.ndim != 2:
            extra = [
                str(d)
                for d in array.dims
                if not (_is_latitude(array, str(d)) or _is_longitude(array, str(d)))
            ]
            raise ScenarioError(
                f"{settings.variable!r} in {settings.file.name} has dimensions {array.dims}; "
                "a map from the currents needs two besides time and one level"
                + (f" (cannot use {', '.join(extra)})" if extra and array.ndim > 2 else ""),
                key="map.from",
                file=source,
            )
        rows = [d for d in array.dims if _is_latitude(array, str(d))]
        if rows and rows[0] != array.dims[0]:
            array = array.transpose(rows[0], *[d for d in array.dims if d != rows[0]])
        row_dim, col_dim = (str(d) for d in array.dims)
        for coord in array.coords.values():
            if coord.ndim == 1 and coord.dims[0] == col_dim and coord.dtype.kind in "iuf":
                turn = wrap_order(coord.values) if not _is_latitude(array, col_dim) else None
                if turn is not None:
                    # As the currents are read: the same grid, rolled.
                    array = array.isel({col_dim: turn})
                break
        axes = tuple(
            Axis(
                name=str(name),
                dim="row" if coord.dims[0] == row_dim else "col",
                values=np.asarray(coord.values),
                attrs=dict(coord.attrs),
            )
            for name, coord in array.coords.items()
            if coord.ndim == 1 and coord.dims[0] in (row_dim, col_dim) and coord.dtype.kind in "iuf"
        )
        return np.asarray(array.values, dtype=np.float64), axes, (row_dim, col_dim)


def _is_longitude(array: Any, dim: str) -> bool:
    coord = array.coords.get(dim)
    if coord is None:
        return dim.lower() in LONGITUDE_NAMES
    return (
        str(coord.name).lower() in LONGITUDE_NAMES
        or coord.attrs.get("standard_name") == "longitude"
        or str(coord.attrs.get("units", "")).lower() in ("degrees_east", "degree_east", "degrees_e")
    )


def _is_latitude(array: Any, dim: str) -> bool:
    coord = array.coords.get(dim)
    if coord is None:
        return dim.lower() in LATITUDE_NAMES
    return (
        str(coord.name).lower() in LATITUDE_NAMES
        or coord.attrs.get("standard_name") == "latitude"
        or str(coord.attrs.get("units", "")).lower()
        in ("degrees_north", "degree_north", "degrees_n")
    )


def _map_from_dataset(
    settings: MapSettings, source: str
) -> tuple[np.ndarray, tuple[Axis, ...], tuple[str, str], dict[str, Any]]:
    assert settings.variable is not None
    with open_dataset(settings.file, decode_times=False) as dataset:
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
        return np.asarray(array.values), tuple(axes), (row_dim, col_dim), dict(array.attrs)


# --- Converting velocities ----------------------------------------------------


def metric_sizes(grid: MapData) -> tuple[Field, Field] | None:
    """(north-south, east-west) sizes in metres of the map's cells (rows x
    cols) from its latitude and longitude, on the sphere of
    `geometry.EARTH_RADIUS`; None for a map without both coordinates."""
    lat = grid.coordinate("row", LATITUDE_NAMES, "degrees_north")
    lon = grid.coordinate("col", LONGITUDE_NAMES, "degrees_east")
    if lat is None or lon is None or lat.values.size < 2 or lon.values.size < 2:
        return None
    return cell_sizes(lat.values, lon.values)


@dataclasses.dataclass(frozen=True)
class Frame:
    """How a velocity in the scenario's units becomes the engine's (row, col).

    ``row_scale`` and ``col_scale`` are engine units per scenario unit: one
    number for a map with one cell size, or a column of one value per row
    (rows x 1) where the cell size comes from latitude and longitude.
    ``metric`` says whether scenario units are metres per second.

    Attributes
    ----------
    row_scale, col_scale : float or ndarray of float64, shape (rows, 1)
        Engine units per scenario unit along the rows and the columns.
    north_to_row : float
        -1: north is up (towards row 0); +1: down.
    east_to_col : float
        +1: east is towards higher columns; -1: towards column 0.
    metric : bool
        Whether scenario units are metres per second.
    """

    row_scale: Any
    col_scale: Any
    north_to_row: float  # -1: north is up (towards row 0), +1: down
    east_to_col: float
    metric: bool = False

    @staticmethod
    def of(
        scenario: Scenario, grid: MapData, north: str | None = None, speeds: bool = False
    ) -> Frame:
        """The frame of a forcing of the scenario on ``grid``. ``speeds``:
        the values carry units of speed (converted to m/s already), so on a
        latitude/longitude map without map.cell_size the cell sizes come from
        its coordinates; values without units keep the scenario's reading
        (m/s with map.cell_size and run.seconds_per_step, else cells)."""
        row_scale: Any = 1.0
        col_scale: Any = 1.0
        metric = False
        seconds = scenario.run.seconds_per_step
        if scenario.physical_units:
            assert scenario.map.cell_size is not None and seconds is not None
            row_scale = col_scale = seconds / (scenario.map.cell_size * scenario.engine.dt)
            metric = True
        elif seconds is not None and speeds:
            sizes = metric_sizes(grid)
            if sizes is not None:
                # Every column of a row has one size on a regular grid.
                north_south, east_west = sizes
                row_scale = seconds / (north_south[:, :1] * scenario.engine.dt)
                col_scale = seconds / (east_west[:, :1] * scenario.engine.dt)
                metric = True
        north = north or grid.north
        return Frame(
            row_scale=row_scale,
            col_scale=col_scale,
            north_to_row=1.0 if north == "down" else -1.0,
            east_to_col=-1.0 if grid.east == "left" else 1.0,
            metric=metric,
        )

    @property
    def uniform(self) -> bool:
        """Whether one scale serves every cell (a velocity the same on every
        cell is then one engine vector)."""
        return np.ndim(self.row_scale) == 0 and np.ndim(self.col_scale) == 0

    def engine(self, east: Any, north: Any) -> tuple[Any, Any]:
        """(row, col) components in engine units of an (east, north) velocity."""
        return (
            self.north_to_row * (self.row_scale * north),
            self.east_to_col * (self.col_scale * east),
        )

    def engine_components(self, row: Any, col: Any) -> tuple[Any, Any]:
        """Engine units of a velocity given as (row, col) components."""
        return self.row_scale * row, self.col_scale * col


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
    weight * f[index + 1]; weight 0 means f[index] exactly.

    Attributes
    ----------
    index : int
        The record at or before the time.
    weight : float
        How far the time is towards the next record, in [0, 1).
    """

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
    """``first`` and ``second`` mixed as ``bracket`` says: ``first`` itself
    for weight 0, so a time on a record gives that record exactly."""
    if bracket.weight == 0.0:
        return first
    return (1.0 - bracket.weight) * first + bracket.weight * second


def describe_time(scenario: Scenario, seconds: float) -> str:
    """A time of the run as messages say it: its date (to the second) when
    the scenario has a start time, else seconds from the start."""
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
    np.copyto(row, 0.0, where=land)
    np.copyto(col, 0.0, where=land)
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
