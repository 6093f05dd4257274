"""Scenario files for the tests: a map written beside a scenario's TOML, the
scenario loaded from that folder as a user's would be, and the text of one
scenario laid over another's tables.

Each test module keeps its own map and scenario text, which is what its
cases are about; the writing of them is here, once."""

import textwrap

import numpy as np

from brinelark_tools import Scenario


def open_sea(rows, cols):
    """Water inside a border of land one cell wide, as an int32 grid."""
    sea = np.ones((rows, cols), dtype=np.int32)
    sea[0, :] = sea[-1, :] = 0
    sea[:, 0] = sea[:, -1] = 0
    return sea


def write_map(path, grid):
    """Writes `grid` to `path` as the engine reads it: a .npy file through
    numpy, anything else as one line of comma-separated integers per row."""
    if path.suffix == ".npy":
        np.save(path, grid)
    else:
        np.savetxt(path, grid, fmt="%d", delimiter=",")
    return path


def write_scenario(folder, text, *, grid=None, map_name="sea.npy", name="s.toml"):
    """Writes `text`, dedented, as the scenario file `folder/name`, and the
    map `grid` beside it as `map_name` when one is given; returns the
    scenario file's path."""
    folder.mkdir(parents=True, exist_ok=True)
    if grid is not None:
        write_map(folder / map_name, grid)
    path = folder / name
    path.write_text(textwrap.dedent(text))
    return path


def load_scenario(folder, text, **where):
    """The Scenario of `write_scenario(folder, text, **where)`, loaded from
    its file."""
    return Scenario.load(write_scenario(folder, text, **where))


def merge_tables(base, body):
    """The TOML text `base` with `body`'s keys put into the same tables: a
    key in both takes `body`'s value, a table only in `body` is added."""
    tables, order = {}, []
    for part in (base, body):
        current = ""
        for line in part.splitlines():
            if line.startswith("["):
                current = line
                if current not in tables:
                    tables[current] = []
                    order.append(current)
                continue
            if line.strip():
                tables.setdefault(current, [])
                if current not in order:
                    order.insert(0, current)
                name = line.split("=")[0].strip()
                tables[current] = [
                    kept for kept in tables[current] if kept.split("=")[0].strip() != name
                ]
                tables[current].append(line)
    return (
        "\n".join(f"{t}\n" + "\n".join(tables[t]) if t else "\n".join(tables[t]) for t in order)
        + "\n"
    )
