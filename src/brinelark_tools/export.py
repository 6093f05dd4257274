"""Files a GIS opens, made from a run or an ensemble.

- GeoTIFF rasters of any per-cell quantity (oil per cell, concentration,
  probability, arrival time), with the map's coordinate reference system and
  geotransform, one band per output time (or per percentile), land as nodata;
- contour polygons (the cells at or above a level, or reached by a time) and
  particles as points, to GeoJSON, GeoPackage, shapefile and KML;
- particles and per-cell values as CSV.

Rasters are written by rasterio, vector layers by geopandas through pyogrio
(GDAL's drivers), coordinate systems come from pyproj: the ``gis`` extra.

Where a map is on the Earth comes from the run file alone: a map with
latitude along its rows and longitude along its columns is in EPSG:4326
(or the scenario's ``map.crs``); a projected map names its ``map.crs`` and
has either projected coordinates along its rows and columns in its file or
``map.origin`` and ``map.cell_size`` in the scenario. A raster is written
north up and east to the right, whichever way the map's rows and columns
run; a cell (row r, column c) covers positions [r, r + 1) x [c, c + 1) of the
engine's particles, with its coordinates at the centre.
"""

from __future__ import annotations

import dataclasses
import math
import pathlib
import tomllib
from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from .errors import missing_extra
from .forcing import LATITUDE_NAMES, LONGITUDE_NAMES, Axis, _pick

#: Format names and the suffix each writes.
FORMATS: dict[str, str] = {
    "geotiff": ".tif",
    "geojson": ".geojson",
    "gpkg": ".gpkg",
    "shapefile": ".shp",
    "kml": ".kml",
    "csv": ".csv",
}
_ALIASES = {
    "tif": "geotiff",
    "tiff": "geotiff",
    "gtiff": "geotiff",
    "json": "geojson",
    "geopackage": "gpkg",
    "shp": "shapefile",
}
_MODULES = {
    "geotiff": ("rasterio", "pyproj"),
    "csv": ("pandas",),
    **{
        kind: ("geopandas", "shapely", "pyogrio", "rasterio", "pyproj")
        for kind in ("geojson", "gpkg", "shapefile", "kml")
    },
}
_DRIVERS = {"geojson": "GeoJSON", "gpkg": "GPKG", "shapefile": "ESRI Shapefile", "kml": "KML"}
#: The value of a raster cell that holds nothing: land, and arrival where oil never came.
NODATA = -9999.0
#: Contour levels of a probability when none are given.
PROBABILITY_LEVELS = (0.1, 0.5, 0.9)
_ADD_CRS = (
    "add map.crs to the scenario (an EPSG code such as 'EPSG:32632') with map.origin "
    "and map.cell_size, or map the run from a file with latitude and longitude"
)


class ExportError(ValueError):
    """A run or an ensemble that cannot be exported as asked (no coordinates,
    no such variable or time, a format that cannot hold it)."""


# --- where the map is ---------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Georeference:
    """Where a map's cells are: the coordinates of each column's and each
    row's centre in one coordinate reference system.

    Attributes
    ----------
    crs : str
        The coordinate reference system as pyproj reads it ("EPSG:4326").
    x, y : numpy.ndarray
        float64, the coordinate of the centre of each column (length cols)
        and of each row (length rows): longitude and latitude in degrees, or
        projected easting and northing.
    x_name, y_name : str
        What the coordinates are called in tables ("lon" and "lat", or "x" and "y").
    """

    crs: str
    x: npt.NDArray[np.float64]
    y: npt.NDArray[np.float64]
    x_name: str = "x"
    y_name: str = "y"

    @property
    def geographic(self) -> bool:
        """Whether x and y are longitude and latitude."""
        return self.x_name == "lon"

    def column_edges(self, position: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The x coordinate of engine column positions (cell c spans [c, c + 1))."""
        return _along(self.x, position)

    def row_edges(self, position: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The y coordinate of engine row positions (cell r spans [r, r + 1))."""
        return _along(self.y, position)

    def transform(self) -> Any:
        """The affine geotransform of a raster of the map written north up and
        east to the right (``rasterio.Affine``), and whether its rows and its
        columns are the map's reversed, as a tuple ``(transform, flip_rows,
        flip_cols)``. Raises ExportError for coordinates not evenly spaced,
        which no geotransform can hold."""
        Affine = _need("rasterio.transform", "GeoTIFF rasters").Affine

        dx = _spacing(self.x, self.x_name)
        dy = _spacing(self.y, self.y_name)
        flip_cols = dx < 0
        flip_rows = dy > 0
        west = min(self.x[0], self.x[-1]) - abs(dx) / 2
        north = max(self.y[0], self.y[-1]) + abs(dy) / 2
        return Affine(abs(dx), 0.0, west, 0.0, -abs(dy), north), flip_rows, flip_cols


def _along(centres: npt.NDArray[np.float64], position: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Coordinates at fractional cell positions, linear between cell centres
    (position i + 0.5 is centre i) and beyond the outer ones."""
    position = np.asarray(position, dtype=np.float64) - 0.5
    n = centres.size
    if n == 1:
        return np.full(position.shape, centres[0])
    inside = np.interp(position, np.arange(n), centres)
    low = centres[0] + (centres[1] - centres[0]) * position
    high = centres[-1] + (centres[-1] - centres[-2]) * (position - (n - 1))
    return np.where(position < 0, low, np.where(position > n - 1, high, inside))


def _spacing(centres: npt.NDArray[np.float64], name: str) -> float:
    if centres.size < 2:
        raise ExportError(f"{name} has a single value: a raster needs two cells to know their size")
    steps = np.diff(centres)
    step = (centres[-1] - centres[0]) / (centres.size - 1)
    if step == 0 or not np.allclose(steps, step, rtol=1e-6, atol=0):
        raise ExportError(
            f"{name} is not evenly spaced, and a GeoTIFF needs evenly spaced cells "
            "(contours, particles and CSV are exported all the same)"
        )
    return float(step)


def _map_table(ds: Any) -> dict[str, Any]:
    text = ds.attrs.get("scenario")
    if not text:
        return {}
    try:
        table = tomllib.loads(str(text)).get("map", {})
    except tomllib.TOMLDecodeError:
        return {}
    return table if isinstance(table, dict) else {}


def _axes(ds: Any) -> tuple[Axis, ...]:
    found = []
    for name, coord in ds.coords.items():
        if name in ("row", "col") or coord.dims not in (("row",), ("col",)):
            continue
        if coord.dtype.kind not in "iuf":
            continue
        found.append(Axis(str(name), coord.dims[0], np.asarray(coord.values), dict(coord.attrs)))
    return tuple(found)


def _projected(axes: tuple[Axis, ...], dim: str, standard: str) -> Axis | None:
    mine = [axis for axis in axes if axis.dim == dim]
    for axis in mine:
        if axis.attrs.get("standard_name") == standard:
            return axis
    named = [axis for axis in mine if axis.name.lower() in ("x", "y", "easting", "northing")]
    if named:
        return named[0]
    return mine[0] if len(mine) == 1 else None


def _checked_crs(text: str) -> str:
    pyproj = _need("pyproj", "coordinate systems")
    try:
        pyproj.CRS.from_user_input(text)
    except pyproj.exceptions.CRSError:
        raise ExportError(f"map.crs: {text!r} is no coordinate reference system") from None
    return text


def georeference(ds: Any) -> Georeference:
    """Where the cells of a run's or an ensemble's map are on the Earth.

    Parameters
    ----------
    ds : xarray.Dataset
        A run or an ensemble, as made or read back from its file.

    Returns
    -------
    Georeference
        Latitude and longitude in EPSG:4326 (or the scenario's ``map.crs``)
        when the map has them; else the projected coordinates of a map with a
        ``map.crs``, from its file's coordinates or from ``map.origin`` (the
        outer corner of cell (0, 0)), ``map.cell_size`` and ``map.north``.

    Raises
    ------
    ExportError
        For a map that cannot be placed, naming the scenario key to add.
    """
    table = _map_table(ds)
    crs = table.get("crs")
    axes = _axes(ds)
    lat = _pick(axes, "row", LATITUDE_NAMES, "degrees_north")
    lon = _pick(axes, "col", LONGITUDE_NAMES, "degrees_east")
    if lat is not None and lon is not None:
        return Georeference(
            _checked_crs(str(crs or "EPSG:4326")),
            np.asarray(lon.values, dtype=np.float64),
            np.asarray(lat.values, dtype=np.float64),
            "lon",
            "lat",
        )
    if crs is None:
        if lat is not None or lon is not None:
            have, lack = ("latitude", "longitude") if lat is not None else ("longitude", "latitude")
            raise ExportError(
                f"the map has {have} but no {lack}, so it cannot be placed on the Earth: {_ADD_CRS}"
            )
        raise ExportError(
            f"the map has no coordinates and no map.crs, so it cannot be placed on the Earth: "
            f"{_ADD_CRS}"
        )
    crs = _checked_crs(str(crs))
    x = _projected(axes, "col", "projection_x_coordinate")
    y = _projected(axes, "row", "projection_y_coordinate")
    if x is not None and y is not None:
        return Georeference(
            crs, np.asarray(x.values, np.float64), np.asarray(y.values, np.float64), "x", "y"
        )
    rows, cols = ds.sizes["row"], ds.sizes["col"]
    origin = table.get("origin")
    size = table.get("cell_size", ds.attrs.get("cell_size"))
    north = ds.attrs.get("north", table.get("north", "unknown"))
    if origin is None:
        raise ExportError(
            "the map has map.crs but no coordinates of its own: add map.origin = [x, y], "
            "the outer corner of cell (0, 0) in that system, to the scenario"
        )
    if size is None:
        raise ExportError("the map has map.crs and map.origin but no map.cell_size: add it")
    if north not in ("up", "down"):
        raise ExportError("the map has map.crs and map.origin: add map.north = 'up' or 'down'")
    size = float(size)
    x0, y0 = (float(value) for value in origin)
    sign = -1.0 if north == "up" else 1.0
    return Georeference(
        crs,
        x0 + (np.arange(cols) + 0.5) * size,
        y0 + sign * (np.arange(rows) + 0.5) * size,
        "x",
        "y",
    )


# --- what is exported -----------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class _Layer:
    """One 2-D field: a band of a raster, a set of contours, a block of CSV rows."""

    values: npt.NDArray[np.float64]  # rows x cols, NaN where nothing (land included)
    labels: dict[str, Any]  # time, step, quantile: what tells it from the others


@dataclasses.dataclass(frozen=True)
class _Field:
    name: str  # the variable exported
    units: str
    layers: list[_Layer]
    arrival: bool  # contours are "reached by" rather than "at or above"
    probability: bool


def is_ensemble(ds: Any) -> bool:
    """Whether a Dataset is an ensemble (it has ``probability``) rather than a run."""
    return "probability" in ds.variables


def default_variable(ds: Any) -> str:
    """``"probability"`` for an ensemble, ``"oil"`` for a run."""
    return "probability" if is_ensemble(ds) else "oil"


def _oil_name(ds: Any) -> str:
    for name in ("oil_mass_per_area", "density", "mean_concentration"):
        if name in ds.data_vars:
            return name
    raise ExportError("it holds no oil per cell (no density nor mean_concentration)")


def _cell_variables(ds: Any) -> list[str]:
    return sorted(
        str(name) for name, var in ds.data_vars.items() if var.dims[-2:] == ("row", "col")
    )


def _resolve(ds: Any, variable: str, times: bool) -> str:
    if variable == "oil":
        return _oil_name(ds)
    if variable == "arrival":
        if "arrival" in ds.data_vars:
            return "arrival"
        if "first_arrival" in ds.data_vars:
            return "first_arrival"
    if variable == "probability" and times and "probability_by_time" in ds.data_vars:
        return "probability_by_time"
    if variable in ds.data_vars and ds[variable].dims[-2:] == ("row", "col"):
        return variable
    known = ["oil", "arrival", *_cell_variables(ds)]
    if "position" in ds.data_vars:
        known.append("particles")
    raise ExportError(f"no variable {variable!r} per cell; there are {', '.join(known)}")


def time_indices(ds: Any, time: Any) -> list[int]:
    """The output times ``time`` picks, as indices: None or "last" the last,
    "first" the first, "all" every one, an int an index (negative from the
    end), a date (a string or numpy.datetime64) the output time at that date."""
    count = ds.sizes.get("time", 0)
    if count == 0:
        raise ExportError("it has no output times")
    if time is None or (isinstance(time, str) and time == "last"):
        return [count - 1]
    if isinstance(time, str) and time == "first":
        return [0]
    if isinstance(time, str) and time == "all":
        return list(range(count))
    if isinstance(time, (int, np.integer)) and not isinstance(time, bool):
        if not -count <= int(time) < count:
            raise ExportError(f"no output time {int(time)}: it has {count}")
        return [int(time) % count]
    values = ds["time"].values
    if values.dtype.kind == "M":
        try:
            wanted = np.datetime64(time, "ns")
        except ValueError:
            raise ExportError(f"time {time!r} is neither an index nor a date") from None
        found = np.flatnonzero(values == wanted)
        if found.size:
            return [int(found[0])]
        raise ExportError(f"no output time at {time}")
    raise ExportError(f"time {time!r} is not an output index, and the run has no dates")


def _time_labels(ds: Any, index: int) -> dict[str, Any]:
    value = ds["time"].values[index]
    labels: dict[str, Any] = {}
    if value.dtype.kind == "M":
        labels["time"] = np.datetime_as_string(value, unit="s")
    labels["step"] = int(ds["step"].values[index]) if "step" in ds.coords else int(value)
    return labels


def _hours(ds: Any) -> float | None:
    seconds = ds.attrs.get("seconds_per_step")
    return None if seconds is None else float(seconds) / 3600.0


def _field(ds: Any, variable: str | None, time: Any) -> _Field:
    variable = default_variable(ds) if variable is None else variable
    name = _resolve(ds, variable, time is not None)
    var = ds[name]
    water = np.asarray(ds["land"].values) == 0
    arrival = name in ("arrival", "first_arrival")
    units = str(var.attrs.get("units", ""))
    scale = _hours(ds) if arrival else None
    if arrival:
        units = "hours after the start" if scale is not None else "steps"
    lead = var.dims[:-2]
    if len(lead) > 1:
        raise ExportError(f"{name} has dimensions {var.dims}: export one of (row, col) per layer")
    picks: list[tuple[dict[str, Any], Any]]
    if not lead:
        picks = [({}, var)]
    elif lead[0] == "time":
        picks = [(_time_labels(ds, i), var.isel(time=i)) for i in time_indices(ds, time)]
    else:
        dim = lead[0]
        labels = ds[dim].values if dim in ds.coords else range(var.sizes[dim])
        picks = [
            ({dim: label.item() if hasattr(label, "item") else label}, var.isel({dim: k}))
            for k, label in enumerate(labels)
        ]
    layers = []
    for labels, data in picks:
        values = np.asarray(data.values, dtype=np.float64)
        values = np.where(water, values, np.nan)
        if name == "first_arrival":
            values = np.where(values < 0, np.nan, values)
        if scale is not None:
            values = values * scale
        layers.append(_Layer(values, labels))
    probability = name.startswith("probability") or variable == "probability"
    return _Field(name, units, layers, arrival, probability)


# --- writing ------------------------------------------------------------------


def _need(module: str, what: str) -> Any:
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError:
        raise missing_extra("gis", f"exporting {what}") from None


def _format_of(to: str | None, path: pathlib.Path | None) -> str:
    if to is None:
        if path is None:
            raise ExportError("say the format (to=...) or give a path with its suffix")
        by_suffix = {suffix: name for name, suffix in FORMATS.items()}
        by_suffix.update({".tiff": "geotiff", ".json": "geojson"})
        found = by_suffix.get(path.suffix.lower())
        if found is None:
            raise ExportError(
                f"cannot tell the format from {path.name}; say one of {', '.join(FORMATS)}"
            )
        return found
    name = _ALIASES.get(to.lower(), to.lower())
    if name not in FORMATS:
        raise ExportError(f"unknown format {to!r}; known: {', '.join(FORMATS)}")
    return name


def _suffixed(path: pathlib.Path, kind: str) -> pathlib.Path:
    if not path.suffix:
        return path.with_name(path.name + FORMATS[kind])
    allowed = {FORMATS[kind], {"geotiff": ".tiff", "geojson": ".json"}.get(kind)}
    if path.suffix.lower() not in allowed:
        raise ExportError(f"{path.name} does not end in {FORMATS[kind]}, the suffix of {kind}")
    return path


def _open_source(source: Any) -> tuple[Any, pathlib.Path | None, bool]:
    import xarray as xr

    if isinstance(source, xr.Dataset):
        return source, None, False
    path = pathlib.Path(source)
    return open_result(path), path, True


def open_result(path: str | pathlib.Path) -> Any:
    """A run or an ensemble file (NetCDF, or a Zarr store) as a Dataset read
    lazily, checked as `open_run` and `open_ensemble` check them: a file that
    is neither, or a damaged one, raises ValueError saying why; a missing one
    FileNotFoundError."""
    from .recording import check_ensemble, check_run
    from .recording import is_ensemble as ensemble_file
    from .recording.reading import _open_file

    path = pathlib.Path(path)
    ds = _open_file(path, "run")
    return check_ensemble(ds, path) if ensemble_file(ds) else check_run(ds, path)


def export(
    source: Any,
    path: str | pathlib.Path | None = None,
    *,
    to: str | None = None,
    variable: str | None = None,
    time: Any = None,
    levels: Sequence[float] | None = None,
) -> pathlib.Path:
    """Writes a run or an ensemble as a file a GIS opens.

    Parameters
    ----------
    source : xarray.Dataset or path
        A run or an ensemble (as `run` or `ensemble` return it, or its file).
    path : path, optional
        Where to write. Default: beside the source file, named after it, the
        variable and the time (``run-oil-step250.tif``); needed for a Dataset.
        A shapefile also writes its .shx, .dbf, .prj and .cpg beside it.
    to : str, optional
        ``"geotiff"``, ``"geojson"``, ``"gpkg"``, ``"shapefile"``, ``"kml"`` or
        ``"csv"``; default: from the suffix of ``path``.
    variable : str, optional
        What to write: ``"oil"`` (``oil_mass_per_area`` when the run has it,
        else ``density``, particles per cell; an ensemble's
        ``mean_concentration``), ``"concentration"``, ``"probability"`` (by
        the output time when ``time`` is given and the ensemble has
        ``probability_by_time``), ``"arrival"`` (hours after the start when
        the run has ``seconds_per_step``, else steps), any other variable
        over (row, col), or ``"particles"`` (the positions a run kept).
        Default: ``"oil"`` for a run, ``"probability"`` for an ensemble.
    time : int, str or numpy.datetime64, optional
        The output time of a variable that has them: an index (-1 the last,
        the default), ``"first"``, ``"last"``, a date, or ``"all"`` (a raster
        band, a set of contours or a block of rows for each).
    levels : sequence of float, optional
        Contour levels in the variable's units (a probability as a fraction:
        0.5 for 50 %). Each level is one feature: the cells at or above it
        (for arrival: reached at or before it). Default: 0.1, 0.5 and 0.9
        for a probability; for oil, the cells holding any. Vector formats only.

    Returns
    -------
    pathlib.Path
        The file written.

    Raises
    ------
    ExportError
        For a map that cannot be placed on the Earth (naming the scenario key
        to add), an unknown variable, time or format, or particles of a run
        that kept none. CSV needs no coordinates: without them it holds rows
        and columns alone.
    """
    ds, source_path, opened = _open_source(source)
    try:
        out = None if path is None else pathlib.Path(path)
        kind = _format_of(to, out)
        particles = variable == "particles"
        if out is None:
            if source_path is None:
                raise ExportError("give the path to write: the Dataset has no file of its own")
            out = _default_path(ds, source_path, kind, variable, time)
        out = _suffixed(out, kind)
        for module in _MODULES[kind]:
            _need(module, f"{kind} files")
        if not out.parent.is_dir():
            raise ExportError(f"no folder {out.parent} to write {out.name} into")
        if levels is not None and kind in ("geotiff", "csv"):
            raise ExportError(f"levels are for contours; a {kind} file holds the values themselves")
        if particles:
            if kind == "geotiff":
                raise ExportError("particles are points: export them to a vector format or CSV")
            _write_particles(ds, out, kind, time)
        elif kind == "geotiff":
            _write_geotiff(ds, out, _field(ds, variable, time))
        elif kind == "csv":
            _write_cells_csv(ds, out, _field(ds, variable, time))
        else:
            _write_contours(ds, out, kind, _field(ds, variable, time), levels)
        return out
    finally:
        if opened:
            ds.close()


def _default_path(
    ds: Any, source: pathlib.Path, kind: str, variable: str | None, time: Any
) -> pathlib.Path:
    name = variable or default_variable(ds)
    stem = source.stem if source.suffix != ".zarr" else source.name.removesuffix(".zarr")
    when = ""
    if "time" in ds.dims and (name == "particles" or "time" in ds[_safe(ds, name)].dims):
        picked = time_indices(ds, time)
        when = "-all" if len(picked) > 1 else f"-step{int(ds['step'].values[picked[0]])}"
    return source.with_name(f"{stem}-{name}{when}{FORMATS[kind]}")


def _safe(ds: Any, name: str) -> str:
    try:
        return _resolve(ds, name, False)
    except ExportError:
        return "land"


def _write_geotiff(ds: Any, out: pathlib.Path, field: _Field) -> None:
    rasterio = _need("rasterio", "GeoTIFF rasters")
    geo = georeference(ds)
    transform, flip_rows, flip_cols = geo.transform()
    rows, cols = field.layers[0].values.shape
    with rasterio.open(
        out,
        "w",
        driver="GTiff",
        height=rows,
        width=cols,
        count=len(field.layers),
        dtype="float32",
        crs=geo.crs,
        transform=transform,
        nodata=NODATA,
        compress="deflate",
        tiled=rows >= 256 and cols >= 256,
    ) as raster:
        raster.update_tags(variable=field.name, units=field.units)
        for band, layer in enumerate(field.layers, start=1):
            values = layer.values
            if flip_rows:
                values = values[::-1]
            if flip_cols:
                values = values[:, ::-1]
            raster.write(np.where(np.isnan(values), NODATA, values).astype(np.float32), band)
            if layer.labels:
                raster.set_band_description(
                    band, ", ".join(f"{key} {value}" for key, value in layer.labels.items())
                )
                raster.update_tags(band, **{key: str(v) for key, v in layer.labels.items()})


def _cells_polygons(mask: npt.NDArray[np.bool_], geo: Georeference) -> Any:
    """The cells of ``mask`` as one (multi)polygon in the map's coordinates,
    made of the cells' own edges, or None when no cell is set."""
    features = _need("rasterio.features", "contours")
    shapely = _need("shapely", "contours")
    shape = _need("shapely.geometry", "contours").shape

    if not mask.any():
        return None
    polygons = [
        shape(geometry)
        for geometry, value in features.shapes(mask.astype(np.uint8), mask=mask)
        if value == 1
    ]

    # The polygons' vertices are (column, row) positions of cell corners.
    def place(points: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        return np.column_stack([geo.column_edges(points[:, 0]), geo.row_edges(points[:, 1])])

    placed = shapely.transform(shapely.MultiPolygon(polygons), place)
    return shapely.make_valid(shapely.normalize(placed))


def _default_levels(field: _Field) -> list[float] | None:
    if field.probability:
        return list(PROBABILITY_LEVELS)
    if field.name in ("density", "mean_concentration", "oil_mass_per_area", "concentration"):
        return None  # any oil
    raise ExportError(f"give the contour levels of {field.name} (in {field.units or 'its units'})")


def _level_text(field: _Field, level: float | None) -> str:
    if level is None:
        return "> 0"
    if field.arrival:
        return f"<= {level:g}"
    if field.probability:
        return f">= {level * 100:g} %"
    return f">= {level:g}"


def _frame(records: list[dict[str, Any]], geometry: list[Any], crs: str, kind: str) -> Any:
    geopandas = _need("geopandas", "vector layers")
    if kind == "kml":
        # GDAL's KML reader reads back a placemark's name and description
        # alone: the description repeats the other fields for the reader too.
        for record in records:
            record["Description"] = "; ".join(
                f"{key} {value}" for key, value in record.items() if key != "Name"
            )
    frame = geopandas.GeoDataFrame(records, geometry=geometry, crs=crs)
    if kind == "kml":
        # Google Earth reads longitude and latitude alone.
        frame = frame.to_crs("EPSG:4326")
    return frame


def _write_frame(frame: Any, out: pathlib.Path, kind: str, layer: str) -> None:
    if out.exists() and kind != "shapefile":
        out.unlink()  # a GeoPackage would otherwise gain a layer beside the old ones
    options: dict[str, Any] = {"driver": _DRIVERS[kind], "engine": "pyogrio"}
    if kind in ("gpkg", "kml"):
        options["layer"] = layer
    if kind == "shapefile":
        options["encoding"] = "UTF-8"
    frame.to_file(out, **options)


def _write_contours(
    ds: Any, out: pathlib.Path, kind: str, field: _Field, levels: Sequence[float] | None
) -> None:
    geo = georeference(ds)
    wanted: list[float | None]
    if levels is None:
        found = _default_levels(field)
        wanted = [None] if found is None else list(found)
    else:
        given = [float(level) for level in levels]
        if not given or not all(math.isfinite(level) for level in given):
            raise ExportError(f"contour levels must be finite numbers, got {list(levels)}")
        if field.probability and not all(0 <= level <= 1 for level in given):
            raise ExportError(
                f"a probability's levels lie in 0..1 (0.5, or 50% on the command line), "
                f"got {', '.join(f'{level:g}' for level in given)}"
            )
        wanted = list(given)
    records: list[dict[str, Any]] = []
    geometry = []
    for layer in field.layers:
        values = layer.values
        known = ~np.isnan(values)
        for level in wanted:
            with np.errstate(invalid="ignore"):
                if level is None:
                    mask = known & (values > 0)
                elif field.arrival:
                    mask = known & (values <= level)
                else:
                    mask = known & (values >= level)
            shape = _cells_polygons(mask, geo)
            if shape is None:
                continue
            rule = _level_text(field, level)
            records.append(
                {
                    "Name": f"{field.name} {rule}" + _when(layer.labels),
                    "variable": field.name,
                    "level": np.nan if level is None else level,
                    "rule": rule,
                    "units": field.units,
                    "cells": int(mask.sum()),
                    **{key: value for key, value in layer.labels.items()},
                }
            )
            geometry.append(shape)
    if not records:
        raise ExportError(f"no cell of {field.name} reaches any of the levels: nothing to draw")
    _write_frame(_frame(records, geometry, geo.crs, kind), out, kind, field.name)


def _when(labels: dict[str, Any]) -> str:
    if "time" in labels:
        return f" at {labels['time']}"
    if "step" in labels:
        return f" at step {labels['step']}"
    return "".join(f" {key} {value}" for key, value in labels.items())


def _particle_rows(ds: Any, time: Any) -> Iterable[tuple[dict[str, Any], npt.NDArray[Any]]]:
    if "position" not in ds.variables or "particle_count" not in ds.variables:
        raise ExportError(
            "it kept no particle positions: run the scenario with output.positions = true"
        )
    counts = np.asarray(ds["particle_count"].values, dtype=np.int64)
    ends = np.cumsum(counts)
    for index in time_indices(ds, time):
        start = int(ends[index] - counts[index])
        yield _time_labels(ds, index), np.asarray(ds["position"][start : int(ends[index])].values)


def _write_particles(ds: Any, out: pathlib.Path, kind: str, time: Any) -> None:
    geo = None if kind == "csv" else georeference(ds)
    if kind == "csv":
        try:
            geo = georeference(ds)
        except ExportError:
            geo = None
    blocks = []
    for labels, positions in _particle_rows(ds, time):
        block: dict[str, Any] = {
            **{key: np.full(len(positions), value) for key, value in labels.items()},
            "row": positions[:, 0],
            "col": positions[:, 1],
        }
        if geo is not None:
            block[geo.x_name] = geo.column_edges(positions[:, 1])
            block[geo.y_name] = geo.row_edges(positions[:, 0])
        blocks.append(block)
    columns = {key: np.concatenate([block[key] for block in blocks]) for key in blocks[0]}
    if kind == "csv":
        _write_csv(columns, out)
        return
    assert geo is not None
    shapely = _need("shapely", "particles")
    points = shapely.points(columns[geo.x_name], columns[geo.y_name])
    records = [
        {key: values[k].item() for key, values in columns.items()} for k in range(len(points))
    ]
    if kind == "kml":
        for k, record in enumerate(records):
            record["Name"] = f"particle {k}"
    _write_frame(_frame(records, list(points), geo.crs, kind), out, kind, "particles")


def _write_csv(columns: dict[str, npt.NDArray[Any]], out: pathlib.Path) -> None:
    pandas = _need("pandas", "CSV tables")
    pandas.DataFrame(columns).to_csv(out, index=False, float_format="%.10g")


def _column(field: _Field) -> str:
    if field.arrival:
        return "arrival_hours" if field.units.startswith("hours") else "arrival_step"
    return field.name


def _write_cells_csv(ds: Any, out: pathlib.Path, field: _Field) -> None:
    try:
        geo: Georeference | None = georeference(ds)
    except ExportError:
        geo = None
    water = np.asarray(ds["land"].values) == 0
    rows, cols = np.nonzero(water)
    blocks = []
    for layer in field.layers:
        block: dict[str, Any] = {
            **{key: np.full(rows.size, value) for key, value in layer.labels.items()},
            "row": rows,
            "col": cols,
        }
        if geo is not None:
            block[geo.x_name] = geo.x[cols]
            block[geo.y_name] = geo.y[rows]
        block[_column(field)] = layer.values[rows, cols]
        blocks.append(block)
    _write_csv({key: np.concatenate([b[key] for b in blocks]) for key in blocks[0]}, out)


__all__ = [
    "FORMATS",
    "NODATA",
    "ExportError",
    "Georeference",
    "default_variable",
    "export",
    "georeference",
    "is_ensemble",
    "open_result",
    "time_indices",
]
