"""A page in the browser that shows one run or one ensemble.

`Viewer(path)` serves, on 127.0.0.1 unless told otherwise, a page of plain
JavaScript drawing on a canvas (no library, no font and no map tile from
anywhere else: the page works with no network at all) and the few data the
page asks for: a description of the run, its land mask, one layer at one
output time, the particles at one output time, and the value of one cell.
Nothing else is served, whatever the path asked for: the page's three files
are held in memory and every other path is answered 404, so no file of the
machine is ever read on a request's behalf.

Frames are made when the page asks for them, each from its own output time
read from the file, and kept in a small cache; the page asks for the next
few times ahead while it plays. The file is read lazily and never whole, so
a large run opens as fast as a small one.
"""

from __future__ import annotations

import collections
import gzip
import http.server
import importlib.resources
import ipaddress
import json
import math
import pathlib
import sys
import threading
import tomllib
import urllib.parse
import webbrowser
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from ..export import ExportError, georeference, is_ensemble, open_result

#: The colours of the layers, from the least value (first) to the most (last).
#: A cell's value v shows in colour ``level_of(v, vmax)``, one of the 255
#: colours `palette` interpolates between these; 0 is no value, where the
#: water or the land shows.
PALETTES: dict[str, list[tuple[int, int, int]]] = {
    "oil": [(255, 237, 160), (254, 178, 76), (240, 59, 32), (128, 0, 38), (40, 0, 20)],
    "probability": [
        (255, 255, 204),
        (161, 218, 180),
        (65, 182, 196),
        (44, 127, 184),
        (37, 52, 148),
    ],
    "arrival": [(68, 1, 84), (59, 82, 139), (33, 145, 140), (94, 201, 98), (253, 231, 37)],
}
LEVELS = 255  # coloured levels, 1..255; 0 is "no value here"
FRAME_CACHE = 48  # frames kept (a byte per cell each, compressed)
VALUE_CACHE = 3  # output times kept whole for the values under the pointer
BAND = 256  # rows coloured at a time
STATIC = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/viewer.js": ("viewer.js", "text/javascript; charset=utf-8"),
    "/viewer.css": ("viewer.css", "text/css; charset=utf-8"),
}


# A route's answer: its body, content type, whether the body is gzip-compressed,
# and headers of its own.
_Answer = tuple[bytes, str, bool, dict[str, str]]


def palette(name: str) -> npt.NDArray[np.uint8]:
    """The colours of a palette as (256, 3) uint8: index k in 1..255 lies
    linearly between the palette's anchors, (k - 1) / 254 of the way from the
    first to the last; index 0 (no value) is unused."""
    anchors = np.array(PALETTES[name], dtype=np.float64)
    where = np.linspace(0, 1, anchors.shape[0])
    at = np.clip((np.arange(LEVELS + 1) - 1) / (LEVELS - 1), 0, 1)
    out = np.stack([np.interp(at, where, anchors[:, i]) for i in range(3)], axis=1)
    return np.rint(out).astype(np.uint8)


def level_of(value: float, vmax: float) -> int:
    """The colour index the page draws a cell's value in: 0 for no value
    (NaN), else ``1 + round(254 * min(max(value, 0) / vmax, 1))``."""
    if math.isnan(value):
        return 0
    return 1 + int(np.rint((LEVELS - 1) * min(max(value, 0.0) / vmax, 1.0)))


class Layer:
    """One thing the page can show: a variable per cell, at each output time
    or once, with its colours and the top of its colour scale.

    Parameters
    ----------
    key, label : str
        Its name in the page's requests, and in its list of layers.
    variable : str
        The file's variable.
    units : str
        The units of its values as shown (after ``scale``).
    colours : str
        A palette of `PALETTES`.
    index : dict, optional
        Indices of the variable's other dimensions (``{"quantile": 1}``).
    zero_is_nothing : bool
        Whether 0 shows as no value (the water underneath).
    scale : float
        A factor from the file's values to the units shown (hours per step).
    vmax : float, optional
        The top of the colour scale; None: the largest value at the last output time.
    never : float, optional
        A stored value that means no value (-1, never reached).
    """

    def __init__(
        self,
        key: str,
        label: str,
        variable: str,
        units: str,
        colours: str,
        *,
        index: dict[str, int] | None = None,
        zero_is_nothing: bool = True,
        scale: float = 1.0,
        vmax: float | None = None,
        never: float | None = None,
    ) -> None:
        self.key = key
        self.label = label
        self.variable = variable
        self.units = units
        self.colours = colours
        self.index = index or {}
        self.zero_is_nothing = zero_is_nothing
        self.scale = scale
        self.vmax = vmax
        self.never = never  # a stored value that means "no value" (-1 for never reached)

    def describe(self, timed: bool) -> dict[str, Any]:
        """The layer as the page reads it (key, label, units, palette, whether
        it has a value per output time, the top of its scale or None)."""
        return {
            "key": self.key,
            "label": self.label,
            "units": self.units,
            "palette": self.colours,
            "timed": timed,
            "vmax": self.vmax,
        }


class RunView:
    """A run or an ensemble as the page sees it: its layers, its times, and
    its frames made on demand from the file. Thread-safe: one lock serialises
    every read of the file."""

    def __init__(self, path: str | pathlib.Path) -> None:
        self.path = pathlib.Path(path)
        self.ds = open_result(self.path)
        self.lock = threading.Lock()
        ds = self.ds
        self.ensemble = is_ensemble(ds)
        self.rows = int(ds.sizes["row"])
        self.cols = int(ds.sizes["col"])
        self.times = int(ds.sizes["time"]) if "time" in ds.dims else 0
        self.scenario = self._scenario()
        self.layers = {layer.key: layer for layer in self._layers()}
        self.frames: collections.OrderedDict[tuple[str, int], bytes] = collections.OrderedDict()
        self.values: collections.OrderedDict[tuple[str, int], npt.NDArray[Any]] = (
            collections.OrderedDict()
        )
        self.land = np.asarray(ds["land"].values).astype(bool)
        self._to_degrees: Any = False  # not looked for yet
        self.particle_ends: npt.NDArray[np.int64] | None = None
        if "particle_count" in ds.variables and "position" in ds.variables:
            self.particle_ends = np.cumsum(np.asarray(ds["particle_count"].values, np.int64))

    def close(self) -> None:
        """Closes the file."""
        self.ds.close()

    def _scenario(self) -> dict[str, Any]:
        try:
            return tomllib.loads(str(self.ds.attrs.get("scenario", "")))
        except tomllib.TOMLDecodeError:
            return {}

    def _hours(self) -> float | None:
        seconds = self.ds.attrs.get("seconds_per_step")
        return None if seconds is None else float(seconds) / 3600.0

    def _layers(self) -> list[Layer]:
        ds = self.ds
        hours = self._hours()
        time_units = "hours after the start" if hours is not None else "steps"
        scale = hours if hours is not None else 1.0
        steps = self._last_step()
        capacity = self.scenario.get("engine", {}).get("capacity")
        found: list[Layer] = []
        if not self.ensemble:
            if "oil_mass_per_area" in ds.data_vars:
                var = ds["oil_mass_per_area"]
                found.append(
                    Layer(
                        "oil",
                        "oil per area",
                        "oil_mass_per_area",
                        var.attrs.get("units", ""),
                        "oil",
                    )
                )
            if "oil_thickness" in ds.data_vars:
                var = ds["oil_thickness"]
                found.append(
                    Layer(
                        "thickness",
                        "oil thickness",
                        "oil_thickness",
                        var.attrs.get("units", ""),
                        "oil",
                    )
                )
            found.append(
                Layer(
                    "density",
                    "oil: particles per cell",
                    "density",
                    "particles",
                    "oil",
                    vmax=float(capacity) if capacity else None,
                )
            )
            found.append(
                Layer(
                    "concentration",
                    "oil: concentration",
                    "concentration",
                    "particles per cell capacity",
                    "oil",
                    vmax=1.0,
                )
            )
            found.append(
                Layer(
                    "arrival",
                    "first arrival",
                    "first_arrival",
                    time_units,
                    "arrival",
                    zero_is_nothing=False,
                    scale=scale,
                    vmax=max(steps, 1) * scale,
                    never=-1,
                )
            )
            return found
        found.append(
            Layer(
                "probability",
                "probability of oil",
                "probability",
                "fraction of members",
                "probability",
                vmax=1.0,
            )
        )
        if "probability_by_time" in ds.data_vars:
            found.append(
                Layer(
                    "probability_by_time",
                    "probability of oil by the time",
                    "probability_by_time",
                    "fraction of members",
                    "probability",
                    vmax=1.0,
                )
            )
        if "mean_concentration" in ds.data_vars:
            found.append(
                Layer(
                    "mean_concentration",
                    "mean concentration",
                    "mean_concentration",
                    "particles per cell capacity",
                    "oil",
                    vmax=1.0,
                )
            )
        for name in sorted(ds.data_vars):
            var = ds[name]
            # Probabilities of the ensemble beyond these two (of oil above a
            # threshold, say), whatever their name after "probability".
            known = ("probability", "probability_by_time")
            if (
                str(name).startswith("probability")
                and str(name) not in known
                and var.dims[-2:] == ("row", "col")
                and len(var.dims) <= 3
            ):
                found.append(
                    Layer(
                        str(name),
                        str(var.attrs.get("long_name", name)),
                        str(name),
                        "fraction of members",
                        "probability",
                        vmax=1.0,
                    )
                )
        quantiles = ds["quantile"].values if "quantile" in ds.coords else []
        for k, q in enumerate(quantiles):
            percent = int(round(float(q) * 100))
            found.append(
                Layer(
                    f"arrival_p{percent}",
                    f"arrival, {percent}th percentile",
                    "arrival",
                    time_units,
                    "arrival",
                    index={"quantile": k},
                    zero_is_nothing=False,
                    scale=scale,
                    vmax=max(steps, 1) * scale,
                )
            )
        return found

    def _last_step(self) -> int:
        if "step" in self.ds.coords and self.ds["step"].size:
            return int(self.ds["step"].values[-1])
        steps = self.ds.attrs.get("steps", self.scenario.get("run", {}).get("steps", 1))
        return int(steps)

    def timed(self, layer: Layer) -> bool:
        """Whether a layer has a value per output time."""
        return "time" in self.ds[layer.variable].dims

    # --- what the page asks for ---------------------------------------------

    def info(self) -> dict[str, Any]:
        """What the page needs to know of the file, as JSON-ready values: its
        title, shape, north, cell size, output times (dates and steps), layers,
        the coordinates of its rows and columns (or why it has none) and the
        palettes."""
        ds = self.ds
        times: list[str] = []
        steps: list[int] = []
        if self.times:
            values = ds["time"].values
            source = ds["step"] if "step" in ds.variables else ds["time"]
            steps = [int(s) for s in source.values] if source.dtype.kind in "iu" else []
            steps = steps or list(range(self.times))
            if values.dtype.kind == "M":
                times = [str(t) + "Z" for t in np.datetime_as_string(values, unit="s")]
        coordinates: dict[str, Any] | None = None
        try:
            geo = georeference(ds)
        except ExportError as why:
            coordinates = {"reason": str(why)}
        else:
            coordinates = {
                "crs": geo.crs,
                "geographic": geo.geographic,
                "x": [float(v) for v in geo.x],
                "y": [float(v) for v in geo.y],
            }
        cell_size = ds.attrs.get("cell_size", self.scenario.get("map", {}).get("cell_size"))
        return {
            "title": str(ds.attrs.get("title", self.path.name)),
            "file": self.path.name,
            "kind": "ensemble" if self.ensemble else "run",
            "members": int(ds.attrs["members"]) if "members" in ds.attrs else None,
            "rows": self.rows,
            "cols": self.cols,
            "north": str(ds.attrs.get("north", "unknown")),
            "cell_size": None if cell_size is None else float(cell_size),
            "times": times,
            "steps": steps,
            "layers": [layer.describe(self.timed(layer)) for layer in self.layers.values()],
            "particles": self.particle_ends is not None,
            "coordinates": coordinates,
            "palettes": {name: palette(name)[1:].tolist() for name in PALETTES},
        }

    def land_bytes(self) -> bytes:
        """The land mask, a byte per cell (1 land), row by row, gzip-compressed."""
        return gzip.compress(self.land.astype(np.uint8).tobytes(), compresslevel=1)

    def _read(self, layer: Layer, time: int) -> npt.NDArray[Any]:
        """The layer's stored values at an output time, rows x cols, in the
        file's own type (a few output times are kept for the pointer)."""
        key = (layer.key, time)
        with self.lock:
            cached = self.values.get(key)
            if cached is not None:
                self.values.move_to_end(key)
                return cached
            var = self.ds[layer.variable]
            picks = dict(layer.index)
            if "time" in var.dims:
                picks["time"] = time
            raw = np.asarray(var.isel(picks).values)
            self.values[key] = raw
            while len(self.values) > VALUE_CACHE:
                self.values.popitem(last=False)
        return raw

    def _shown(self, layer: Layer, raw: npt.NDArray[Any], rows: slice) -> npt.NDArray[np.float64]:
        """Rows of stored values as the page shows them: float64 in the
        layer's units, NaN where there is none (land, never reached)."""
        values = raw[rows].astype(np.float64)
        if layer.never is not None:
            values[values == layer.never] = np.nan
        values *= layer.scale
        values[self.land[rows]] = np.nan
        return values

    def _vmax(self, layer: Layer) -> float:
        if layer.vmax is None:
            # The top of the scale of a layer with no natural one: its largest
            # value at the last output time, then kept, so colours mean the
            # same at every time.
            last = self._shown(layer, self._read(layer, max(self.times - 1, 0)), slice(None))
            top = float(np.nanmax(last)) if np.isfinite(last).any() else 0.0
            layer.vmax = top if top > 0 else 1.0
        return layer.vmax

    def frame(self, key: str, time: int) -> bytes:
        """A layer at an output time as a byte per cell (row by row, as
        stored), gzip-compressed: 0 for no value, else its colour index
        (`level_of`)."""
        layer = self.layers[key]
        time = time if self.timed(layer) else 0
        cache_key = (key, time)
        with self.lock:
            found = self.frames.get(cache_key)
            if found is not None:
                self.frames.move_to_end(cache_key)
                return found
        raw = self._read(layer, time)
        vmax = self._vmax(layer)
        codes = np.empty((self.rows, self.cols), dtype=np.uint8)
        # In bands of rows, so that a large map needs no full-size temporaries.
        for start in range(0, self.rows, BAND):
            rows = slice(start, start + BAND)
            values = self._shown(layer, raw, rows)
            with np.errstate(invalid="ignore"):
                levels = 1 + np.rint((LEVELS - 1) * np.clip(values / vmax, 0, 1))
                nothing = np.isnan(values)
                if layer.zero_is_nothing:
                    nothing |= values <= 0
            codes[rows] = np.where(nothing, 0, levels)
        made = gzip.compress(codes.tobytes(), compresslevel=1)
        with self.lock:
            self.frames[cache_key] = made
            while len(self.frames) > FRAME_CACHE:
                self.frames.popitem(last=False)
        return made

    def value(self, key: str, time: int, row: int, col: int) -> dict[str, Any]:
        """A layer's value in one cell at an output time, as read from the file
        (None where it has none), whether the cell is land, and the units."""
        layer = self.layers[key]
        time = time if self.timed(layer) else 0
        raw = self._read(layer, time)
        value = float(raw[row, col])
        if (layer.never is not None and value == layer.never) or self.land[row, col]:
            value = math.nan
        value *= layer.scale
        found: dict[str, Any] = {
            "value": None if math.isnan(value) else value,
            "land": bool(self.land[row, col]),
            "units": layer.units,
        }
        degrees = self._degrees(row, col)
        if degrees is not None:
            found["lat"], found["lon"] = degrees
        return found

    def _degrees(self, row: int, col: int) -> tuple[float, float] | None:
        """Latitude and longitude of a cell's centre on a projected map (pyproj
        turns its coordinates); None on any other map, or without pyproj."""
        if self._to_degrees is False:
            try:
                geo = georeference(self.ds)
                if geo.geographic:
                    raise ExportError("geographic already")
                import pyproj

                transformer = pyproj.Transformer.from_crs(geo.crs, "EPSG:4326", always_xy=True)
                self._to_degrees = (transformer, geo)
            except ExportError, ImportError:
                self._to_degrees = None
        if not self._to_degrees:
            return None
        transformer, geo = self._to_degrees
        lon, lat = transformer.transform(float(geo.x[col]), float(geo.y[row]))
        return float(lat), float(lon)

    def particles(self, time: int, most: int = 50000) -> bytes:
        """The particles at an output time as float32 (row, col) pairs, at
        most ``most`` of them (evenly picked), gzip-compressed."""
        if self.particle_ends is None:
            return gzip.compress(b"")
        end = int(self.particle_ends[time])
        start = end - int(self.ds["particle_count"].values[time])
        with self.lock:
            positions = np.asarray(self.ds["position"][start:end].values, dtype=np.float32)
        if len(positions) > most:
            positions = positions[np.linspace(0, len(positions) - 1, most).astype(np.int64)]
        return gzip.compress(np.ascontiguousarray(positions).tobytes(), compresslevel=1)


def _static(name: str) -> bytes:
    return (importlib.resources.files(__package__) / "static" / name).read_bytes()


class _Handler(http.server.BaseHTTPRequestHandler):
    server: _Server
    protocol_version = "HTTP/1.1"

    def log_message(self, format: str, *args: Any) -> None:
        pass  # the page asks often; a line per request says nothing useful

    def do_GET(self) -> None:
        try:
            self._answer()
        except BrokenPipeError, ConnectionResetError:
            pass

    def do_HEAD(self) -> None:
        self.send_error(405)

    def _answer(self) -> None:
        parts = urllib.parse.urlsplit(self.path)
        route = parts.path
        files = self.server.files
        if route in files:
            body, kind = files[route]
            self._send(200, body, kind)
            return
        handler = self.server.routes.get(route)
        if handler is None:
            self._send(404, b"not found\n", "text/plain; charset=utf-8")
            return
        query = urllib.parse.parse_qs(parts.query)
        try:
            body, kind, packed, headers = handler(query)
        except (KeyError, ValueError, IndexError) as error:
            self._send(400, f"bad request: {error}\n".encode(), "text/plain; charset=utf-8")
            return
        self._send(200, body, kind, gzipped=packed, headers=headers)

    def _send(
        self,
        status: int,
        body: bytes,
        kind: str,
        gzipped: bool = False,
        headers: dict[str, str] | None = None,
    ) -> None:
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Content-Security-Policy", "default-src 'self'; img-src 'self' data:")
        if gzipped:
            self.send_header("Content-Encoding", "gzip")
        self.end_headers()
        self.wfile.write(body)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    files: dict[str, tuple[bytes, str]]
    routes: dict[str, Callable[[dict[str, list[str]]], _Answer]]


def _one(query: dict[str, list[str]], name: str) -> str:
    values = query.get(name)
    if not values:
        raise KeyError(f"no {name}")
    return values[0]


def _index(query: dict[str, list[str]], name: str, size: int) -> int:
    value = int(_one(query, name))
    if not 0 <= value < size:
        raise IndexError(f"{name} {value} outside 0..{size - 1}")
    return value


def is_loopback(host: str) -> bool:
    """Whether an address to listen on is reachable from this machine alone."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class Viewer:
    """The page of one run or ensemble file, served over HTTP.

    Parameters
    ----------
    path : path
        A run or an ensemble file (NetCDF, or a Zarr store).
    port : int
        The port to listen on; 0 (the default) takes a free one.
    host : str
        The address to listen on; the default, 127.0.0.1, is this machine alone.

    Use it as a context manager, or `start` and `stop` it; `url` is the page's
    address. `serve` is the same, blocking until Ctrl-C.
    """

    def __init__(self, path: str | pathlib.Path, *, port: int = 0, host: str = "127.0.0.1") -> None:
        self.view = RunView(path)
        try:
            self.server = _Server((host, port), _Handler)
        except BaseException:
            self.view.close()
            raise
        self.server.files = {route: (_static(name), kind) for route, (name, kind) in STATIC.items()}
        self.server.routes = self._routes()
        self.thread: threading.Thread | None = None

    @property
    def url(self) -> str:
        """The page's address, ``http://HOST:PORT/``."""
        host, port = self.server.server_address[:2]
        name = host.decode() if isinstance(host, bytes) else str(host)
        shown = f"[{name}]" if ":" in name else name
        return f"http://{shown}:{port}/"

    def _routes(self) -> dict[str, Callable[[dict[str, list[str]]], _Answer]]:
        view = self.view
        binary = "application/octet-stream"

        def info(query: dict[str, list[str]]) -> _Answer:
            return json.dumps(view.info()).encode(), "application/json", False, {}

        def land(query: dict[str, list[str]]) -> _Answer:
            return view.land_bytes(), binary, True, {}

        def frame(query: dict[str, list[str]]) -> _Answer:
            key = _one(query, "layer")
            if key not in view.layers:
                raise KeyError(f"no layer {key}")
            time = _index(query, "time", max(view.times, 1))
            made = view.frame(key, time)
            return made, binary, True, {"X-Vmax": repr(view.layers[key].vmax)}

        def particles(query: dict[str, list[str]]) -> _Answer:
            return view.particles(_index(query, "time", max(view.times, 1))), binary, True, {}

        def value(query: dict[str, list[str]]) -> _Answer:
            key = _one(query, "layer")
            if key not in view.layers:
                raise KeyError(f"no layer {key}")
            found = view.value(
                key,
                _index(query, "time", max(view.times, 1)),
                _index(query, "row", view.rows),
                _index(query, "col", view.cols),
            )
            return json.dumps(found).encode(), "application/json", False, {}

        return {
            "/api/info": info,
            "/api/land": land,
            "/api/frame": frame,
            "/api/particles": particles,
            "/api/value": value,
        }

    def start(self) -> Viewer:
        """Serves in a thread of its own; returns the viewer."""
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self) -> None:
        """Stops serving and closes the file."""
        if self.thread is not None:
            self.server.shutdown()
            self.thread.join()
            self.thread = None
        self.server.server_close()
        self.view.close()

    def __enter__(self) -> Viewer:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()


def reachability_note(host: str) -> str | None:
    """What to tell the user about an address to listen on: None for loopback,
    else a warning that the page is reachable from the network."""
    if is_loopback(host):
        return None
    return (
        f"warning: listening on {host}, so the page and the run are reachable "
        "from the network, by anyone who can reach this machine"
    )


def serve(
    path: str | pathlib.Path,
    *,
    port: int = 0,
    host: str = "127.0.0.1",
    open_browser: bool = False,
) -> int:
    """Serves the page of a run or an ensemble until Ctrl-C; prints its address.

    Parameters
    ----------
    path : path
        A run or an ensemble file.
    port : int
        The port; 0 takes a free one.
    host : str
        The address to listen on (default: this machine alone). Any other
        address prints a warning that the page is reachable from the network.
    open_browser : bool
        Open the page in the user's browser.

    Returns
    -------
    int
        0, once stopped.
    """
    viewer = Viewer(path, port=port, host=host)
    note = reachability_note(host)
    print(f"brinelark view: {viewer.view.path} at {viewer.url} (Ctrl-C stops)", flush=True)
    if note:
        print(f"brinelark view: {note}", file=sys.stderr, flush=True)
    try:
        if open_browser:
            webbrowser.open(viewer.url)
        viewer.server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        viewer.server.server_close()
        viewer.view.close()
    return 0


__all__ = ["PALETTES", "RunView", "Viewer", "level_of", "palette", "reachability_note", "serve"]
