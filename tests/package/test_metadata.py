"""The run metadata both kinds of file take: time values and their stored
form, the seed's range, the masks' flags and a run's statistics."""

from __future__ import annotations

import numpy as np
import pytest

from brinelark_tools import metadata


@pytest.mark.parametrize(
    ("seconds_per_step", "step", "value", "units", "stored"),
    [
        # A whole number of seconds is stored in seconds.
        (600.0, 3, "2024-03-01T00:30:00", "seconds since 2024-03-01 00:00:00", 1800),
        # A fraction of a second is stored in nanoseconds, exactly.
        (0.1, 7, "2024-03-01T00:00:00.7", "nanoseconds since 2024-03-01 00:00:00", 700_000_000),
        # One third of a second rounds each step to the nearest nanosecond.
        (
            1 / 3,
            2,
            "2024-03-01T00:00:00.666666667",
            "nanoseconds since 2024-03-01 00:00:00",
            666_666_667,
        ),
    ],
)
def test_dated_times(seconds_per_step, step, value, units, stored) -> None:
    start = np.datetime64("2024-03-01T00:00:00", "ns")
    assert metadata.time_value(step, start, seconds_per_step) == np.datetime64(value, "ns")
    encoding = metadata.time_encoding(start, seconds_per_step)
    assert encoding["units"].replace(".000000000", "") == units
    assert encoding["dtype"] == "int64"
    assert metadata.encoded_time(step, start, seconds_per_step) == stored
    times = metadata.time_values([0, step], start, seconds_per_step)
    assert times.dtype == np.dtype("datetime64[ns]")
    assert times[1] == np.datetime64(value, "ns")
    assert metadata.time_attributes(True)["standard_name"] == "time"


def test_undated_times_are_the_steps() -> None:
    for start, seconds in ((None, 60.0), (np.datetime64("2024-03-01", "ns"), None)):
        assert metadata.time_value(5, start, seconds) == 5
        assert metadata.encoded_time(5, start, seconds) == 5
        assert metadata.time_encoding(start, seconds) == {"dtype": "int64"}
        assert metadata.time_values([0, 5], start, seconds).dtype == np.int64
    assert "standard_name" not in metadata.time_attributes(False)


def test_seed_range() -> None:
    assert metadata.SEED_LIMIT == 2147483647
    for seed, inside in ((0, True), (2147483647, True), (-1, False), (2147483648, False)):
        assert metadata.seed_in_range(seed) is inside


def test_mask_flags_name_their_values() -> None:
    water = np.array([[True, False], [False, True]])
    dims, land, attrs = metadata.land_variable(water)
    meaning = dict(zip(attrs["flag_values"].tolist(), attrs["flag_meanings"].split(), strict=True))
    assert dims == ("row", "col") and land.dtype == np.int8
    assert [[meaning[v] for v in row] for row in land.tolist()] == [
        ["water", "land"],
        ["land", "water"],
    ]
    _, shore, attrs = metadata.shore_variable(np.array([[True, False]]))
    meaning = dict(zip(attrs["flag_values"].tolist(), attrs["flag_meanings"].split(), strict=True))
    assert [meaning[v] for v in shore[0].tolist()] == ["shore", "not_shore"]


def test_run_statistics() -> None:
    arrival = np.array([[-1, 4, 0], [7, -1, 2]], dtype=np.int32)
    shore = np.array([[True, False, False], [True, True, False]])
    stats = metadata.run_statistics(10, arrival, 6, shore)
    # Cells 4, 0, 7, 2 held oil; of the shore cells only the one reached at 7.
    assert stats == {
        "released": 10,
        "alive": 6,
        "left_map": 4,
        "cells_oiled": 4,
        "first_landfall": 7,
    }
    assert list(stats) == list(metadata.STATISTICS)
    assert metadata.run_statistics(3, arrival, 3, np.zeros_like(shore))["first_landfall"] == -1
    assert "first_landfall" not in metadata.run_statistics(3, arrival, 3)
