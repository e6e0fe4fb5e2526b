"""Readings compacted into blocks: one point's readings of one period
(PERIOD_S seconds of its instants) in one compressed text of bytes, the
way time-series stores keep their history.

A reading is (whole seconds, fraction digits, zone offset, value), as the
SQLite store keeps it (see sqlite.py). A block keeps its readings in time
order, exactly:

  - the times as the first one's seconds, a regular step (the most common
    gap), and for each reading its distance from base + n * step (zero for
    a steady series); the fraction digits of the few readings that have
    them, by position; the zone offsets as changes from the one before;
  - the values, when every one of them is a decimal number written as
    its integer and a scale give it back byte for byte (no leading zero,
    no "+", no "-0", the same number of fraction digits in all), as those
    integers, each as its change from the one before; otherwise as their
    texts;

all as variable-length integers, then compressed with zlib. Nothing is
approximated: decode(encode(rows)) == rows for any rows.
"""

import collections
import re
import zlib

# Seconds of instants that one block covers.
PERIOD_S = 3600
VERSION = 1
_DECIMALS, _TEXTS = 0, 1
_DECIMAL_RE = re.compile(r"-?(?:0|[1-9][0-9]*)(?:\.([0-9]+))?", re.ASCII)


def period_of(second):
    return second // PERIOD_S


def _put(out, n):
    """Appends n >= 0 as a variable-length integer (7 bits a byte)."""
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)


def _put_signed(out, n):
    _put(out, n * 2 if n >= 0 else -n * 2 - 1)


def _put_text(out, text):
    data = text.encode("utf-8", "surrogatepass")
    _put(out, len(data))
    out += data


class _Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def get(self):
        n = shift = 0
        while True:
            byte = self.data[self.at]
            self.at += 1
            n |= (byte & 0x7F) << shift
            if byte < 0x80:
                return n
            shift += 7

    def get_signed(self):
        n = self.get()
        return n >> 1 if not n & 1 else -((n + 1) >> 1)

    def get_text(self):
        length = self.get()
        self.at += length
        return self.data[self.at - length:self.at].decode("utf-8", "surrogatepass")


def _decimal_text(n, scale):
    digits = str(abs(n)).rjust(scale + 1, "0")
    text = digits[:-scale] + "." + digits[-scale:] if scale else digits
    return "-" + text if n < 0 else text


def _as_decimals(values):
    """(scale, integers) that give back every value exactly, or None."""
    first = _DECIMAL_RE.fullmatch(values[0]) if values else None
    if first is None:
        return None
    scale = len(first.group(1) or "")
    numbers = []
    for value in values:
        match = _DECIMAL_RE.fullmatch(value)
        if match is None or len(match.group(1) or "") != scale or (scale == 0 and "." in value):
            return None
        n = int(value.replace(".", "", 1))
        if _decimal_text(n, scale) != value:  # -0, -0.00
            return None
        numbers.append(n)
    return scale, numbers


def encode(rows):
    """The block of `rows` [(second, fraction, offset, value)], in time order."""
    out = bytearray()
    _put(out, VERSION)
    _put(out, len(rows))
    if not rows:
        return zlib.compress(bytes(out))
    seconds = [row[0] for row in rows]
    gaps = collections.Counter(b - a for a, b in zip(seconds, seconds[1:]))
    step = gaps.most_common(1)[0][0] if gaps else 0
    base = seconds[0]
    _put(out, base)
    _put_signed(out, step)
    for n, second in enumerate(seconds):
        _put_signed(out, second - base - n * step)
    fractions = [(n, row[1]) for n, row in enumerate(rows) if row[1]]
    _put(out, len(fractions))
    last = 0
    for n, fraction in fractions:
        _put(out, n - last)
        _put_text(out, fraction)
        last = n
    offset = 0
    for row in rows:
        _put_signed(out, row[2] - offset)
        offset = row[2]
    values = [row[3] for row in rows]
    decimals = _as_decimals(values)
    if decimals is not None:
        scale, numbers = decimals
        _put(out, _DECIMALS)
        _put(out, scale)
        previous = 0
        for number in numbers:
            _put_signed(out, number - previous)
            previous = number
    else:
        _put(out, _TEXTS)
        for value in values:
            _put_text(out, value)
    return zlib.compress(bytes(out), 6)


def decode(data):
    """The rows [(second, fraction, offset, value)] of a block, in time order."""
    r = _Reader(zlib.decompress(data))
    if r.get() != VERSION:
        raise ValueError("a block of an unknown version")
    count = r.get()
    if not count:
        return []
    base = r.get()
    step = r.get_signed()
    seconds = [base + n * step + r.get_signed() for n in range(count)]
    fractions = [""] * count
    at = 0
    for _ in range(r.get()):
        at += r.get()
        fractions[at] = r.get_text()
    offsets = []
    offset = 0
    for _ in range(count):
        offset += r.get_signed()
        offsets.append(offset)
    if r.get() == _DECIMALS:
        scale = r.get()
        values = []
        number = 0
        for _ in range(count):
            number += r.get_signed()
            values.append(_decimal_text(number, scale))
    else:
        values = [r.get_text() for _ in range(count)]
    return list(zip(seconds, fractions, offsets, values))


def merge(rows, compacted, reverse=False):
    """The readings of two iterators of (second, fraction, offset, value),
    each in time order (reverse: latest first), in one, in that order; of
    two for the same instant, the one of `rows` (written after the block
    was made) wins."""
    rows, compacted = iter(rows), iter(compacted)
    row, old = next(rows, None), next(compacted, None)
    while row is not None and old is not None:
        if row[:2] == old[:2]:
            yield row
            row, old = next(rows, None), next(compacted, None)
        elif (row[:2] < old[:2]) != reverse:
            yield row
            row = next(rows, None)
        else:
            yield old
            old = next(compacted, None)
    if row is not None:
        yield row
        yield from rows
    if old is not None:
        yield old
        yield from compacted
