"""Cell sizes of latitude/longitude grids against sizes worked out by hand
on the sphere of radius 6 371 km."""

import math

import numpy as np
import pytest

from brinelark_tools.geometry import EARTH_RADIUS, cell_areas, cell_sizes


def test_a_degree_of_latitude_and_of_longitude_by_hand():
    lat = np.array([59.0, 60.0, 61.0])
    lon = np.array([178.0, 179.0, 180.0, -179.0])  # crossing 180
    north_south, east_west = cell_sizes(lat, lon)
    degree = EARTH_RADIUS * math.pi / 180  # 111 194.93 m
    assert north_south.shape == east_west.shape == (3, 4)
    np.testing.assert_allclose(north_south, degree, rtol=1e-12)
    # At 60 degrees a degree of longitude is half a degree of latitude.
    np.testing.assert_allclose(east_west[1], degree / 2, rtol=1e-12)
    np.testing.assert_allclose(east_west[0], degree * math.cos(math.radians(59)), rtol=1e-12)
    np.testing.assert_allclose(cell_areas(lat, lon)[1, 2], degree * degree / 2, rtol=1e-12)


def test_descending_latitude_and_fine_spacing():
    lat = np.linspace(10.0, 9.0, 41)  # 0.025 degree, falling
    lon = np.linspace(-5.0, -4.0, 9)
    north_south, east_west = cell_sizes(lat, lon)
    assert north_south[0, 0] == pytest.approx(EARTH_RADIUS * math.radians(0.025), rel=1e-9)
    assert east_west[-1, 0] == pytest.approx(
        EARTH_RADIUS * math.radians(0.125) * math.cos(math.radians(9.0)), rel=1e-9
    )


def test_a_single_row_has_no_spacing():
    with pytest.raises(ValueError, match="at least two values"):
        cell_sizes([1.0], [1.0, 2.0])
