"""A count of what a test module tried, printed as one line at the end of the
run beside the number of its tests that failed."""

import pathlib
import threading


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
        terminalreporter.write_line(self.line.format(**self.counts))

    def register(self, config):
        """Hooks the tally into the run once; returns it."""
        name = "brinelark-tally-" + self.module
        if not config.pluginmanager.is_registered(self):
            config.pluginmanager.register(self, name)
        return self
