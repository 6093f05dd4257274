"""The examples in docs/usage.md run and show what they claim, and its
tables render as the tables they are written as."""

import doctest
import pathlib

import pytest
from markdown_it import MarkdownIt

USAGE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "usage.md"


def test_usage_examples():
    result = doctest.testfile(
        str(USAGE),
        module_relative=False,
        optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE,
        raise_on_error=False,
    )
    assert result.attempted > 20
    assert result.failed == 0, f"{result.failed} of the examples in {USAGE} failed (see above)"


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


def test_usage_tables_render_whole():
    assert table_problems(USAGE.read_text()) == []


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
