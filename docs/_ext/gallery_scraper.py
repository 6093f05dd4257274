"""The gallery's pictures: the package draws its figures without pyplot
(`brinelark_tools.plot` returns a `matplotlib.figure.Figure` that no pyplot
manager knows), so sphinx-gallery's own scraper, which asks pyplot for its
open figures, would find none. This one takes every figure the script's
variables hold that it has not shown yet, in the order they were made."""

import weakref
from pathlib import PurePosixPath

from sphinx_gallery.scrapers import figure_rst

_shown: weakref.WeakSet = weakref.WeakSet()


def _figures(namespace):
    from matplotlib.figure import Figure

    found = []
    for value in list(namespace.values()):
        candidates = value if isinstance(value, (list, tuple)) else (value,)
        for candidate in candidates:
            if isinstance(candidate, Figure) and candidate not in _shown:
                if all(candidate is not f for f in found):
                    found.append(candidate)
    return found


def figure_scraper(block, block_vars, gallery_conf, **kwargs):
    """Saves the block's new figures as PNGs beside the gallery page and
    returns the reST that shows them (one image, or a row of them)."""
    import matplotlib.pyplot as plt

    figures = _figures(block_vars["example_globals"])
    # A script may also draw with pyplot; those figures count as well.
    figures += [plt.figure(n) for n in plt.get_fignums() if plt.figure(n) not in _shown]
    paths = []
    for figure, path in zip(figures, block_vars["image_path_iterator"], strict=False):
        path = PurePosixPath(path)
        figure.savefig(path, dpi=100)
        _shown.add(figure)
        paths.append(path)
    plt.close("all")
    return figure_rst(paths, gallery_conf["src_dir"]) if paths else ""


def _get_sg_image_scraper():
    """The scraper, as sphinx-gallery asks a module named in its
    configuration for it."""
    return figure_scraper
