"""The storage's read-only pages, on its own port: the list of points, and
for one point a chart of its readings over a range with a table of them
under it, a page at a time.

The chart is drawn here, as SVG inside the page: the pages run no script
at all, so their Content-Security-Policy allows none, and they load nothing
but their stylesheet and icon from this service. Point ids and values are
written by gateways: every text that comes from the store or the request
is escaped where it is put into a page.

A page shows the first SHOWN_CHARS characters of each id and value (the
store hands over no more): the query answer has them whole. A page reads
a bounded number of rows whatever the store holds: the list of points
shows POINTS_PER_PAGE points a page, each with its last reading and its
readings counted up to a bound; a point's page counts the readings of its
range up to a bound, draws its chart from every reading of a short range
and from a sample of each column of a long one, and pages its table
through the first readings of the range (see stores/base.py). What a page
holds while it is sent counts against its client's share of the service's
budget, and a client that does not take it is cut off at the answer
deadline.

Every read asks Pages.may_read first, with the client's address and the
point id: the service's read rules (access.py) decide, as for FIAP queries.
"""

import asyncio
import datetime
import math
import re
import urllib.parse
from html import escape
from pathlib import Path

from . import access
from .chart import NUMBER_CHARS, reduce_series
from .instant import TimeError, format_time, instant_key, parse_time
from .server import Response
from .stores.base import COUNTED_UP_TO, LISTED_COUNT_UP_TO

POINTS_PATH = "/"
POINT_PATH = "/point"

ROWS_PER_PAGE = 100
# The table pages through the first COUNTED_UP_TO readings of a range (a
# later page would walk every reading before it): past them, a narrower
# range shows the rest.
MAX_PAGE = COUNTED_UP_TO // ROWS_PER_PAGE
# Points on a page of the list: with ids and values of SHOWN_CHARS `"`
# characters each (six bytes escaped, three in a link), a page stays
# within a few hundred kilobytes.
POINTS_PER_PAGE = 50
# The most characters of an id or a value that a page shows; a longer one
# is cut there and marked. A page of values of `"` (six bytes each once
# escaped) stays within a few hundred kilobytes.
SHOWN_CHARS = 500

# The chart, in SVG user units (the page scales it to its width); the plot
# area has one column of the reduced series per unit.
CHART_WIDTH = 960
CHART_HEIGHT = 360
LEFT, RIGHT, TOP, BOTTOM = 72, 16, 16, 44
PLOT_WIDTH = CHART_WIDTH - LEFT - RIGHT
PLOT_HEIGHT = CHART_HEIGHT - TOP - BOTTOM
# Up to this many numbers, each reading is also a dot with its time and
# value as a tooltip (one reading alone draws no line).
DOTS_UP_TO = 200
# Point pages that hold their chart's readings at once, from the store's
# read to the reduced series: each holds up to SERIES_ROWS readings (a few
# megabytes), so that the service's memory does not follow the number of
# pages asked for at once. The others wait, as their reads would for the
# store's few reader threads.
CHARTS_AT_ONCE = 4

SECURITY_HEADERS = [
    ("Content-Security-Policy", "default-src 'none'; style-src 'self'; img-src 'self'; "
                                "form-action 'self'; base-uri 'none'; frame-ancestors 'none'"),
    ("X-Content-Type-Options", "nosniff"),
]

STATIC = Path(__file__).resolve().parent / "static"
STATIC_FILES = {"pages.css": "text/css", "icon.svg": "image/svg+xml"}

# Seconds since 1970 = a stored instant, read as a number, less this.
EPOCH = int(instant_key(0, ""))
_UTC_1970 = datetime.datetime(1970, 1, 1)
_ZONE_RE = re.compile(r"([+-])(\d\d):(\d\d)", re.ASCII)
MAX_ZONE_MIN = 14 * 60


class PageError(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status


class Pages:
    """The pages' handlers over a Store, under access.AccessRules."""

    def __init__(self, store, rules=None):
        self.store = store
        self.rules = access.AccessRules() if rules is None else rules
        self.charting = asyncio.Semaphore(CHARTS_AT_ONCE)
        self.static = {name: (kind, (STATIC / name).read_bytes()) for name, kind in STATIC_FILES.items()}

    def routes(self):
        """path -> method -> handler, for the service's dispatch."""
        routes = {POINTS_PATH: {"GET": self.points_page}, POINT_PATH: {"GET": self.point_page}}
        for name in self.static:
            routes["/static/" + name] = {"GET": self.static_file}
        return routes

    def may_read(self, client, point_id):
        """Whether `client` (an access.Client) may read `point_id`: every
        read that the pages make asks here, and only here."""
        return self.rules.may_read(client, point_id)

    async def read(self, name, *args):
        """What the store's Snapshot.<name>(*args) gives. A page whose client
        leaves is cancelled: a call not yet begun is dropped, and the
        snapshot is let go once no call of it runs."""
        opening = self.store.snapshot()
        try:
            snapshot = await asyncio.wrap_future(opening)
        except asyncio.CancelledError:
            opening.add_done_callback(close_opened)
            raise
        try:
            call = getattr(snapshot, name)(*args)
        except BaseException:
            snapshot.close()
            raise
        call.add_done_callback(lambda _: snapshot.close())
        return await asyncio.wrap_future(call)

    async def static_file(self, request):
        kind, body = self.static[request.path.rsplit("/", 1)[1]]
        return Response(200, kind, body, headers=SECURITY_HEADERS)

    async def points_page(self, request):
        client, shown = self.rules.request_client(request)
        try:
            params = query_parameters(request.target)
            start = params.get("from", "")
            skip = parse_count(params.get("skip"), "skip")
        except PageError as error:
            return html_response(error.status, error_html(error, None), [("page", "points")] + shown, str(error))
        # One more than a page: the last tells where the next page starts.
        found = await self.read("points", start, skip, POINTS_PER_PAGE + 1, SHOWN_CHARS)
        points, following = found[:POINTS_PER_PAGE], found[POINTS_PER_PAGE:]
        after = next_points(points, following, start, skip)
        # An id cut short is asked about as it is shown: a rule that needs
        # more of it to allow it does not.
        points = [p for p in points if self.may_read(client, p[0])]
        # Made in a thread: the event loop goes on serving the others meanwhile.
        text = await asyncio.to_thread(points_html, points, after, bool(start or skip))
        return await held_response(request, 200, text, [("page", "points")] + shown)

    async def point_page(self, request):
        client, shown = self.rules.request_client(request)
        point_id = None
        try:
            params = query_parameters(request.target)
            point_id = params.get("id")
            if not point_id:
                raise PageError(400, "No point id was given.")
            # Asked before the store, so that a refused client does not
            # learn which points exist.
            if not self.may_read(client, point_id):
                raise PageError(403, "Client %s may not read this point." % client)
            zone = parse_zone(params.get("zone"))
            start = parse_bound(params.get("from"), zone)
            end = parse_bound(params.get("to"), zone)
            if start is not None and end is not None and float(start) > float(end):
                raise PageError(400, "The range ends before it starts.")
            page = parse_page(params.get("page"))
            async with self.charting:
                view = await self.read("point", point_id, start, end, PLOT_WIDTH, (page - 1) * ROWS_PER_PAGE,
                                       ROWS_PER_PAGE, SHOWN_CHARS, NUMBER_CHARS)
                if view is None:
                    raise PageError(404, "No reading of this point is stored.")
                chart = await asyncio.to_thread(point_series, view)
                view = view._replace(series_rows=None)  # the readings go once reduced
        except PageError as error:
            return html_response(error.status, error_html(error, point_id), [("point", point_id)] + shown,
                                 str(error))
        text = await asyncio.to_thread(point_html, point_id, view, chart, view.offset if zone is None else zone,
                                       (start, end), page)
        return await held_response(request, 200, text, [("point", point_id)] + shown)


def close_opened(opening):
    """Lets go of the snapshot that `opening` (a future) gives, if it gives one."""
    if not opening.cancelled() and opening.exception() is None:
        opening.result().close()


# --- reading the request -------------------------------------------------------

def query_parameters(target):
    """The first value of each parameter in the query part of `target`."""
    query = target.partition("?")[2]
    try:
        pairs = urllib.parse.parse_qsl(query, keep_blank_values=True, max_num_fields=16)
    except ValueError:
        raise PageError(400, "The address has too many parameters.") from None
    params = {}
    for name, value in pairs:
        params.setdefault(name, value)
    return params


def parse_zone(text):
    """Minutes east of UTC of a zone written +hh:mm, or None."""
    if not text:
        return None
    m = _ZONE_RE.fullmatch(text.strip())
    minutes = int(m.group(2)) * 60 + int(m.group(3)) if m else None
    if minutes is None or int(m.group(3)) > 59 or minutes > MAX_ZONE_MIN:
        raise PageError(400, "The zone must be written +hh:mm or -hh:mm.")
    return -minutes if m.group(1) == "-" else minutes


def parse_bound(text, zone):
    """The instant of a time from the range form: a local date and time in
    `zone` (UTC where none was given), as the form's fields send it, or a
    time with its own zone."""
    if not text:
        return None
    text = text.strip()
    if len(text) == 16:  # the form's fields leave out ":00" seconds
        text += ":00"
    try:
        return parse_time(text + zone_text(zone or 0))[0]
    except TimeError:
        pass
    try:
        return parse_time(text)[0]
    except TimeError:
        raise PageError(400, "A time must be written like 2012-03-31T07:26:07.") from None


def parse_page(text):
    if not text:
        return 1
    if not text.isdigit() or len(text) > 9 or int(text) < 1:
        raise PageError(400, "The page must be a number from 1.")
    if int(text) > MAX_PAGE:
        raise PageError(400, "The table shows the first {:,} readings of a range, {:,} pages: choose a later "
                             "start to see the readings after them.".format(COUNTED_UP_TO, MAX_PAGE))
    return int(text)


def parse_count(text, name):
    if not text:
        return 0
    if not text.isdigit() or len(text) > 9:
        raise PageError(400, "%s must be a whole number." % name.capitalize())
    return int(text)


def next_points(points, following, start, skip):
    """(from, skip) of the list's next page, or None for the last page.

    The next page starts at the first point not shown, by its id as the
    store handed it over: a longer id is known by its first SHOWN_CHARS
    characters only, so the link names those, and how many points at or
    after them come before it (all shown already, since every id between
    the two starts with them)."""
    if not following:
        return None
    text = following[0][0]
    if len(text) <= SHOWN_CHARS:
        return text, 0
    text = text[:SHOWN_CHARS]
    before = 0
    for point in reversed(points):
        if not point[0].startswith(text):
            break
        before += 1
    else:
        if start == text:  # this page started among them too
            before += skip
    return text, before


# --- times -----------------------------------------------------------------------

def zone_text(minutes):
    sign = "-" if minutes < 0 else "+"
    return "%s%02d:%02d" % ((sign,) + divmod(abs(minutes), 60))


def seconds_of(instant):
    """Seconds since 1970 (UTC) of a stored instant."""
    return float(instant) - EPOCH


def local_time(seconds, zone):
    """The local date and time in `zone` of seconds since 1970."""
    try:
        return _UTC_1970 + datetime.timedelta(seconds=seconds + zone * 60)
    except OverflowError:
        return datetime.datetime.min if seconds < 0 else datetime.datetime.max


def field_time(seconds, zone):
    """A time as the range form's datetime-local fields take it."""
    return local_time(seconds, zone).strftime("%Y-%m-%dT%H:%M:%S")


# --- pages -----------------------------------------------------------------------

def html_response(status, text, fields, note=""):
    return Response(status, "text/html", text.encode("utf-8"), headers=SECURITY_HEADERS, fields=fields,
                    note=note)


async def held_response(request, status, text, fields):
    """A page made from the store: its client's share of the budget holds
    its bytes until it has been sent (or its client cut off)."""
    response = html_response(status, text, fields)
    await request.reserve(len(response.body), shared=True)
    return response


def shown(text):
    """At most SHOWN_CHARS characters of `text`, escaped; a cut one ends in
    an ellipsis."""
    if len(text) <= SHOWN_CHARS:
        return escape(text)
    return (escape(text[:SHOWN_CHARS]) + '<span class="cut" title="the first %d characters: a query answers '
            'with all of them">\u2026</span>' % SHOWN_CHARS)


def point_link(point_id, **params):
    return POINT_PATH + "?" + urllib.parse.urlencode(dict(id=point_id, **params))


def document(title, body):
    return ('<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
            '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            '<title>%s</title>\n<link rel="stylesheet" href="/static/pages.css">\n'
            '<link rel="icon" href="/static/icon.svg" type="image/svg+xml">\n</head>\n<body>\n%s</body>\n</html>\n'
            % (escape(title), body))


def points_html(points, after=None, later=False):
    """The list of points: one page of it, `after` (from, skip) of the
    next page or None; `later`: it is not the first page."""
    readings = sum(min(p[1], LISTED_COUNT_UP_TO) for p in points)
    many = any(p[1] > LISTED_COUNT_UP_TO for p in points) or after is not None
    parts = ['<header><h1>Points</h1>\n<p class="summary">%s%s, %s%s.</p></header>\n'
             % (plural(len(points), "point"), " on this page" if after is not None or later else "",
                "more than " if many else "", plural(readings, "reading"))]
    if not points:
        parts.append('<p class="empty">%s</p>\n' % ("No point has readings yet." if not later else
                                                      "No more points."))
    else:
        parts.append('<table class="points">\n<thead><tr><th>Point</th><th class="number">Readings</th>'
                     '<th>Last time</th><th>Last value</th></tr></thead>\n<tbody>\n')
        for point_id, count, instant, offset, value in points:
            # An id cut short has no link: a link with part of it would lead to another point.
            name = (shown(point_id) if len(point_id) > SHOWN_CHARS
                    else '<a href="%s">%s</a>' % (escape(point_link(point_id)), escape(point_id)))
            parts.append('<tr><td class="id">%s</td><td class="number">%s</td>'
                         '<td class="time">%s</td><td class="value">%s</td></tr>\n'
                         % (name, count_text(count, LISTED_COUNT_UP_TO), format_time(instant, offset),
                            shown(value)))
        parts.append('</tbody>\n</table>\n')
    links = ['<a href="/" rel="first">&laquo; First</a>' if later else '<span class="off">&laquo; First</span>']
    if after is not None:
        links.append('<a href="%s" rel="next">Next &rsaquo;</a>'
                     % escape(POINTS_PATH + "?" + urllib.parse.urlencode({"from": after[0], "skip": after[1]})))
    else:
        links.append('<span class="off">Next &rsaquo;</span>')
    if later or after is not None:
        parts.append('<nav class="pager">%s</nav>\n' % " ".join(links))
    return document("Points - FIAP storage", "".join(parts))


def count_text(count, bound):
    """A count read up to `bound` + 1: past the bound, "more than" it."""
    return "more than {:,}".format(bound) if count > bound else "{:,}".format(count)


def point_series(view, columns=PLOT_WIDTH):
    """(the readings that are not numbers, None where the chart is drawn
    from a sample; the reduced series, see chart.reduce_series) of a
    PointView that the store read for `columns` columns."""
    _, not_numbers, series = reduce_series(view.series_rows, float(view.start), float(view.end), columns)
    return (None if view.sampled else not_numbers), series


def point_html(point_id, view, chart, zone, bounds, page):
    """The page of one point in `zone`, with its chart's point_series(view);
    `bounds` are the instants of the range as asked (None where it was left
    open)."""
    not_numbers, series = chart
    start, end = seconds_of(view.start), seconds_of(view.end)
    pages = MAX_PAGE if view.more else max(1, -(-view.count // ROWS_PER_PAGE))
    # The pager's links ask for the same range, each bound as an exact time
    # with its zone.
    range_params = {"zone": zone_text(zone)}
    for name, bound in zip(("from", "to"), bounds):
        if bound is not None:
            range_params[name] = format_time(bound, zone)
    last = seconds_of(view.last)
    presets = [("All readings", {"zone": zone_text(zone)}),
               ("Last 24 hours", {"zone": zone_text(zone), "from": field_time(math.floor(last) - 86400, zone)}),
               ("Last 7 days", {"zone": zone_text(zone), "from": field_time(math.floor(last) - 7 * 86400, zone)})]
    numbers = sum(len(segment) for segment in series)
    summary = "%s%s from %s to %s" % ("more than " if view.more else "", plural(view.count, "reading"),
                                      format_time(view.start, zone), format_time(view.end, zone))
    if not_numbers:
        summary += "; %d of them not a number, so not drawn" % not_numbers
    if view.sampled:
        summary += "; the chart is drawn from the first readings of each of its columns and the last"
    parts = [
        '<nav><a href="/">All points</a></nav>\n',
        '<header><h1 class="id">%s</h1>\n<p class="summary">%s.</p></header>\n' % (shown(point_id), summary),
        '<form class="range" method="get" action="%s">\n' % POINT_PATH,
        '<input type="hidden" name="id" value="%s">\n' % escape(point_id),
        '<input type="hidden" name="zone" value="%s">\n' % zone_text(zone),
        '<label>From <input type="datetime-local" name="from" step="1" value="%s"></label>\n'
        % field_time(math.floor(start), zone),
        '<label>To <input type="datetime-local" name="to" step="1" value="%s"></label>\n'
        % field_time(math.ceil(end), zone),
        '<span class="zone">UTC%s</span>\n<button type="submit">Show</button>\n' % zone_text(zone),
        '<span class="presets">%s</span>\n</form>\n'
        % " ".join('<a href="%s">%s</a>' % (escape(point_link(point_id, **params)), label)
                   for label, params in presets),
        chart_svg(point_id, view, series, zone) if numbers else
        '<p class="empty">%s</p>\n' % ("No numbers to draw in this range." if view.count
                                       else "No readings in this range."),
    ]
    if view.count:
        parts.append('<table class="readings">\n<thead><tr><th>Time</th><th>Value</th></tr></thead>\n<tbody>\n')
        for instant, offset, value in view.rows:
            parts.append('<tr><td class="time">%s</td><td class="value">%s</td></tr>\n'
                         % (format_time(instant, offset), shown(value)))
        parts.append('</tbody>\n</table>\n')
        parts.append(pager(point_id, range_params, page, pages, view.more))
    return document("%s - FIAP storage" % point_id[:SHOWN_CHARS], "".join(parts))


def pager(point_id, params, page, pages, more=False):
    """The table's pager; with `more`, the range holds more readings than
    its `pages` pages show."""
    def link(label, number, rel):
        if number == page or not 1 <= number <= pages:
            return '<span class="off">%s</span>' % label
        return '<a href="%s" rel="%s">%s</a>' % (escape(point_link(point_id, page=number, **params)), rel, label)
    return ('<nav class="pager">%s %s <span class="at">Page %d of %s</span> %s %s</nav>\n'
            % (link("&laquo; First", 1, "first"), link("&lsaquo; Previous", page - 1, "prev"), page,
               "the first {:,}".format(pages) if more else "%d" % pages,
               link("Next &rsaquo;", page + 1, "next"), link("Last &raquo;", pages, "last")))


def error_html(error, point_id):
    back = ('<a href="%s">All readings of this point</a>' % escape(point_link(point_id))
            if point_id and error.status == 400 else '<a href="/">All points</a>')
    return document("%d - FIAP storage" % error.status,
                    '<header><h1>%s</h1>\n%s</header>\n<p class="error">%s</p>\n<nav>%s</nav>\n'
                    % ({400: "Not understood", 403: "Not allowed", 404: "Not found"}[error.status],
                       '<p class="id">%s</p>' % shown(point_id) if point_id else "", escape(str(error)), back))


def plural(count, noun):
    return "{:,} {}{}".format(count, noun, "" if count == 1 else "s")


# --- the chart -------------------------------------------------------------------

TIME_STEPS = [0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30,
              60, 120, 300, 600, 900, 1800, 3600, 7200, 3 * 3600, 6 * 3600, 12 * 3600,
              86400, 2 * 86400, 7 * 86400, 14 * 86400, 30 * 86400, 91 * 86400, 182 * 86400, 365 * 86400]
MOST_TICKS = 7


def time_ticks(x0, x1, zone):
    """[(seconds, label lines)] of the time axis: round times in `zone`."""
    span = x1 - x0
    step = next((s for s in TIME_STEPS if span / s <= MOST_TICKS), None)
    if step is None:  # centuries: ticks on round numbers of years
        step = 365 * 86400 * 10 ** math.ceil(math.log10(span / MOST_TICKS / (365 * 86400)))
    if step >= 365 * 86400:
        return year_ticks(x0, x1, zone, round(step / (365 * 86400)))
    shift = zone * 60
    first = math.ceil((x0 + shift) / step) * step - shift
    ticks, day = [], None
    for i in range(MOST_TICKS + 1):
        x = first + i * step
        if x > x1 + step * 1e-9:
            break
        t = local_time(x, zone)
        if step >= 86400:
            lines = [t.strftime("%Y-%m-%d")]
        else:
            clock = ("%H:%M:%S.%f" if step < 1 else "%H:%M:%S" if step < 60 else "%H:%M")
            lines = [t.strftime(clock)[:12 if step < 1 else None]]
            if t.date() != day:  # the date under the first tick of each day
                lines.append(t.strftime("%Y-%m-%d"))
                day = t.date()
        ticks.append((x, lines))
    return ticks


def year_ticks(x0, x1, zone, years):
    """[(seconds, [year])] of a time axis over years: the first of January
    in `zone` of each year that is a multiple of `years`. (Years are not
    all as long: a step of 365 days drifts off the first of January, and
    labelled two ticks of a leap year alike.)"""
    ticks = []
    year = local_time(x0, zone).year // years * years
    for _ in range(MOST_TICKS + 2):  # the first may lie before x0
        if year > 9999:
            break
        if year >= 1:
            x = (datetime.datetime(year, 1, 1) - _UTC_1970).total_seconds() - zone * 60
            if x > x1:
                break
            if x >= x0:
                ticks.append((x, ["%d" % year]))
        year += years
    return ticks


def value_ticks(lo, hi):
    """Round values from at or below `lo` to at or above `hi`, at most
    MOST_TICKS + 1 of them."""
    span = hi - lo
    # Near the smallest numbers a round step may not exist (10 ** -324 is
    # 0), and near the largest the span may not.
    step = 10.0 ** math.floor(math.log10(span / MOST_TICKS)) if math.isfinite(span) and span / MOST_TICKS else 0
    if step == 0:
        return [lo, hi]
    step *= next(m for m in (1, 2, 2.5, 5, 10) if span / (step * m) <= MOST_TICKS)
    first, last = math.floor(lo / step), math.ceil(hi / step)
    return [n * step for n in range(first, last + 1)]


def number_text(value):
    return "%.6g" % value if value != 0 else "0"


def chart_svg(point_id, view, series, zone):
    x0, x1 = seconds_of(view.start), seconds_of(view.end)
    if x1 - x0 < 0.002:  # one instant: a minute either side of it
        x0, x1 = x0 - 60, x1 + 60
    values = [v for segment in series for _, v in segment]
    lo, hi = min(values), max(values)
    if lo == hi:
        pad = abs(lo) * 0.1 or 1.0
        lo, hi = lo - pad, hi + pad
    yticks = value_ticks(lo, hi)
    y0, y1 = yticks[0], yticks[-1]

    def px(x):
        return LEFT + (x - x0) / (x1 - x0) * PLOT_WIDTH

    # Halved where the span itself is past the largest number (-1e308 to 1e308).
    half = 0.5 if math.isinf(y1 - y0) else 1.0

    def py(v):
        return TOP + (y1 * half - v * half) / (y1 * half - y0 * half) * PLOT_HEIGHT

    parts = ['<figure class="chart">\n<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 %d %d" '
             'role="img" aria-label="%s">\n' % (CHART_WIDTH, CHART_HEIGHT,
                                                 escape("Chart of " + point_id[:SHOWN_CHARS])),
             '<rect class="plot" x="%d" y="%d" width="%d" height="%d"/>\n' % (LEFT, TOP, PLOT_WIDTH, PLOT_HEIGHT)]
    for v in yticks:
        y = py(v)
        parts.append('<line class="grid" x1="%d" x2="%d" y1="%.1f" y2="%.1f"/>'
                     '<text class="tick y" x="%d" y="%.1f">%s</text>\n'
                     % (LEFT, LEFT + PLOT_WIDTH, y, y, LEFT - 8, y + 4, number_text(v)))
    for x, lines in time_ticks(x0, x1, zone):
        left = px(x)
        parts.append('<line class="grid" x1="%.1f" x2="%.1f" y1="%d" y2="%d"/><text class="tick x" y="%d">%s</text>\n'
                     % (left, left, TOP, TOP + PLOT_HEIGHT, TOP + PLOT_HEIGHT + 16,
                        "".join('<tspan x="%.1f" dy="%s">%s</tspan>' % (left, "0" if i == 0 else "1.2em", line)
                                for i, line in enumerate(lines))))
    # A line joins neighbouring numbers only: each segment is one line, and
    # a number alone between readings that are not numbers is a dot.
    dots = len(values) <= DOTS_UP_TO
    for segment in series:
        points = [(px(seconds_of(x)), py(v)) for x, v in segment]
        if len(points) > 1:
            parts.append('<polyline class="series" points="%s"/>\n' % " ".join("%.1f,%.1f" % p for p in points))
        if dots or len(points) == 1:
            for (x, v), (left, top) in zip(segment, points):
                parts.append('<circle class="reading" cx="%.1f" cy="%.1f" r="3"><title>%s  %s</title></circle>\n'
                             % (left, top, format_time(repr_instant(x), zone), number_text(v)))
    parts.append('</svg>\n</figure>\n')
    return "".join(parts)


def repr_instant(x):
    """The stored instant of a series point's time, to the millisecond."""
    whole = math.floor(x)
    millis = round((x - whole) * 1000)
    if millis == 1000:
        whole, millis = whole + 1, 0
    return instant_key(whole - EPOCH, ("%03d" % millis).rstrip("0"))
