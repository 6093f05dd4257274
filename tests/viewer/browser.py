"""A headless Chromium driven by Selenium, for the tests of the viewer.

Chromium and its driver are found on PATH, or at BRINELARK_CHROMIUM and
BRINELARK_CHROMEDRIVER. Each browser gets a fresh profile folder, and runs
without the sandbox only when the tests run as root (Chromium refuses to
start sandboxed as root)."""

import contextlib
import os
import shutil
import tempfile


def executables():
    """(chromium, chromedriver), each None when it cannot be found."""
    chromium = os.environ.get("BRINELARK_CHROMIUM") or next(
        filter(None, (shutil.which(name) for name in ("chromium", "chromium-browser"))), None
    )
    driver = os.environ.get("BRINELARK_CHROMEDRIVER") or shutil.which("chromedriver")
    return chromium, driver


@contextlib.contextmanager
def chromium(width=1100, height=760):
    """A headless Chromium (a selenium WebDriver), logging the page's console."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    binary, driver_path = executables()
    profile = tempfile.mkdtemp(prefix="brinelark-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for flag in (
        "--headless",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        f"--user-data-dir={profile}",
        f"--window-size={width},{height}",
        "--force-device-scale-factor=1",
    ):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(options=options, service=Service(executable_path=driver_path))
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
