"""mypy --strict over the project's Python, with the binding's stub found as
the package `brinelark` ahead of whatever is installed."""

import os
import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
STUB = ROOT / "src" / "brinelark-stubs" / "__init__.pyi"


def strict_type_check(tmp_path, target, timeout):
    """Runs mypy --strict on `target` (a file or a package folder) in
    `tmp_path`, which also holds the stub and mypy's cache."""
    stubs = tmp_path / "stubs" / "brinelark"
    stubs.mkdir(parents=True)
    shutil.copy(STUB, stubs / "__init__.pyi")
    # The sanitizers' preloads and the tests' own search paths stay out of it.
    environment = {
        key: value
        for key, value in os.environ.items()
        if key not in ("LD_PRELOAD", "PYTHONMALLOC", "PYTHONPATH", "MYPYPATH")
    }
    environment["MYPYPATH"] = str(tmp_path / "stubs")
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-error-summary",
            "--cache-dir",
            str(tmp_path / "cache"),
            str(target),
        ],
        cwd=tmp_path,
        env=environment,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
