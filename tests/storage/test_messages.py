#!/usr/bin/env python3
"""The FIAP messages, in this process: time texts, the request readers fed
their body cut at every point (a byte-order mark, the XML declaration, a
character of several bytes), and the query answer written piece by piece.

Run:  PYTHONPATH=storage:tests/support /usr/bin/python3 tests/storage/test_messages.py
"""

import codecs
import unittest
import xml.etree.ElementTree as ET

from fiaptest.wire import FIAP_NS, GATEWAY, QUERY_ID, TEMPERATURE, envelope, write_body

from fiapstorage import instant, messages

# A value and a point id of characters of two and three bytes in UTF-8.
VALUE = "温度 ℃ Température"
POINT = GATEWAY + "温度"
MAX_DEPTH = 32


def read(reader, pieces):
    """What `reader` gives for a body fed in `pieces`: the readings of a
    write, or the query's keys."""
    for piece in pieces:
        reader.feed(piece)
    query = reader.close()
    return reader.readings if query is None else query.keys


def splits(body):
    """The body in two pieces, cut at each point in turn, and byte by byte."""
    for cut in range(1, len(body)):
        yield "cut at %d" % cut, [body[:cut], body[cut:]]
    yield "byte by byte", [body[i:i + 1] for i in range(len(body))]


def write_bodies():
    """(case, body, value) of one write in the forms a body may take, and
    the value it holds."""
    def text(value, encoding="UTF-8"):
        return write_body([(POINT, "2012-03-31T07:26:07+09:00", value),
                           (TEMPERATURE, "2012-03-31T07:26:08Z", "-5.87")]).replace('"UTF-8"', '"%s"' % encoding)

    japanese = VALUE.replace(" Température", "")
    yield "UTF-8", text(VALUE).encode("utf-8"), VALUE
    yield "UTF-8 with a byte-order mark", codecs.BOM_UTF8 + text(VALUE).encode("utf-8"), VALUE
    yield "no XML declaration", text(VALUE).split("\n", 1)[1].encode("utf-8"), VALUE
    yield "declared Shift_JIS", text(japanese, "Shift_JIS").encode("shift_jis"), japanese
    yield "declared EUC-JP", text(japanese, "EUC-JP").encode("euc_jp"), japanese
    yield "UTF-16", text(VALUE, "UTF-16").encode("utf-16"), VALUE


class ReadersAtEverySplitTest(unittest.TestCase):

    def test_write_read_alike_however_the_body_is_cut(self):
        for case, body, value in write_bodies():
            with self.subTest(case):
                whole = read(messages.WriteReader(MAX_DEPTH), [body])
                self.assertEqual(whole, [(POINT,) + instant.parse_time("2012-03-31T07:26:07+09:00") + (value,),
                                         (TEMPERATURE,) + instant.parse_time("2012-03-31T07:26:08Z") + ("-5.87",)])
                for how, pieces in splits(body):
                    self.assertEqual(read(messages.WriteReader(MAX_DEPTH), pieces), whole, how)

    def test_query_read_alike_however_the_body_is_cut_and_in_either_wrapper(self):
        # The fetch program's query, in dataRQ with its own spacing, and the
        # same keys in queryRQ as other clients send them.
        fetch = envelope('<header><query type="storage" id="%s"><key attrName ="time" id= "%s" '
                         'gteq="2012-03-31T00:00:00+09:00"/> </query></header>\n' % (QUERY_ID, POINT))
        other = envelope('<header><query type="storage" id="%s"><key id="%s" attrName="time" '
                         'gteq="2012-03-31T00:00:00+09:00"/></query></header>\n' % (QUERY_ID, POINT),
                         wrapper="ns2:queryRQ")
        keys = [(POINT, (("gteq", instant.parse_time("2012-03-31T00:00:00+09:00")[0]),), None,
                 (("gteq", "2012-03-31T00:00:00+09:00"),))]
        self.assertEqual(read(messages.QueryReader(MAX_DEPTH), [other.encode()]), keys)
        body = codecs.BOM_UTF8 + fetch.encode()
        self.assertEqual(read(messages.QueryReader(MAX_DEPTH), [body]), keys)
        for how, pieces in splits(body):
            self.assertEqual(read(messages.QueryReader(MAX_DEPTH), pieces), keys, how)


T1 = "2012-03-31T07:26:07+09:00"
T2 = "2012-03-31T07:26:08Z"


def nested_value(point_sets):
    """A value inside `point_sets` nested point sets (at depth 7 + that)."""
    return ('<body>%s<point id="p"><value time="%s">1</value></point>%s</body>'
            % ('<pointSet id="s">' * point_sets, T1, "</pointSet>" * point_sets))


def value_with(attributes, declarations=0):
    """A value carrying `attributes` besides its time, and `declarations`
    namespace declarations."""
    extra = "".join(' a%d="x"' % n for n in range(attributes))
    extra += "".join(' xmlns:d%d="urn:d%d"' % (n, n) for n in range(declarations))
    return '<body><point id="p"><value time="%s"%s>1</value></point></body>' % (T1, extra)


# (case, the transport's content, the readings [(point id, time text,
# value)] or the refusal's text) of write requests whose points and values
# are off the beaten track.
TRICKY_WRITES = [
    ("entities and character references in an id and a value",
     '<body><point id="a&amp;b&#x41;&lt;&#9731;"><value time="%s">1 &lt; 2 &#38; &#x263A;&#13;&#10;&gt;</value>'
     '</point></body>' % T1, [("a&bA<\u2603", T1, "1 < 2 & \u263a\r\n>")]),
    ("CDATA beside text", '<body><point id="p"><value time="%s">a<![CDATA[<b>&amp;]]>c</value></point></body>' % T1,
     [("p", T1, "a<b>&amp;c")]),
    ("CR LF and CR in text", '<body><point id="p"><value time="%s">1\r\n2\r3</value></point></body>' % T1,
     [("p", T1, "1\n2\n3")]),
    ("whitespace in attribute values",
     '<body><point id="\tp\n q"><value time=" %s\n">1</value></point></body>' % T1, [(" p  q", T1, "1")]),
    ("another prefix for the FIAP namespace",
     '<f:body xmlns:f="%s"><f:pointSet id="s"><f:point id="p"><f:value time="%s">1</f:value></f:point>'
     '</f:pointSet></f:body>' % (FIAP_NS, T1), [("p", T1, "1")]),
    ("elements of other namespaces, and text outside values",
     '<body>x<o:n xmlns:o="urn:o"><point id="hidden"><value time="%s">9</value></point></o:n>'
     '<pointSet id="s">y<point id="p">z<o:a xmlns:o="urn:o">t<value time="%s">2</value>u</o:a>v'
     '<value time="%s">3</value>w</point><value time="%s">stray</value></pointSet></body>' % (T1, T1, T2, T1),
     [("p", T1, "2"), ("p", T2, "3")]),
    ("empty values, and repeats", '<body><point id="p"><value time="%s"/><value time="%s"></value></point>'
     '<point id="q"><value time="%s"> </value></point><point id="p"><value time="%s">4</value></point></body>'
     % (T1, T2, T1, T1), [("p", T1, ""), ("p", T2, ""), ("q", T1, " "), ("p", T1, "4")]),
    ("a value at the deepest depth", nested_value(25), [("p", T1, "1")]),
    ("a value past the deepest depth", nested_value(26), "elements nested deeper than %d" % MAX_DEPTH),
    ("64 attributes on a value", value_with(63), [("p", T1, "1")]),
    ("65 attributes on a value", value_with(64), "an element carries more than 64 attributes"),
    ("64 attributes on a value, declarations counted", value_with(62, 1), [("p", T1, "1")]),
    ("65 attributes on a value, declarations counted", value_with(62, 2),
     "an element carries more than 64 attributes"),
    ("markup inside a value", '<body><point id="p"><value time="%s">1<b>2</b></value></point></body>' % T1,
     "markup inside a value ({%s}b)" % FIAP_NS),
    ("a value inside a value",
     '<body><point id="p"><value time="%s"><value time="%s">2</value></value></point></body>' % (T1, T1),
     "markup inside a value ({%s}value)" % FIAP_NS),
    ("a value of another namespace in a point",
     '<body><point id="p"><o:value xmlns:o="urn:o" time="%s">1</o:value></point></body>' % T1,
     "{urn:o}value is not in the FIAP namespace %s" % FIAP_NS),
    ("a value of no namespace in a point",
     '<body><point id="p"><value xmlns="" time="%s">1</value></point></body>' % T1,
     "value is not in the FIAP namespace %s" % FIAP_NS),
    ("a point of another namespace", '<body><o:point xmlns:o="urn:o" id="p"/></body>',
     "{urn:o}point is not in the FIAP namespace %s" % FIAP_NS),
    ("a point inside a point's other element",
     '<body><point id="p"><o:a xmlns:o="urn:o"><point id="q"/></o:a></point></body>', "point inside point p"),
    ("a point with an empty id", '<body><point id=""><value time="%s">1</value></point></body>' % T1,
     "point without id"),
    ("a value without time", '<body><point id="p"><value>1</value></point></body>', "value of point p has no time"),
    ("a malformed time after a good one",
     '<body><point id="p"><value time="%s">1</value><value time="%s">1</value><value time="soon">1</value>'
     '</point></body>' % (T1, T1), "malformed time 'soon' (expected e.g. 2012-03-31T07:26:07+09:00)"),
]


class TrickyWritesTest(unittest.TestCase):

    def test_read_or_refused_as_they_must_be(self):
        for case, content, expected in TRICKY_WRITES:
            body = envelope(content).encode()
            for how, pieces in (("whole", [body]), ("byte by byte", [body[i:i + 1] for i in range(len(body))])):
                with self.subTest(case, how=how):
                    reader = messages.WriteReader(MAX_DEPTH)
                    if isinstance(expected, str):
                        with self.assertRaises(messages.FiapError) as refused:
                            read(reader, pieces)
                        self.assertEqual((refused.exception.kind, str(refused.exception)),
                                         (messages.INVALID_REQUEST, expected))
                    else:
                        self.assertEqual(read(reader, pieces), [(point_id,) + instant.parse_time(text) + (value,)
                                                                for point_id, text, value in expected])

    def test_repeats_share_their_id_and_instant(self):
        # Held whole until it is stored, a write takes one string for each
        # point id and instant, not one for each reading.
        readings = [("http://bems.example.jp/%d" % (n % 3), "2026-01-01T00:%02d:00+09:00" % (n // 3), "1")
                    for n in range(30)]
        read_back = read(messages.WriteReader(MAX_DEPTH), [write_body(readings).encode()])
        self.assertEqual(len({id(reading[0]) for reading in read_back}), 3)
        self.assertEqual(len({id(reading[1]) for reading in read_back}), 10)


def flood_query(count, encoding="utf-8"):
    """A query whose key carries `count` attributes besides its own."""
    extra = " ".join('a%d=""' % n for n in range(count))
    return envelope('<header><query type="storage" id="%s"><key id="%s" attrName="time" %s/></query></header>\n'
                    % (QUERY_ID, POINT, extra), wrapper="ns2:queryRQ").encode(encoding)


class AttributeBoundTest(unittest.TestCase):
    """An element carries at most MAX_ATTRIBUTES attributes: a flood of them
    is refused while its start tag is still arriving."""

    def test_flood_refused_before_expat_reads_it_whole(self):
        # One key of ~370,000 attributes (a 4 MiB query) held the event loop
        # 1.5-2.5 s and took 120 MiB, 29 times its body, before it was refused.
        for encoding in ("utf-8", "utf-16"):
            with self.subTest(encoding):
                body = flood_query(370000, encoding)
                reader = messages.QueryReader(MAX_DEPTH)
                fed = 0
                with self.assertRaises(messages.FiapError) as refused:
                    for fed in range(0, len(body), 4096):  # the service's steps
                        reader.feed(body[fed:fed + 4096])
                self.assertEqual((refused.exception.kind, str(refused.exception)),
                                 (messages.INVALID_REQUEST, "an element carries more than 64 attributes"))
                self.assertLess(fed, 64 * 1024, "refused only once %d bytes of the flood were read" % fed)
                reader.release()

    def test_bound_counts_attributes_not_what_their_values_hold(self):
        # Values full of "=", ">" and quotes of the other kind, and namespace
        # declarations: 64 attributes pass, fed whole or byte by byte; 65
        # do not, and fed byte by byte they are refused before their start
        # tag has ended.
        values = " ".join('v%d="a=b>c\'=" w%d=\'"=x>\'' % (n, n) for n in range(15))
        declared = " ".join('xmlns:p%d="urn:x=%d"' % (n, n) for n in range(32))
        for extra, refused in ((values + " " + declared, False), (values + " " + declared + ' one="="', True)):
            body = envelope('<header><query type="storage" id="%s" %s><key id="%s=&gt;" attrName="time"/>'
                            '</query></header>\n' % (QUERY_ID, extra, POINT), wrapper="ns2:queryRQ").encode()
            with self.subTest(refused=refused, how="whole"):
                if refused:
                    with self.assertRaisesRegex(messages.FiapError, "more than 64 attributes"):
                        read(messages.QueryReader(MAX_DEPTH), [body])
                else:
                    self.assertEqual(read(messages.QueryReader(MAX_DEPTH), [body]), [(POINT + "=>", (), None, None)])
            with self.subTest(refused=refused, how="byte by byte"):
                reader = messages.QueryReader(MAX_DEPTH)
                tag_end = body.index(b"><key")
                try:
                    for fed in range(len(body)):
                        reader.feed(body[fed:fed + 1])
                    keys = reader.close() and reader.query.keys
                except messages.FiapError as exc:
                    self.assertTrue(refused, exc)
                    self.assertEqual(str(exc), "an element carries more than 64 attributes")
                    self.assertLess(fed, tag_end)
                else:
                    self.assertFalse(refused)
                    self.assertEqual(keys, [(POINT + "=>", (), None, None)])
                finally:
                    reader.release()


    def test_counted_through_what_a_deferring_expat_holds(self):
        # expat 2.6 and later may leave pieces unread until more has come:
        # its index stays at the token it last could not finish, and the
        # count goes on through the tokens after it, markup that holds
        # ">", "<" and a quote passed over.
        pending = '<key id="%s" attrName="time"/>' % ("x" * 5000)
        for markup in ('<!-- > <a b=" -->', '<?pi > <a b="?>', '<v><![CDATA[> <a b="]]></v>', '</v >'):
            for extra, flood in ((64, False), (65, True)):
                body = (pending + markup + "<key " + " ".join('a%d=""' % n for n in range(extra)) + "/>").encode()
                with self.subTest(markup=markup, extra=extra):
                    attributes = messages._Attributes()
                    found = [attributes.after(body[i:i + 512], 0) for i in range(0, len(body), 512)]
                    self.assertEqual(any(found), flood)


class ErrorAnswerTest(unittest.TestCase):

    def test_characters_xml_forbids_are_written_as_escapes(self):
        # An error's text may quote what came from outside the body (a
        # certificate's names): a NUL there made an answer that was not XML.
        text = "client 127.0.0.1 (certificate gw\0a, \x1b[2J, \ud800, \ufffe) may not write 温度 <&>"
        for answer in (messages.data_answer(messages.FiapError(messages.FORBIDDEN, text)),
                       messages.query_error_answer(messages.FiapError(messages.FORBIDDEN, text), None)):
            error = ET.fromstring(answer).find(".//{%s}error" % FIAP_NS)
            self.assertEqual(error.text, "client 127.0.0.1 (certificate gw\\x00a, \\x1b[2J, \\ud800, \\ufffe) "
                                         "may not write 温度 <&>")


class QueryAnswerWriterTest(unittest.TestCase):

    def answer(self, query, scans, due):
        """The pieces of a query answer written from `scans`, each a list of
        groups [(key index, rows)]."""
        writer = messages.QueryAnswerWriter(query, None)
        pieces = list(writer.head())
        for groups in scans:
            pieces += writer.add(groups, due)
        pieces.append(writer.end())
        return pieces

    def test_the_same_answer_however_its_readings_come(self):
        reader = messages.QueryReader(MAX_DEPTH)
        query = read(reader, [envelope(
            '<header><query type="storage" id="%s"><key id="%s" attrName="time"/><key id="%s" attrName="time"/>'
            '</query></header>\n' % (QUERY_ID, POINT, TEMPERATURE), wrapper="ns2:queryRQ").encode()]) and reader.query
        rows = [(instant.parse_time("2012-03-31T07:26:%02d+09:00" % s)[0], 540, "%d<&>" % s) for s in range(6)]
        long_value = "x" * messages.PIECE_CHARS
        long_row = (instant.parse_time("2012-03-31T08:00:00Z")[0], 0, long_value)
        # One scan of both keys; the same readings over three scans, the
        # first key's cut in two; and each piece sent as soon as it may be.
        ways = [([[(0, rows), (1, [long_row])]], lambda: False),
                ([[(0, rows[:2])], [(0, rows[2:])], [(1, [long_row])]], lambda: False),
                ([[(0, rows[:2])], [(0, rows[2:]), (1, [long_row])]], lambda: True),
                # A scan that goes on in a key with no readings left.
                ([[(0, rows)], [(0, []), (1, [long_row])]], lambda: True)]
        answers = [self.answer(query, scans, due) for scans, due in ways]
        whole = b"".join(answers[0])
        for pieces in answers[1:]:
            self.assertEqual(b"".join(pieces), whole)
        # The long value leaves as a piece of its own, escaped; no piece is
        # empty (in a chunked answer, an empty chunk would end it).
        for pieces in answers:
            self.assertIn(long_value.encode(), pieces)
            self.assertNotIn(b"", pieces)
        body = ET.fromstring(whole).find(".//{%s}transport/{%s}body" % (FIAP_NS, FIAP_NS))
        self.assertEqual([(p.get("id"), [(v.get("time"), v.text) for v in p]) for p in body], [
            (POINT, [("2012-03-31T07:26:%02d.000+09:00" % s, "%d<&>" % s) for s in range(6)]),
            (TEMPERATURE, [("2012-03-31T08:00:00.000+00:00", long_value)])])
        self.assertIn(b'<value time="2012-03-31T07:26:00.000+09:00">0&lt;&amp;&gt;</value>', whole)


class TimeTextTest(unittest.TestCase):
    """Time texts read from requests and written in answers."""

    def test_round_trip_in_the_stored_zone(self):
        for text, written in [
                ("2012-03-31T07:26:07+09:00", "2012-03-31T07:26:07.000+09:00"),
                (" 2012-03-31T07:26:07.5Z ", "2012-03-31T07:26:07.500+00:00"),
                ("2012-03-31T07:26:07.123999-03:30", "2012-03-31T07:26:07.123999-03:30"),
                ("2012-03-31T07:26:07.100000Z", "2012-03-31T07:26:07.100+00:00"),
                ("0001-01-01T00:00:00+14:00", "0001-01-01T00:00:00.000+14:00"),
                ("9999-12-31T23:59:59.999999999999-14:00", "9999-12-31T23:59:59.999999999999-14:00"),
                ("1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999+00:00"),
                ("2012-02-29T23:59:59+09:00", "2012-02-29T23:59:59.000+09:00"),
                # Past the texts remembered once parsed.
                (" " * instant.CACHED_CHARS + "2012-03-31T07:26:07Z", "2012-03-31T07:26:07.000+00:00")]:
            with self.subTest(text):
                # Parsed, then remembered.
                for _ in range(2):
                    self.assertEqual(instant.format_time(*instant.parse_time(text)), written)
        key = lambda text: instant.parse_time(text)[0]
        self.assertEqual(key("2012-03-31T07:26:07+09:00"), key("2012-03-30T22:26:07.000Z"))
        # Keys sort as their instants, whatever the zones and fraction lengths.
        ordered = ["0001-01-01T00:00:00+14:00", "1969-12-31T23:59:59.999Z", "1970-01-01T00:00:00Z",
                   "2012-03-31T07:26:07+09:00", "2012-03-30T22:26:07.00001Z", "2012-03-30T22:26:07.0001Z",
                   "2012-03-30T22:26:07.1Z", "2012-03-31T07:26:08+09:00", "9999-12-31T23:59:59-14:00"]
        self.assertEqual(sorted(ordered, key=key), ordered)

    def test_refused(self):
        for text in ["2012-03-31T07:26:07", "2012-03-31 07:26:07Z", "2012-03-31T07:26Z",
                     "2012-03-31T07:26:07+14:30", "2012-03-31T07:26:07+09:60",
                     "2011-02-29T00:00:00Z", "12012-03-31T07:26:07Z", "2012-03-31T07:26:07.Z",
                     "2012-03-31T24:00:00Z", "2012-03-31T07:26:07.0000000000001Z",
                     "\u0662012-03-31T07:26:07Z", ""]:
            with self.subTest(text):
                with self.assertRaises(instant.TimeError):
                    instant.parse_time(text)
                # In a request, the same time is refused as an invalid request.
                with self.assertRaises(messages.FiapError) as refused:
                    messages.parse_time(text)
                self.assertEqual(refused.exception.kind, messages.INVALID_REQUEST)


if __name__ == "__main__":
    unittest.main()
