#!/usr/bin/python3
"""The storage's pages in a browser; a part of `./run bench`.

It starts storage/fiap_storage.py on loopback with a fresh database that
holds one point of 100,000 readings (one every 3 seconds, three and a half
days) and opens its page in headless Chromium (fiaptest.browser, with Debian's
chromium, chromium-driver and python3-selenium), several times; each
figure is the median, beside its goal:

- the point's page ready: from the start of the navigation to the end of
  the browser's load event, with the chart of the reduced series and the
  first page of the table parsed and laid out;
- the service's part of it: from the request to the answer's first byte;
- the list of points ready.

It prints a Markdown table on standard output; progress goes to standard
error. The exit status is 0 when every measurement could be made, whether
or not each goal was met.

  PYTHONPATH=storage:tests/support /usr/bin/python3 tools/bench/page_load.py [--readings N] [--runs N]
"""

import argparse
import math
import os
import statistics
import sys
import tempfile
import urllib.parse

from fiaptest import browser
from fiaptest.service import Service
from fiaptest.wire import envelope, post_write
from storage_load import print_table

POINT = "http://fiap.example.com/bench/Temperature"
GOAL_READY_MS = 1000
READINGS_PER_WRITE = 20000  # about 1.2 MB, well within the service's request limit

NAVIGATION = ("const n = performance.getEntriesByType('navigation')[0];"
              " return [n.loadEventEnd - n.startTime, n.responseStart - n.requestStart];")


def progress(text):
    print("page_load: " + text, file=sys.stderr, flush=True)


def store(port, count):
    """Writes `count` readings of POINT, one every 3 seconds, swinging
    over a day as a room's temperature does."""
    for first in range(0, count, READINGS_PER_WRITE):
        values = "".join(
            '<value time="%s">%.2f</value>' % (time_text(3 * n), 21 + 3 * math.sin(2 * math.pi * n / 28800))
            for n in range(first, min(count, first + READINGS_PER_WRITE)))
        body = envelope('<body><point id="%s">%s</point></body>\n' % (POINT, values)).encode("utf-8")
        answer = post_write(port, body, timeout=120)
        if b"<OK/>" not in answer:
            raise RuntimeError("the write was refused: %r" % answer[:300])


def time_text(seconds):
    days, rest = divmod(seconds, 86400)
    return "2012-04-%02dT%02d:%02d:%02dZ" % (1 + days, rest // 3600, rest // 60 % 60, rest % 60)


def timings(driver, url, runs):
    """[(ready ms, answer ms)] of `runs` loads of `url`, after one unmeasured."""
    driver.get(url)
    measured = []
    for _ in range(runs):
        driver.get(url)
        measured.append(driver.execute_script(NAVIGATION))
    return measured


def measure(args, folder):
    service = Service(os.path.join(folder, "db"), os.path.join(folder, "log"))
    driver = None
    try:
        progress("writing %d readings of one point" % args.readings)
        store(service.port, args.readings)
        driver = browser.start(os.path.join(folder, "profile"))
        base = "http://127.0.0.1:%d/" % service.port
        progress("loading its page %d times" % args.runs)
        point = timings(driver, base + "point?" + urllib.parse.urlencode({"id": POINT}), args.runs)
        summary = driver.find_element("css selector", ".summary").text
        drawn = driver.execute_script(
            "const s = document.querySelector('svg polyline.series');"
            " return s ? s.getAttribute('points').split(' ').length : 0;")
        if "{:,} readings".format(args.readings) not in summary or not drawn:
            raise RuntimeError("the page did not show the readings: %r, %d vertices" % (summary, drawn))
        progress("loading the list of points %d times" % args.runs)
        points = timings(driver, base, args.runs)
    finally:
        if driver is not None:
            driver.quit()
        service.stop()
    ready = statistics.median(r for r, _ in point)
    return [
        ("point page of %s readings ready (median of %d; chart of %d vertices)"
         % ("{:,}".format(args.readings), args.runs, drawn),
         "%.0f ms" % ready, "< %d ms" % GOAL_READY_MS, "yes" if ready < GOAL_READY_MS else "no"),
        ("the service's answer to it, to its first byte", "%.0f ms" % statistics.median(a for _, a in point),
         "—", "—"),
        ("list of points ready", "%.0f ms" % statistics.median(r for r, _ in points), "—", "—"),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readings", type=int, default=100000, help="readings of the point (default 100000)")
    parser.add_argument("--runs", type=int, default=7, help="measured loads of each page (default 7)")
    args = parser.parse_args()
    try:
        with tempfile.TemporaryDirectory(prefix="page_load.") as folder:
            rows = measure(args, folder)
    except (browser.MissingBrowser, RuntimeError) as exc:
        print("page_load: %s" % exc, file=sys.stderr)
        return 1
    print_table(("measure", "figure", "goal", "met"), rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
