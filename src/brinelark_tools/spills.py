"""Spills on the map: where each one starts, how many particles it has
released by a given time, and what a particle of it carries.

A spill's place (latitude and longitude, the map's own x and y, or a cell)
becomes a fractional engine position (row, column), a cell spanning
``[r, r + 1) x [c, c + 1)`` with its centre at ``(r + 0.5, c + 0.5)``.
Coordinates are the centres of the cells; between centres a position is
taken linearly, and beyond the outermost centres half a cell further, to
the map's edge. Distances on a latitude/longitude map are haversine
distances on a sphere of `EARTH_RADIUS`; on other maps they are plain
distances in metres.

The release schedule: by the time ``t`` (seconds from the run's start) a
spill of ``particles`` starting at ``start`` and lasting ``duration`` has
released ``0`` before ``start``, ``particles`` from ``start + duration`` on,
and in between ``floor(particles * (t - start) / duration + 1/2)``, capped
at ``particles``. That count never falls as ``t`` grows, and a run's
particles are added at the end of each step (after ``reset`` for time 0).
"""

from __future__ import annotations

import dataclasses
import datetime
import math
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from . import metadata
from .scenario import Scenario, ScenarioError, SpillSettings

#: The Earth's mean radius (m), of the haversine distances.
EARTH_RADIUS = 6_371_008.8  # m, the mean radius
#: The oil's density (kg m-3) of a spill that gives none.
DEFAULT_OIL_DENSITY = 900.0  # kg m-3
#: Names of a projected map's x coordinate, along its columns.
X_NAMES = ("x", "projection_x_coordinate", "easting")
#: Names of a projected map's y coordinate, along its rows.
Y_NAMES = ("y", "projection_y_coordinate", "northing")


def haversine(
    lat1: npt.ArrayLike, lon1: npt.ArrayLike, lat2: npt.ArrayLike, lon2: npt.ArrayLike
) -> npt.NDArray[np.float64]:
    """Great-circle distance (m) between points given in degrees, on a
    sphere of `EARTH_RADIUS`; broadcasts like numpy."""
    p1, p2 = np.radians(lat1), np.radians(lat2)
    dp = p2 - p1
    dl = np.radians(np.asarray(lon2, dtype=np.float64) - np.asarray(lon1, dtype=np.float64))
    h = np.sin(dp / 2) ** 2 + np.cos(p1) * np.cos(p2) * np.sin(dl / 2) ** 2
    return np.asarray(2 * EARTH_RADIUS * np.arcsin(np.sqrt(np.clip(h, 0.0, 1.0))))


class _Axis:
    """Positions along one map axis from coordinate values at cell centres."""

    def __init__(self, values: npt.NDArray[np.float64]) -> None:
        n = values.size
        if n >= 2:
            first = values[0] - (values[1] - values[0]) / 2
            last = values[-1] + (values[-1] - values[-2]) / 2
        else:
            first, last = values[0] - 0.5, values[0] + 0.5
        xp = np.concatenate([[first], values, [last]])
        fp = np.concatenate([[0.0], np.arange(n) + 0.5, [float(n)]])
        if xp[-1] < xp[0]:
            xp, fp = xp[::-1], fp[::-1]
        if np.any(np.diff(xp) <= 0):
            raise ValueError("coordinates that neither rise nor fall")
        self.xp = xp
        self.fp = fp
        self.values = values

    def position(self, value: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Fractional cell positions, NaN outside the map."""
        v = np.asarray(value, dtype=np.float64)
        out = np.interp(v, self.xp, self.fp)
        return np.where((v < self.xp[0]) | (v > self.xp[-1]), np.nan, out)

    def value(self, position: npt.ArrayLike) -> npt.NDArray[np.float64]:
        order = np.argsort(self.fp)
        return np.asarray(
            np.interp(np.asarray(position, dtype=np.float64), self.fp[order], self.xp[order]),
            dtype=np.float64,
        )

    def spacing(self) -> npt.NDArray[np.float64]:
        """The width of each cell along this axis, in the coordinate's units."""
        if self.values.size < 2:
            return np.ones(1)
        return np.abs(np.gradient(self.values))


@dataclasses.dataclass
class Geometry:
    """The map's cells in metres: ``kind`` is "geographic" (latitude and
    longitude), "projected" (x and y in metres) or "cells" (only
    ``map.cell_size``, or nothing). ``dy`` and ``dx`` are the sides of each
    cell (rows x columns, m) along rows and columns, None without any size.

    Attributes
    ----------
    kind : str
        ``"geographic"``, ``"projected"`` or ``"cells"``.
    shape : (int, int)
        The map's (rows, columns).
    rows, cols : axis or None
        The coordinate along the rows (latitude or y) and along the columns
        (longitude, unwrapped, or x), where the map has them.
    cell_size : float or None
        ``map.cell_size`` (m).
    dy, dx : ndarray of float64, shape (rows, columns), or None
        Each cell's side along the rows and along the columns (m).
    """

    kind: str
    shape: tuple[int, int]
    rows: _Axis | None = None  # latitude or y along rows
    cols: _Axis | None = None  # longitude (unwrapped) or x along columns
    cell_size: float | None = None
    dy: npt.NDArray[np.float64] | None = None
    dx: npt.NDArray[np.float64] | None = None

    @property
    def area(self) -> npt.NDArray[np.float64] | None:
        """The area of each cell (m2), rows x columns; None without sizes."""
        return None if self.dy is None or self.dx is None else self.dy * self.dx

    @property
    def metric(self) -> bool:
        """Whether the cells have sizes in metres."""
        return self.dy is not None

    def fraction(self, a: npt.ArrayLike, b: npt.ArrayLike) -> tuple[Any, Any]:
        """Fractional (row, col) of world coordinates: (lat, lon) degrees,
        (y, x) metres, or for cells (row, col) in metres from the corner;
        NaN outside the map."""
        if self.kind == "cells":
            size = self.cell_size or 1.0
            rows, cols = self.shape
            r = np.asarray(a, dtype=np.float64) / size
            c = np.asarray(b, dtype=np.float64) / size
            outside = (r < 0) | (r > rows) | (c < 0) | (c > cols)
            return np.where(outside, np.nan, r), np.where(outside, np.nan, c)
        assert self.rows is not None and self.cols is not None
        b = np.asarray(b, dtype=np.float64)
        if self.kind == "geographic":
            mid = (self.cols.xp[0] + self.cols.xp[-1]) / 2
            b = b + 360.0 * np.round((mid - b) / 360.0)
        return self.rows.position(a), self.cols.position(b)

    def world(self, r: npt.ArrayLike, c: npt.ArrayLike) -> tuple[Any, Any]:
        """World coordinates of fractional positions (see `fraction`)."""
        if self.kind == "cells":
            size = self.cell_size or 1.0
            return np.asarray(r, dtype=np.float64) * size, np.asarray(c, dtype=np.float64) * size
        assert self.rows is not None and self.cols is not None
        a, b = self.rows.value(r), self.cols.value(c)
        if self.kind == "geographic":
            b = (b + 180.0) % 360.0 - 180.0
        return a, b

    def distance(
        self, a1: npt.ArrayLike, b1: npt.ArrayLike, a2: npt.ArrayLike, b2: npt.ArrayLike
    ) -> npt.NDArray[np.float64]:
        """Distance (m) between world coordinates."""
        if self.kind == "geographic":
            return haversine(a1, b1, a2, b2)
        return np.asarray(
            np.hypot(np.asarray(a2) - np.asarray(a1), np.asarray(b2) - np.asarray(b1))
        )


def geometry_of(grid: Any, cell_size: float | None) -> Geometry:
    """The `Geometry` of a map read by `forcing.load_map`: from its latitude
    and longitude, else its x and y, else ``cell_size``."""
    from . import forcing

    shape = grid.shape
    lat = grid.coordinate("row", forcing.LATITUDE_NAMES, "degrees_north")
    lon = grid.coordinate("col", forcing.LONGITUDE_NAMES, "degrees_east")
    if lat is not None and lon is not None:
        lat_values = np.asarray(lat.values, dtype=np.float64)
        lon_values = np.degrees(np.unwrap(np.radians(np.asarray(lon.values, dtype=np.float64))))
        rows, cols = _Axis(lat_values), _Axis(lon_values)
        dy_row = EARTH_RADIUS * np.radians(rows.spacing())
        dx_col = EARTH_RADIUS * np.radians(cols.spacing())
        dy = np.broadcast_to(dy_row[:, None], shape).copy()
        dx = np.cos(np.radians(lat_values))[:, None] * dx_col[None, :]
        return Geometry("geographic", shape, rows, cols, dy=dy, dx=np.asarray(dx))
    y = _named(grid, "row", Y_NAMES, "projection_y_coordinate")
    x = _named(grid, "col", X_NAMES, "projection_x_coordinate")
    if y is not None and x is not None:
        rows, cols = (
            _Axis(np.asarray(y.values, dtype=np.float64)),
            _Axis(np.asarray(x.values, dtype=np.float64)),
        )
        dy = np.broadcast_to(rows.spacing()[:, None], shape).copy()
        dx = np.broadcast_to(cols.spacing()[None, :], shape).copy()
        return Geometry("projected", shape, rows, cols, dy=dy, dx=dx)
    if cell_size is not None:
        full = np.full(shape, float(cell_size))
        return Geometry("cells", shape, cell_size=cell_size, dy=full, dx=full.copy())
    return Geometry("cells", shape)


def _named(grid: Any, dim: str, names: tuple[str, ...], standard: str) -> Any:
    for axis in grid.coords:
        if axis.dim == dim and (
            axis.name.lower() in names or axis.attrs.get("standard_name") == standard
        ):
            return axis
    return None


# --- Placing spills -----------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Placement:
    """Where spill ``index`` starts: its fractional engine position, its
    world coordinates, and, when ``snap`` moved it, how far (m) and from
    where.

    Attributes
    ----------
    index : int
        The spill's place in the scenario, from 0.
    label : str
        What messages call it: ``"spill 1 ('tanker')"``.
    row, col : float
        The engine's fractional position of its place.
    world : (float, float)
        Its place in the map's coordinates: (lat, lon) degrees or (y, x) m.
    snapped_from : (float, float) or None
        The place given, when ``snap`` moved it to water.
    snapped_by : float
        How far ``snap`` moved it (m).
    """

    index: int
    label: str
    row: float
    col: float
    world: tuple[float, float]
    snapped_from: tuple[float, float] | None = None
    snapped_by: float = 0.0


def spill_key(index: int, name: str) -> str:
    """The scenario key of spill ``index``'s value ``name``: ``spill[1].lat``."""
    return f"spill[{index + 1}].{name}"


def describe_place(spill: SpillSettings) -> str:
    """The spill's place as messages say it: ``50.09°N 4.06°W``, ``x 100 m,
    y 200 m`` or ``cell (3, 4)``."""
    if spill.lat is not None and spill.lon is not None:
        ns = "N" if spill.lat >= 0 else "S"
        ew = "E" if spill.lon >= 0 else "W"
        return f"{abs(spill.lat):.5g}°{ns} {abs(spill.lon):.5g}°{ew}"
    if spill.x is not None and spill.y is not None:
        return f"x {spill.x:g} m, y {spill.y:g} m"
    assert spill.cell is not None
    return f"cell ({spill.cell[0]}, {spill.cell[1]})"


def place(
    spill: SpillSettings,
    index: int,
    geometry: Geometry,
    water: npt.NDArray[np.bool_],
    origin: str,
) -> Placement:
    """The start of one spill, refused (ScenarioError naming the spill and
    the place) on land or off the map unless ``snap`` finds water."""
    label = spill.label(index)
    rows, cols = water.shape
    if spill.lat is not None:
        key = spill_key(index, "lat")
        if geometry.kind != "geographic":
            raise ScenarioError(
                f"{label}: the map has no latitude and longitude; place it by x and y or cell",
                key=key,
                file=origin,
            )
        r, c = (float(v) for v in geometry.fraction(spill.lat, float(spill.lon or 0.0)))
    elif spill.x is not None:
        key = spill_key(index, "x")
        if geometry.kind != "projected":
            raise ScenarioError(
                f"{label}: the map has no x and y coordinates; place it by "
                + ("lat and lon" if geometry.kind == "geographic" else "cell"),
                key=key,
                file=origin,
            )
        r, c = (float(v) for v in geometry.fraction(float(spill.y or 0.0), spill.x))
    else:
        key = spill_key(index, "cell")
        assert spill.cell is not None
        row, col = spill.cell
        inside = 0 <= row < rows and 0 <= col < cols
        r, c = (row + 0.5, col + 0.5) if inside else (math.nan, math.nan)
    where = describe_place(spill)
    outside = not (math.isfinite(r) and math.isfinite(c))
    on_water = not outside and bool(water[min(int(r), rows - 1), min(int(c), cols - 1)])
    if outside and not spill.snap:
        raise ScenarioError(f"{label} at {where} lies outside the map", key=key, file=origin)
    if not on_water and not spill.snap:
        raise ScenarioError(
            f"{label} at {where} lies on land (set snap = true and snap_distance to move it "
            "to the nearest water)",
            key=key,
            file=origin,
        )
    # Positions on the map's last edge belong to its last cell.
    r, c = (min(r, rows - 2**-20), min(c, cols - 2**-20)) if not outside else (r, c)
    if on_water:
        a, b = geometry.world(r, c)
        return Placement(index, label, r, c, (float(a), float(b)))
    # Snapping: the nearest water cell's centre within snap_distance.
    if spill.lat is not None:
        origin_world: tuple[float, float] = (float(spill.lat), float(spill.lon or 0.0))
    elif spill.x is not None:
        origin_world = (float(spill.y or 0.0), float(spill.x))
    else:
        assert spill.cell is not None
        size = geometry.cell_size or 1.0
        origin_world = ((spill.cell[0] + 0.5) * size, (spill.cell[1] + 0.5) * size)
    wr, wc = np.nonzero(water)
    if wr.size == 0:
        raise ScenarioError(f"{label}: the map has no water", key=key, file=origin)
    ca, cb = geometry.world(wr + 0.5, wc + 0.5)
    if not geometry.metric and geometry.kind == "cells":
        raise ScenarioError(
            f"{label}: snap_distance is in metres and the map has no cell size (set map.cell_size)",
            key=spill_key(index, "snap_distance"),
            file=origin,
        )
    distances = geometry.distance(origin_world[0], origin_world[1], ca, cb)
    nearest = int(np.argmin(distances))
    limit = spill.snap_distance if spill.snap_distance is not None else math.inf
    if distances[nearest] > limit:
        raise ScenarioError(
            f"{label} at {where} lies {'outside the map' if outside else 'on land'} and the "
            f"nearest water is {distances[nearest]:.0f} m away, beyond snap_distance "
            f"{limit:g} m",
            key=spill_key(index, "snap_distance"),
            file=origin,
        )
    r, c = float(wr[nearest]) + 0.5, float(wc[nearest]) + 0.5
    return Placement(
        index,
        label,
        r,
        c,
        (float(ca[nearest]), float(cb[nearest])),
        snapped_from=origin_world,
        snapped_by=float(distances[nearest]),
    )


def spill_generator(seed: int, index: int) -> np.random.Generator:
    """The generator of spill ``index``'s positions within its radius."""
    return np.random.Generator(np.random.PCG64(np.random.SeedSequence(seed, spawn_key=(index,))))


def start_positions(
    spill: SpillSettings,
    placement: Placement,
    geometry: Geometry,
    water: npt.NDArray[np.bool_],
    seed: int,
    origin: str,
) -> npt.NDArray[np.float64]:
    """The engine positions (2 x particles) of a spill's particles in the
    order they are released: all at its place, or uniform over the water
    within ``radius`` metres of it (drawn from `spill_generator`)."""
    n = spill.particles
    if spill.from_run is not None:
        from .run_particles import particles_at

        positions, shape, _ = particles_at(spill.from_run, spill.time)
        if shape != water.shape:
            raise ScenarioError(
                f"{placement.label}: the run {spill.from_run} is of a {shape[0]} x {shape[1]} "
                f"map, the scenario's is {water.shape[0]} x {water.shape[1]}",
                key=spill_key(placement.index, "from_run"),
                file=origin,
            )
        return positions
    if spill.radius == 0.0:
        return np.tile(np.array([[placement.row], [placement.col]]), (1, n))
    if not geometry.metric:
        raise ScenarioError(
            f"{placement.label}: radius is in metres and the map has no cell size "
            "(set map.cell_size)",
            key=spill_key(placement.index, "radius"),
            file=origin,
        )
    generator = spill_generator(seed, placement.index)
    a0, b0 = placement.world
    radius = spill.radius
    rows, cols = water.shape
    chosen: list[npt.NDArray[np.float64]] = []
    have = 0
    tries = 0
    while have < n:
        tries += 1
        if tries > 10_000:
            raise ScenarioError(
                f"{placement.label}: found too little water within radius {radius:g} m",
                key=spill_key(placement.index, "radius"),
                file=origin,
            )
        batch = max(256, 2 * (n - have))
        u = generator.random((batch, 2))
        if geometry.kind == "geographic":
            # Uniform over the sphere's surface: the sine of latitude and the
            # longitude are uniform over a box holding the circle.
            angle = radius / EARTH_RADIUS
            lat_low = max(-90.0, a0 - math.degrees(angle))
            lat_high = min(90.0, a0 + math.degrees(angle))
            widest = math.cos(math.radians(max(abs(lat_low), abs(lat_high))))
            half = 180.0 if widest <= 1e-9 else min(180.0, math.degrees(angle) / widest)
            s_low, s_high = math.sin(math.radians(lat_low)), math.sin(math.radians(lat_high))
            a = np.degrees(np.arcsin(s_low + (s_high - s_low) * u[:, 0]))
            b = b0 - half + 2 * half * u[:, 1]
        else:
            a = a0 - radius + 2 * radius * u[:, 0]
            b = b0 - radius + 2 * radius * u[:, 1]
        near = geometry.distance(a0, b0, a, b) <= radius
        r, c = geometry.fraction(a, b)
        ok = near & np.isfinite(r) & np.isfinite(c)
        ri = np.minimum(np.where(ok, r, 0).astype(np.int64), rows - 1)
        ci = np.minimum(np.where(ok, c, 0).astype(np.int64), cols - 1)
        ok &= water[ri, ci]
        picked = np.stack([np.minimum(r[ok], rows - 2**-20), np.minimum(c[ok], cols - 2**-20)])
        chosen.append(picked)
        have += picked.shape[1]
    return np.concatenate(chosen, axis=1)[:, :n]


# --- The schedule -------------------------------------------------------------------


def seconds_from_start(value: float | datetime.datetime, start: datetime.datetime | None) -> float:
    """A time given as seconds from the run's start, or as a date, in
    seconds from ``start``."""
    if isinstance(value, datetime.datetime):
        assert start is not None
        return (value - start).total_seconds()
    return float(value)


@dataclasses.dataclass(frozen=True)
class Release:
    """One spill's schedule in seconds from the run's start.

    Attributes
    ----------
    particles : int
        Particles it releases in all.
    start : float
        When it starts (s from the run's start).
    duration : float
        How long it lasts (s); 0: all at once.
    """

    particles: int
    start: float
    duration: float

    def by(self, seconds: float) -> int:
        """Particles released by ``seconds`` (see the module's rule)."""
        if seconds < self.start:
            return 0
        if self.duration <= 0 or seconds >= self.start + self.duration:
            return self.particles
        owed = math.floor(self.particles * (seconds - self.start) / self.duration + 0.5)
        return min(self.particles, max(0, owed))


def release_of(spill: SpillSettings, scenario: Scenario) -> Release:
    """The schedule of ``spill`` in the run of ``scenario``."""
    start = seconds_from_start(spill.start, scenario.run.start_time)
    if spill.end is not None:
        duration = seconds_from_start(spill.end, scenario.run.start_time) - start
    else:
        duration = spill.duration
    return Release(spill.particles, start, duration)


# --- Oil ------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Oil:
    """What one particle of each spill carries (per spill, in order): mass
    (kg) and volume (m3); None for spills without an amount.

    Attributes
    ----------
    mass : tuple of float or None
        The mass of one particle of each spill (kg).
    volume : tuple of float or None
        The volume of one particle of each spill (m3).
    units : tuple of str
        The unit each spill's amount was given in: ``"m3"``, ``"t"`` or
        ``"particles"``.
    """

    mass: tuple[float | None, ...]
    volume: tuple[float | None, ...]
    units: tuple[str, ...]  # "m3", "t" or "particles", per spill

    @property
    def physical(self) -> bool:
        """Whether every spill has an amount, so the run has oil per cell."""
        return all(m is not None for m in self.mass)


def oil_of(spills: Sequence[SpillSettings]) -> Oil:
    """What one particle of each of ``spills`` carries."""
    mass: list[float | None] = []
    volume: list[float | None] = []
    units: list[str] = []
    for spill in spills:
        density = spill.density if spill.density is not None else DEFAULT_OIL_DENSITY
        if spill.volume is not None:
            volume.append(spill.volume / spill.particles)
            mass.append(spill.volume * density / spill.particles)
            units.append("m3")
        elif spill.mass is not None:
            mass.append(spill.mass * 1000.0 / spill.particles)
            volume.append(spill.mass * 1000.0 / density / spill.particles)
            units.append("t")
        else:
            mass.append(None)
            volume.append(None)
            units.append("particles")
    return Oil(tuple(mass), tuple(volume), tuple(units))


def amount_text(kg: float, unit: str, density: float) -> str:
    """An amount of oil in a spill's unit."""
    if unit == "t":
        return f"{kg / 1000.0:.6g} t"
    if unit == "m3":
        return f"{kg / density:.6g} m³"
    return f"{kg:.0f} particles"


# --- What a recorded run holds of spills and the shore ---------------------------------


def shore_of(
    water: npt.NDArray[np.bool_], geometry: Geometry
) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.float64]]:
    """The shore (water cells sharing a side with land) and the length of
    coast each shore cell has (m, the sides it shares with land; in cell
    sides on a map without sizes), rows x columns."""
    land = np.pad(~water, 1, constant_values=False)
    north, south = land[:-2, 1:-1], land[2:, 1:-1]
    west, east = land[1:-1, :-2], land[1:-1, 2:]
    shore = water & (north | south | west | east)
    across = north.astype(np.float64) + south
    along = west.astype(np.float64) + east
    if geometry.dy is not None and geometry.dx is not None:
        length = across * geometry.dx + along * geometry.dy
    else:
        length = across + along
    return shore, np.where(shore, length, 0.0)


class RunOil:
    """The spill and shore variables of a recorded run (see `Layout`)."""

    def __init__(self, sim: Any, scenario: Scenario) -> None:
        self.sim = sim
        self.scenario = scenario
        self.spills = len(scenario.spills)
        self.physical = self.spills > 0 and sim.oil.physical
        self.area = sim.geometry.area
        self.metric = sim.geometry.metric
        self.threshold = scenario.output.threshold
        self.shore, self.shore_length = shore_of(sim.water, sim.geometry)
        # The shore's cells in the order a mask picks them, and their coast:
        # an output time reads the counts there alone, not over the map.
        self.shore_cells = np.nonzero(self.shore)
        self.shore_cell_length = self.shore_length[self.shore_cells]
        self.mass = np.array([m or 0.0 for m in sim.oil.mass], dtype=np.float64)
        self.volume = np.array([v or 0.0 for v in sim.oil.volume], dtype=np.float64)
        self.shape = sim.water.shape

    def declare(self, layout: Any) -> None:
        """Add the run's spill and shore variables and attributes to
        ``layout``."""
        sim = self.sim
        layout.attrs["gamma"] = float(sim.gamma)
        layout.attrs["gamma_reason"] = sim.gamma_reason
        layout.attrs["capacity"] = int(sim.capacity)
        layout.attrs["capacity_reason"] = sim.capacity_reason
        static = layout.static
        extra = layout.extra
        static["shore"] = metadata.shore_variable(self.shore)
        static["shore_length"] = (
            ("row", "col"),
            self.shore_length,
            {
                "long_name": "length of coast along the cell's sides shared with land",
                "units": "m" if self.metric else "cell sides",
            },
        )
        if self.area is not None:
            static["cell_area"] = (
                ("row", "col"),
                self.area,
                {"standard_name": "cell_area", "long_name": "area of the cell", "units": "m2"},
            )
        layout.finals["shore_first_arrival"] = {
            "long_name": "step at which the shore cell first held oil (-1: never, or not shore)",
            "units": "1",
        }
        extra["shore_oiled_length"] = (
            ("time",),
            np.float64,
            {
                "long_name": "length of coast whose shore cell holds oil above output.threshold",
                "units": "km" if self.metric else "cell sides",
            },
        )
        if self.physical:
            extra["shore_oil_mass"] = (
                ("time",),
                np.float64,
                {"long_name": "oil in the shore cells", "units": "kg"},
            )
        else:
            extra["shore_particles"] = (
                ("time",),
                np.int64,
                {"long_name": "particles in the shore cells", "units": "1"},
            )
        if not self.spills:
            return
        positions = np.array([[p.row, p.col] for p in sim.placements], dtype=np.float64)
        static["spill_position"] = (
            ("spill", "axis"),
            positions,
            {"long_name": "where the spill starts (row, column)", "units": "cells"},
        )
        static["spill_particles"] = (
            ("spill",),
            np.array([s.particles for s in self.scenario.spills], dtype=np.int32),
            {"long_name": "particles the spill releases in all", "units": "1"},
        )
        layout.attrs["spill_names"] = "; ".join(
            s.label(k) for k, s in enumerate(self.scenario.spills)
        )
        layout.attrs["spill_units"] = " ".join(sim.oil.units)
        snapped = self.snapped()
        if snapped:
            layout.attrs["spill_snapped"] = "; ".join(snapped)
        extra["spill_released"] = (
            ("time", "spill"),
            np.int32,
            {"long_name": "particles the spill has released", "units": "1"},
        )
        extra["spill_afloat"] = (
            ("time", "spill"),
            np.int32,
            {"long_name": "particles of the spill on the map", "units": "1"},
        )
        if self.physical:
            static["spill_particle_mass"] = (
                ("spill",),
                self.mass,
                {"long_name": "oil one particle of the spill carries", "units": "kg"},
            )
            static["spill_particle_volume"] = (
                ("spill",),
                self.volume,
                {"long_name": "volume of oil one particle of the spill carries", "units": "m3"},
            )
            extra["oil_mass_per_area"] = (
                ("time", "row", "col"),
                np.float32,
                {"long_name": "mass of oil per area of sea surface", "units": "kg m-2"},
            )
            extra["oil_thickness"] = (
                ("time", "row", "col"),
                np.float32,
                {
                    "long_name": "mean thickness of oil on the cell (its volume over the "
                    "cell's area)",
                    "units": "m",
                },
            )

    def snapped(self) -> list[str]:
        """A line for each spill that ``snap`` moved: how far, to which cell."""
        out = []
        for p in self.sim.placements:
            if p.snapped_from is not None:
                out.append(
                    f"{p.label} moved {p.snapped_by:.0f} m to the nearest water, "
                    f"cell ({int(p.row)}, {int(p.col)})"
                )
        return out

    def per_cell(self, engine: Any) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """Oil mass (kg) and volume (m3) in each cell, rows x columns."""
        positions = np.asarray(engine.contamination_position)
        tags = np.asarray(engine.particle_tags)
        rows, cols = self.shape
        mine = tags > 0
        r = np.trunc(positions[0, mine]).astype(np.int64)
        c = np.trunc(positions[1, mine]).astype(np.int64)
        flat = r * cols + c
        k = tags[mine] - 1
        mass = np.bincount(flat, weights=self.mass[k], minlength=rows * cols)
        volume = np.bincount(flat, weights=self.volume[k], minlength=rows * cols)
        return (
            mass.reshape(rows, cols).astype(np.float64),
            volume.reshape(rows, cols).astype(np.float64),
        )

    def add_to(self, record: dict[str, npt.NDArray[Any]], engine: Any) -> None:
        """Add this output time's oil per cell, shore and spill counts to
        ``record``, from ``engine`` as it is now."""
        if self.physical:
            assert self.area is not None
            mass, volume = self.per_cell(engine)
            per_area = mass / self.area
            record["oil_mass_per_area"] = per_area.astype(np.float32)[np.newaxis]
            record["oil_thickness"] = (volume / self.area).astype(np.float32)[np.newaxis]
            oiled = (per_area > self.threshold) & self.shore
            record["shore_oil_mass"] = np.array([mass[self.shore].sum()])
            length = float(self.shore_length[oiled].sum())
        else:
            on_shore = np.asarray(engine.density)[self.shore_cells]
            record["shore_particles"] = np.array([int(on_shore.sum())], dtype=np.int64)
            length = float(self.shore_cell_length[on_shore > 0].sum())
        record["shore_oiled_length"] = np.array([length / 1000.0 if self.metric else length])
        if self.spills:
            tags = np.asarray(engine.particle_tags)
            afloat = np.bincount(tags, minlength=self.spills + 1)[1 : self.spills + 1]
            record["spill_released"] = np.array([self.sim.released], dtype=np.int32)
            record["spill_afloat"] = afloat.astype(np.int32)[np.newaxis]

    def finals(self, first_arrival: npt.NDArray[np.int32]) -> dict[str, npt.NDArray[Any]]:
        """The variables written once at the end: the shore cells' first arrival."""
        return {"shore_first_arrival": np.where(self.shore, first_arrival, -1).astype(np.int32)}

    def notes(self, engine: Any) -> tuple[str, ...]:
        """The summary's lines on the spills and the shore."""
        lines = []
        if self.spills:
            tags = np.asarray(engine.particle_tags)
            afloat = np.bincount(tags, minlength=self.spills + 1)[1 : self.spills + 1]
            for k, spill in enumerate(self.scenario.spills):
                lines.append(
                    amounts_line(
                        spill.label(k),
                        int(self.sim.released[k]),
                        int(afloat[k]),
                        self.sim.oil.units[k],
                        float(self.mass[k]),
                        float(self.volume[k]),
                    )
                )
            lines.extend(self.snapped())
        record: dict[str, npt.NDArray[Any]] = {}
        self.add_to(record, engine)
        unit = "km" if self.metric else "cell sides"
        reached = np.asarray(engine.first_arrival)
        shore_cells = int(np.count_nonzero(self.shore & (reached >= 0))) if reached.size else 0
        oil = (
            f"{record['shore_oil_mass'][0] / 1000.0:.6g} t"
            if "shore_oil_mass" in record
            else f"{int(record['shore_particles'][0])} particles"
        )
        lines.append(
            f"shore oiled now     {record['shore_oiled_length'][0]:.6g} {unit}, holding {oil}; "
            f"{shore_cells} of {int(self.shore.sum())} shore cells reached"
        )
        return tuple(lines)


def amounts_line(
    label: str, released: int, afloat: int, unit: str, mass: float, volume: float
) -> str:
    """released / afloat / off the map of one spill, in its unit."""
    gone = released - afloat

    def amount(n: int) -> str:
        if unit == "t":
            return f"{n * mass / 1000.0:.6g} t"
        if unit == "m3":
            return f"{n * volume:.6g} m³"
        return f"{n} particles"

    return (
        f"{label}: released {amount(released)}, afloat {amount(afloat)}, "
        f"off the map {amount(gone)} ({released} particles)"
    )


def _time_text(ds: Any, index: int) -> str:
    value = ds["time"].values[index]
    if np.asarray(value).dtype.kind == "M":
        return str(np.datetime_as_string(value, unit="m"))
    return f"step {int(ds['step'].values[index])}"


def info_lines(ds: Any) -> list[str]:
    """What `brinelark info` says of a run's spills, parameters and shore."""
    lines = []
    attrs = ds.attrs
    if "gamma_reason" in attrs:
        lines.append(f"gamma             {float(attrs['gamma']):.6g} ({attrs['gamma_reason']})")
        lines.append(f"capacity          {int(attrs['capacity'])} ({attrs['capacity_reason']})")
    if "spill" in ds.sizes:
        names = str(attrs.get("spill_names", "")).split("; ")
        units = str(attrs.get("spill_units", "")).split()
        released = np.asarray(ds["spill_released"].values[-1])
        afloat = np.asarray(ds["spill_afloat"].values[-1])
        mass = ds["spill_particle_mass"].values if "spill_particle_mass" in ds else None
        volume = ds["spill_particle_volume"].values if "spill_particle_volume" in ds else None
        for k in range(ds.sizes["spill"]):
            label = names[k] if k < len(names) else f"spill {k + 1}"
            unit = units[k] if k < len(units) else "particles"
            line = amounts_line(
                label,
                int(released[k]),
                int(afloat[k]),
                unit,
                float(mass[k]) if mass is not None else 0.0,
                float(volume[k]) if volume is not None else 0.0,
            )
            lines.append(f"at the end: {line}")
        if "spill_snapped" in attrs:
            lines.append(f"snapped           {attrs['spill_snapped']}")
    if "shore" in ds:
        shore = np.asarray(ds["shore"]) == 1
        length = np.asarray(ds["shore_oiled_length"].values)
        unit = ds["shore_oiled_length"].attrs.get("units", "")
        coast = float(np.asarray(ds["shore_length"]).sum()) / (1000.0 if unit == "km" else 1.0)
        lines.append(f"shore             {int(shore.sum())} cells, {coast:.6g} {unit} of coast")
        if length.size:
            top = int(np.argmax(length))
            lines.append(
                f"shore oiled       {float(length[-1]):.6g} {unit} at the end, most "
                f"{float(length[top]):.6g} {unit} at {_time_text(ds, top)}"
            )
        if "shore_oil_mass" in ds:
            held = np.asarray(ds["shore_oil_mass"].values)
            lines.append(f"oil on the shore  {float(held[-1]) / 1000.0:.6g} t at the end")
        arrival = np.asarray(ds["shore_first_arrival"])
        reached = arrival[arrival >= 0]
        if reached.size:
            step = int(reached.min())
            per = attrs.get("seconds_per_step")
            when = f"step {step}" + (f", {step * float(per) / 3600.0:.3g} h" if per else "")
            lines.append(f"first landfall    {when}; {reached.size} shore cells reached by the end")
        else:
            lines.append("first landfall    none: no oil reached the shore")
    return lines
