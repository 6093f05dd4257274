"""How the members of an ensemble differ: the ``[perturb]`` table read into
one distribution per key, and the registry of perturbations in the order
their draws are made.

Each key of the table is a distribution: a number (that value in every
member, no draw), ``[low, high]`` or ``{uniform = [low, high]}``, or
``{normal = [mean, std]}``.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from ..errors import ScenarioError
from ..scenario import Scenario

__all__ = [
    "JITTER_TRIES",
    "NORMAL_REACH",
    "PERTURBATIONS",
    "Distribution",
    "MemberVariable",
    "Perturbation",
    "Perturbations",
    "Unperturbed",
    "keys",
]

#: Draws of a source's offset before the source stays where it was: an
#: offset landing on land or off the map is drawn again.
JITTER_TRIES = 64
#: Standard deviations from the mean within which every normal draw lies;
#: a normal distribution whose reach overflows is refused.
NORMAL_REACH = 64.0


@dataclasses.dataclass(frozen=True)
class Distribution:
    """One perturbation's distribution.

    Attributes
    ----------
    kind : str
        ``"fixed"`` (``first`` every time, drawing nothing), ``"uniform"`` on
        [``first``, ``second``) or ``"normal"`` with mean ``first`` and
        standard deviation ``second``.
    first, second : float
        Its two numbers, in the perturbation's own unit.
    """

    kind: str
    first: float
    second: float = 0.0

    def draw(self, generator: np.random.Generator) -> float:
        """One value from ``generator`` (none is drawn for a fixed value)."""
        if self.kind == "uniform":
            return float(generator.uniform(self.first, self.second))
        if self.kind == "normal":
            return float(generator.normal(self.first, self.second))
        return self.first

    def to_plain(self) -> Any:
        """The distribution as a ``[perturb]`` table writes it."""
        if self.kind == "fixed":
            return self.first
        return {self.kind: [self.first, self.second]}


@dataclasses.dataclass(frozen=True)
class Unperturbed:
    """What the draws of a member start from, the same for every member.

    Attributes
    ----------
    water : numpy.ndarray of bool, (rows, cols)
        The map's water cells, row 0 first.
    sources : sequence of (row, col) or None
        The scenario's source cells, None when it gives none.
    spill_places : sequence of (row, col) or None
        Where each spill starts, as fractional engine positions; None
        without spills.
    """

    water: npt.NDArray[np.bool_]
    sources: Sequence[tuple[int, int]] | None = None
    spill_places: Sequence[tuple[float, float]] | None = None


@dataclasses.dataclass(frozen=True)
class MemberVariable:
    """A value a perturbation draws per member, kept in the ensemble's
    Dataset as a variable over ``member``.

    Attributes
    ----------
    name : str
        The variable's name, also the member's value's key and the
        `Simulation` keyword argument that applies it.
    neutral : float
        The value of a member the perturbation does not touch.
    attrs : Mapping
        The variable's CF attributes.
    """

    name: str
    neutral: float
    attrs: Mapping[str, Any]


@dataclasses.dataclass(frozen=True)
class Perturbation:
    """One entry of the registry.

    Attributes
    ----------
    key : str
        Its key in ``[perturb]``.
    summary : str
        What it perturbs, one line.
    draw : callable
        ``draw(distribution, generator, unperturbed)`` gives the member's
        values as a mapping of `Simulation` keyword arguments, drawn from
        the member's generator.
    variables : tuple of MemberVariable
        What the Dataset keeps of the draws per member; a perturbation whose
        outcome the members report themselves (where the sources went) keeps
        none here.
    needs : callable or None
        ``needs(scenario)`` gives why the perturbation cannot apply to the
        scenario, or None; None for a perturbation that applies to any.
    """

    key: str
    summary: str
    draw: Callable[[Distribution, np.random.Generator, Unperturbed], Mapping[str, Any]]
    variables: tuple[MemberVariable, ...] = ()
    needs: Callable[[Scenario], str | None] | None = None


Draw = Callable[[Distribution, np.random.Generator, Unperturbed], Mapping[str, Any]]


def _factor(name: str) -> Draw:
    def draw(
        distribution: Distribution, generator: np.random.Generator, _: Unperturbed
    ) -> dict[str, float]:
        return {name: distribution.draw(generator)}

    return draw


def _jitter(
    distribution: Distribution, generator: np.random.Generator, start: Unperturbed
) -> dict[str, Any]:
    # The sources' offsets first, then the spills' places, one source or
    # spill after the other.
    values: dict[str, Any] = {}
    if start.sources is not None:
        values["sources"] = tuple(
            _jittered(cell, distribution, generator, start.water) for cell in start.sources
        )
    if start.spill_places:
        values["spill_places"] = tuple(
            _jittered_place(place, distribution, generator, start.water)
            for place in start.spill_places
        )
    return values


def _jittered(
    cell: tuple[int, int],
    jitter: Distribution,
    generator: np.random.Generator,
    water: npt.NDArray[np.bool_],
) -> tuple[int, int]:
    rows, cols = water.shape
    for _ in range(JITTER_TRIES):
        row = cell[0] + int(np.rint(jitter.draw(generator)))
        col = cell[1] + int(np.rint(jitter.draw(generator)))
        if 0 <= row < rows and 0 <= col < cols and water[row, col]:
            return row, col
    return int(cell[0]), int(cell[1])


def _jittered_place(
    place: tuple[float, float],
    jitter: Distribution,
    generator: np.random.Generator,
    water: npt.NDArray[np.bool_],
) -> tuple[float, float]:
    rows, cols = water.shape
    for _ in range(JITTER_TRIES):
        row = place[0] + jitter.draw(generator)
        col = place[1] + jitter.draw(generator)
        if 0 <= row < rows and 0 <= col < cols and water[int(row), int(col)]:
            return float(row), float(col)
    return float(place[0]), float(place[1])


def _jitter_needs(scenario: Scenario) -> str | None:
    if scenario.sources.cells is None and not scenario.spills:
        return "moving the sources needs them given as sources.cells"
    return None


_ONE = {"units": "1"}

#: The perturbations, in the order a member draws them. Every draw of a
#: member comes from its one generator, one entry after the other, and a
#: key the ensemble does not perturb draws nothing. So a new perturbation
#: goes at the end: there it draws after every existing one, and the
#: members of every ensemble that does not use it keep their draws bit for
#: bit (as do the existing draws of those that do). Inserted anywhere
#: else, it would move the draws of every entry after it.
PERTURBATIONS: tuple[Perturbation, ...] = (
    Perturbation(
        "wind_speed",
        "a factor on the wind (the scenario's, or the one the engine draws)",
        _factor("wind_scale"),
        (MemberVariable("wind_scale", 1.0, {"long_name": "factor on the wind", **_ONE}),),
    ),
    Perturbation(
        "wind_direction",
        "degrees the wind turns, counter-clockwise on the map drawn with north up",
        _factor("wind_rotation"),
        (
            MemberVariable(
                "wind_rotation",
                0.0,
                {"long_name": "wind turned counter-clockwise", "units": "degree"},
            ),
        ),
    ),
    Perturbation(
        "current_scale",
        "a factor on the currents",
        _factor("current_scale"),
        (MemberVariable("current_scale", 1.0, {"long_name": "factor on the currents", **_ONE}),),
    ),
    Perturbation(
        "source_jitter",
        "cells each source moves along rows, then along columns",
        _jitter,
        needs=_jitter_needs,
    ),
)


def keys() -> tuple[str, ...]:
    """The ``[perturb]`` keys, in draw order."""
    return tuple(p.key for p in PERTURBATIONS)


class Perturbations(Mapping[str, Distribution]):
    """The distributions of an ensemble's perturbations, by ``[perturb]``
    key; the keys a scenario leaves out are not perturbed."""

    def __init__(self, found: Mapping[str, Distribution] | None = None) -> None:
        found = dict(found or {})
        unknown = set(found) - set(keys())
        if unknown:
            raise KeyError(f"unknown perturbations: {sorted(unknown)}")
        # In draw order, whatever order the table listed them in.
        self._found = {key: found[key] for key in keys() if key in found}

    def __getitem__(self, key: str) -> Distribution:
        return self._found[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._found)

    def __len__(self) -> int:
        return len(self._found)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Perturbations) and self._found == other._found

    def __hash__(self) -> int:
        return hash(tuple(self._found.items()))

    def __repr__(self) -> str:
        return f"Perturbations({self._found!r})"

    @classmethod
    def of(cls, scenario: Scenario, perturb: Mapping[str, Any] | None) -> Perturbations:
        """The scenario's ``[perturb]`` table with ``perturb``'s keys over it;
        `ScenarioError` naming the key for anything that is not one."""
        table = dict(scenario.perturb)
        origin = scenario.origin
        if perturb is not None:
            if not isinstance(perturb, Mapping):
                raise ScenarioError(
                    f"must be a mapping, got {type(perturb).__name__}",
                    key="perturb",
                    file="perturb=",
                )
            table.update(perturb)
            if perturb:
                origin = f"{origin} with perturb="
        known = {p.key: p for p in PERTURBATIONS}
        found: dict[str, Distribution] = {}
        for name, value in table.items():
            if name not in known:
                raise ScenarioError(
                    f"unknown perturbation (known: {', '.join(keys())})",
                    key=f"perturb.{name}",
                    file=origin,
                )
            found[name] = _distribution(f"perturb.{name}", value, origin)
        for name in found:
            needs = known[name].needs
            reason = None if needs is None else needs(scenario)
            if reason is not None:
                raise ScenarioError(reason, key=f"perturb.{name}", file=origin)
        return cls(found)

    def draw(self, generator: np.random.Generator, start: Unperturbed) -> dict[str, Any]:
        """One member's values, every entry's draws in registry order."""
        values: dict[str, Any] = {}
        for perturbation in PERTURBATIONS:
            distribution = self._found.get(perturbation.key)
            if distribution is not None:
                values.update(perturbation.draw(distribution, generator, start))
        return values

    def to_plain(self) -> dict[str, Any]:
        """The table as plain numbers, lists and dicts, in draw order."""
        return {name: d.to_plain() for name, d in self._found.items()}

    def to_text(self) -> str:
        """One TOML line per perturbation, as a ``[perturb]`` table would say it."""
        lines = []
        for name, value in self.to_plain().items():
            if isinstance(value, dict):
                ((kind, (first, second)),) = value.items()
                value = f"{{{kind} = [{first!r}, {second!r}]}}"
            lines.append(f"{name} = {value!r}" if isinstance(value, float) else f"{name} = {value}")
        return "\n".join(lines)


def _distribution(key: str, value: Any, origin: str) -> Distribution:
    def fail(message: str) -> ScenarioError:
        return ScenarioError(message, key=key, file=origin)

    def number(x: Any) -> float:
        if isinstance(x, bool) or not isinstance(x, (int, float)):
            raise fail(f"needs numbers, got {x!r}")
        if not math.isfinite(x):
            raise fail(f"needs finite numbers, got {x}")
        return float(x)

    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return Distribution("fixed", number(value))
    kind = "uniform"
    pair = value
    if isinstance(value, Mapping):
        if len(value) != 1 or next(iter(value)) not in ("uniform", "normal"):
            raise fail(f"a distribution table holds one of uniform or normal, got {dict(value)!r}")
        kind, pair = next(iter(value.items()))
    if not isinstance(pair, (list, tuple)) or len(pair) != 2:
        raise fail(
            "must be a number, [low, high], {uniform = [low, high]} or "
            f"{{normal = [mean, std]}}, got {value!r}"
        )
    first, second = number(pair[0]), number(pair[1])
    if kind == "uniform" and second < first:
        raise fail(f"uniform needs low <= high, got [{first}, {second}]")
    if kind == "normal" and second < 0:
        raise fail(f"normal needs a standard deviation >= 0, got {second}")
    # Every draw must be a finite number: a uniform draw is low plus a
    # fraction of the width, and numpy's normal draws lie well within
    # NORMAL_REACH standard deviations of the mean.
    if kind == "uniform" and not math.isfinite(second - first):
        raise fail(f"uniform [{first}, {second}] is too wide: its draws would overflow")
    if kind == "normal" and not math.isfinite(abs(first) + NORMAL_REACH * second):
        raise fail(
            f"normal [{first}, {second}] reaches too far: its draws would overflow "
            f"(the mean plus {NORMAL_REACH:g} standard deviations must be finite)"
        )
    return Distribution(kind, first, second)
