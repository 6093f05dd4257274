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


class Spill:
    """One episode's spill: a simulation built afresh, since the engine's
    fuel budget outlives its own `reset`. Console lines are counted, not
    printed (a full cell's "looked for too long" would flood a terminal)."""

    def __init__(self, scenario: Scenario, seed: int) -> None:
        self.simulation = Simulation(scenario, seed=seed, console=False)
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
    observation: NDArray[np.float32],
    particles: NDArray[np.int64],
    fuel_left: NDArray[np.int64],
    gaussian: bool,
    looking: Looking | None = None,
    engines: list[brinelark.brinelark] | None = None,
    varying: Sequence[Spill] | None = None,
) -> None:
    """`advance_all` (the fields into `density` unless it is None), and on
    the same threads each spill's block means into
    `observation[i]`, its particles and fuel left into `particles[i]` and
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


class Looking:
    """What drones see of their fields, worked out in compiled code: the
    cells seen marked in `surveyed` (batch, rows * cols), the water cells
    (`water`, the map) among them seen for the first time counted into
    `new_cells`, and each field's sum over the seen cells into `rewards`:
    the very numbers of `survey.seen`, `survey.reward` and
    `survey.mark_seen`, bit for bit. `drones` (batch, n_drones, 2) is read
    when the look is made, by `look` or by `advance_and_observe` once the
    engines have stepped."""

    def __init__(
        self,
        survey: Survey,
        drones: NDArray[np.int64],
        surveyed: NDArray[np.bool_],
        water: NDArray[np.bool_],
        new_cells: NDArray[np.int64],
        rewards: NDArray[np.float64] | None = None,
    ) -> None:
        self.survey = survey
        self.drones = drones
        self.surveyed = surveyed.reshape(len(surveyed), *survey.shape)
        self.water = water
        self.new_cells = new_cells
        self.rewards = rewards

    def arguments(self) -> dict[str, Any]:
        return {
            "drones": self.drones,
            "footprint": self.survey.offsets,
            "surveyed": self.surveyed,
            "water": self.water,
            "new_cells": self.new_cells,
            "rewards": self.rewards,
        }

    def look(self, fields: NDArray[np.float64] | None = None) -> None:
        """The look at `fields` (batch, rows, cols); none: no rewards."""
        brinelark.survey_footprints(
            self.drones,
            self.survey.offsets,
            self.surveyed,
            self.water,
            self.new_cells,
            fields=fields,
            rewards=None if fields is None else self.rewards,
        )
