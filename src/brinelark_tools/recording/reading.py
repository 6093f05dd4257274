"""Reading runs and ensembles back: `open_run` and `open_ensemble` open a
file or store lazily and check that it is what it claims, saying what is
wrong when it is not."""

from __future__ import annotations

import pathlib
from typing import TYPE_CHECKING

import numpy as np

from ..errors import missing_extra

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["check_ensemble", "check_run", "is_ensemble", "open_ensemble", "open_run"]

# What every run holds, interrupted ones included; a file without them was
# not made by `record`.
RUN_VARIABLES = (
    "time",
    "step",
    "density",
    "concentration",
    "particles",
    "fuel_left",
    "land",
    "first_arrival",
)


# What every ensemble file holds.
ENSEMBLE_VARIABLES = ("probability", "arrival", "land", "quantile")


def _open_file(path: pathlib.Path, what: str) -> xr.Dataset:
    """The Dataset of a NetCDF file or a Zarr store, read lazily, unchecked."""
    import xarray as xr

    if not path.exists():
        raise FileNotFoundError(f"no {what} file {path}")
    if path.is_dir():
        if not any((path / name).exists() for name in ("zarr.json", ".zgroup", ".zattrs")):
            inside = [
                p.name
                for p in (path / "run.nc", path / "run.zarr", path / "ensemble.nc")
                if p.exists()
            ]
            hint = f"; it holds {' and '.join(inside)}" if inside else ""
            raise ValueError(f"{path} is a folder, not a Zarr store{hint}")
        try:
            import zarr  # noqa: F401
        except ImportError:
            raise missing_extra("zarr", f"reading a Zarr {what}") from None
        return xr.open_dataset(path, engine="zarr", chunks=None, consolidated=False)
    try:
        import netCDF4  # noqa: F401
    except ImportError:
        raise missing_extra("netcdf", f"reading a NetCDF {what}") from None
    return xr.open_dataset(path, engine="netcdf4")


def is_ensemble(dataset: xr.Dataset) -> bool:
    """Whether ``dataset`` looks like an ensemble's (as `ensemble` makes it)
    rather than one run's."""
    return "probability" in dataset.variables and "members" in dataset.attrs


def _damage(dataset: xr.Dataset, dims: dict[str, tuple[str, ...]]) -> str | None:
    """What is wrong with the variables of ``dims`` (name: dimensions each
    must have), or None when they are sound."""
    for name, wanted in dims.items():
        if name not in dataset.variables:
            continue
        have = tuple(str(dim) for dim in dataset[name].dims)
        if set(have) != set(wanted) or len(have) != len(wanted):
            return f"{name} has dimensions ({', '.join(have)}), not ({', '.join(wanted)})"
    return None


def _whole_counts(dataset: xr.Dataset, names: tuple[str, ...]) -> str | None:
    """What is wrong with per-time counts that should be whole numbers >= 0
    (small variables, read whole)."""
    for name in names:
        if name not in dataset.variables:
            continue
        values = np.asarray(dataset[name].values)
        if values.dtype.kind not in "iuf":
            return f"{name} holds {values.dtype}, not counts"
        if values.dtype.kind == "f" and not np.all(np.isfinite(values)):
            return (
                f"{name} holds {np.count_nonzero(~np.isfinite(values))} values that are not numbers"
            )
        if np.any(values < 0) or (values.dtype.kind == "f" and np.any(values != np.round(values))):
            return f"{name} holds values that are not whole counts"
    return None


def check_run(dataset: xr.Dataset, path: str | pathlib.Path = "the run") -> xr.Dataset:
    """``dataset`` when it is a sound run; else it is closed and ValueError
    says what is wrong, naming ``path``."""
    missing = [name for name in RUN_VARIABLES if name not in dataset.variables]
    problem: str | None = None
    if missing:
        problem = f"holds no brinelark run: it has no {', '.join(missing)}"
        if is_ensemble(dataset):
            problem = "is an ensemble file, not a run: open it with open_ensemble"
    elif dataset.sizes.get("time", 0) == 0:
        problem = "holds no output times: the run wrote nothing, or the file is damaged"
    elif dataset.sizes.get("row", 0) == 0 or dataset.sizes.get("col", 0) == 0:
        problem = (
            f"holds a map of {dataset.sizes.get('row', 0)} x {dataset.sizes.get('col', 0)} cells"
        )
    else:
        problem = _damage(
            dataset,
            {
                "land": ("row", "col"),
                "first_arrival": ("row", "col"),
                "density": ("time", "row", "col"),
                "concentration": ("time", "row", "col"),
                "particles": ("time",),
                "fuel_left": ("time",),
                "step": ("time",),
                "particle_count": ("time",),
                "position": ("obs", "axis"),
                "wind": ("time", "axis"),
                "current": ("axis", "row", "col"),
                "current_series": ("time", "axis", "row", "col"),
                "source_position": ("source", "axis"),
            },
        ) or _whole_counts(dataset, ("step", "particles", "fuel_left", "particle_count"))
        if problem is None and "axis" in dataset.sizes and dataset.sizes["axis"] != 2:
            problem = f"axis has {dataset.sizes['axis']} entries, not 2 (row, column)"
    if problem is not None:
        dataset.close()
        raise ValueError(f"{path} {problem}")
    return dataset


def check_ensemble(dataset: xr.Dataset, path: str | pathlib.Path = "the ensemble") -> xr.Dataset:
    """``dataset`` when it is a sound ensemble; else it is closed and
    ValueError says what is wrong, naming ``path``."""
    missing = [name for name in ENSEMBLE_VARIABLES if name not in dataset.variables]
    problem: str | None = None
    if missing or "members" not in dataset.attrs:
        problem = f"holds no brinelark ensemble: it has no {', '.join(missing or ['members'])}"
    else:
        problem = _damage(
            dataset,
            {
                "probability": ("row", "col"),
                "arrival": ("quantile", "row", "col"),
                "land": ("row", "col"),
                "probability_by_time": ("time", "row", "col"),
                "mean_concentration": ("time", "row", "col"),
            },
        )
        if problem is None:
            probability = np.asarray(dataset["probability"].values, dtype=float)
            if not np.all((probability >= 0) & (probability <= 1)):
                problem = "probability holds values outside 0 to 1"
    if problem is not None:
        dataset.close()
        raise ValueError(f"{path} {problem}")
    return dataset


def open_run(path: str | pathlib.Path) -> xr.Dataset:
    """A recorded run as a Dataset (read lazily from the file). A file or
    folder that is not a run, or a damaged one (no output times, counts that
    are not numbers, variables on the wrong dimensions), raises ValueError
    saying why."""
    path = pathlib.Path(path)
    return check_run(_open_file(path, "run"), path)


def open_ensemble(path: str | pathlib.Path) -> xr.Dataset:
    """An ensemble's file (as ``brinelark ensemble`` writes ``ensemble.nc``)
    as a Dataset, read lazily. A file that is not an ensemble, or a damaged
    one, raises ValueError saying why."""
    path = pathlib.Path(path)
    return check_ensemble(_open_file(path, "ensemble"), path)
