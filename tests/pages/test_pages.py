#!/usr/bin/python3
"""The storage's pages in headless Chromium (Selenium, with Debian's
chromium and chromium-driver): the demo's points in the list while the demo
waits, the chart's drawn series against the readings written, the table's
pages and a range, a point id made of markup shown as text with nothing
run, and the read rules.

  test_pages.py --bin BUILD/bin --port PORT [--screenshot FILE]

--bin and --port are those of the loopback build, whose programs the demo
runs; the other tests start the service on free ports of their own. The
screenshot, of a day of readings, is the one the README shows.
"""

import argparse
import math
import os
import random
import re
import signal
import socket
import sys
import tempfile
import time
import unittest
import urllib.parse
from pathlib import Path
from xml.sax.saxutils import escape, quoteattr

from fiaptest import browser
from fiaptest.demo import DemoRun
from fiaptest.service import Service
from fiaptest.wire import envelope, post_write

ROOT = Path(__file__).resolve().parents[2]

GATEWAY = "http://fiap.example.com/gateway/"
HOSTILE_ID = "<img src=x onerror=alert(1)>"
HOSTILE_VALUE = "<script>alert(2)</script>"


class Options:
    bin = None
    port = None
    screenshot = None


driver = None
profile = None


def setUpModule():
    global driver, profile
    profile = tempfile.TemporaryDirectory()
    try:
        # A missing browser fails the run: ./run test installs it.
        driver = browser.start(profile.name)
    except BaseException:
        profile.cleanup()
        raise


def tearDownModule():
    if driver is not None:
        driver.quit()
    profile.cleanup()


# --- the storage -----------------------------------------------------------------

def write(port, readings):
    """Stores [(point id, time text, value text)] with one FIAP write, as a gateway does."""
    points = {}
    for point_id, when, value in readings:
        points.setdefault(point_id, []).append('<value time="%s">%s</value>' % (when, escape(value)))
    body = envelope("<body>%s</body>\n" % "".join(
        "<point id=%s>%s</point>" % (quoteattr(p), "".join(v)) for p, v in points.items())).encode("utf-8")
    answer = post_write(port, body)
    if b"<OK/>" not in answer:
        raise AssertionError("write refused: %r" % answer[:400])


def stamp(seconds):
    """A time text in Japan's zone, `seconds` after 2012-04-01T00:00:00+09:00."""
    whole = int(seconds)
    return "2012-04-01T%02d:%02d:%02d+09:00" % (whole // 3600, whole // 60 % 60, whole % 60)


def point_url(port, point_id, **params):
    return "http://127.0.0.1:%d/point?%s" % (port, urllib.parse.urlencode(dict(id=point_id, **params)))


def port_is_free(port):
    with socket.socket() as sock:
        return sock.connect_ex(("127.0.0.1", port)) != 0


# --- what the browser shows -----------------------------------------------------------

def table(css):
    """The text of each cell of each body row of the table matching `css`."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll(arguments[0] + ' tbody tr'),"
        " r => Array.from(r.cells, c => c.textContent));", css)


def drawn_lines():
    """The vertices of each of the chart's lines, [[(x, y)]] in SVG units."""
    lines = driver.execute_script("return Array.from(document.querySelectorAll('svg polyline.series'),"
                                  " l => l.getAttribute('points'));")
    return [[tuple(map(float, pair.split(","))) for pair in points.split()] for points in lines]


def drawn_series():
    """The vertices of the chart's one line, [(x, y)] in SVG units."""
    [line] = drawn_lines()
    return line


def follow(how, what):
    """Clicks the element found by (how, what) and waits until the page it
    leads to has loaded (a click does not wait for the navigation)."""
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.support.ui import WebDriverWait
    # The old document is marked and the new one has no mark. Asking
    # whether the old <html> element went stale instead fails now and then:
    # ChromeDriver may answer for a node of a document being replaced with
    # an inspector error rather than a stale element.
    driver.execute_script("window.leavingThisPage = true;")
    driver.find_element(how, what).click()
    wait = WebDriverWait(driver, browser.PAGE_LOAD_S, ignored_exceptions=(WebDriverException,))
    wait.until(lambda d: d.execute_script(
        "return window.leavingThisPage === undefined && document.readyState === 'complete';"))


def no_alert():
    from selenium.common.exceptions import NoAlertPresentException
    try:
        driver.switch_to.alert
    except NoAlertPresentException:
        return True
    return False


# --- the demo ----------------------------------------------------------------------------

def Demo(folder, terminal):
    """tools/demo.py run with the loopback build."""
    return DemoRun(folder, terminal, Options.bin, Options.port, env=dict(os.environ, TZ="JST-9"))


class DemoTest(unittest.TestCase):
    """On a terminal the demo names the page and keeps the storage until
    Enter or Ctrl+C; otherwise it stops at once."""

    def test_keeps_the_storage_for_the_reader_until_enter_or_ctrl_c(self):
        page = "http://127.0.0.1:%d/" % Options.port
        for stop in ("Enter", "Ctrl+C"):
            with self.subTest(stop=stop), tempfile.TemporaryDirectory() as folder:
                demo = Demo(folder, terminal=True)
                try:
                    self.assertTrue(demo.read_until(re.escape("press Enter")), demo.output.decode())
                    self.assertIn(page, demo.output.decode())
                    # Still there after a while, with the two gateways' uploads.
                    self.assertFalse(demo.ended(1.0))
                    driver.get(page)
                    self.assertEqual([(row[0], row[1], row[3]) for row in table("table.points")],
                                     [(GATEWAY + "DIPSW", "2", "!23.45"), (GATEWAY + "Temperature", "2", "!9.87")])
                    follow("link text", GATEWAY + "Temperature")
                    self.assertEqual(table("table.readings")[0], ["2012-03-31T07:26:07.000+09:00", "-5.87"])
                    self.assertIn("-5.87", driver.find_element("css selector", "circle.reading title")
                                  .get_attribute("textContent"))
                    if stop == "Enter":
                        os.write(demo.keys, b"\n")
                    else:  # as a terminal sends it: to the demo and its storage
                        os.killpg(demo.proc.pid, signal.SIGINT)
                    self.assertTrue(demo.ended(20), "the demo went on after %s" % stop)
                finally:
                    demo.close()
                self.assertEqual(demo.proc.returncode, 0, demo.output.decode())
                self.assertNotIn("Traceback", demo.output.decode())
                self.assertTrue(port_is_free(Options.port), "the storage outlived the demo")

    def test_stops_at_once_without_a_terminal(self):
        with tempfile.TemporaryDirectory() as folder:
            demo = Demo(folder, terminal=False)
            try:
                self.assertTrue(demo.read_until(re.escape("http://127.0.0.1:%d/" % Options.port)), demo.output.decode())
                self.assertTrue(demo.ended(20), "the demo waited without a terminal")
            finally:
                demo.close()
            self.assertEqual(demo.proc.returncode, 0, demo.output.decode())
            self.assertTrue(port_is_free(Options.port))


# --- charts and tables -----------------------------------------------------------------

class PointPageTest(unittest.TestCase):
    # Readings at uneven times, one of them not a number.
    EXACT = GATEWAY + "Exact"
    EXACT_READINGS = [(0, "3"), (40, "-1.5"), (100, "!err"), (170, "10"), (400, "10"), (460, "0.25"), (700, "7")]
    # 5,000 readings 0..9 with one spike and one trough among them.
    MANY = GATEWAY + "Many"
    SPIKE, TROUGH = 2345, 4000
    # A day of room temperature, a reading a minute.
    DAY = GATEWAY + "RoomTemperature"
    # Two readings a minute apart whose span is at an edge of the numbers: (lower, higher).
    EDGES = [("0", "4e-323"), ("-5e-324", "5e-324"), ("-1e308", "1e308")]
    # Mostly text, a number now and then: each number alone between texts.
    MOSTLY_TEXT = GATEWAY + "Mode"
    MOSTLY_TEXT_READINGS = [(60 * i, "%d" % (i % 7) if i % 30 == 0 else ("idle", "run")[i % 2]) for i in range(300)]

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.service = Service(Path(cls.folder.name) / "db", Path(cls.folder.name) / "log")
        write(cls.service.port, [(cls.EXACT, stamp(t), v) for t, v in cls.EXACT_READINGS])
        many = {cls.SPIKE: "100", cls.TROUGH: "-50"}
        write(cls.service.port, [(cls.MANY, stamp(i * 17), many.get(i, str(i % 10))) for i in range(5000)])
        noise = random.Random(1888)
        write(cls.service.port, [
            (cls.DAY, stamp(60 * i), "%.2f" % (21.5 - 2.5 * math.cos(2 * math.pi * (i - 120) / 1440)
                                               + noise.gauss(0, 0.08))) for i in range(1440)])
        write(cls.service.port, [(GATEWAY + "Edge%d" % n, stamp(60 * i), value)
                                 for n, pair in enumerate(cls.EDGES) for i, value in enumerate(pair)])
        write(cls.service.port, [(cls.MOSTLY_TEXT, stamp(t), v) for t, v in cls.MOSTLY_TEXT_READINGS])

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.folder.cleanup()

    def open(self, point_id, **params):
        driver.get(point_url(self.service.port, point_id, **params))

    def test_drawn_series_is_the_readings(self):
        self.open(self.EXACT)
        numbers = [(t, float(v)) for t, v in self.EXACT_READINGS if v != "!err"]
        # Two lines: the reading that is not a number breaks it.
        lines = drawn_lines()
        self.assertEqual([len(line) for line in lines], [2, 4])
        drawn = lines[0] + lines[1]
        self.assertEqual(len(drawn), len(numbers))
        # x grows with time and y falls with the value, each in one scale.
        (t0, v0), (t1, v1) = numbers[0], numbers[-1]
        (x0, y0), (x1, y1) = drawn[0], drawn[-1]
        for (t, v), (x, y) in zip(numbers, drawn):
            self.assertAlmostEqual(x, x0 + (t - t0) * (x1 - x0) / (t1 - t0), delta=0.2)
            self.assertAlmostEqual(y, y0 + (v - v0) * (y1 - y0) / (v1 - v0), delta=0.2)
        self.assertGreater(x1, x0)
        self.assertLess(drawn[3][1], drawn[1][1])  # 10 above -1.5
        # Each reading is a dot whose tooltip tells its time and value.
        tips = driver.execute_script("return Array.from(document.querySelectorAll('circle.reading title'),"
                                     " t => t.textContent);")
        self.assertEqual(tips[2], "2012-04-01T00:02:50.000+09:00  10")
        # The table has every reading, the one that is not a number too.
        self.assertEqual(table("table.readings"),
                         [[stamp(t).replace("+", ".000+"), v] for t, v in self.EXACT_READINGS])
        self.assertIn("1 of them not a number", driver.find_element("css selector", ".summary").text)

    def test_numbers_among_text_are_dots_not_a_sawtooth(self):
        # A line through numbers hours apart, across the texts between
        # them, drew a sawtooth that no reading made.
        self.open(self.MOSTLY_TEXT)
        self.assertEqual(drawn_lines(), [])
        dots = driver.execute_script("return Array.from(document.querySelectorAll('circle.reading'),"
                                     " c => [c.cx.baseVal.value, c.querySelector('title').textContent]);")
        numbers = [(t, v) for t, v in self.MOSTLY_TEXT_READINGS if v.isdigit()]
        self.assertEqual([title for _, title in dots],
                         ["%s  %s" % (stamp(t).replace("+", ".000+"), v) for t, v in numbers])
        self.assertEqual([x for x, _ in dots], sorted(x for x, _ in dots))
        self.assertIn("290 of them not a number", driver.find_element("css selector", ".summary").text)

    def test_spans_at_the_edges_of_the_numbers(self):
        for n, (lower, higher) in enumerate(self.EDGES):
            with self.subTest(lower=lower, higher=higher):
                self.open(GATEWAY + "Edge%d" % n)
                (x0, y0), (x1, y1) = drawn_series()
                # The later, higher reading is right of and above the other, both inside the plot.
                self.assertLess(x0, x1)
                self.assertLess(y1, y0)
                for y in (y0, y1):
                    self.assertTrue(16 <= y <= 360 - 44, "a vertex at y=%g" % y)

    def test_reduced_series_keeps_every_spike(self):
        self.open(self.MANY)
        drawn = drawn_series()
        self.assertLess(len(drawn), 5000 / 2)
        top = min(drawn, key=lambda p: p[1])
        bottom = max(drawn, key=lambda p: p[1])
        # The spike and the trough are where they were written, on the
        # scale they give, and every other vertex is a value from 0 to 9.
        width = drawn[-1][0] - drawn[0][0]
        self.assertAlmostEqual((top[0] - drawn[0][0]) / width, self.SPIKE / 4999, delta=0.002)
        self.assertAlmostEqual((bottom[0] - drawn[0][0]) / width, self.TROUGH / 4999, delta=0.002)
        for x, y in drawn:
            if (x, y) not in (top, bottom):
                value = 100 + (y - top[1]) * (-50 - 100) / (bottom[1] - top[1])
                self.assertTrue(-0.1 < value < 9.1, "a vertex at %g" % value)
        self.assertEqual(len(driver.find_elements("css selector", "circle.reading")), 0)

    def test_table_pages_and_range(self):
        self.open(self.DAY)
        if Options.screenshot:
            os.makedirs(os.path.dirname(Options.screenshot), exist_ok=True)
            driver.save_screenshot(Options.screenshot)
        rows = table("table.readings")
        self.assertEqual((len(rows), rows[0][0]), (100, "2012-04-01T00:00:00.000+09:00"))
        follow("css selector", ".pager a[rel=next]")
        self.assertEqual(table("table.readings")[0][0], "2012-04-01T01:40:00.000+09:00")
        follow("css selector", ".pager a[rel=last]")
        rows = table("table.readings")
        self.assertEqual((len(rows), rows[-1][0]), (40, "2012-04-01T23:59:00.000+09:00"))
        self.assertIn("Page 15 of 15", driver.find_element("css selector", ".pager").text)
        # A range as the form sends it: local times in the page's zone, both ends in.
        self.open(self.DAY, zone="+09:00", **{"from": "2012-04-01T06:00", "to": "2012-04-01T06:30:00"})
        self.assertEqual(len(drawn_series()), 31)
        rows = table("table.readings")
        self.assertEqual((rows[0][0], rows[-1][0]), ("2012-04-01T06:00:00.000+09:00", "2012-04-01T06:30:00.000+09:00"))
        # The form, sent as it is filled in, asks for the same range again.
        follow("css selector", "form.range button")
        self.assertIn("31 readings", driver.find_element("css selector", ".summary").text)
        self.assertEqual(table("table.readings"), rows)


# --- untrusted text --------------------------------------------------------------------------

class UntrustedTextTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.service = Service(Path(cls.folder.name) / "db", Path(cls.folder.name) / "log")
        write(cls.service.port, [(HOSTILE_ID, stamp(0), HOSTILE_VALUE), (HOSTILE_ID, stamp(60), "1")])

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.folder.cleanup()

    def test_markup_in_ids_and_values_shows_as_text(self):
        driver.get("http://127.0.0.1:%d/" % self.service.port)
        self.assertEqual(table("table.points"), [[HOSTILE_ID, "2", "2012-04-01T00:01:00.000+09:00", "1"]])
        follow("link text", HOSTILE_ID)
        self.assertEqual(driver.find_element("css selector", "h1").text, HOSTILE_ID)
        self.assertEqual(table("table.readings")[0][1], HOSTILE_VALUE)
        self.assertIn(HOSTILE_ID, driver.title)
        for page in (point_url(self.service.port, HOSTILE_ID), "http://127.0.0.1:%d/" % self.service.port):
            driver.get(page)
            self.assertEqual(driver.execute_script("return document.querySelectorAll('img, script').length;"), 0)
            self.assertTrue(no_alert(), "an alert opened on %s" % page)

    def test_policy_refuses_script_in_the_page(self):
        driver.get(point_url(self.service.port, HOSTILE_ID))
        # Markup that got into the page would run no script either: an
        # inline script and an inline handler are both refused.
        driver.execute_script(
            "window.refused = [];"
            "document.addEventListener('securitypolicyviolation', e => window.refused.push(e.violatedDirective));"
            "const s = document.createElement('script'); s.textContent = 'window.ran = 1';"
            "document.body.appendChild(s);"
            "document.body.insertAdjacentHTML('beforeend', '<img src=x onerror=\"window.ran = 2\">');")
        deadline = time.monotonic() + 5
        while len(driver.execute_script("return window.refused;")) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(driver.execute_script("return window.refused;")), 2)
        self.assertIsNone(driver.execute_script("return window.ran;"))


# --- read rules ---------------------------------------------------------------------------

class ReadRulesTest(unittest.TestCase):
    """The service's read rules hold for the pages: this client (127.0.0.1)
    may read the points under one prefix only."""

    OPEN, CLOSED = GATEWAY + "open/", GATEWAY + "closed/"

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.service = Service(Path(cls.folder.name) / "db", Path(cls.folder.name) / "log",
                              ["--allow-read", "127.0.0.1/32", cls.OPEN, "--allow-read", "192.0.2.0/24", "*"])
        write(cls.service.port, [(cls.OPEN + "Temperature", stamp(0), "21.5"),
                                 (cls.CLOSED + "Temperature", stamp(0), "secret 7")])

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.folder.cleanup()

    def test_only_readable_points_are_shown(self):
        driver.get("http://127.0.0.1:%d/" % self.service.port)
        self.assertEqual([row[0] for row in table("table.points")], [self.OPEN + "Temperature"])
        self.assertIn("1 point, 1 reading", driver.find_element("css selector", ".summary").text)
        driver.get(point_url(self.service.port, self.OPEN + "Temperature"))
        self.assertEqual(table("table.readings"), [["2012-04-01T00:00:00.000+09:00", "21.5"]])
        # A point of another prefix is refused alike whether it exists or not.
        for point_id in (self.CLOSED + "Temperature", self.CLOSED + "Nothing"):
            with self.subTest(point_id=point_id):
                driver.get(point_url(self.service.port, point_id))
                self.assertEqual(driver.find_element("css selector", "h1").text, "Not allowed")
                self.assertNotIn("secret", driver.page_source)
                self.assertEqual(driver.find_elements("css selector", "svg, table"), [])


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--screenshot")
    known, rest = parser.parse_known_args()
    Options.bin, Options.port, Options.screenshot = known.bin, known.port, known.screenshot
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
