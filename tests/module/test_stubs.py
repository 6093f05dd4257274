"""The type stubs: they name exactly what the module exposes, with the
signatures the module reports, and a strict type check of typical use passes
against them."""

import ast
import inspect
import pathlib
import re

import pytest
from test_module import RUN_METHODS
from typecheck import STUB, strict_type_check

import brinelark

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "tests" / "data" / "typing_example.py"


def stub_tree():
    return ast.parse(STUB.read_text(), filename=str(STUB))


def stub_class(tree, name="brinelark"):
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == name]
    return cls


def defined_names(body):
    names = set()
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
    return names


def functions_of(cls):
    return [node for node in cls.body if isinstance(node, ast.FunctionDef)]


def decorators(node):
    return {ast.unparse(d) for d in node.decorator_list}


def runtime_parameters(doc_line):
    """Names and scalar defaults, in order, from a pybind11 signature line."""
    starts = list(re.finditer(r"(?:\(|, )(\w+): ", doc_line))
    ends = [m.start() for m in starts[1:]] + [doc_line.rfind(") -> ")]
    names, defaults = [], {}
    for start, end in zip(starts, ends, strict=True):
        name = start.group(1)
        names.append(name)
        found = re.search(r" = (-?[\w.]+)", doc_line[start.end() : end])
        if found and found.group(1) != "array":
            defaults[name] = found.group(1)
    return names, defaults


def stub_parameters(function):
    args = function.args.args
    names = [a.arg for a in args]
    defaults = {}
    for arg, default in zip(
        args[len(args) - len(function.args.defaults) :], function.args.defaults, strict=True
    ):
        if not (isinstance(default, ast.Constant) and default.value is Ellipsis):
            defaults[arg.arg] = repr(ast.literal_eval(default))
    return names, defaults


def test_stub_names_exactly_the_public_names():
    tree = stub_tree()
    module_public = {n for n in dir(brinelark) if not n.startswith("_")} | {"__version__"}
    assert defined_names(tree.body) == module_public

    cls = brinelark.brinelark
    stub_cls = stub_class(tree)
    assert stub_cls.name == cls.__name__
    assert stub_cls.bases == [] and stub_cls.keywords == []
    class_public = {n for n in dir(cls) if not n.startswith("_")} | {"__init__"}
    assert defined_names(stub_cls.body) == class_public

    for node in stub_cls.body:
        if node is stub_cls.body[0] and ast.get_docstring(stub_cls) is not None:
            continue
        assert isinstance(node, ast.FunctionDef), ast.dump(node)
        if node.name == "__init__":
            assert decorators(node) == {"typing.overload"}
        elif isinstance(vars(cls)[node.name], property):
            runtime = vars(cls)[node.name]
            if decorators(node) == {f"{node.name}.setter"}:
                # A setter in the stub exactly where the module has one.
                assert runtime.fset is not None, node.name
                assert [a.arg for a in node.args.args] == ["self", "on"]
                continue
            assert decorators(node) == {"property"}, node.name
            assert [a.arg for a in node.args.args] == ["self"]
            if runtime.fset is not None:
                setters = [
                    n for n in functions_of(stub_cls) if decorators(n) == {f"{node.name}.setter"}
                ]
                assert len(setters) == 1, node.name
        elif isinstance(vars(cls)[node.name], staticmethod):
            assert decorators(node) == {"staticmethod"}, node.name
        else:
            assert decorators(node) == set(), node.name


def test_stub_signatures_follow_the_module():
    stub_cls = stub_class(stub_tree())
    functions = {}
    for node in functions_of(stub_cls):
        functions.setdefault(node.name, []).append(node)

    runtime_init = [
        line
        for line in brinelark.brinelark.__init__.__doc__.splitlines()
        if "__init__(self" in line
    ]
    assert len(runtime_init) == len(functions["__init__"]) == 2
    pairs = list(zip(runtime_init, functions["__init__"], strict=True))
    for name in ("step", "reset", "get_normalized_density"):
        doc = getattr(brinelark.brinelark, name).__doc__.splitlines()[0]
        (stub,) = functions[name]
        pairs.append((doc, stub))

    for doc, stub in pairs:
        names, defaults = runtime_parameters(doc)
        stub_names, stub_defaults = stub_parameters(stub)
        assert stub_names == names, doc
        assert stub_defaults == defaults, doc
        # Every argument after the first (for __init__: after the map) is optional.
        assert len(stub.args.defaults) == len(names) - (2 if stub.name == "__init__" else 1)
        assert not stub.args.kwonlyargs and not stub.args.posonlyargs

    # The additions for whole runs: same parameter names and defaults, in order.
    later = [(getattr(brinelark.brinelark, name), functions[name][0]) for name in RUN_METHODS]
    (advance_all,) = [n for n in stub_tree().body if getattr(n, "name", "") == "advance_all"]
    later.append((brinelark.advance_all, advance_all))
    (observe,) = [n for n in stub_tree().body if getattr(n, "name", "") == "advance_and_observe"]
    later.append((brinelark.advance_and_observe, observe))
    (look,) = [n for n in stub_tree().body if getattr(n, "name", "") == "survey_footprints"]
    later.append((brinelark.survey_footprints, look))
    for runtime, stub in later:
        doc = runtime.__doc__.splitlines()[0]
        parameters = doc.split("(", 1)[1].rsplit("->", 1)[0]
        positional, _, keyword_only = parameters.partition("*,")
        names = re.findall(r"(\w+):", positional)
        stub_names = [a.arg for a in stub.args.args]
        assert stub_names == names, doc
        assert [a.arg for a in stub.args.kwonlyargs] == re.findall(r"(\w+):", keyword_only), doc
        defaults = re.findall(r"= ([^,)]+)", positional)
        assert [ast.unparse(d) for d in stub.args.defaults] == defaults, doc
        keyword_defaults = re.findall(r"= ([^,)]+)", keyword_only)
        assert [ast.unparse(d) for d in stub.args.kw_defaults] == keyword_defaults, doc

    first = [stub.args.args[1].arg for stub in functions["__init__"]]
    assert first == ["_filepath", "base_matrix"]


def test_stub_annotations():
    stub_cls = stub_class(stub_tree())
    annotations = {}
    for node in functions_of(stub_cls):
        if "property" in decorators(node):
            annotations[node.name] = ast.unparse(node.returns)
    int_matrix = "numpy.typing.NDArray[numpy.int32]"
    float_matrix = "numpy.typing.NDArray[numpy.float64]"
    assert annotations == {
        "source_points": int_matrix,
        "contamination_position": float_matrix,
        "density": int_matrix,
        "x": int_matrix,
        "y": int_matrix,
        "u": float_matrix,
        "v": float_matrix,
        "wind_speed": float_matrix,
        "first_arrival": int_matrix,
        "particle_tags": int_matrix,
        "step_count": "int",
        "fuel_left": "int",
        "initiated": "bool",
        "dt": "float",
        "kw": "float",
        "kc": "float",
        "gamma": "float",
        "flow": "float",
        "number_of_sources": "int",
        "max_contamination_value": "int",
        "random_seed": "int",
        "triangular": "bool",
        "console": "bool",
        "diagnostics": "dict[str, int]",
        "current_blend": "tuple[bool, float, float]",
    }
    (normalized,) = [n for n in functions_of(stub_cls) if n.name == "get_normalized_density"]
    assert ast.unparse(normalized.returns) == float_matrix


# A check of the stub text alone, which one run is enough for.
@pytest.mark.not_sanitized
def test_strict_type_check_of_an_example(tmp_path):
    checked = strict_type_check(tmp_path, EXAMPLE, timeout=300)
    assert checked.returncode == 0, checked.stdout + checked.stderr


# --- Docstrings --------------------------------------------------------------

# The names whose docstrings are fixed as they are: the module's, the class's
# (none), pybind11's signature lines for the constructors and the three
# methods, and none for the eight array properties.
SPECIFIED_METHODS = ["step", "reset", "get_normalized_density"]
SPECIFIED_PROPERTIES = [
    "source_points",
    "contamination_position",
    "density",
    "x",
    "y",
    "u",
    "v",
    "wind_speed",
]


def stub_docstrings():
    """Every name of the stubs with its docstring (None for none): the
    module as "", the class, each of its members by "class.member" (an
    overloaded or set property by its first definition), the functions,
    and `__version__` by the string that follows it."""
    tree = stub_tree()
    docs = {"": ast.get_docstring(tree)}
    for first, second in zip(tree.body, tree.body[1:], strict=False):
        if isinstance(first, ast.AnnAssign):
            is_text = isinstance(second, ast.Expr) and isinstance(second.value, ast.Constant)
            docs[first.target.id] = inspect.cleandoc(second.value.value) if is_text else None
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            docs[node.name] = ast.get_docstring(node)
        elif isinstance(node, ast.ClassDef):
            docs[node.name] = ast.get_docstring(node)
            for member in functions_of(node):
                docs.setdefault(f"{node.name}.{member.name}", ast.get_docstring(member))
    return docs


def own_docstring(runtime):
    """What a name's runtime docstring says beyond pybind11's signature line."""
    doc = runtime.__doc__ or ""
    if isinstance(runtime, property):
        return doc
    first, _, rest = doc.partition("\n")
    assert first.startswith(runtime.__name__ + "("), doc
    return rest.strip("\n")


def test_every_stub_name_is_documented():
    undocumented = [name for name, doc in stub_docstrings().items() if name != "brinelark.__init__"]
    undocumented = [name for name in undocumented if not stub_docstrings()[name]]
    assert undocumented == []


def test_the_specified_names_keep_their_own_docstrings():
    cls = brinelark.brinelark
    assert brinelark.__doc__ == "optional module docstring"
    assert cls.__doc__ is None
    for name in SPECIFIED_METHODS:
        assert own_docstring(getattr(cls, name)) == "", name
    for name in SPECIFIED_PROPERTIES:
        assert not vars(cls)[name].__doc__, name
    # pybind11's own text for two overloads, and nothing else.
    signatures = {"__init__(*args, **kwargs)", "Overloaded function."}
    for line in cls.__init__.__doc__.splitlines():
        assert line == "" or "__init__(self" in line or line in signatures, line


def test_the_added_names_document_themselves_as_the_stubs_do():
    """help() shows the same text for a name the module added as an editor
    shows from the stubs, and every such name has one."""
    docs = stub_docstrings()
    cls = brinelark.brinelark
    specified = {*SPECIFIED_METHODS, *SPECIFIED_PROPERTIES}
    properties = {name for name, value in vars(cls).items() if isinstance(value, property)}
    added = [
        (f"brinelark.{name}", vars(cls)[name] if name in properties else getattr(cls, name))
        for name in vars(cls)
        if not name.startswith("_") and name not in specified
    ]
    added += [
        (name, getattr(brinelark, name))
        for name in dir(brinelark)
        if not name.startswith("_") and not isinstance(getattr(brinelark, name), type)
    ]
    # The record class: its own text, and its members' as methods and
    # properties have them.
    for record in (brinelark.CurrentRecord, brinelark.StudyArea):
        assert record.__doc__ == docs[record.__name__]
        added += [
            (
                f"{record.__name__}.{name}",
                value if isinstance(value, property) else getattr(record, name),
            )
            for name, value in vars(record).items()
            if not name.startswith("_") or name == "__init__"
        ]
    assert len(added) > 20
    for name, runtime in added:
        own = own_docstring(runtime)
        assert own, f"{name} has no docstring of its own"
        assert own == docs[name], name
        summary = own.split("\n\n")[0]
        assert summary.endswith("."), f"{name}: the summary is no sentence: {summary}"
