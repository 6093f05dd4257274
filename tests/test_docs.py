"""The examples in docs/usage.md run and show what they claim."""

import doctest
import pathlib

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
