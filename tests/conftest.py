import os
import signal
import subprocess
import sys

import pytest

from helpers import BUILD_PYTHON, PYTHON, SHOWN, PathStubs

sys.path.insert(0, str(BUILD_PYTHON))

# A shell without job control starts a background job with SIGINT ignored,
# and every child would inherit that: the tests that interrupt a check or a
# trace as a user's Ctrl-C does need it delivered.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_configure(config):
    config.stash[SHOWN] = {}


def pytest_terminal_summary(terminalreporter, config):
    for heading, lines in config.stash[SHOWN].items():
        if not lines:
            continue
        terminalreporter.section(heading)
        for line in lines:
            terminalreporter.write_line(line)


@pytest.fixture
def path_stubs(tmp_path, monkeypatch):
    return PathStubs(tmp_path / "stubs", monkeypatch)


@pytest.fixture
def busy_cores():
    """A process spinning on every core while the test runs, so that the
    test's threads are put off at any point, as on a loaded machine."""
    spinners = [subprocess.Popen([PYTHON, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 1)]
    yield
    for spinner in spinners:
        spinner.kill()
        spinner.wait()


# A real headless browser for the pages a person reads.
CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    # scripts/setup.sh installs the browser: its absence is a failed set-up, not a skip.
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    assert os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK), "chromium or chromium-driver missing"
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     f"--user-data-dir={tmp_path_factory.mktemp('chromium-profile')}"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    yield driver
    driver.quit()
