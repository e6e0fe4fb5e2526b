"""Readings compacted into blocks: one point's readings of one period
(PERIOD_S seconds of its instants) in one compressed text of bytes, the
way time-series stores keep their history.

A reading is (whole seconds, fraction digits, zone offset, value), as the
SQLite store keeps it (see sqlite.py). A block keeps its readings in time
order, exactly: a version byte (VERSION), a byte saying whether the rest
is compressed with deflate (zlib's raw stream), then a few numbers as
variable-length integers and whole columns of them:

  - the count of readings;
  - the times as the first one's seconds, a regular step (the most common
    gap), and a column of each later reading's distance from
    base + n * step (all zero, and so empty, for a steady series); the
    fraction digits, when any reading has them, as a column of texts;
  - the zone offsets as the first one and a column of changes;
  - the values, when every one of them is a decimal number written as its
    integer and a scale give it back byte for byte (no leading zero, no
    "+", no "-0", the same number of fraction digits in all), as that
    scale, the first integer and a column of changes; otherwise as a
    column of texts.

A column of integers is a byte for its width and the integers as an array
of that many bytes each, little-endian (none for a column of zeros, four
bits each for one within -8..7; their decimal texts beyond 64 bits); a
column of texts is a column of their lengths in characters and their
UTF-8 bytes one after the other. A block whose columns are all zeros or
of four bits (a steady series of decimals that change by little) is not
compressed: deflate gains little on it, and each call of zlib lets the
interpreter switch threads, after which the writer waits to get it back.
Columns are built and read a whole array at a time rather than a number
at a time, which is what keeps compaction cheap in Python. Nothing is approximated:
decode(encode(rows)) == rows for any rows. Blocks of version 1 (the same
fields, each number a variable-length integer, in a zlib stream) are
still read.
"""

import collections
import functools
import itertools
import operator
import re
import sys
import zlib
from array import array

# Seconds of instants that one block covers.
PERIOD_S = 3600
VERSION = 2
_VERSION_BYTE = bytes([VERSION])
# What follows the version byte.
_PLAIN, _DEFLATED = 0, 1
# Compression level: on hours of readings a minute (values such as 21.37),
# 6 and 9 take the same bytes, and 1 2% more, all in about the same time
# (the setting up of each stream takes most of it).
LEVEL = 6
# Raw deflate: the zlib stream's header and checksum would take 6 more
# bytes a block, 0.1 a reading of an hour of readings a minute.
_WBITS = -15
# What a block of version 1, a zlib stream, begins with.
_ZLIB_BYTE = b"\x78"
_DECIMALS, _TEXTS = 0, 1
# Values longer than this are kept as texts: the integers of decimals stay
# well within what int() and str() convert (4300 digits).
_DECIMAL_CHARS = 1024
_FRACTIONS_NONE, _FRACTIONS_TEXTS = 0, 1
# A column of integers: its width in bytes, or one of these.
_ZEROS, _INT_TEXTS, _NIBBLES = 0, 9, 10
# The high and the low four bits of each byte.
_HIGH = bytes(byte >> 4 for byte in range(256))
_LOW = bytes(byte & 0x0F for byte in range(256))
# The array typecode of each width, and the range it holds.
_CODES = {array(code).itemsize: code for code in "qlihb"}
_WIDTHS = [(width, _CODES[width], -(1 << (8 * width - 1)), (1 << (8 * width - 1)) - 1) for width in (1, 2, 4, 8)]
_BIG_ENDIAN = sys.byteorder == "big"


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


def _put_ints(out, numbers):
    """Appends a column of integers (a list); whether it took four bits
    each at most."""
    if not any(numbers):
        out.append(_ZEROS)
        return True
    low, high = min(numbers), max(numbers)
    if -8 <= low and high <= 7:
        # Two to a byte, the first in the high four bits: whole numbers
        # shifted and added rather than a byte at a time.
        shifted = bytes(map((8).__add__, numbers)) + (b"\x08" if len(numbers) % 2 else b"")
        firsts, seconds = shifted[0::2], shifted[1::2]
        out.append(_NIBBLES)
        out += (int.from_bytes(firsts, "big") * 16 + int.from_bytes(seconds, "big")).to_bytes(len(firsts), "big")
        return True
    for width, code, least, most in _WIDTHS:
        if least <= low and high <= most:
            column = array(code, numbers)
            if _BIG_ENDIAN:
                column.byteswap()
            out.append(width)
            out += column
            return False
    out.append(_INT_TEXTS)
    _put_text(out, ",".join(map(str, numbers)))
    return False


def _put_texts(out, texts):
    """Appends a column of texts."""
    _put_ints(out, list(map(len, texts)))
    _put_text(out, "".join(texts))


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

    def get_byte(self):
        self.at += 1
        return self.data[self.at - 1]

    def get_signed(self):
        n = self.get()
        return n >> 1 if not n & 1 else -((n + 1) >> 1)

    def get_text(self):
        length = self.get()
        self.at += length
        return self.data[self.at - length:self.at].decode("utf-8", "surrogatepass")

    def get_ints(self, count):
        """A column of `count` integers, as an iterable."""
        width = self.get_byte()
        if width == _ZEROS:
            return itertools.repeat(0, count)
        if width == _INT_TEXTS:
            return map(int, self.get_text().split(","))
        if width == _NIBBLES:
            end = self.at + (count + 1) // 2
            packed = self.data[self.at:end]
            self.at = end
            shifted = bytearray(2 * len(packed))
            shifted[0::2] = packed.translate(_HIGH)
            shifted[1::2] = packed.translate(_LOW)
            return map((-8).__add__, shifted[:count])
        column = array(_CODES[width])
        end = self.at + width * count
        column.frombytes(self.data[self.at:end])
        self.at = end
        if _BIG_ENDIAN:
            column.byteswap()
        return column

    def get_texts(self, count):
        ends = list(itertools.accumulate(self.get_ints(count)))
        text = self.get_text()
        return list(map(text.__getitem__, map(slice, itertools.chain((0,), ends), ends)))


def _later_steps(base, step, count):
    """base + n * step for n in 1..count-1."""
    return range(base + step, base + step * count, step) if step else itertools.repeat(base, count - 1)


def _decimal_text(n, scale):
    digits = str(abs(n)).rjust(scale + 1, "0")
    text = digits[:-scale] + "." + digits[-scale:] if scale else digits
    return "-" + text if n < 0 else text


@functools.lru_cache(maxsize=16)
def _decimals_re(scale):
    """Texts of decimals with `scale` fraction digits, each ending in a
    newline, that their integer and the scale give back byte for byte."""
    if scale:
        one = r"(?!-0\.0{%d}\n)-?(?:0|[1-9][0-9]*)\.[0-9]{%d}\n" % (scale, scale)
    else:
        one = r"(?!-0\n)-?(?:0|[1-9][0-9]*)\n"
    return re.compile("(?:%s)*" % one, re.ASCII)


def _as_decimals(values):
    """(scale, integers) that give back every value exactly, or None;
    all the values are checked by one regular expression."""
    if max(map(len, values)) > _DECIMAL_CHARS:
        return None
    first = values[0]
    point = first.find(".")
    scale = len(first) - point - 1 if point >= 0 else 0
    joined = "\n".join(values)
    # A value holding a newline would pass for two.
    if joined.count("\n") != len(values) - 1 or not _decimals_re(scale).fullmatch(joined + "\n"):
        return None
    return scale, list(map(int, (joined.replace(".", "") if scale else joined).split("\n")))


def _decimal_texts(numbers, scale):
    if not scale:
        return list(map(str, numbers))
    if min(map(abs, numbers)) >= 10 ** scale:  # no padding needed
        return [text[:-scale] + "." + text[-scale:] for text in map(str, numbers)]
    return [_decimal_text(n, scale) for n in numbers]


def _step(seconds):
    """The most common gap between the times, and each later time's
    distance from base + n * step."""
    count = len(seconds)
    if count < 2:
        return 0, []
    base = seconds[0]
    step = seconds[1] - base
    distances = list(map(operator.sub, itertools.islice(seconds, 1, None), _later_steps(base, step, count)))
    if any(distances):
        gaps = collections.Counter(map(operator.sub, itertools.islice(seconds, 1, None), seconds))
        step = gaps.most_common(1)[0][0]
        distances = list(map(operator.sub, itertools.islice(seconds, 1, None), _later_steps(base, step, count)))
    return step, distances


def encode(rows):
    """The block of `rows` [(second, fraction, offset, value)], in time order."""
    out = bytearray()
    _put(out, len(rows))
    tight = True  # every column zeros or four bits a number
    if rows:
        seconds, fractions, offsets, values = zip(*rows)
        step, distances = _step(seconds)
        _put_signed(out, seconds[0])
        _put_signed(out, step)
        tight = _put_ints(out, distances)
        if any(fractions):
            out.append(_FRACTIONS_TEXTS)
            _put_texts(out, fractions)
            tight = False
        else:
            out.append(_FRACTIONS_NONE)
        _put_signed(out, offsets[0])
        tight = _put_ints(out, list(map(operator.sub, itertools.islice(offsets, 1, None), offsets))) and tight
        decimals = _as_decimals(values)
        if decimals is not None:
            scale, numbers = decimals
            out.append(_DECIMALS)
            _put(out, scale)
            _put_signed(out, numbers[0])
            tight = _put_ints(out, list(map(operator.sub, itertools.islice(numbers, 1, None), numbers))) and tight
        else:
            out.append(_TEXTS)
            _put_texts(out, values)
            tight = False
    if tight:
        return _VERSION_BYTE + bytes([_PLAIN]) + out
    return _VERSION_BYTE + bytes([_DEFLATED]) + zlib.compress(out, LEVEL, _WBITS)


def decode(data):
    """The rows [(second, fraction, offset, value)] of a block, in time order."""
    if data[:1] != _VERSION_BYTE:
        if data[:1] == _ZLIB_BYTE:
            return _decode_version_1(data)
        raise ValueError("a block of an unknown version")
    body = memoryview(data)[2:]
    r = _Reader(bytes(body) if data[1] == _PLAIN else zlib.decompress(body, _WBITS))
    count = r.get()
    if not count:
        return []
    base = r.get_signed()
    step = r.get_signed()
    seconds = [base]
    seconds += map(operator.add, _later_steps(base, step, count), r.get_ints(count - 1))
    fractions = r.get_texts(count) if r.get_byte() == _FRACTIONS_TEXTS else [""] * count
    first = r.get_signed()
    offsets = list(itertools.accumulate(r.get_ints(count - 1), initial=first))
    if r.get_byte() == _DECIMALS:
        scale = r.get()
        first = r.get_signed()
        numbers = list(itertools.accumulate(r.get_ints(count - 1), initial=first))
        values = _decimal_texts(numbers, scale)
    else:
        values = r.get_texts(count)
    return list(zip(seconds, fractions, offsets, values))


def _decode_version_1(data):
    """The rows of a block of version 1."""
    r = _Reader(zlib.decompress(data))
    if r.get() != 1:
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
