"""What the environments need from the engine and the package, in one place:
a fresh simulation per episode, one step, the observed field, and many
simulations stepped at once."""

from __future__ import annotations

import os
import pathlib
from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

import brinelark
from brinelark_tools import forcing
from brinelark_tools.envs.survey import Survey
from brinelark_tools.scenario import Scenario
from brinelark_tools.simulation import Simulation

# A part of the environments: what users reach is in brinelark_tools.envs.
__all__: list[str] = []

# The survey that `SpillSurveyEnv()` runs when given no scenario.
DEFAULT_SCENARIO = pathlib.Path(__file__).with_name("survey.toml")


def load_scenario(scenario: Scenario | str | os.PathLike[str]) -> Scenario:
    if isinstance(scenario, Scenario):
        return scenario
    if isinstance(scenario, (str, os.PathLike)):
        return Scenario.load(pathlib.Path(scenario))
    raise TypeError(f"scenario must be a Scenario or the path of a scenario file, got {scenario!r}")


def default_scenario() -> Scenario:
    return Scenario.load(DEFAULT_SCENARIO)


class Prepared:
    """A scenario with its map read once, for the spills of every episode of
    an environment: reading a map file (a NetCDF one above all) costs many
    times what building an engine on it does."""

    def __init__(self, scenario: Scenario) -> None:
        self.scenario = scenario
        self.grid = forcing.load_map(scenario.map, scenario.origin)


def prepare(scenario: Scenario) -> Prepared:
    return Prepared(scenario)


class Spill:
    """One episode's spill: a simulation built afresh, since the engine's
    fuel budget outlives its own `reset`. Console lines are counted, not
    printed (a full cell's "looked for too long" would flood a terminal)."""

    def __init__(self, prepared: Prepared, seed: int) -> None:
        # The forcing files are opened (and each record read) once per
        # process, not once per episode.
        self.simulation = Simulation(
            prepared.scenario, seed=seed, console=False, grid=prepared.grid, shared_forcing=True
        )
        self.engine = self.simulation.engine
        # Forcing that never changes has nothing to hand the engine between steps.
        self.varies = self.simulation.varies

    @property
    def particles(self) -> int:
        return int(self.engine.contamination_position.shape[1])

    @property
    def fuel_left(self) -> int:
        return int(self.engine.fuel_left)

    @property
    def capacity(self) -> int:
        return int(self.engine.max_contamination_value)

    @property
    def water(self) -> NDArray[np.bool_]:
        return np.asarray(self.simulation.water, dtype=np.bool_)

    def close(self) -> None:
        """Lets go of what the forcing holds open (a currents file)."""
        self.simulation.close()

    def observe(self, out: NDArray[np.float64], gaussian: bool) -> None:
        self.engine.get_normalized_density_into(out, gaussian)

    def advance(self, out: NDArray[np.float64], gaussian: bool) -> None:
        """One step, then the field into `out`, the way a lone environment does."""
        self.simulation.advance(1)
        self.engine.get_normalized_density_into(out, gaussian)


def advance_all(
    spills: Sequence[Spill], threads: int, out: NDArray[np.float64], gaussian: bool
) -> None:
    """One step of every spill on `threads` threads (0: all), in one engine
    call that holds the interpreter lock for none of it, then each field into
    `out[i]`."""
    for spill in spills:
        if spill.varies:
            spill.simulation.prepare_step()
    brinelark.advance_all([s.engine for s in spills], 1, threads, out, gaussian)


def advance_and_observe(
    spills: Sequence[Spill],
    threads: int,
    density: NDArray[np.float64] | None,
    observation: NDArray[np.float32] | None,
    particles: NDArray[np.int64],
    fuel_left: NDArray[np.int64],
    gaussian: bool,
    looking: Looking | None = None,
    engines: list[brinelark.brinelark] | None = None,
    varying: Sequence[Spill] | None = None,
) -> None:
    """`advance_all` (the fields into `density` unless it is None), and on
    the same threads each spill's block means into
    `observation[i]` (None: none), its particles and fuel left into `particles[i]` and
    `fuel_left[i]`, and `looking`'s look at its new field. The observation's
    blocks must all be the same size. `engines` and `varying`, when given,
    are the spills' engines in their order and those of the spills whose
    forcing changes between steps, kept by the caller."""
    for spill in spills if varying is None else varying:
        if spill.varies:
            spill.simulation.prepare_step()
    look = {} if looking is None else looking.arguments()
    brinelark.advance_and_observe(
        [s.engine for s in spills] if engines is None else engines,
        observation,
        1,
        threads,
        density=density,
        gaussian=gaussian,
        particles=particles,
        fuel_left=fuel_left,
        **look,
    )


class TeamMemory:
    """What the drones of `batch` surveys remember, kept by the compiled look:
    per cell the step it was last seen (`seen_at`, -1 never) and its
    concentration then (`remembered`); per block of the observation the mean
    of `remembered` (`memory`), the step any of its cells was last seen and
    its age now (`age`, `never` for a block never seen); per drone its
    sensor's view now (`sensor`) and the terms of its last look
    (`drone_terms`: oil in view, newly detected, coverage); and the step of
    each survey's next look (`now`)."""

    def __init__(self, survey: Survey, batch: int, never: int, forget_after: int) -> None:
        rows, cols = survey.shape
        side = survey.sensor_side
        self.never = int(never)
        self.forget_after = int(forget_after)
        self.seen_at = np.empty((batch, rows, cols), dtype=np.int64)
        self.remembered = np.empty((batch, rows, cols), dtype=np.float32)
        self.memory = np.empty((batch, *survey.obs_shape), dtype=np.float32)
        self.block_seen_at = np.empty((batch, *survey.obs_shape), dtype=np.int64)
        self.age = np.empty((batch, *survey.obs_shape), dtype=np.float32)
        self.now = np.zeros(batch, dtype=np.int64)
        self.sensor = np.zeros((batch, survey.n_drones, side, side), dtype=np.float32)
        self.drone_terms = np.zeros((batch, survey.n_drones, 3), dtype=np.float64)
        self.forget(np.ones(batch, dtype=np.bool_))

    def forget(self, chosen: NDArray[np.bool_] | slice) -> None:
        """Empties the memory of the `chosen` surveys, as at an episode's start."""
        self.seen_at[chosen] = -1
        self.remembered[chosen] = 0.0
        self.memory[chosen] = 0.0
        self.block_seen_at[chosen] = -1
        self.age[chosen] = self.never
        self.sensor[chosen] = 0.0
        self.drone_terms[chosen] = 0.0

    def part(self, chosen: NDArray[np.bool_]) -> TeamMemory:
        """A copy of the `chosen` surveys' memory, to look with and `put` back."""
        part = object.__new__(TeamMemory)
        part.never, part.forget_after = self.never, self.forget_after
        for name in self._ARRAYS:
            setattr(part, name, getattr(self, name)[chosen])
        return part

    def put(self, chosen: NDArray[np.bool_], part: TeamMemory) -> None:
        for name in self._ARRAYS:
            getattr(self, name)[chosen] = getattr(part, name)

    _ARRAYS = (
        "seen_at",
        "remembered",
        "memory",
        "block_seen_at",
        "age",
        "now",
        "sensor",
        "drone_terms",
    )

    def arguments(self) -> dict[str, Any]:
        arguments: dict[str, Any] = {name: getattr(self, name) for name in self._ARRAYS}
        arguments["never"] = self.never
        arguments["forget_after"] = self.forget_after
        return arguments


class Looking:
    """What drones see of their fields, worked out in compiled code: the
    cells seen marked in `surveyed` (batch, rows * cols), the water cells
    (`water`, the map) among them seen for the first time counted into
    `new_cells`, each field's sum over the seen cells into `rewards`, and,
    with a `memory`, what the team keeps of the look (`TeamMemory`). The
    marks, the counts and the sums are the very numbers of `survey.seen`
    and the reference survey of the tests, bit for bit. `drones` (batch,
    n_drones, 2) is read when the look is made, by `look` or by
    `advance_and_observe` once the engines have stepped."""

    def __init__(
        self,
        survey: Survey,
        drones: NDArray[np.int64],
        surveyed: NDArray[np.bool_],
        water: NDArray[np.bool_],
        new_cells: NDArray[np.int64],
        rewards: NDArray[np.float64] | None = None,
        memory: TeamMemory | None = None,
    ) -> None:
        self.survey = survey
        self.drones = drones
        self.surveyed = surveyed.reshape(len(surveyed), *survey.shape)
        self.water = water
        self.new_cells = new_cells
        self.rewards = rewards
        self.memory = memory

    def arguments(self) -> dict[str, Any]:
        arguments = {
            "drones": self.drones,
            "footprint": self.survey.offsets,
            "surveyed": self.surveyed,
            "water": self.water,
            "new_cells": self.new_cells,
            "rewards": self.rewards,
        }
        if self.memory is not None:
            arguments.update(self.memory.arguments())
        return arguments

    def look(self, fields: NDArray[np.float64] | None = None) -> None:
        """The look at `fields` (batch, rows, cols); none: no rewards and
        no memory."""
        memory = {} if self.memory is None or fields is None else self.memory.arguments()
        brinelark.survey_footprints(
            self.drones,
            self.survey.offsets,
            self.surveyed,
            self.water,
            self.new_cells,
            fields=fields,
            rewards=None if fields is None else self.rewards,
            **memory,
        )
