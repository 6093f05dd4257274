"""The API reference, made from the code each time the site builds.

- The compiled module `brinelark`: its names, with the signatures of its
  type stubs (`src/brinelark-stubs/__init__.pyi`, which say the types), and
  for each the documentation the module gives it (`help()` shows the same),
  or, where the module carries none of its own, the stubs' docstring.
- The package `brinelark_tools`: a page per public module, through autodoc.

A public name (see `public_names`) without documentation is a warning, and
the site is built with warnings as errors, so it fails the build.
"""

from __future__ import annotations

import ast
import dataclasses
import importlib
import inspect
import pathlib
import pkgutil
import re
import types

from sphinx.pycode import ModuleAnalyzer
from sphinx.util import logging

logger = logging.getLogger(__name__)

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
STUB = CHECKOUT / "src" / "brinelark-stubs" / "__init__.pyi"
OUT = "generated/api"

# --- Which names are public, and which lack documentation --------------------


def public_modules(package_name: str = "brinelark_tools") -> list[str]:
    """The package and every module under it whose dotted name has no part
    starting with an underscore, in name order."""
    package = importlib.import_module(package_name)
    names = [package_name]
    for info in pkgutil.walk_packages(package.__path__, package_name + "."):
        if not any(part.startswith("_") for part in info.name.split(".")):
            names.append(info.name)
    return sorted(names)


def assigned_names(module: types.ModuleType) -> list[str]:
    """Names a module's own source assigns at its top level, in order."""
    try:
        tree = ast.parse(inspect.getsource(module))
    except OSError, TypeError:
        return []
    names = []
    for node in tree.body:
        targets = []
        if isinstance(node, ast.Assign):
            targets = node.targets
        elif isinstance(node, ast.AnnAssign):
            targets = [node.target]
        names += [t.id for t in targets if isinstance(t, ast.Name)]
    return names


def public_names(module: types.ModuleType) -> list[str]:
    """A module's public names: its ``__all__`` when it has one; else every
    class and function defined in it and every value its source assigns,
    whose name does not start with an underscore, in the order of the
    source."""
    listed = getattr(module, "__all__", None)
    if listed is not None:
        return list(listed)
    names = []
    for name, value in vars(module).items():
        if name.startswith("_"):
            continue
        if inspect.isclass(value) or inspect.isfunction(value):
            if getattr(value, "__module__", None) == module.__name__:
                names.append(name)
    for name in assigned_names(module):
        if not name.startswith("_") and name not in names:
            names.append(name)
    return names


def defined_in(module: types.ModuleType, name: str) -> bool:
    """Whether the module is where the name's class or function is defined
    (a value assigned by the module counts as defined there)."""
    value = getattr(module, name)
    if inspect.isclass(value) or inspect.isfunction(value):
        return getattr(value, "__module__", None) == module.__name__
    return name in assigned_names(module)


def generated_dataclass_doc(cls: type) -> bool:
    """dataclasses writes the signature as the docstring of a class that
    has none: that is no documentation."""
    doc = cls.__doc__ or ""
    return dataclasses.is_dataclass(cls) and doc.startswith(f"{cls.__name__}(")


def docstring_fields(doc: str | None) -> set[str]:
    """The names a numpydoc docstring describes in its Parameters,
    Attributes and Other Parameters sections."""
    if not doc:
        return set()
    from numpydoc.docscrape import NumpyDocString

    parsed = NumpyDocString(inspect.cleandoc(doc))
    names = set()
    for section in ("Parameters", "Attributes", "Other Parameters"):
        for entry in parsed[section]:
            names.update(n.strip().lstrip("*") for n in entry.name.split(","))
    return names


def _attribute_docs(module_name: str) -> dict[tuple[str, str], list[str]]:
    try:
        analyzer = ModuleAnalyzer.for_module(module_name)
        return analyzer.find_attr_docs()
    except Exception:
        return {}


def member_documented(cls: type, name: str, value, attr_docs) -> bool:
    if isinstance(value, (staticmethod, classmethod)):
        value = value.__func__
    if isinstance(value, property):
        if value.__doc__:
            return True
        inherited = [vars(base).get(name) for base in cls.__mro__[1:]]
        return any(isinstance(p, property) and p.__doc__ for p in inherited)
    if inspect.isfunction(value) or inspect.isclass(value):
        return bool(inspect.getdoc(getattr(cls, name)))
    # A value is documented where it is, or on a base class that declares it
    # (a kind's `role`, say, by the interface all kinds share).
    for owner in cls.__mro__[:-1]:
        docs = attr_docs if owner is cls else _attribute_docs(owner.__module__)
        if (owner.__qualname__, name) in docs or name in docstring_fields(owner.__doc__):
            return True
    return False


def class_members(cls: type) -> list[tuple[str, object]]:
    """A class's own public members, dataclass fields without a default
    included, in the order of its source."""
    members = dict(vars(cls))
    if dataclasses.is_dataclass(cls):
        for field in dataclasses.fields(cls):
            members.setdefault(field.name, dataclasses.MISSING)
    return [(n, v) for n, v in members.items() if not n.startswith("_")]


def missing_documentation(module: types.ModuleType, modules: list[str] = ()) -> list[str]:
    """The dotted names of the module's public names, and of the public
    members of its public classes, that have no documentation: no docstring
    (a class whose docstring is the one dataclasses makes up has none), and
    for a value no ``#:`` comment or docstring after it, nor an entry in its
    class's docstring."""
    missing = []
    if not (module.__doc__ or "").strip():
        missing.append(module.__name__)
    attr_docs = _attribute_docs(module.__name__)
    for name in public_names(module):
        dotted = f"{module.__name__}.{name}"
        if not hasattr(module, name):
            missing.append(dotted)
            continue
        value = getattr(module, name)
        if not defined_in(module, name):
            # Documented where it comes from, or else it is not documented.
            callable_ = inspect.isclass(value) or inspect.isfunction(value)
            if not callable_ and home_of(module, name, list(modules)) is None:
                missing.append(dotted)
            continue
        if inspect.isclass(value):
            if not value.__doc__ or generated_dataclass_doc(value):
                missing.append(dotted)
            for member, member_value in class_members(value):
                if not member_documented(value, member, member_value, attr_docs):
                    missing.append(f"{dotted}.{member}")
        elif inspect.isfunction(value):
            if not inspect.getdoc(value):
                missing.append(dotted)
        elif ("", name) not in attr_docs:
            missing.append(dotted)
    return missing


# --- The package's pages -----------------------------------------------------


def _summary(target: str, value) -> str:
    """The first paragraph of the documentation of ``target`` (a dotted
    name), on one line: a value's own ``#:`` comment, never its type's
    docstring."""
    if inspect.isclass(value) or inspect.isfunction(value):
        doc = inspect.getdoc(value) or ""
    else:
        module, _, name = target.rpartition(".")
        doc = "\n".join(_attribute_docs(module).get(("", name), []))
    return doc.strip().split("\n\n")[0].replace("\n", " ").strip()


def _heading(text: str, mark: str = "=") -> str:
    return f"{text}\n{mark * len(text)}\n"


def home_of(module: types.ModuleType, name: str, modules: list[str]) -> str | None:
    """The dotted name under which a name the module takes from elsewhere
    is documented: in the public module that defines it and makes it public
    (None when there is none)."""
    value = getattr(module, name)
    if inspect.isclass(value) or inspect.isfunction(value):
        home = getattr(value, "__module__", None)
        if home in modules and home != module.__name__:
            return f"{home}.{value.__qualname__}"
        return None
    for other in modules:
        if other == module.__name__:
            continue
        candidate = importlib.import_module(other)
        if (
            name in public_names(candidate)
            and defined_in(candidate, name)
            and getattr(candidate, name, None) is value
        ):
            return f"{other}.{name}"
    return None


def documented_modules() -> list[str]:
    """The public modules that have public names of their own to show."""
    return [name for name in public_modules() if public_names(importlib.import_module(name))]


def package_page(module_name: str, modules: list[str]) -> str:
    module = importlib.import_module(module_name)
    here, elsewhere = [], []
    for name in public_names(module):
        value = getattr(module, name, None)
        home = None if defined_in(module, name) else home_of(module, name, modules)
        if home is not None:
            elsewhere.append((name, home, value))
        else:
            here.append(name)
    lines = [_heading(f"``{module_name}``"), ""]
    lines += [f".. automodule:: {module_name}", "   :no-members:", ""]
    if elsewhere:
        lines += [
            _heading("From other modules", "-"),
            ".. list-table::",
            "   :widths: 35 65",
            "",
        ]
        for name, target, value in elsewhere:
            lines += [f"   * - :py:obj:`{name} <{target}>`", f"     - {_summary(target, value)}"]
        lines.append("")
    if here:
        lines += [f".. currentmodule:: {module_name}", ""]
        for name in here:
            value = getattr(module, name)
            if inspect.isclass(value):
                kind = "exception" if issubclass(value, BaseException) else "class"
                lines += [f".. auto{kind}:: {name}", "   :members:", "   :undoc-members:", ""]
                # A class whose only base is object says nothing by naming it.
                if value.__bases__ != (object,) and not issubclass(value, BaseException):
                    lines.insert(-1, "   :show-inheritance:")
            elif inspect.isfunction(value):
                lines += [f".. autofunction:: {name}", ""]
            elif getattr(value, "__origin__", None) is not None:
                # A type alias (NDArray[float64]): autodoc takes it for a
                # class it cannot sign.
                doc = _attribute_docs(module_name).get(("", name), [])
                lines += [
                    f".. py:data:: {name}",
                    "",
                    f"   An alias of ``{_NDARRAY.sub(r'numpy.typing.NDArray[\1]', repr(value))}``.",
                    "",
                ]
                lines += [f"   {line}" if line else "" for line in doc] + [""]
            else:
                lines += [f".. autodata:: {name}", ""]
    return "\n".join(lines) + "\n"


# --- The compiled module's page ----------------------------------------------

# The names whose own docstrings are fixed (empty, or pybind11's generated
# signatures): their documentation comes from the stubs.
SPECIFIED = {
    "brinelark",
    "brinelark.__init__",
    "brinelark.step",
    "brinelark.reset",
    "brinelark.get_normalized_density",
    *(
        f"brinelark.{p}"
        for p in ("source_points", "contamination_position", "density", "x", "y", "u", "v")
    ),
    "brinelark.wind_speed",
}

_SHORTER = [
    (re.compile(r"\bnumpy\.typing\.NDArray\b"), "NDArray"),
    (re.compile(r"\bnumpy\.typing\.ArrayLike\b"), "ArrayLike"),
    (re.compile(r"\btyping\.(Supports\w+)\b"), r"\1"),
    (re.compile(r"\bcollections\.abc\.(\w+)\b"), r"\1"),
    (re.compile(r"\bnumpy\.(\w+)\b"), r"numpy.\1"),
]


def _short(text: str) -> str:
    for pattern, replacement in _SHORTER:
        text = pattern.sub(replacement, text)
    return text


def stub_signature(function: ast.FunctionDef, drop_self: bool) -> str:
    arguments = function.args
    if drop_self and arguments.args and arguments.args[0].arg == "self":
        arguments = ast.arguments(
            posonlyargs=arguments.posonlyargs,
            args=arguments.args[1:],
            vararg=arguments.vararg,
            kwonlyargs=arguments.kwonlyargs,
            kw_defaults=arguments.kw_defaults,
            kwarg=arguments.kwarg,
            defaults=arguments.defaults,
        )
    text = f"({ast.unparse(arguments)})"
    if function.returns is not None and function.name != "__init__":
        text += f" -> {ast.unparse(function.returns)}"
    return _short(text)


def runtime_doc(value) -> str:
    """What the module's own docstring says beyond pybind11's signature
    lines (for a property, its whole docstring)."""
    doc = inspect.cleandoc(getattr(value, "__doc__", None) or "")
    if isinstance(value, property):
        return doc
    name = getattr(value, "__name__", "")
    kept = [line for line in doc.split("\n") if not re.match(rf"^{re.escape(name)}\(.*\)", line)]
    return "\n".join(kept).strip()


def stub_docs() -> tuple[ast.Module, dict[str, str]]:
    """The stubs' tree and their docstrings by dotted name (relative to the
    module: ``advance_all``, ``brinelark.step``); the first overload of a
    name that has several carries its docstring."""
    tree = ast.parse(STUB.read_text(), filename=str(STUB))
    docs = {"": ast.get_docstring(tree) or ""}

    def take(body, prefix):
        for node in body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                dotted = prefix + node.name
                doc = ast.get_docstring(node)
                if doc and dotted not in docs:
                    docs[dotted] = doc
                if isinstance(node, ast.ClassDef):
                    take(node.body, dotted + ".")

    take(tree.body, "")
    # `__version__: str` followed by a string is the stub's way of
    # documenting a value.
    for first, second in zip(tree.body, tree.body[1:], strict=False):
        if (
            isinstance(first, ast.AnnAssign)
            and isinstance(second, ast.Expr)
            and isinstance(second.value, ast.Constant)
            and isinstance(second.value.value, str)
        ):
            docs[first.target.id] = inspect.cleandoc(second.value.value)
    return tree, docs


def documentation_of(dotted: str, runtime, docs: dict[str, str]) -> str:
    if dotted not in SPECIFIED and runtime is not None:
        own = runtime_doc(runtime)
        if own:
            return own
    return docs.get(dotted, "")


def _rendered(doc: str, indent: str) -> list[str]:
    from numpydoc.docscrape_sphinx import SphinxDocString

    text = str(SphinxDocString(doc, config={"attributes_as_param_list": True}))
    return [indent + line if line.strip() else "" for line in text.split("\n")] + [""]


def module_page(location_missing: list[str]) -> str:
    import brinelark

    tree, docs = stub_docs()
    lines = [_heading("The compiled module ``brinelark``"), ""]
    lines += [".. py:module:: brinelark", ""]
    lines += _rendered(docs.get("", ""), "")
    if not docs.get(""):
        location_missing.append("brinelark")

    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            name = node.target.id
            doc = documentation_of(name, None, docs)
            if not doc:
                location_missing.append(f"brinelark.{name}")
            lines += [f".. py:data:: {name}", f"   :type: {ast.unparse(node.annotation)}", ""]
            lines += _rendered(doc, "   ")

    classes = [n for n in tree.body if isinstance(n, ast.ClassDef)]
    functions = [n for n in tree.body if isinstance(n, ast.FunctionDef)]
    for cls in classes:
        runtime_cls = getattr(brinelark, cls.name)
        inits = [n for n in cls.body if isinstance(n, ast.FunctionDef) and n.name == "__init__"]
        signatures = [stub_signature(n, True) for n in inits] or ["()"]
        lines.append(f".. py:class:: {cls.name}{signatures[0]}")
        lines += [f"               {cls.name}{s}" for s in signatures[1:]]
        lines.append("")
        doc = documentation_of(cls.name, runtime_cls, docs)
        init_doc = docs.get(f"{cls.name}.__init__", "")
        if not doc:
            location_missing.append(f"brinelark.{cls.name}")
        lines += _rendered(doc, "   ")
        if init_doc:
            lines += _rendered(init_doc, "   ")
        seen = set()
        for node in cls.body:
            if not isinstance(node, ast.FunctionDef) or node.name.startswith("_"):
                continue
            decorators = {ast.unparse(d) for d in node.decorator_list}
            if node.name in seen or any(d.endswith(".setter") for d in decorators):
                continue
            seen.add(node.name)
            dotted = f"{cls.name}.{node.name}"
            runtime = vars(runtime_cls).get(node.name)
            if not isinstance(runtime, property):
                runtime = getattr(runtime_cls, node.name, None)
            doc = documentation_of(dotted, runtime, docs)
            if not doc:
                location_missing.append(f"brinelark.{dotted}")
            if "property" in decorators:
                lines += [f"   .. py:property:: {node.name}"]
                lines += [f"      :type: {_short(ast.unparse(node.returns))}", ""]
            else:
                static = "staticmethod" in decorators
                signature = stub_signature(node, not static)
                lines += [f"   .. py:method:: {node.name}{signature}"]
                lines += ["      :staticmethod:", ""] if static else [""]
            lines += _rendered(doc, "      ")
    for node in functions:
        runtime = getattr(brinelark, node.name, None)
        doc = documentation_of(node.name, runtime, docs)
        if not doc:
            location_missing.append(f"brinelark.{node.name}")
        lines += [f".. py:function:: {node.name}{stub_signature(node, False)}", ""]
        lines += _rendered(doc, "   ")
    return "\n".join(lines) + "\n"


# --- Sphinx ------------------------------------------------------------------


def index_page(modules: list[str]) -> str:
    lines = [
        _heading("API reference"),
        "",
        "Every public name of the compiled module ``brinelark`` and of the",
        "package ``brinelark_tools``, made from the code: the module's",
        "signatures are its type stubs', the package's its own. Shapes are",
        "(rows, columns) of the map, row 0 first, unless a name says otherwise.",
        "",
        ".. toctree::",
        "   :hidden:",
        "",
        "   brinelark",
    ]
    lines += [f"   {name}" for name in modules]
    lines += ["", ".. list-table::", "   :widths: 35 65", ""]
    import brinelark

    summaries = [("brinelark", _first_line(stub_docs()[1].get("")))]
    for name in modules:
        summaries.append((name, _first_line(importlib.import_module(name).__doc__)))
    for name, summary in summaries:
        lines += [f"   * - :doc:`{name} <{name}>`", f"     - {summary}"]
    del brinelark
    return "\n".join(lines) + "\n"


def _first_line(doc: str | None) -> str:
    """A docstring's first paragraph, on one line."""
    return inspect.cleandoc(doc or "").split("\n\n")[0].replace("\n", " ").strip()


def _write(path: pathlib.Path, text: str) -> None:
    # Unchanged pages keep their time, so Sphinx does not read them again.
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def generate(app) -> None:
    out = pathlib.Path(app.srcdir) / OUT
    out.mkdir(parents=True, exist_ok=True)
    modules = documented_modules()
    missing: list[str] = []
    pages = {"index": index_page(modules), "brinelark": module_page(missing)}
    for name in modules:
        missing += missing_documentation(importlib.import_module(name), modules)
        pages[name] = package_page(name, modules)
    for stale in out.glob("*.rst"):
        if stale.stem not in pages:
            stale.unlink()
    for name, text in pages.items():
        _write(out / f"{name}.rst", text)
    for name in missing:
        logger.warning("%s is public but has no documentation", name, type="apireference")


def _skip_described_fields(app, what, name, obj, skip, options):
    """A class's value described in its docstring's Attributes or
    Parameters is shown there, not again as an attribute of its own."""
    if what == "class" and not skip and not callable(obj) and not isinstance(obj, property):
        owner = getattr(app.env, "_apireference_class", None)
        if owner is not None and name in docstring_fields(owner.__doc__):
            return True
    return None


def _note_class(app, what, name, obj, options, lines):
    if what in ("class", "exception"):
        app.env._apireference_class = obj
        if generated_dataclass_doc(obj):
            lines.clear()


# numpy's NDArray[X] evaluates to the alias it stands for; signatures read
# better with the name written in the code.
_NDARRAY = re.compile(
    r"~?(?:numpy\.)?ndarray\[tuple\[[^\]]*\], ~?(?:numpy\.)?dtype\[((?:[^\[\]]|\[[^\]]*\])*)\]\]"
)


def _short_arrays(text: str | None) -> str | None:
    return None if text is None else _NDARRAY.sub(r"~numpy.typing.NDArray[\1]", text)


def _signature_arrays(app, what, name, obj, options, signature, return_annotation):
    return _short_arrays(signature), _short_arrays(return_annotation)


def _short_array_annotations() -> None:
    """The types of properties and values are written by autodoc's loader
    without the signature event: its stringify goes through the same
    shortening, where this Sphinx has that loader."""
    try:
        from sphinx.ext.autodoc._dynamic import _loader
    except ImportError:
        return
    original = getattr(_loader, "stringify_annotation", None)
    if original is None or getattr(original, "_short_arrays", False):
        return

    def stringify(*args, **kwargs):
        return _short_arrays(original(*args, **kwargs))

    stringify._short_arrays = True
    _loader.stringify_annotation = stringify


def setup(app):
    app.connect("autodoc-process-signature", _signature_arrays)
    _short_array_annotations()
    app.connect("builder-inited", generate)
    app.connect("autodoc-skip-member", _skip_described_fields)
    # Before numpydoc (priority 500) reads the lines.
    app.connect("autodoc-process-docstring", _note_class, priority=400)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
