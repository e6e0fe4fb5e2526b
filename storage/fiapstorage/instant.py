"""The instant key: how the storage keeps the time of a reading.

An instant is kept as a text that sorts as the instant does: twelve digits
of seconds counted from a day before 0001-01-01 UTC (so that no instant of
a four-digit year, in any zone, is negative), then the fraction of the
second as written, without trailing zeros. Two texts compare as their
instants, whatever their zones and however many fraction digits they have,
and two distinct instants never share one text. Beside it, a reading keeps
the zone its time was written in, as minutes east of UTC.
"""

import datetime
import functools
import re


class TimeError(ValueError):
    """A time text that names no instant; its text says why."""


_TIME_RE = re.compile(
    r"(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(Z|[+-]\d{2}:\d{2})?",
    re.ASCII,  # \d must not match non-ASCII digits
)
_EPOCH_DAY = datetime.date(1970, 1, 1).toordinal()
_BASE_SECONDS = (_EPOCH_DAY - datetime.date(1, 1, 1).toordinal() + 1) * 86400
# More fraction digits than this describe no clock; refusing them keeps a
# time text, and so each stored key, bounded.
MAX_FRACTION_DIGITS = 12


# Time texts of this length at most are remembered once parsed: a write
# names each instant once for every point read then.
CACHED_CHARS = 64


def parse_time(text):
    """Return (instant key, zone offset in minutes) of a dateTime text."""
    if len(text) <= CACHED_CHARS:
        return _parse_cached(text)
    return _parse_time(text)


def _parse_time(text):
    m = _TIME_RE.fullmatch(text.strip())
    if not m:
        raise TimeError("malformed time %r (expected e.g. 2012-03-31T07:26:07+09:00)" % text[:64])
    year, month, day, hour, minute, second = (int(g) for g in m.groups()[:6])
    fraction, zone = m.group(7) or "", m.group(8)
    if zone is None:
        # Without a zone the instant is unknown, and comparing it with other
        # readings would silently depend on this machine's clock settings.
        raise TimeError("time %r has no zone offset (add Z or +hh:mm)" % text)
    if len(fraction) > MAX_FRACTION_DIGITS:
        raise TimeError("time %r has more than %d fraction digits" % (text[:64], MAX_FRACTION_DIGITS))
    if zone == "Z":
        offset = 0
    else:
        zh, zm = int(zone[1:3]), int(zone[4:6])
        if zm > 59 or zh * 60 + zm > 14 * 60:
            raise TimeError("time %r has a zone offset out of range" % text)
        offset = (zh * 60 + zm) * (-1 if zone[0] == "-" else 1)
    try:
        date = datetime.date(year, month, day)
        datetime.time(hour, minute, second)
    except ValueError as exc:
        raise TimeError("time %r is not a valid date and time (%s)" % (text, exc)) from None
    seconds = ((date.toordinal() - _EPOCH_DAY) * 86400 + hour * 3600 + minute * 60 + second
               - offset * 60)
    return instant_key(seconds, fraction.rstrip("0")), offset


# Errors are not remembered: a text that fails is parsed again each time.
_parse_cached = functools.lru_cache(maxsize=4096)(_parse_time)


def instant_key(seconds, fraction):
    key = "%012d" % (seconds + _BASE_SECONDS)
    return key + "." + fraction if fraction else key


def unix_seconds(key):
    """(whole seconds since 1970-01-01T00:00:00Z, fraction digits) of an instant key."""
    whole, _, fraction = key.partition(".")
    return int(whole) - _BASE_SECONDS, fraction


def format_time(key, offset):
    """Write an instant in the zone it was stored with: 2012-03-31T07:26:07.000+09:00.

    The fraction has at least three digits, and more where it was written
    with more: a time written to the second is always 29 characters, the
    width that the fetch client cuts out of an answer. A "Z" zone is
    written as +00:00.
    """
    whole, _, fraction = key.partition(".")
    days, rest = divmod(int(whole) - _BASE_SECONDS + offset * 60, 86400)
    return "%s%s%s%s%s" % (date_text(days), MINUTE_TEXTS[rest // 60], SECOND_TEXTS[rest % 60],
                           fraction.ljust(3, "0"), zone_text(offset))


# A time text is put together from parts made once each (the answer to a
# query writes thousands of times that differ in their clock alone): the
# date of a day (days counted from 1970-01-01 in the zone written) with
# its "T", the hours and minutes of each minute of a day, the seconds with
# the fraction's dot, and the zone of an offset.
MINUTE_TEXTS = tuple("%02d:%02d:" % divmod(minute, 60) for minute in range(1440))
SECOND_TEXTS = tuple("%02d." % second for second in range(60))


@functools.lru_cache(maxsize=1024)
def date_text(days):
    date = datetime.date.fromordinal(days + _EPOCH_DAY)
    return "%04d-%02d-%02dT" % (date.year, date.month, date.day)


@functools.lru_cache(maxsize=2048)  # the 1,681 offsets from -14:00 to +14:00 fit
def zone_text(offset):
    return "%s%02d:%02d" % (("-" if offset < 0 else "+",) + divmod(abs(offset), 60))


def time_shift(offset):
    """What turns the whole seconds of an instant key, as a number, into
    seconds counted from 1970-01-01 in the zone of `offset` (for date_text
    and the texts of the clock)."""
    return offset * 60 - _BASE_SECONDS
