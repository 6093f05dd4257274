"""Typed use of brinelark, checked with mypy --strict against the stubs.

Lines marked with an ignore must be refused by the checker: --strict warns
about an ignore that silences nothing, so a stub that is too loose fails too.
"""

from typing import assert_type

import numpy as np
import numpy.typing as npt

import brinelark

grid = np.ones((12, 17), dtype=np.int32)
sim = brinelark.brinelark(grid, 10.0, 0.5, 1.0, 1.0, 50.0, 3, 5, 1000, 7, False)
from_list = brinelark.brinelark([[1, 1], [1, 0]], _random_seed=3, _triangular=True)
from_file = brinelark.brinelark("maps/coast.csv", _dt=2, _flow=np.float64(5.0))
from_bytes = brinelark.brinelark(b"maps/coast.csv")
by_keyword = brinelark.brinelark(_triangular=True, _random_seed=5, base_matrix=grid)
assert_type(brinelark.__version__, str)

sim.reset()
sim.reset(3, np.zeros((2, 3), dtype=np.int32), np.zeros((12, 17)), np.zeros((12, 17)))
sim.reset(
    _seed=np.int64(3),
    _u=np.zeros((12, 17)),
    _v=np.zeros((12, 17)),
    _wind_speed=[0.5, -0.5],
    _contamination_position=[[1.0], [2.0]],
    _source_points_pos=[[0, 1, 2], [0, 1, 2]],
)
assert_type(sim.step(), None)

smoothed = sim.get_normalized_density()
plain = sim.get_normalized_density(gaussian=False)
assert_type(smoothed, npt.NDArray[np.float64])
assert_type(plain, npt.NDArray[np.float64])

assert_type(sim.source_points, npt.NDArray[np.int32])
assert_type(sim.contamination_position, npt.NDArray[np.float64])
assert_type(sim.density, npt.NDArray[np.int32])
assert_type(sim.x, npt.NDArray[np.int32])
assert_type(sim.y, npt.NDArray[np.int32])
assert_type(sim.u, npt.NDArray[np.float64])
assert_type(sim.v, npt.NDArray[np.float64])
assert_type(sim.wind_speed, npt.NDArray[np.float64])
total: int = int(sim.density.sum())

assert_type(sim.advance(np.int32(4)), None)
u, v = sim.currents()
assert_type(u, npt.NDArray[np.float64])
sim.set_currents(u, v.tolist())
sim.set_wind((0.1, 0.2))
sim.track_arrival()
sim.track_arrival(on=False)
assert_type(sim.first_arrival, npt.NDArray[np.int32])
assert_type(sim.step_count, int)
assert_type(sim.fuel_left, int)
assert_type(sim.initiated, bool)
assert_type(sim.dt + sim.kw + sim.kc + sim.gamma + sim.flow, float)
assert_type(sim.number_of_sources + sim.max_contamination_value + sim.random_seed, int)
assert_type(sim.triangular, bool)
sim.console = False
assert_type(sim.console, bool)
assert_type(sim.diagnostics, dict[str, int])
batch = np.zeros((2, 12, 17))
sim.get_normalized_density_into(batch[0], gaussian=False)
brinelark.advance_all([sim, by_keyword], 3, threads=2, out=batch)
brinelark.advance_all((sim,))


class Harbour(brinelark.brinelark):
    pass


harbour = Harbour(grid, _random_seed=1)
harbour.reset(1)

# Refused uses.
sim.density = sim.density  # type: ignore[misc]
sim.step(1)  # type: ignore[call-arg]
sim.reset(_seed="3")  # type: ignore[arg-type]
sim.reset(_w=[0.0, 0.0])  # type: ignore[call-arg]
sim.get_normalized_density("yes")  # type: ignore[arg-type]
brinelark.brinelark(grid, _seed=3)  # type: ignore[call-overload]
brinelark.brinelark()  # type: ignore[call-overload]
brinelark.step  # type: ignore[attr-defined]
sim.speed  # type: ignore[attr-defined]
sim.step_count = 3  # type: ignore[misc]
sim.diagnostics = {}  # type: ignore[misc]
sim.set_currents(u)  # type: ignore[call-arg]
sim.advance()  # type: ignore[call-arg]
brinelark.advance_all(sim)  # type: ignore[arg-type]
