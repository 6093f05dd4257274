"""Opening scenario files: a read of a NetCDF file on one thread never holds
one of xarray's library locks while it waits for the other, so a write on
another thread (which takes them in an order of its own) always goes on."""

import threading

import numpy as np
import pytest
import xarray as xr
from xarray.backends import locks

from brinelark_tools.files import BothOrNeither, open_dataset, open_series


def small_file(path):
    xr.Dataset({"u": (("time", "y", "x"), np.arange(24.0).reshape(2, 3, 4))}).to_netcdf(path)
    return path


@pytest.mark.parametrize("held_first", ["netcdf-c", "hdf5"])
@pytest.mark.parametrize("how", ["one file", "a series"])
def test_a_read_waiting_for_one_lock_holds_no_other(tmp_path, held_first, how):
    paths = [small_file(tmp_path / "a.nc"), small_file(tmp_path / "b.nc")]
    first, second = (
        (locks.NETCDFC_LOCK, locks.HDF5_LOCK)
        if held_first == "netcdf-c"
        else (locks.HDF5_LOCK, locks.NETCDFC_LOCK)
    )
    read = {}

    def reader():
        if how == "one file":
            with open_dataset(paths[0], decode_times=False) as ds:
                read["u"] = ds["u"].values.copy()
        else:
            with open_series(paths, "time") as ds:
                read["u"] = ds["u"].values.copy()

    # A writer holding one lock, as xarray's to_netcdf may, while a read starts.
    assert first.acquire(True)
    thread = threading.Thread(target=reader)
    try:
        thread.start()
        thread.join(0.3)
        # The writer now takes the other lock: the waiting read must not hold it.
        took = second.acquire(True, 10)
        assert took, "the read held one lock while it waited for the other"
        second.release()
    finally:
        first.release()
    thread.join(30)
    assert not thread.is_alive()
    expected = np.arange(24.0).reshape(2, 3, 4)
    assert np.array_equal(
        read["u"], expected if how == "one file" else np.concatenate([expected] * 2)
    )


def test_both_or_neither_takes_all_its_locks_or_none():
    a, b = threading.Lock(), threading.Lock()
    both = BothOrNeither(a, b)
    b.acquire()
    assert not both.acquire(False)
    assert not a.locked()  # what it took it gave back
    b.release()
    with both:
        assert a.locked() and b.locked() and both.locked()
    assert not a.locked() and not b.locked()
