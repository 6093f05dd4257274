"""The environment of a Python child process of the tests: it imports the
same module, sanitized or not, and the same package as the tests do."""

import os
import pathlib
import signal
import sys

SOURCE = pathlib.Path(__file__).resolve().parent.parent / "src"


def child_environment(**settings):
    """This process's environment with the tests' search path, and
    `settings` set over it."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [*sys.path, str(SOURCE)] if p)
    env.update(settings)
    return env


def as_from_a_terminal():
    """For ``preexec_fn``: the child answers SIGINT as a command run from a
    terminal does. Started from a background job, the tests inherit SIGINT
    ignored, and so would every child, which a test's Ctrl-C then misses."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
