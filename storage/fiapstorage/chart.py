"""The chart's series: a point's readings reduced to what a chart of a
given width draws. The pages run it over the readings that the store
hands over for a range: every one of a short range, a sample of each
column of a long one (stores/base.py), so that what is drawn stays at
four points a column however many readings there are."""

import math
import re

# A value drawn in a chart: a decimal number as gateways write them, in at
# most NUMBER_CHARS characters. Other texts ("!9.87", "nan", "1_000") are
# readings too, but not numbers.
NUMBER_CHARS = 100
_NUMBER = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?", re.ASCII)


def reduce_series(rows, x0, x1, columns):
    """(readings, readings that are not numbers, reduced series) of rows of
    (instant, value) in time order, within x0..x1 seconds.

    The range is cut into `columns` columns (one per pixel of the chart),
    and of each column's numbers only the first, the last, the lowest and
    the highest are kept: a line through them draws at that width exactly
    as one through every reading would, with each spike in place, from at
    most four points a column however many readings there are.

    The series is a list of segments, each a list of (instant as seconds,
    value) in time order: a line joins only numbers that are neighbours in
    time, so a number whose neighbour before it is not a number starts a
    new segment (a point whose values are mostly text would otherwise be
    drawn as a sawtooth between numbers hours apart). Within one column the
    numbers are joined whatever lies between them: that is less than a
    pixel, and keeps the series at four points a column.
    """
    scale = columns / (x1 - x0) if x1 > x0 else 0.0
    segments = []
    segment = None  # the segment being drawn; its last column's four are in `four`
    column = four = None  # [first, last, lowest, highest], each (x, value)
    text_since = False  # a reading that is not a number came after the last number
    count = not_numbers = 0
    for instant, value in rows:
        count += 1
        if len(value) > NUMBER_CHARS or _NUMBER.fullmatch(value) is None:
            not_numbers += 1
            text_since = True
            continue
        number = float(value)
        if not math.isfinite(number):  # 1e999
            not_numbers += 1
            text_since = True
            continue
        point = (float(instant), number)
        at = min(int((point[0] - x0) * scale), columns - 1)
        if at == column:
            four[1] = point
            if number < four[2][1]:
                four[2] = point
            elif number > four[3][1]:
                four[3] = point
        else:
            if four is not None:
                segment.extend(sorted(set(four)))
            if segment is None or text_since:
                segment = []
                segments.append(segment)
            column, four = at, [point, point, point, point]
        text_since = False
    if four is not None:
        segment.extend(sorted(set(four)))
    return count, not_numbers, segments
