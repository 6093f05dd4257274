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
import datetime
import importlib.util
import pathlib
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .scenario import (
    CurrentSettings,
    MapSettings,
    Scenario,
    ScenarioError,
    WindSettings,
)

if TYPE_CHECKING:
    import xarray as xr

Field = npt.NDArray[np.float64]

LATITUDE_NAMES = ("lat", "latitude", "nav_lat", "y_lat")
LONGITUDE_NAMES = ("lon", "longitude", "nav_lon", "x_lon")


class ForcingFileError(ValueError):
    """A forcing or map file that cannot be opened or read."""


def missing_extra(extra: str, what: str) -> ImportError:
    return ImportError(
        f"{what} needs the optional dependencies of brinelark's "
        f"'{extra}' extra: pip install 'brinelark[{extra}]'"
    )


def open_dataset(path: pathlib.Path) -> xr.Dataset:
    """Opens any file xarray can read; a folder is taken as a Zarr store."""
    import xarray

    try:
        dataset: xarray.Dataset
        if path.is_dir():
            if importlib.util.find_spec("zarr") is None:
                raise missing_extra("zarr", f"reading {path.name}")
            dataset = xarray.open_dataset(path, engine="zarr", chunks=None)
            return dataset
        if path.suffix.lower() in (".nc", ".nc4", ".cdf", ".netcdf") and not any(
            importlib.util.find_spec(name) for name in ("netCDF4", "h5netcdf")
        ):
            raise missing_extra("netcdf", f"reading {path.name}")
        dataset = xarray.open_dataset(path)
        return dataset
    except ImportError:
        raise
    except Exception as error:
        raise ForcingFileError(f"cannot open {path}: {_unreadable(error)}") from None


def _unreadable(error: Exception) -> str:
    """Why a file did not open, in one line: xarray's words for a file no
    reader knows run to three lines with links."""
    said = str(error)
    if "match in any of xarray's currently installed IO backends" in said:
        return "it is not a NetCDF file, nor any other format xarray reads here"
    return " ".join(said.split()) or type(error).__name__


def npz_array(arrays: Any, name: str, path: pathlib.Path, key: str, source: str) -> np.ndarray:
    """Array ``name`` of an open ``.npz`` file; one that needs unpickling
    (an object array) or cannot be read is refused naming the file and key."""
    try:
        return np.asarray(arrays[name])
    except ValueError as error:
        if "allow_pickle" in str(error):
            message = f"{path.name}: {name!r} holds Python objects, not numbers"
        else:
            message = f"{path.name}: cannot read {name!r}: {' '.join(str(error).split())}"
        raise ScenarioError(message, key=key, file=source) from None
    except Exception as error:
        raise ScenarioError(
            f"{path.name}: cannot read {name!r}: {_unreadable(error)}", key=key, file=source
        ) from None


def variable_names(path: pathlib.Path) -> set[str]:
    """The names of the arrays a file holds (data variables and coordinates)."""
    if path.suffix.lower() == ".npz":
        try:
            with np.load(path, allow_pickle=False) as arrays:
                return set(arrays.files)
        except Exception as error:
            raise ForcingFileError(f"cannot open {path}: {_unreadable(error)}") from None
    with open_dataset(path) as dataset:
        return {str(name) for name in dataset.variables}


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


def _numbers(array: Any, name: str, key: str, source: str) -> None:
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


def _direction(axis: Axis | None, rising: str, falling: str, key: str, source: str) -> str:
    if axis is None:
        return "unknown"
    values = np.asarray(axis.values, dtype=float)
    if values.size < 2:
        return "unknown"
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
        if suffix in (".csv", ".txt"):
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
    north = _direction(
        found.coordinate("row", LATITUDE_NAMES, "degrees_north"),
        "down",
        "up",
        "map.file",
        source,
    )
    east = _direction(
        found.coordinate("col", LONGITUDE_NAMES, "degrees_east"),
        "right",
        "left",
        "map.file",
        source,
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


class OutsideTimes(ScenarioError):
    """A step asks for forcing before the first or after the last time given."""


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


# --- Forcing -------------------------------------------------------------------


class Wind:
    """The wind the engine reads at each step; ``at`` is None when the engine
    draws it at reset."""

    def __init__(self, scenario: Scenario, grid: MapData) -> None:
        self.scenario = scenario
        settings: WindSettings = scenario.wind
        self.kind = settings.kind
        self.times: npt.NDArray[np.float64] | None = None
        self.values: npt.NDArray[np.float64] = np.zeros((0, 2))
        source = scenario.origin
        frame = Frame.of(scenario, grid)
        if settings.kind == "drawn":
            return
        if settings.kind == "file":
            assert settings.file is not None
            east, north, times = _wind_series_from_file(settings, source)
            self.times = seconds_from_start(times, scenario.start_time64, "wind.time", source)
            if scenario.run.seconds_per_step is None:
                raise ScenarioError(
                    "a wind series needs run.seconds_per_step",
                    key="wind.file",
                    file=source,
                )
            if grid.north == "unknown":
                raise ScenarioError(
                    "east and north wind on a map without latitude needs "
                    "map.north = 'up' or 'down'",
                    key="map.north",
                    file=source,
                )
        else:
            pairs = np.array(settings.values, dtype=np.float64).reshape(-1, 2)
            east, north = pairs[:, 0], pairs[:, 1]
            if settings.kind == "series":
                raw = np.array(
                    [
                        np.datetime64(t, "ns") if isinstance(t, datetime.datetime) else t
                        for t in settings.times
                    ]
                )
                self.times = seconds_from_start(raw, scenario.start_time64, "wind.time", source)
        if settings.components == "engine":
            # The pairs were given as (row, col), not (east, north).
            rows, cols = frame.scale * east, frame.scale * north
        else:
            rows, cols = frame.engine(east, north)
        values = np.stack(
            [np.asarray(rows, dtype=np.float64), np.asarray(cols, dtype=np.float64)],
            axis=1,
        )
        if not np.all(np.isfinite(values)):
            bad = int(np.argmax(~np.all(np.isfinite(values), axis=1)))
            when = (
                describe_time(scenario, float(self.times[bad]))
                if self.times is not None
                else "the start"
            )
            raise ScenarioError(
                f"the wind is not a finite number at {when}", key="wind", file=source
            )
        self.values = values

    @property
    def varies(self) -> bool:
        return self.times is not None and self.times.size > 1

    def state(self, seconds: float) -> Bracket | None:
        if self.kind == "drawn":
            return None
        return bracket_within(
            self.scenario,
            self.times,
            seconds,
            "the wind series covers",
            key="wind.time" if self.kind == "series" else "wind.file",
        )

    def at(self, seconds: float) -> Field | None:
        state = self.state(seconds)
        if state is None:
            return None
        second = self.values[min(state.index + 1, len(self.values) - 1)]
        return np.asarray(interpolate(state, self.values[state.index], second), dtype=np.float64)


def _wind_series_from_file(
    settings: WindSettings, source: str
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    assert settings.file is not None
    with open_dataset(settings.file) as dataset:
        arrays = []
        for key, name in (("wind.u", settings.u), ("wind.v", settings.v)):
            array = dataset[name]
            _numbers(array, name, key, source)
            if array.ndim != 1 or array.dims[0] != settings.time:
                raise ScenarioError(
                    f"{name!r} must be a series along {settings.time!r}, has "
                    f"dimensions {array.dims}",
                    key=key,
                    file=source,
                )
            arrays.append(np.asarray(array.values, dtype=np.float64))
        if settings.time not in dataset.variables:
            raise ScenarioError(
                f"no time coordinate {settings.time!r} in {settings.file.name}",
                key="wind.time",
                file=source,
            )
        return arrays[0], arrays[1], np.asarray(dataset[settings.time].values)


class Currents:
    """The current fields the engine reads at each step, in map orientation
    (rows x cols) as (row component, column component); ``at`` is None for
    fields the engine generates."""

    def __init__(self, scenario: Scenario, grid: MapData) -> None:
        self.scenario = scenario
        self.grid = grid
        settings: CurrentSettings = scenario.currents
        self.kind = settings.kind
        self.times: npt.NDArray[np.float64] | None = None
        self.dataset: Any = None
        self.cache: dict[int, tuple[Field, Field]] = {}
        self.constant: tuple[Field, Field] | None = None
        source = scenario.origin
        frame = Frame.of(scenario, grid)
        shape = grid.shape
        if settings.kind in ("cellular", "triangular"):
            return
        if settings.kind == "uniform":
            first, second = settings.value
            if settings.components == "engine":
                row, col = frame.scale * first, frame.scale * second
            else:
                row, col = frame.engine(first, second)
            self.constant = self._masked(np.full(shape, row), np.full(shape, col))
            return
        assert settings.file is not None
        if settings.file.suffix.lower() == ".npz":
            with np.load(settings.file, allow_pickle=False) as arrays:
                fields = {}
                for key, name in (
                    ("currents.u", settings.u),
                    ("currents.v", settings.v),
                ):
                    fields[key] = npz_array(arrays, name, settings.file, key, source)
                    _numbers(fields[key], name, key, source)
                east = np.asarray(fields["currents.u"], dtype=np.float64)
                north = np.asarray(fields["currents.v"], dtype=np.float64)
            for key, array in (("currents.u", east), ("currents.v", north)):
                if array.shape != shape:
                    raise ScenarioError(
                        f"{settings.file.name} holds a {array.shape} field, the map is {shape}",
                        key=key,
                        file=source,
                    )
            if grid.north == "unknown":
                raise ScenarioError(
                    "east and north currents on a map without latitude need "
                    "map.north = 'up' or 'down'",
                    key="map.north",
                    file=source,
                )
            self.frame = frame
            self.constant = self._checked(east, north, None)
            return
        self._open_series(settings, frame, source)

    def _open_series(self, settings: CurrentSettings, frame: Frame, source: str) -> None:
        assert settings.file is not None
        dataset = open_dataset(settings.file)
        self.dataset = dataset
        u, v = dataset[settings.u], dataset[settings.v]
        _numbers(u, settings.u, "currents.u", source)
        _numbers(v, settings.v, "currents.v", source)
        if u.dims != v.dims:
            raise ScenarioError(
                f"{settings.u!r} and {settings.v!r} have different dimensions "
                f"{u.dims} and {v.dims}",
                key="currents.v",
                file=source,
            )
        spatial = [str(d) for d in u.dims if d != settings.time]
        if len(spatial) != 2 or len(u.dims) not in (2, 3):
            raise ScenarioError(
                f"{settings.u!r} has dimensions {u.dims}; currents need two map "
                f"dimensions and optionally {settings.time!r}",
                key="currents.u",
                file=source,
            )
        if self.grid.dims is not None and set(spatial) == set(self.grid.dims):
            spatial = list(self.grid.dims)
        order = ([settings.time] if settings.time in u.dims else []) + spatial
        u, v = u.transpose(*order), v.transpose(*order)
        if tuple(u.shape[-2:]) != self.grid.shape:
            raise ScenarioError(
                f"the currents are {tuple(u.shape[-2:])} cells, the map is {self.grid.shape}",
                key="currents.u",
                file=source,
            )
        # Align with the map: a coordinate stored the other way round is turned
        # over; one that does not match the map's is refused.
        north = self.grid.north
        flips = []
        for axis_index, dim_name, names, units in (
            (0, "row", LATITUDE_NAMES, "degrees_north"),
            (1, "col", LONGITUDE_NAMES, "degrees_east"),
        ):
            coord = _dataset_axis(u, spatial[axis_index], dim_name, names, units)
            mine = self.grid.coordinate(dim_name, names, units)
            if coord is None:
                continue
            if mine is None:
                if dim_name == "row" and north == "unknown":
                    north = _direction(coord, "down", "up", "currents.file", source)
                continue
            theirs = np.asarray(coord.values, dtype=float)
            ours = np.asarray(mine.values, dtype=float)
            if np.allclose(theirs, ours):
                continue
            if np.allclose(theirs[::-1], ours):
                flips.append(spatial[axis_index])
                continue
            raise ScenarioError(
                f"the currents' {coord.name!r} does not match the map's {mine.name!r}",
                key="currents.file",
                file=source,
            )
        if north == "unknown":
            raise ScenarioError(
                "east and north currents on a map without latitude need map.north = 'up' or 'down'",
                key="map.north",
                file=source,
            )
        for dim in flips:
            u = u.isel({dim: slice(None, None, -1)})
            v = v.isel({dim: slice(None, None, -1)})
        self.frame = Frame.of(self.scenario, self.grid, north)
        self.u, self.v = u, v
        if settings.time in u.dims:
            if settings.time not in dataset.variables:
                raise ScenarioError(
                    f"no time coordinate {settings.time!r} in {settings.file.name}",
                    key="currents.time",
                    file=source,
                )
            if self.scenario.run.seconds_per_step is None:
                raise ScenarioError(
                    "currents that change in time need run.seconds_per_step",
                    key="currents.file",
                    file=source,
                )
            self.times = seconds_from_start(
                np.asarray(dataset[settings.time].values),
                self.scenario.start_time64,
                "currents.time",
                source,
            )
        else:
            self.constant = self._checked(
                np.asarray(u.values, dtype=np.float64),
                np.asarray(v.values, dtype=np.float64),
                None,
            )
            self.close()

    def close(self) -> None:
        if self.dataset is not None:
            self.dataset.close()
            self.dataset = None

    def _masked(self, row: Field, col: Field) -> tuple[Field, Field]:
        land = ~self.grid.water
        row, col = np.array(row, dtype=np.float64), np.array(col, dtype=np.float64)
        row[land] = 0.0
        col[land] = 0.0
        return row, col

    def _checked(self, east: Field, north: Field, seconds: float | None) -> tuple[Field, Field]:
        """Engine fields of one time: NaN on land becomes 0, NaN (or an
        infinity) on water is refused."""
        bad = ~(np.isfinite(east) & np.isfinite(north))
        land = ~self.grid.water
        wet_bad = bad & ~land
        if np.any(wet_bad):
            row, col = (int(i) for i in np.argwhere(wet_bad)[0])
            when = "" if seconds is None else f" at {describe_time(self.scenario, seconds)}"
            raise ScenarioError(
                f"the current is {east[row, col]}, {north[row, col]} (not a number) "
                f"on water cell (row {row}, col {col}){when}",
                key="currents.file",
                file=self.scenario.origin,
            )
        east = np.where(bad, 0.0, east)
        north = np.where(bad, 0.0, north)
        row_field, col_field = self.frame.engine(east, north)
        return self._masked(row_field, col_field)

    def _slice(self, index: int) -> tuple[Field, Field]:
        found = self.cache.get(index)
        if found is None:
            assert self.times is not None
            time = self.scenario.currents.time
            east = np.asarray(self.u.isel({time: index}).values, dtype=np.float64)
            north = np.asarray(self.v.isel({time: index}).values, dtype=np.float64)
            found = self._checked(east, north, float(self.times[index]))
            # The series is read forward; two slices bracket any step.
            self.cache = {k: f for k, f in self.cache.items() if k >= index - 1}
            self.cache[index] = found
        return found

    @property
    def varies(self) -> bool:
        return self.times is not None and self.times.size > 1

    def state(self, seconds: float) -> Bracket | None:
        if self.kind in ("cellular", "triangular"):
            return None
        return bracket_within(
            self.scenario,
            self.times,
            seconds,
            "the currents cover",
            key="currents.file",
        )

    def at(self, seconds: float) -> tuple[Field, Field] | None:
        state = self.state(seconds)
        if state is None:
            return None
        if self.constant is not None:
            return self.constant
        first = self._slice(state.index)
        if state.weight == 0.0:
            return first
        second = self._slice(state.index + 1)
        return (
            interpolate(state, first[0], second[0]),
            interpolate(state, first[1], second[1]),
        )


def _dataset_axis(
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
