"""What both stores' reads share: the comparisons of a query key's time
conditions, and the instant key of a time a chart's column begins at."""

import math

from ..instant import instant_key

# Time conditions of a key and the comparison each one stands for.
OPERATORS = {"eq": "=", "neq": "!=", "lt": "<", "gt": ">", "lteq": "<=", "gteq": ">="}


def column_key(seconds):
    """The instant key of a time given as a stored instant read as a number
    (seconds), to the millisecond below it."""
    whole = math.floor(seconds)
    millis = min(999, int((seconds - whole) * 1000))
    return instant_key(whole - int(instant_key(0, "")), ("%03d" % millis).rstrip("0"))
