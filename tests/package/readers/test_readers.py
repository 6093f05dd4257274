"""The seam for forcing: kinds in a registry, each one class, and the
package's modules importing one another along a line."""

import ast
import dataclasses
import pathlib
import pickle

import numpy as np
import pytest

from brinelark_tools import Scenario, ScenarioError, Simulation, readers
from brinelark_tools.readers import CurrentSettings, Kind, Source, register

PACKAGE = pathlib.Path(__file__).resolve().parents[3] / "src" / "brinelark_tools"


def _imports(path):
    """The package modules a module imports, at any depth of its code but
    outside `if TYPE_CHECKING:` blocks."""
    tree = ast.parse(path.read_text())
    module = ".".join(path.relative_to(PACKAGE.parent).with_suffix("").parts)
    if module.endswith(".__init__"):
        module = module.removesuffix(".__init__")
        package = module
    else:
        package = module.rpartition(".")[0]
    skipped = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and "TYPE_CHECKING" in ast.unparse(node.test):
            skipped.update(id(n) for n in ast.walk(node))
    found = set()
    for node in ast.walk(tree):
        if id(node) in skipped or not isinstance(node, ast.ImportFrom):
            continue
        if node.level:
            base = package.split(".")
            base = base[: len(base) - node.level + 1]
            target = ".".join(base + ([node.module] if node.module else []))
        else:
            target = node.module or ""
        if not target.startswith("brinelark_tools"):
            continue
        modules = [f"{target}.{a.name}" for a in node.names if _is_module(f"{target}.{a.name}")]
        found.update(modules)
        if len(modules) < len(node.names):
            found.add(target)
    return module, found


def _is_module(name):
    parts = name.split(".")[1:]
    path = PACKAGE.joinpath(*parts)
    return path.with_suffix(".py").exists() or (path / "__init__.py").exists()


def test_the_packages_modules_import_one_another_without_a_cycle():
    graph = {}
    for path in PACKAGE.rglob("*.py"):
        module, targets = _imports(path)
        graph[module] = {t for t in targets if t != module}
    # A part importing a name its package's __init__ gathers (the package
    # of the whole: `from . import x` names x itself) is left out: the
    # package's own __init__ imports its parts.
    seen, done = [], set()

    def visit(node):
        if node in done:
            return
        if node in seen:
            cycle = seen[seen.index(node) :] + [node]
            raise AssertionError(" -> ".join(cycle))
        seen.append(node)
        for target in graph.get(node, ()):
            if node.startswith(target + "."):
                continue
            visit(target)
        seen.pop()
        done.add(node)

    for module in graph:
        visit(module)
    for leaf in ("brinelark_tools.errors", "brinelark_tools.files"):
        inside = {t for t in graph[leaf] if t != "brinelark_tools"}
        assert inside <= {"brinelark_tools.errors"}, (leaf, inside)


def test_the_scenario_tables_follow_from_the_registry():
    for role in readers.ROLES.values():
        assert role.default in role.kinds
        for kind in role.kinds.values():
            assert kind.role == role.name and kind.summary
    lines = readers.key_list()
    assert any(line.startswith("currents file: currents.kind, currents.file") for line in lines)
    assert any(line.startswith("wind drawn: none") for line in lines)


class Swirl(Kind):
    """A kind written as a newcomer would: one class, its keys, its table,
    its source."""

    role = "currents"
    name = "swirl"
    keys = ("kind", "speed")
    summary = "a current turning about the map's centre"

    @classmethod
    def read(cls, reader, table, run):
        return CurrentSettings(
            kind="swirl", value=(reader.number("currents.speed", table.get("speed", 1.0)), 0.0)
        )

    @classmethod
    def table(cls, settings):
        return {"kind": "swirl", "speed": settings.value[0]}

    @classmethod
    def open(cls, settings, scenario, grid):
        source = Source(scenario, grid)
        rows, cols = np.indices(grid.shape, dtype=np.float64)
        centre_r, centre_c = (grid.shape[0] - 1) / 2, (grid.shape[1] - 1) / 2
        field = (
            settings.value[0] * (cols - centre_c) * grid.water,
            -settings.value[0] * (rows - centre_r) * grid.water,
        )
        source.record = lambda index: field
        return source


@dataclasses.dataclass(frozen=True)
class TideSettings(CurrentSettings):
    """A kind's own keys as fields of a subclass of the role's settings."""

    speed: float = 0.0
    period: float = 12.0


class Tide(Kind):
    """A current with keys of its own: east speed and period (hours)."""

    role = "currents"
    name = "tide"
    keys = ("kind", "speed", "period")
    summary = "an eastward current of the given speed"

    @classmethod
    def read(cls, reader, table, run):
        return TideSettings(
            kind="tide",
            speed=reader.number("currents.speed", table.get("speed", 0.0)),
            period=reader.number("currents.period", table.get("period", 12.0)),
        )

    @classmethod
    def table(cls, settings):
        return {"kind": "tide", "speed": settings.speed, "period": settings.period}

    @classmethod
    def open(cls, settings, scenario, grid):
        source = Source(scenario, grid)
        field = (0.0 * grid.water, settings.speed * grid.water)
        source.record = lambda index: field
        return source


@pytest.fixture
def tide():
    register(Tide)
    yield Tide
    del readers.ROLES["currents"].kinds["tide"]


def test_a_kind_with_keys_of_its_own_keeps_them_in_its_settings_subclass(tmp_path, tide):
    np.save(tmp_path / "sea.npy", np.ones((5, 7), dtype=np.int32))
    text = (
        '[map]\nfile = "sea.npy"\n[sources]\ncells = [[2, 3]]\n'
        '[currents]\nkind = "tide"\nspeed = 0.5\nperiod = 6\n[engine]\ngamma = 0.0\nkw = 0.0\n'
    )
    scenario = Scenario.from_toml(text, base_dir=tmp_path)
    assert isinstance(scenario.currents, TideSettings)
    assert (scenario.currents.speed, scenario.currents.period) == (0.5, 6.0)
    # Written back, read back, pickled, overridden: the keys stay the kind's.
    assert Scenario.from_toml(scenario.to_toml(), base_dir=tmp_path) == scenario
    assert pickle.loads(pickle.dumps(scenario)) == scenario
    assert scenario.with_overrides("currents.period=3").currents.period == 3.0
    assert scenario.with_overrides("currents.kind='cellular'").currents == CurrentSettings()
    u, _ = Simulation(scenario, seed=1, console=False).currents()
    np.testing.assert_array_equal(u, 0.5)


class Away(Kind):
    """A kind the engine makes: it says which of the engine's fields."""

    role = "currents"
    name = "away"
    keys = ("kind",)
    summary = "the engine's currents away from the first source, by another name"
    engine_made = True
    engine_currents = "triangular"

    @classmethod
    def read(cls, reader, table, run):
        return CurrentSettings(kind="away")

    @classmethod
    def table(cls, settings):
        return {"kind": "away"}

    @classmethod
    def open(cls, settings, scenario, grid):
        return readers.kind_of("currents", "triangular").open(settings, scenario, grid)


def test_what_a_kind_declares_is_what_the_layers_ask_of_it(tmp_path):
    np.save(tmp_path / "sea.npy", np.ones((9, 11), dtype=np.int32))
    text = '[map]\nfile = "sea.npy"\n[sources]\ncells = [[4, 5]]\n[currents]\nkind = "KIND"\n'
    register(Away)
    try:
        made = {
            kind: Simulation(
                Scenario.from_toml(text.replace("KIND", kind), base_dir=tmp_path),
                seed=1,
                console=False,
            ).currents()
            for kind in ("away", "triangular", "cellular")
        }
    finally:
        del readers.ROLES["currents"].kinds["away"]
    for got, want in zip(made["away"], made["triangular"], strict=True):
        np.testing.assert_array_equal(got, want)
    assert not np.array_equal(made["away"][0], made["cellular"][0])
    # A map from the currents asks the kinds that serve one.
    assert [k for k, kind in readers.ROLES["currents"].kinds.items() if kind.serves_map] == ["file"]
    with pytest.raises(
        ScenarioError, match=r"map.from: a map from the currents needs currents.kind = 'file'$"
    ):
        Scenario.from_toml(
            '[map]\nfrom = "currents"\n[currents]\nkind = "uniform"\neast = 1.0\nnorth = 0.0\n',
            base_dir=tmp_path,
        )


@pytest.fixture
def swirl():
    register(Swirl)
    yield Swirl
    del readers.ROLES["currents"].kinds["swirl"]


def test_a_kind_is_one_class_registered(tmp_path, swirl):
    np.save(tmp_path / "sea.npy", np.ones((9, 11), dtype=np.int32))
    text = (
        '[map]\nfile = "sea.npy"\n[sources]\ncells = [[4, 5]]\n'
        '[currents]\nkind = "swirl"\nspeed = 0.25\n[engine]\ngamma = 0.0\nkw = 0.0\n'
    )
    scenario = Scenario.from_toml(text, base_dir=tmp_path)
    assert scenario.currents.value == (0.25, 0.0)
    assert Scenario.from_toml(scenario.to_toml(), base_dir=tmp_path) == scenario
    sim = Simulation(scenario, seed=1, console=False)
    u, v = sim.currents()
    assert v[0, 0] == pytest.approx(0.25 * -5.0) and u[0, 0] == pytest.approx(-0.25 * -4.0)
    # Its keys are known to the scenario, and refused with another kind.
    with pytest.raises(
        ScenarioError, match="currents.speed: not used with currents.kind = 'uniform'"
    ):
        Scenario.from_toml(text.replace('"swirl"', '"uniform"'), base_dir=tmp_path)
    with pytest.raises(ScenarioError, match="currents.spin: unknown key"):
        Scenario.from_toml(text.replace("speed", "spin"), base_dir=tmp_path)
    # Switching the kind by override drops the keys the new kind does not use.
    assert scenario.with_overrides("currents.kind='cellular'").currents.kind == "cellular"
    with pytest.raises(ValueError, match="registered already"):
        register(Swirl)
