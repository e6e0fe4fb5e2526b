"""Quenmoor run as a user would, against a scripted storage on loopback."""

import unittest

import harness
from harness import Options, Pieces
from storage_client_cases import NOT_FOUND, OK_HEAD, StorageClient, StorageClientCases

QUENMOOR = StorageClient(enter="enter fiap.post\n", received_label="受信: ", status_label="",
                         refused_tail=False, fixture="quenmoor_request.txt")

OK_BODY = b"<?xml version='1.0' encoding='UTF-8'?><soapenv:Envelope/>"
# The answer as a keep-alive server sends it: framed by its length.
OK_BY_LENGTH = OK_HEAD + b"Content-Length: %d\r\n\r\n" % len(OK_BODY) + OK_BODY


def answered(answer, status, note=""):
    """What Quenmoor prints for an answer, after its connect."""
    return note + QUENMOOR.reported(answer, status)


class QuenmoorTest(StorageClientCases, unittest.TestCase):
    client = QUENMOOR
    answered = [(harness.OK_ANSWER, answered(harness.OK_ANSWER, 200)),
                (NOT_FOUND, answered(NOT_FOUND, 404))]

    def test_reads_the_whole_answer_however_it_arrives(self):
        bound = Options.receive_timeout
        chunked = harness.chunked(OK_HEAD, OK_BODY, 10)
        continued = b"HTTP/1.1 100 Continue\r\n\r\n"
        too_long = OK_HEAD + b"Content-Length: 3000\r\n\r\n" + b"x" * 3000
        half = len(OK_BY_LENGTH) // 2
        cases = [
            ("head, then the body 50 ms later", Pieces([(0, OK_BY_LENGTH[:half]), (0.05, OK_BY_LENGTH[half:])], True),
             answered(OK_BY_LENGTH, 200)),
            ("100 Continue, then the answer", Pieces([(0, continued), (0.05, OK_BY_LENGTH)], True),
             answered(OK_BY_LENGTH, 200)),
            ("chunked, in small pieces", Pieces.every(chunked, 7, 0.002, True),
             answered(OK_HEAD + b"Transfer-Encoding: chunked\r\n\r\n" + OK_BODY, 200)),
            ("longer than the buffer", Pieces([(0, too_long)], True), answered(too_long[:1024], 200)),
            ("stalled half-way", Pieces([(0, OK_BY_LENGTH[:half])], True),
             answered(OK_BY_LENGTH[:half], 200, "サーバーが%d秒以内に応答を終えませんでした\n" % bound)),
        ]
        self.check_answers(cases)


if __name__ == "__main__":
    harness.parse_options()
    unittest.main()
