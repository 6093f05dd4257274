"""Sphinx configuration of the brinelark documentation site.

`./dev docs` builds it into build/docs/html with warnings as errors. The API
reference and the gallery are made while the site builds, into
docs/generated/ (which git ignores): the reference from the code
(`_ext/apireference.py`), the gallery by running `examples/gallery/*.py`.
"""

import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

# The gallery's scripts draw without a display.
os.environ.setdefault("MPLBACKEND", "Agg")


import brinelark  # noqa: E402

project = "brinelark"
author = "the brinelark developers"
copyright = "the brinelark developers"
version = release = brinelark.__version__

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "apireference",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "_ext", "_static", "generated/gallery/*.ipynb", "**/*.py", "**/*.zip"]
html_static_path = ["_static"]
html_css_files = ["brinelark.css"]
templates_path = []

# `name` in a docstring refers to the object of that name where there is one.
default_role = "py:obj"
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

autodoc_default_options = {"member-order": "bysource"}
autodoc_typehints = "signature"
autodoc_inherit_docstrings = True
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
numpydoc_class_members_toctree = False

html_theme = "pydata_sphinx_theme"
html_title = f"brinelark {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
    # Nothing here may reach the network while the site builds or is read.
    "icon_links": [],
}
html_sidebars = {"index": [], "getting-started": [], "changelog": []}
html_show_sourcelink = False

sphinx_gallery_conf = {
    "examples_dirs": str(HERE.parent / "examples" / "gallery"),
    "gallery_dirs": "generated/gallery",
    "filename_pattern": r".*\.py$",
    "ignore_pattern": r"__init__\.py|_support\.py",
    # A module name: its _get_sg_image_scraper() gives the scraper.
    "image_scrapers": ("gallery_scraper",),
    "download_all_examples": False,
    "remove_config_comments": True,
    "plot_gallery": True,
    "abort_on_example_error": True,
    "only_warn_on_example_error": False,
    "show_memory": False,
    "min_reported_time": 0,
    "within_subsection_order": "FileNameSortKey",
    "capture_repr": (),
    "matplotlib_animations": False,
    "first_notebook_cell": None,
    "show_signature": False,
    "write_computation_times": False,
}
