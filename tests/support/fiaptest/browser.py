"""Headless Chromium driven by Selenium, for the pages' tests and their
benchmark: Debian's chromium, chromium-driver and python3-selenium."""

import os

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
PACKAGES = "chromium chromium-driver python3-selenium"

# No sandbox, since the tests may run as root; and none of Chromium's own
# calls home (updates, sync, QUIC probes), which a closed network refuses.
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage", "--lang=en-US"]
PAGE_LOAD_S = 30


class MissingBrowser(RuntimeError):
    pass


def start(profile_dir, width=1200, height=1000):
    """A Chromium with a new, empty profile in `profile_dir`; the caller
    quits it. Raises MissingBrowser, naming the packages, when a part is
    not installed."""
    missing = [path for path in (CHROMIUM, CHROMEDRIVER) if not os.access(path, os.X_OK)]
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        missing.append("the selenium module")
    if missing:
        raise MissingBrowser("%s not installed: apt-get install %s" % (", ".join(missing), PACKAGES))
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in FLAGS + ["--user-data-dir=" + str(profile_dir), "--window-size=%d,%d" % (width, height)]:
        options.add_argument(flag)
    # An alert that a page opens stays open, for the test to find.
    options.set_capability("unhandledPromptBehavior", "ignore")
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(PAGE_LOAD_S)
    return driver
