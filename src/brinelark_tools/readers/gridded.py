"""Gridded forcing as ocean and weather models write it: the eastward and
northward components of a velocity on a regular latitude/longitude grid of
their own, along time, perhaps with a vertical dimension, packed, in any
units of speed, over one file or many.

`GriddedPair` opens such a pair of variables and hands out each record as
(east, north) in metres per second (or in the engine's cells, for a file
that says so) on the map's cells, in the map's orientation:

- the variables are the ones named, or found by CF ``standard_name`` and
  then by common short names;
- a vertical dimension is read at the level nearest the surface, or the
  one nearest the depth asked for;
- a grid that is the map's own within `SAME_GRID` of a cell is read as it
  is (turned over where it runs the other way); any other is interpolated
  bilinearly onto the map's cell centres, once per record, across the 0 or
  the 180 meridian, and refused where it does not cover the map;
- a map cell whose four surrounding forcing points include land or fill
  values takes the bilinear mean of the valid ones (their weights scaled
  to sum to one); one with none valid is refused, naming the cell.
"""

from __future__ import annotations

import functools
import re
import threading
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ..errors import ScenarioError, missing_extra
from ..files import open_series
from ..forcing import LATITUDE_NAMES, LONGITUDE_NAMES, describe_time
from ..geometry import wrap_order

if TYPE_CHECKING:
    import pathlib

    from ..forcing import MapData
    from ..scenario import Scenario

Field = npt.NDArray[np.float64]
"""A field over the map's cells, rows x cols (float64)."""

SAME_GRID = 1e-3
"""How far (in cells of the map) a forcing grid's points may lie from the
map's cell centres and still be taken as the map's own grid."""

#: CF standard names of the eastward and northward components, by role, in
#: the order they are looked for (those along a grid's axes last).
STANDARD_NAMES = {
    "currents": (
        ("eastward_sea_water_velocity", "surface_eastward_sea_water_velocity"),
        ("northward_sea_water_velocity", "surface_northward_sea_water_velocity"),
        # Along the grid's axes: east and north on a grid that is not rotated.
        ("x_sea_water_velocity",),
        ("y_sea_water_velocity",),
    ),
    "wind": (("eastward_wind",), ("northward_wind",), ("x_wind",), ("y_wind",)),
}
#: Common short names of the eastward and northward components, by role.
SHORT_NAMES = {
    "currents": (("uo", "u", "water_u"), ("vo", "v", "water_v")),
    "wind": (("u10", "u"), ("v10", "v")),
}
#: Names a file's vertical coordinate goes by.
VERTICAL_NAMES = ("depth", "deptht", "depthu", "depthv", "lev", "level", "z", "height", "altitude")
#: Units of a file already in the engine's cells per unit of dt.
CELLS = ("cells", "cell", "1")  # units of a file already in the engine's cells per unit of dt


def _names_by_standard(dataset: Any, wanted: tuple[str, ...]) -> list[str]:
    return [
        str(name)
        for name, variable in dataset.data_vars.items()
        if variable.attrs.get("standard_name") in wanted
    ]


def rotated_mapping(dataset: Any, name: str) -> str | None:
    """The grid mapping variable that puts ``name`` on a rotated pole grid,
    or None: x and y components along such a grid's axes are not east and
    north."""
    variable = dataset[name]
    written = str(variable.attrs.get("grid_mapping", ""))
    # The short form names one variable; the extended one "crs: lat lon ...".
    tokens = written.split()
    mappings = [t[:-1] for t in tokens if t.endswith(":")] or tokens[:1]
    for mapping in mappings:
        if mapping in dataset.variables and (
            dataset[mapping].attrs.get("grid_mapping_name") == "rotated_latitude_longitude"
        ):
            return mapping
    for coord in variable.coords.values():
        if coord.attrs.get("standard_name") in ("grid_latitude", "grid_longitude"):
            return str(coord.name)
    return None


def find_variables(
    dataset: Any,
    role: str,
    file_name: str,
    key: str,
    source: str,
    given: tuple[str | None, str | None] = (None, None),
) -> tuple[str, str]:
    """The (eastward, northward) variables of ``role`` in ``dataset``, by CF
    standard name first (east/north names before grid-axis ones), then by
    short name; two candidates for one component are refused, listing them."""
    names = STANDARD_NAMES[role]
    # Components along a rotated grid's axes are passed over, by standard
    # name and by short name alike.
    rotated: dict[str, str] = {}
    for axis_names in names[2:]:
        for name in _names_by_standard(dataset, axis_names):
            mapping = rotated_mapping(dataset, name)
            if mapping is not None:
                rotated[name] = mapping
    for pair in ((names[0], names[1]), (names[2], names[3])):
        chosen: list[str | None] = []
        for component, wanted, named in zip(("u", "v"), pair, given, strict=True):
            if named is not None:
                chosen.append(named)
                continue
            candidates = [n for n in _names_by_standard(dataset, wanted) if n not in rotated]
            if len(candidates) > 1:
                raise ScenarioError(
                    f"{file_name} holds {len(candidates)} candidates for the {role}' "
                    f"{'eastward' if component == 'u' else 'northward'} component "
                    f"({', '.join(candidates)}); name one with {key}.{component}",
                    key=f"{key}.{component}",
                    file=source,
                )
            chosen.append(candidates[0] if candidates else None)
        if chosen[0] and chosen[1]:
            return chosen[0], chosen[1]
    chosen = []
    for component, wanted, named in zip(("u", "v"), SHORT_NAMES[role], given, strict=True):
        if named is not None:
            chosen.append(named)
            continue
        candidates = [n for n in wanted if n in dataset.data_vars and n not in rotated]
        if len(candidates) > 1:
            raise ScenarioError(
                f"{file_name} holds {len(candidates)} candidates for the {role}' "
                f"{'eastward' if component == 'u' else 'northward'} component "
                f"({', '.join(candidates)}); name one with {key}.{component}",
                key=f"{key}.{component}",
                file=source,
            )
        chosen.append(candidates[0] if candidates else None)
    if chosen[0] and chosen[1]:
        return chosen[0], chosen[1]
    if rotated:
        name, mapping = next(iter(rotated.items()))
        raise ScenarioError(
            f"{name!r} in {file_name} is along the axes of the rotated grid of {mapping!r}, "
            f"not eastward or northward; name east and north components with {key}.u "
            f"and {key}.v",
            key=f"{key}.u",
            file=source,
        )
    held = ", ".join(sorted(str(n) for n in dataset.data_vars)) or "none"
    raise ScenarioError(
        f"found no eastward and northward {role} in {file_name} by standard name "
        f"or by name (it holds {held}); name them with {key}.u and {key}.v",
        key=f"{key}.u",
        file=source,
    )


# --- Units ------------------------------------------------------------------------


@functools.cache
def _registry() -> Any:
    try:
        import pint
    except ImportError:
        raise missing_extra("netcdf", "reading the units of forcing files") from None
    return pint.UnitRegistry()


def _pint_spelling(units: str) -> str:
    text = units.strip().replace(" per ", "/")
    # UDUNITS writes powers as a number after the unit (m s-1, m2 s-2) and
    # products with blanks or dots.
    text = re.sub(r"(?<=[A-Za-z])\^?(-?\d+)", r"**\1", text)
    return re.sub(r"(?<=[\w)])[ .]+(?=[A-Za-z(])", " * ", text)


@functools.cache
def _speed_factor(units: str) -> float | None:
    registry = _registry()
    try:
        quantity = registry.Quantity(1.0, _pint_spelling(units))
    except Exception:
        return None
    if not quantity.check("[length] / [time]"):
        return None
    return float(quantity.to("m/s").magnitude)


def speed_factor(
    units: Any, name: str, key: str, source: str, file_name: str = ""
) -> float | str | None:
    """Metres per second in one unit of ``units``; "cells" for values in
    the engine's cells; None for a variable without units. Units that are
    not a speed are refused, naming the variable, its file (``file_name``,
    when given) and the unit."""
    if units is None:
        return None
    text = str(units).strip()
    if text.lower() in CELLS:
        return "cells"
    factor = _speed_factor(text)
    if factor is None:
        raise ScenarioError(
            f"{name!r}{f' in {file_name}' if file_name else ''} has units {text!r}, "
            "which are not a speed (m s-1, cm s-1, knots, km h-1, "
            "...) nor 'cells'",
            key=key,
            file=source,
        )
    return factor


# --- Time -------------------------------------------------------------------------------

_REFERENCE = re.compile(r"^\s*([A-Za-z]+)\s+(since|after|from|ref|@)\s+(.+?)\s*$")


def _time_factor(units: str) -> float | None:
    registry = _registry()
    try:
        quantity = registry.Quantity(1.0, _pint_spelling(units))
    except Exception:
        return None
    if not quantity.check("[time]"):
        return None
    return float(quantity.to("s").magnitude)


def seconds_of(
    coord: Any, start: np.datetime64 | None, key: str, source: str, name: str
) -> npt.NDArray[np.float64]:
    """The times of a forcing's time coordinate as seconds from the run's
    start: dates in any CF calendar, durations (``units = "hours"``) from
    the start, reference times (``"hours since 2024-01-01"``, or UDUNITS'
    ``after``/``from``); numbers without units are seconds. NaT and
    units that are not times are refused."""
    import cftime  # type: ignore[import-untyped]

    values = np.asarray(coord.values)
    if values.dtype.kind == "i" and np.any(values == np.iinfo(np.int64).min):
        # How xarray writes NaT among numbers.
        where = int(np.argmax(values == np.iinfo(np.int64).min))
        raise ScenarioError(f"time {where} of {name!r} is not a time (NaT)", key=key, file=source)
    attrs = dict(coord.attrs)
    encoding = dict(getattr(coord, "encoding", {}))
    units = attrs.get("units")
    calendar = str(attrs.get("calendar", encoding.get("calendar", "standard")))
    if values.dtype.kind in "iuf" and units is not None:
        found = _REFERENCE.match(str(units))
        if found:
            unit, _, reference = found.groups()
            try:
                values = cftime.num2date(
                    values, f"{unit} since {reference}", calendar, only_use_cftime_datetimes=True
                )
            except Exception as error:
                raise ScenarioError(
                    f"cannot read the times of {name!r} ({units!r}, calendar {calendar!r}): "
                    f"{error}",
                    key=key,
                    file=source,
                ) from None
        else:
            factor = _time_factor(str(units))
            if factor is None:
                raise ScenarioError(
                    f"the times of {name!r} have units {units!r}, which are not a time "
                    "('hours', 'seconds since 2024-01-01', ...)",
                    key=key,
                    file=source,
                )
            values = values.astype(np.float64) * factor
    if values.dtype.kind == "M":
        missing = np.isnat(values)
    elif values.dtype.kind == "f":
        missing = np.isnan(values)
    elif values.dtype.kind == "O":
        missing = np.array([v is None or v != v for v in values.ravel()], dtype=bool)
    else:
        missing = np.zeros(values.shape, dtype=bool)
    if np.any(missing):
        where = int(np.argmax(missing))
        raise ScenarioError(f"time {where} of {name!r} is not a time (NaT)", key=key, file=source)
    if values.dtype.kind == "O":
        if start is None:
            raise ScenarioError("dated forcing times need run.start_time", key=key, file=source)
        reference = np.datetime_as_string(start, unit="us").replace("T", " ")
        first = values.ravel()[0]
        kind = getattr(first, "calendar", calendar) or calendar
        try:
            seconds = cftime.date2num(list(values.ravel()), f"seconds since {reference}", kind)
        except Exception as error:
            raise ScenarioError(
                f"cannot read the times of {name!r} (calendar {kind!r}): {error}",
                key=key,
                file=source,
            ) from None
        return np.asarray(seconds, dtype=np.float64).reshape(values.shape)
    from ..forcing import seconds_from_start

    return seconds_from_start(values, start, key, source)


# --- Grids --------------------------------------------------------------------------


def _coordinate(array: Any, dim: str, names: tuple[str, ...], standard: str) -> Any | None:
    for name, coord in array.coords.items():
        if coord.ndim == 1 and coord.dims[0] == dim and coord.dtype.kind in "iuf":
            units = str(coord.attrs.get("units", ""))
            if (
                str(name).lower() in names
                or coord.attrs.get("standard_name") == standard
                or units.startswith(f"degree{'s' if units.startswith('degrees') else ''}_")
                and units.endswith("N" if standard == "latitude" else "E")
                or units in (f"degrees_{'north' if standard == 'latitude' else 'east'}",)
            ):
                return coord
    return None


def _is_vertical(array: Any, dim: str) -> bool:
    coord = array.coords.get(dim)
    if dim.lower() in VERTICAL_NAMES:
        return True
    if coord is None:
        return False
    attrs = coord.attrs
    return (
        attrs.get("axis") == "Z"
        or "positive" in attrs
        or attrs.get("standard_name") in ("depth", "height", "altitude")
    )


@functools.cache
def _bilinear(
    source: tuple[float, ...], target: tuple[float, ...], periodic: bool
) -> tuple[npt.NDArray[np.intp], Field]:
    # Lower neighbour and weight of the upper one, on increasing points.
    points = np.asarray(source)
    wanted = np.asarray(target)
    if periodic:
        points = np.append(points, points[0] + 360.0)
    lower = np.clip(np.searchsorted(points, wanted, side="right") - 1, 0, points.size - 2)
    weight = (wanted - points[lower]) / (points[lower + 1] - points[lower])
    return lower.astype(np.intp), np.clip(weight, 0.0, 1.0)


class Regrid:
    """Bilinear interpolation from a forcing grid onto the map's cell
    centres along one axis at a time: ``rows`` and ``cols`` give, for each
    map row and column, the lower forcing point and the weight of the next
    (on the forcing's own index, after any turning over)."""

    def __init__(
        self, rows: tuple[npt.NDArray[np.intp], Field], cols: tuple[npt.NDArray[np.intp], Field]
    ):
        self.row_index, self.row_weight = rows
        self.col_index, self.col_weight = cols

    def __call__(self, values: Field) -> Field:
        """The interpolated field of a forcing field with NaN where it has
        no value: the valid points' weighted mean, NaN where none of the
        four is valid. Worked out by `brinelark.regrid_bilinear` without the
        interpreter lock, in the arithmetic of the same on numpy arrays."""
        import brinelark

        return brinelark.regrid_bilinear(
            values, self.row_index, self.row_weight, self.col_index, self.col_weight
        )

    def record(
        self,
        east: Field,
        north: Field,
        water: Any,
        row_scale: Any,
        col_scale: Any,
        east_factor: float,
        north_factor: float,
    ) -> Any:
        """The `brinelark.CurrentRecord` `brinelark.CurrentRecord.from_velocities`
        makes of the interpolated ``east`` and ``north`` (each as `__call__`
        gives it), made in one pass over the map without them
        (`brinelark.CurrentRecord.from_regridded`)."""
        import brinelark

        return brinelark.CurrentRecord.from_regridded(
            east,
            north,
            self.row_index,
            self.row_weight,
            self.col_index,
            self.col_weight,
            water,
            row_scale,
            col_scale,
            east_factor,
            north_factor,
        )


def _uncovered(
    side: str, by: float, spacing: float, role: str, key: str, source: str
) -> ScenarioError:
    return ScenarioError(
        f"the {role} do not cover the map: its {side} edge lies {by:.4g} degrees "
        f"({by / spacing:.3g} {role} cells) beyond theirs",
        key=f"{key}.file",
        file=source,
    )


def _axis_plan(
    theirs: Field,
    ours: Field,
    which: str,
    role: str,
    key: str,
    source: str,
) -> tuple[str, Any]:
    """How the map's coordinate ``ours`` reads the forcing's ``theirs``:
    ("same", None), ("flip", None) or ("regrid", (order, lower, weight)) with
    ``order`` the forcing's points sorted increasing."""
    theirs = np.asarray(theirs, dtype=np.float64)
    ours = np.asarray(ours, dtype=np.float64)
    if which == "col":
        # Longitudes compared on one circle: the map's, unwrapped, and the
        # forcing's shifted by whole turns to start at or before the map's.
        ours = np.unwrap(ours, period=360.0)
        theirs = np.unwrap(theirs, period=360.0)
    cell = float(np.min(np.abs(np.diff(ours)))) if ours.size > 1 else 1.0
    if which == "col":
        turns = np.round((np.mean(theirs) - np.mean(ours)) / 360.0)
        theirs = theirs - 360.0 * turns
    if theirs.size == ours.size and cell > 0:
        if np.all(np.abs(theirs - ours) <= SAME_GRID * cell):
            return "same", None
        if np.all(np.abs(theirs[::-1] - ours) <= SAME_GRID * cell):
            return "flip", None
    steps = np.diff(theirs)
    if theirs.size < 2 or not (np.all(steps > 0) or np.all(steps < 0)):
        name = "latitude" if which == "row" else "longitude"
        raise ScenarioError(
            f"the {role}' {name} neither rises nor falls steadily", key=key, file=source
        )
    order = np.argsort(theirs)
    points = theirs[order]
    spacing = float(np.min(np.diff(points)))
    periodic = False
    if which == "col":
        periodic = abs((points[-1] - points[0]) + spacing - 360.0) < 1e-6 * 360.0
        if not periodic:
            # The map may lie a turn away from where the mean put it.
            low, high = float(ours.min()), float(ours.max())
            for shift in (0.0, 360.0, -360.0):
                if points[0] + shift - 1e-9 <= low and high <= points[-1] + shift + 1e-9:
                    points = points + shift
                    break
        else:
            ours = (ours - points[0]) % 360.0 + points[0]
    low, high = float(ours.min()), float(ours.max())
    tolerance = SAME_GRID * spacing
    if not periodic:
        sides = ("south", "north") if which == "row" else ("west", "east")
        if low < points[0] - tolerance:
            raise _uncovered(sides[0], points[0] - low, spacing, role, key, source)
        if high > points[-1] + tolerance:
            raise _uncovered(sides[1], high - points[-1], spacing, role, key, source)
    lower, weight = _bilinear(tuple(points), tuple(ours), periodic)
    return "regrid", (order, lower, weight)


class GriddedPair:
    """A pair of velocity variables read record by record onto the map.

    ``times``: seconds from the run's start of each record (None when the
    variables have no time dimension); ``record(i)`` the (east, north)
    fields of record ``i`` on the map's cells (rows x cols), NaN where the
    forcing has no value; ``factor`` metres per second per unit of the file
    (None: no units, "cells": the engine's units)."""

    def __init__(
        self,
        files: Sequence[pathlib.Path],
        names: tuple[str, str],
        time: str,
        depth: float | None,
        role: str,
        key: str,
        scenario: Scenario,
        grid: MapData,
    ) -> None:
        self.role, self.key = role, key
        self.scenario, self.grid = scenario, grid
        source = scenario.origin
        self.source = source
        self.lock = threading.Lock()
        self.dataset = open_series(files, time)
        try:
            self._open(files, names, time, depth)
        except BaseException:
            self.dataset.close()
            raise

    def _open(
        self,
        files: Sequence[pathlib.Path],
        names: tuple[str, str],
        time: str,
        depth: float | None,
    ) -> None:
        role, key, scenario = self.role, self.key, self.scenario
        source = self.source
        dataset = self.dataset
        self.file_name = files[0].name if len(files) == 1 else f"{files[0].name} and others"
        u_name, v_name = names
        for component, name in zip(("u", "v"), names, strict=True):
            if name not in dataset.variables:
                held = ", ".join(sorted(str(n) for n in dataset.data_vars)) or "none"
                raise ScenarioError(
                    f"no variable {name!r} in {self.file_name} (it holds {held})",
                    key=f"{key}.{component}",
                    file=source,
                )
        u, v = dataset[u_name], dataset[v_name]
        for component, name, array in (("u", u_name, u), ("v", v_name, v)):
            if array.dtype.kind not in "biuf":
                raise ScenarioError(
                    f"{name!r} must hold numbers, holds {array.dtype}",
                    key=f"{key}.{component}",
                    file=source,
                )
        if u.dims != v.dims:
            raise ScenarioError(
                f"{u_name!r} and {v_name!r} have different dimensions {u.dims} and {v.dims}",
                key=f"{key}.v",
                file=source,
            )
        self.u_name, self.v_name = u_name, v_name
        # Units: each component says its own.
        factors = [
            speed_factor(array.attrs.get("units"), name, f"{key}.{c}", source, self.file_name)
            for c, name, array in (("u", u_name, u), ("v", v_name, v))
        ]
        if factors[0] != factors[1] and ("cells" in factors or None in factors):
            raise ScenarioError(
                f"{u_name!r} and {v_name!r} have units {u.attrs.get('units')!r} and "
                f"{v.attrs.get('units')!r}",
                key=f"{key}.v",
                file=source,
            )
        self.factors = factors
        # Dimensions: time, one vertical level, and two of the map.
        dims = [str(d) for d in u.dims]
        selection: dict[str, Any] = {}
        self.time = time if time in dims else None
        vertical = [d for d in dims if d != time and _is_vertical(u, d)]
        if len(vertical) > 1:
            raise ScenarioError(
                f"{u_name!r} has more than one vertical dimension: {', '.join(vertical)}",
                key=f"{key}.u",
                file=source,
            )
        if vertical:
            selection[vertical[0]] = self._level(u, vertical[0], depth)
        elif depth is not None:
            raise ScenarioError(
                f"{u_name!r} has no vertical dimension to take depth {depth:g} from",
                key=f"{key}.depth",
                file=source,
            )
        spatial = [d for d in dims if d != time and d not in vertical]
        if len(spatial) != 2:
            extra = [d for d in spatial if d not in self._map_dims(u, spatial)]
            raise ScenarioError(
                f"{u_name!r} in {self.file_name} has dimensions {tuple(dims)}; {role} need two "
                "map dimensions, "
                f"optionally {time!r} and one vertical level"
                + (f" (cannot use {', '.join(extra)})" if len(spatial) > 2 else ""),
                key=f"{key}.u",
                file=source,
            )
        if self.time is not None and u.sizes[time] == 1:
            # One record is a field for the whole run, whatever its date.
            selection[time] = 0
            self.time = None
        if selection:
            u, v = u.isel(selection), v.isel(selection)
        self._place(u, v, spatial, time)
        if self.time is not None:
            if time not in dataset.variables:
                raise ScenarioError(
                    f"no time coordinate {time!r} in {self.file_name}",
                    key=f"{key}.time",
                    file=source,
                )
            self.times: npt.NDArray[np.float64] | None = seconds_of(
                dataset[time], scenario.start_time64, f"{key}.time", source, time
            )
            from ..forcing import seconds_from_start

            # Increasing, one or more: the checks of every series.
            seconds_from_start(self.times, None, f"{key}.time", source)
        else:
            self.times = None

    def _map_dims(self, array: Any, spatial: list[str]) -> list[str]:
        """The two of ``spatial`` that are the map's: those with latitude and
        longitude coordinates, else those the map's own file names, else the
        last two (where CF puts y and x)."""
        lat = [d for d in spatial if _coordinate(array, d, LATITUDE_NAMES, "latitude") is not None]
        lon = [
            d
            for d in spatial
            if d not in lat[:1] and _coordinate(array, d, LONGITUDE_NAMES, "longitude") is not None
        ]
        if lat and lon:
            return [lat[0], lon[0]]
        if self.grid.dims is not None and set(self.grid.dims) <= set(spatial):
            return list(self.grid.dims)
        return spatial[-2:]

    def _level(self, array: Any, dim: str, depth: float | None) -> int:
        coord = array.coords.get(dim)
        if coord is None or coord.ndim != 1:
            if array.sizes[dim] == 1 and depth is None:
                return 0
            raise ScenarioError(
                f"{dim!r} of {self.u_name!r} has no coordinate to choose a level by",
                key=f"{self.key}.depth",
                file=self.source,
            )
        values = np.abs(np.asarray(coord.values, dtype=np.float64))
        if depth is None:
            return int(np.argmin(values))
        return int(np.argmin(np.abs(values - abs(depth))))

    def _place(self, u: Any, v: Any, spatial: list[str], time: str) -> None:
        grid, key, source = self.grid, self.key, self.source
        lat_dim: Any = None
        lon_dim: Any = None
        lat = lon = None
        for dim in spatial:
            found = _coordinate(u, dim, LATITUDE_NAMES, "latitude")
            if found is not None and lat is None:
                lat_dim, lat = dim, found
                continue
            found = _coordinate(u, dim, LONGITUDE_NAMES, "longitude")
            if found is not None and lon is None:
                lon_dim, lon = dim, found
        if lat is None or lon is None:
            # Without coordinates the grid can only be the map's own.
            if grid.dims is not None and set(spatial) == set(grid.dims):
                spatial = list(grid.dims)
            lat_dim, lon_dim = spatial
        order = ([time] if time in u.dims else []) + [lat_dim, lon_dim]
        u, v = u.transpose(*order), v.transpose(*order)
        if lon is not None:
            turn = wrap_order(lon.values)
            if turn is not None:
                # Read as the same grid rolled to start after its gap.
                u, v = u.isel({lon_dim: turn}), v.isel({lon_dim: turn})
                lon = u.coords[lon.name]
        mine_lat = grid.coordinate("row", LATITUDE_NAMES, "degrees_north")
        mine_lon = grid.coordinate("col", LONGITUDE_NAMES, "degrees_east")
        self.regrid: Regrid | None = None
        self.flips: list[str] = []
        self.north = grid.north
        if lat is None or lon is None or mine_lat is None or mine_lon is None:
            if tuple(u.shape[-2:]) != grid.shape:
                raise ScenarioError(
                    f"the {self.role} are {tuple(u.shape[-2:])} cells, the map is {grid.shape}"
                    + (
                        ""
                        if lat is not None and lon is not None
                        else "; a grid of its own needs latitude and longitude coordinates"
                    ),
                    key=f"{key}.u",
                    file=source,
                )
            if lat is not None and mine_lat is None and self.north == "unknown":
                steps = np.diff(np.asarray(lat.values, dtype=np.float64))
                if steps.size and np.all(steps > 0):
                    self.north = "down"
                elif steps.size and np.all(steps < 0):
                    self.north = "up"
            for coord, mine, dim, which in (
                (lat, mine_lat, lat_dim, "row"),
                (lon, mine_lon, lon_dim, "col"),
            ):
                if coord is None or mine is None:
                    continue
                kind, _ = _axis_plan(coord.values, mine.values, which, self.role, key, source)
                if kind == "flip":
                    self.flips.append(dim)
                elif kind != "same":
                    raise ScenarioError(
                        f"the {self.role}' {coord.name!r} does not match the map's {mine.name!r}",
                        key=f"{key}.file",
                        file=source,
                    )
        else:
            row_kind, row_plan = _axis_plan(
                lat.values, mine_lat.values, "row", self.role, key, source
            )
            col_kind, col_plan = _axis_plan(
                lon.values, mine_lon.values, "col", self.role, key, source
            )
            if row_kind == "flip":
                self.flips.append(lat_dim)
            if col_kind == "flip":
                self.flips.append(lon_dim)
            if "regrid" in (row_kind, col_kind):
                row_order, rows = self._plan(row_kind, row_plan, u.sizes[lat_dim])
                col_order, cols = self._plan(col_kind, col_plan, u.sizes[lon_dim])
                self.regrid = Regrid(rows, cols)
                self.regrid_orders = (row_order, col_order)
        if self.north == "unknown":
            raise ScenarioError(
                f"east and north {self.role} on a map without latitude need "
                "map.north = 'up' or 'down'",
                key="map.north",
                file=source,
            )
        for dim in self.flips:
            u = u.isel({dim: slice(None, None, -1)})
            v = v.isel({dim: slice(None, None, -1)})
        self.u, self.v = u, v

    @staticmethod
    def _plan(kind: str, plan: Any, size: int) -> tuple[Any, tuple[npt.NDArray[np.intp], Field]]:
        """(order of the forcing's points, (lower point, weight of the next))
        for one axis; an axis on the map's own points (turned over already
        where it ran the other way) reads each point itself."""
        if kind in ("same", "flip"):
            index = np.arange(size, dtype=np.intp)
            lower = np.minimum(index, max(size - 2, 0))
            return None, (lower, (index - lower).astype(np.float64))
        order, lower, weight = plan
        return order, (lower, weight)

    def raw(self, index: int | None) -> tuple[Field, Field]:
        """Record ``index`` (None without time) as the file holds it, in its
        own units, NaN where it has no value."""
        east, north = self.decoded(index)
        return np.asarray(east, dtype=np.float64), np.asarray(north, dtype=np.float64)

    def decoded(self, index: int | None) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
        """Record ``index`` as xarray decodes it (scale, offset, fill values
        and valid range applied), in the type it decodes to: float32 for most
        files, whose widening to float64 is exact and left to the reader."""
        with self.lock:
            u, v = self.u, self.v
            if index is not None:
                u, v = u.isel({self.time: index}), v.isel({self.time: index})
            return np.asarray(u.values), np.asarray(v.values)

    def ordered(self, index: int | None) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
        """Record ``index`` as `decoded` gives it, its rows and columns in the
        order `regrid` reads them."""
        east, north = self.decoded(index)
        return _ordered(east, self.regrid_orders), _ordered(north, self.regrid_orders)

    def on_map(self, index: int | None) -> tuple[Field, Field]:
        """Record ``index`` on the map's cells in the file's own units (see
        `speeds`), NaN where nothing reaches a cell."""
        east, north = self.raw(index)
        if self.regrid is not None:
            east, north = self._regridded(east, north, index)
        return east, north

    @property
    def speeds(self) -> tuple[float, float]:
        """The factors that turn `on_map`'s (east, north) into `record`'s:
        metres per second per unit of the file, 1 for a file in cells or
        without units."""
        found = [f if isinstance(f, float) else 1.0 for f in self.factors]
        return found[0], found[1]

    def record(self, index: int | None) -> tuple[Field, Field]:
        """Record ``index`` on the map's cells, in m/s (or cells, or the
        scenario's units without units), NaN where nothing reaches a cell."""
        east, north = self.on_map(index)
        for k, factor in enumerate(self.factors):
            if isinstance(factor, float) and factor != 1.0:
                if k == 0:
                    east = east * factor
                else:
                    north = north * factor
        return east, north

    def _regridded(self, east: Field, north: Field, index: int | None) -> tuple[Field, Field]:
        assert self.regrid is not None
        east = self.regrid(_ordered(east, self.regrid_orders))
        north = self.regrid(_ordered(north, self.regrid_orders))
        return east, north

    #: The orders the file's rows and columns are taken in before regridding
    #: (None: as stored).
    regrid_orders: tuple[npt.NDArray[np.intp] | None, npt.NDArray[np.intp] | None] = (None, None)

    def describe(self, index: int | None) -> str:
        """The time of record ``index`` as messages say it (``" at DATE"``),
        or nothing for a field without times."""
        if index is None or self.times is None:
            return ""
        return f" at {describe_time(self.scenario, float(self.times[index]))}"

    def close(self) -> None:
        """Close the files."""
        with self.lock:
            self.dataset.close()


def _ordered(values: Field, orders: tuple[Any, Any]) -> Field:
    rows, cols = orders
    if rows is not None:
        values = values[rows]
    if cols is not None:
        values = values[:, cols]
    return values


def frame_for(pair: GriddedPair, scenario: Scenario, grid: MapData, role: str) -> Any:
    """The frame that turns the pair's (east, north) into engine units:
    the scenario's, or one of cells for a file in cells. A file in units of
    speed on a map without a metric cell size is refused."""
    import dataclasses

    from ..forcing import Frame

    factor = pair.factors[0]
    frame = Frame.of(scenario, grid, pair.north, speeds=isinstance(factor, float))
    if factor == "cells":
        return dataclasses.replace(frame, row_scale=1.0, col_scale=1.0, metric=False)
    if isinstance(factor, float) and not frame.metric:
        units = pair.u.attrs.get("units")
        raise ScenarioError(
            f"{pair.u_name!r} is in {units!r} but the map has no size in metres: give "
            "map.cell_size and run.seconds_per_step, or a map with latitude and longitude "
            "and run.seconds_per_step (or a file in units of 'cells')",
            key=f"{pair.key}.file",
            file=scenario.origin,
        )
    return frame


def read_files(reader: Any, key: str, value: Any) -> tuple[pathlib.Path, ...]:
    """The files a file key names: one name, a pattern (``"currents/*.nc"``)
    or a list of names, each relative to the scenario's folder; sorted by
    name for a pattern, in the order given for a list."""
    from ..files import expand

    items = value if isinstance(value, list) else [value]
    if not items:
        raise reader.fail(key, "must name a file, a pattern or a list of files")
    found: list[pathlib.Path] = []
    for item in items:
        text = reader.string(key, item)
        if not text:
            raise reader.fail(key, "must name a file")
        matches = expand(text, reader.base_dir)
        if not matches:
            raise reader.fail(key, f"no file matches {text!r}")
        for path in matches:
            if not path.exists():
                raise reader.fail(key, f"no such file: {path}")
        found.extend(matches)
    return tuple(found)


def read_names(
    reader: Any, role: str, section: str, files: tuple[pathlib.Path, ...], table: Any
) -> tuple[str, str]:
    """The variable names a table gives, or those found in the first file
    (by standard name, then short name) for the ones it leaves out."""
    from ..errors import ForcingFileError
    from ..files import open_dataset

    u = table.get("u")
    v = table.get("v")
    if u is not None:
        u = reader.string(f"{section}.u", u)
    if v is not None:
        v = reader.string(f"{section}.v", v)
    if files[0].suffix.lower() == ".npz":
        return u or "u", v or "v"
    if u is None or v is None:
        try:
            with open_dataset(files[0], decode_times=False) as dataset:
                found = find_variables(dataset, role, files[0].name, section, reader.source, (u, v))
        except ForcingFileError as error:
            raise reader.fail(f"{section}.file", str(error)) from None
        except ScenarioError as error:
            raise reader.fail(error.key, error.problem) from None
        u, v = u or found[0], v or found[1]
    reader.variables(section, files[0], [u, v])
    return u, v


def file_value(files: tuple[pathlib.Path, ...]) -> Any:
    """The file key of a table written back: one name, or the list."""
    return str(files[0]) if len(files) == 1 else [str(f) for f in files]
