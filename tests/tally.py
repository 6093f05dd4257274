"""A count of what a test module tried, printed as one line at the end of the
run beside the number of its tests that failed.

Under pytest-xdist a worker's summary reaches no terminal: each worker hands
its counts to the controller at the end of its session, and the controller
(`WorkerTallies`, registered by conftest.py) adds them up and prints the line
once for the whole run."""

import pathlib
import threading

import pytest

# Where a worker leaves its tallies for the controller in `config.workeroutput`.
WORKER_OUTPUT = "brinelark-tallies"


class Tally:
    """Counters named at creation, safe to add to from several threads.

    `line` is the summary, formatted with the counters and `failures`."""

    def __init__(self, module_file, line, **counters):
        self.module = pathlib.Path(module_file).name
        self.line = line
        self.counts = dict(counters, failures=0)
        self.lock = threading.Lock()

    def add(self, **amounts):
        with self.lock:
            for name, amount in amounts.items():
                self.counts[name] += amount

    def pytest_runtest_logreport(self, report):
        if report.failed and self.module in report.nodeid:
            self.add(failures=1)

    def pytest_terminal_summary(self, terminalreporter):
        if not hasattr(terminalreporter.config, "workerinput"):
            terminalreporter.write_line(self.line.format(**self.counts))

    def pytest_sessionfinish(self, session):
        output = getattr(session.config, "workeroutput", None)
        if output is not None:
            with self.lock:
                output.setdefault(WORKER_OUTPUT, {})[self.module] = [self.line, dict(self.counts)]

    def register(self, config):
        """Hooks the tally into the run once; returns it."""
        name = "brinelark-tally-" + self.module
        if not config.pluginmanager.is_registered(self):
            config.pluginmanager.register(self, name)
        return self


class WorkerTallies:
    """The controller's side of the tallies of pytest-xdist's workers: the
    counts each worker made of a module, added up, and that module's line
    printed once."""

    def __init__(self):
        self.tallies = {}

    @pytest.hookimpl(optionalhook=True)
    def pytest_testnodedown(self, node, error):
        output = getattr(node, "workeroutput", None) or {}
        for module, (line, counts) in output.get(WORKER_OUTPUT, {}).items():
            _, total = self.tallies.setdefault(module, (line, dict.fromkeys(counts, 0)))
            for name, amount in counts.items():
                total[name] += amount

    def pytest_terminal_summary(self, terminalreporter):
        for module in sorted(self.tallies):
            line, counts = self.tallies[module]
            terminalreporter.write_line(line.format(**counts))
