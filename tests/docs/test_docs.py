"""Every page of the documentation: its examples run and show what they
claim, and its tables render as the tables they are written as."""

import doctest
import pathlib
import sys

import pytest
from markdown_it import MarkdownIt

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"
# The pages of the site; what Sphinx writes into the tree (a gallery's
# generated pages) is not one of them.
PAGES = sorted(p for p in DOCS.rglob("*.md") if "generated" not in p.relative_to(DOCS).parts)


def page_id(page):
    return page.relative_to(DOCS).as_posix()


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_page_examples(page):
    # Each page is its own namespace, as a reader who opens it alone has.
    result = doctest.testfile(
        str(page),
        module_relative=False,
        optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE,
        raise_on_error=False,
    )
    assert result.failed == 0, f"{result.failed} of the examples in {page} failed (see above)"


def test_the_guide_is_tested():
    """The user guide's examples are found: a page whose examples stopped
    being seen as examples (a fence doctest does not read) would pass."""
    attempted = {
        page_id(page): doctest.DocTestParser().get_examples(page.read_text())
        for page in PAGES
        if page.parent.name == "guide"
    }
    assert sum(len(e) for e in attempted.values()) > 150
    for name in ("engine.md", "scenarios.md", "records.md", "ensembles.md", "environments.md"):
        assert len(attempted[f"guide/{name}"]) > 5, name


def table_problems(text):
    """What does not render as written: each run of lines that start with
    `|` (outside code blocks) is one table as its author wrote it, up to the
    next heading; markdown-it must render each as one table with all of
    those lines in it, every row but the header's delimiter a row."""
    tokens = MarkdownIt("commonmark").enable("table").parse(text)
    rendered = []  # (first line, last line + 1, rows)
    code = set()
    for i, token in enumerate(tokens):
        if token.type == "table_open":
            end = next(j for j in range(i, len(tokens)) if tokens[j].type == "table_close")
            rows = sum(t.type == "tr_open" for t in tokens[i:end])
            rendered.append((token.map[0], token.map[1], rows))
        elif token.type in ("fence", "code_block"):
            code.update(range(*token.map))

    written = []  # lists of line numbers, one list per table as written
    for number, line in enumerate(text.splitlines()):
        if number in code:
            continue
        if line.startswith("#"):
            written.append([])
        elif line.startswith("|"):
            if not written:
                written.append([])
            written[-1].append(number)
    problems = []
    for lines in (w for w in written if w):
        first = lines[0]
        table = next((t for t in rendered if t[0] == first), None)
        if table is None:
            problems.append(f"line {first + 1}: no table renders there")
            continue
        outside = [n + 1 for n in lines if not table[0] <= n < table[1]]
        if outside or table[2] != len(lines) - 1:
            problems.append(
                f"line {first + 1}: {len(lines) - 1} rows written, {table[2]} rendered"
                + (f"; lines {outside} render as text" if outside else "")
            )
    return problems


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_tables_render_whole(page):
    assert table_problems(page.read_text()) == []


TABLE = "| A | B |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n"


@pytest.mark.parametrize(
    "text, problem",
    [
        (f"# T\n\n{TABLE}\nText.\n", None),
        (f"# T\n\n{TABLE}\n# U\n\n{TABLE}", None),
        (
            "# T\n\n| A | B |\n|---|---|\n| 1 | 2 |\n\nA paragraph.\n| 3 | 4 |\n",
            "3 rows written, 2 rendered",
        ),
        ("# T\n\n| A | B |\n|---|---|\n| 1 | 2 |\n\n| 3 | 4 |\n", "3 rows written, 2 rendered"),
        ("# T\n\n| A | B |\n| 1 | 2 |\n", "no table renders there"),
        ("# T\n\n```\n| not | a table |\n```\n", None),
    ],
    ids=[
        "whole",
        "two-sections",
        "paragraph-inside",
        "blank-line-inside",
        "no-delimiter",
        "in-code",
    ],
)
def test_table_check_catches_broken_tables(text, problem):
    problems = table_problems(text)
    if problem is None:
        assert problems == []
    else:
        assert len(problems) == 1 and problem in problems[0]


def relative_links(text):
    """The targets of the Markdown links and images in text that name a
    file of the checkout (no scheme, no bare anchor), without their anchors."""
    tokens = MarkdownIt("commonmark").parse(text)
    targets = []
    for token in tokens:
        for child in token.children or ():
            target = child.attrGet("href") if child.type == "link_open" else None
            if child.type == "image":
                target = child.attrGet("src")
            if target and "://" not in target and not target.startswith(("#", "mailto:")):
                targets.append(target.split("#")[0])
    return targets


@pytest.mark.parametrize("page", [DOCS.parent / "README.md", *PAGES], ids=lambda p: p.name)
def test_links_reach_files(page):
    # The gallery's and the API reference's pages are made as the site builds.
    made = DOCS / "generated"
    missing = [
        t
        for t in relative_links(page.read_text())
        if not (page.parent / t).exists() and not (page.parent / t).resolve().is_relative_to(made)
    ]
    assert missing == [], f"{page} links to files that are not there"


def test_link_check_sees_links():
    text = "See [a](a.md#x), ![p](p.png), [web](https://x.org) and [top](#top)."
    assert relative_links(text) == ["a.md", "p.png"]


# --- The API reference's check of documentation -------------------------------


def api_reference():
    """docs/_ext/apireference.py, the part of the site's build that finds
    public names without documentation."""
    import importlib

    pytest.importorskip("sphinx")
    pytest.importorskip("numpydoc")
    extensions = str(DOCS / "_ext")
    sys.path.insert(0, extensions)
    try:
        return importlib.import_module("apireference")
    finally:
        sys.path.remove(extensions)


FIXTURE = '''"""A module of the fixture package."""

import dataclasses

#: Documented by its comment.
LIMIT = 3
BARE = 4


def documented():
    """Does something."""


def bare():
    pass


def _private():
    pass


@dataclasses.dataclass
class Settings:
    """Settings.

    Attributes
    ----------
    steps : int
        Steps.
    """

    steps: int = 1
    seed: int = 2


@dataclasses.dataclass
class NoDocstring:
    value: int = 0


class Thing:
    """A thing."""

    def method(self):
        pass

    @property
    def size(self):
        """Its size."""
        return 1

    #: What it is.
    kind = "thing"
    other = "x"
'''


@pytest.fixture
def fixture_package(tmp_path, monkeypatch):
    package = tmp_path / "fixturepkg"
    package.mkdir()
    (package / "__init__.py").write_text(
        '"""The fixture package."""\n\nfrom .things import LIMIT, BARE, bare\n\n'
        '__all__ = ["LIMIT", "BARE", "bare", "missing"]\n'
    )
    (package / "things.py").write_text(FIXTURE)
    (package / "_hidden.py").write_text("def anything():\n    pass\n")
    (package / "quiet.py").write_text('"""Nothing public."""\n\n__all__ = []\n')
    monkeypatch.syspath_prepend(str(tmp_path))
    yield "fixturepkg"
    import sys

    for name in [n for n in sys.modules if n.startswith("fixturepkg")]:
        del sys.modules[name]


def test_public_names_without_documentation_are_found(fixture_package):
    api = api_reference()
    import importlib

    modules = api.public_modules(fixture_package)
    assert modules == ["fixturepkg", "fixturepkg.quiet", "fixturepkg.things"]
    things = importlib.import_module("fixturepkg.things")
    assert api.public_names(things) == [
        "documented",
        "bare",
        "Settings",
        "NoDocstring",
        "Thing",
        "LIMIT",
        "BARE",
    ]
    assert sorted(api.missing_documentation(things, modules)) == [
        "fixturepkg.things.BARE",
        "fixturepkg.things.NoDocstring",  # dataclasses' made-up docstring is none
        "fixturepkg.things.NoDocstring.value",
        "fixturepkg.things.Settings.seed",  # not in its Attributes
        "fixturepkg.things.Thing.method",
        "fixturepkg.things.Thing.other",
        "fixturepkg.things.bare",
    ]
    # Names the package takes from its modules are checked where they are
    # defined; one that is not there at all is missing.
    package = importlib.import_module("fixturepkg")
    assert api.missing_documentation(package, modules) == ["fixturepkg.missing"]
    assert api.home_of(package, "LIMIT", modules) == "fixturepkg.things.LIMIT"
    assert api.home_of(package, "bare", modules) == "fixturepkg.things.bare"


def test_every_public_name_of_the_package_is_documented():
    """What the site's build checks, without building it: the package's
    modules and the compiled module leave no public name undocumented."""
    api = api_reference()
    import importlib

    modules = api.documented_modules()
    missing = [
        m
        for name in modules
        for m in api.missing_documentation(importlib.import_module(name), modules)
    ]
    module_missing: list[str] = []
    api.module_page(module_missing)
    assert missing + module_missing == []
