#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "answer_framing.h"

namespace {

struct Framed {
  std::string text;
  bool complete;
  bool malformed;
};

/* Feeds `answer` to a framing over a buffer of exactly `capacity` bytes, in
 * pieces of `piece` bytes (as many as fit), the way the receive loop does;
 * stops where that loop would. */
Framed frame(const std::string &answer, int32_t capacity, size_t piece) {
  std::vector<char> buffer(capacity);
  AnswerFraming framing(buffer.data(), capacity);
  size_t sent = 0;
  while (!framing.complete() && !framing.malformed() && framing.spaceLeft() > 0 && sent < answer.size()) {
    size_t n = answer.size() - sent;
    n = n < piece ? n : piece;
    n = n < (size_t)framing.spaceLeft() ? n : (size_t)framing.spaceLeft();
    memcpy(framing.space(), answer.data() + sent, n);
    framing.take((int32_t)n);
    sent += n;
  }
  return {std::string(buffer.data(), framing.textLength()), framing.complete(), framing.malformed()};
}

const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";
const std::string kBody = "<soapenv:Envelope><value time=\"x\">-5.87</value></soapenv:Envelope>";

/* `body` in chunks of `size` bytes, with the last chunk and the end. */
std::string chunked(const std::string &body, size_t size, const std::string &trailer = "") {
  std::string out;
  for (size_t at = 0; at < body.size(); at += size) {
    std::string part = body.substr(at, size);
    char line[32];
    snprintf(line, sizeof line, "%zx\r\n", part.size());
    out += line + part + "\r\n";
  }
  return out + "0\r\n" + trailer + "\r\n";
}

struct StatusCase {
  const char *answer;
  int32_t count;  // -1 stands for the failed receive
  int32_t expected;
};

TEST(ScanStatusCode, ReadsTheCodeBetweenTheFirstTwoSpaces) {
  const StatusCase cases[] = {
      {"HTTP/1.1 200 OK\r\n", 17, 200},
      {"HTTP/1.1 404 Not Found\r\n", 24, 404},
      {"HTTP/1.1 200\r\n", 14, 200},           // the CR is passed over, the LF ends it
      {"HTTP/1.1 2x00 OK\r\n", 18, 200},       // non-digits between the spaces are skipped
      {"HTTP/1.1\r\n200 OK\r\n", 18, 0},       // no space before the first LF
      {"HTTP/1.1\r\nX: 200 OK\r\n", 21, 0},    // spaces after the first LF do not count
      {"garbage", 7, 0},
      {"HTTP/1.1 200 OK", 0, 0},               // nothing received
      {"HTTP/1.1 200 OK", -1, 0},              // failed receive
      {"HTTP/1.1 200 OK", 11, 20},             // only the counted bytes are read
      {"HTTP/1.1 500 Internal Error\n", 28, 500},
      {"HTTP/1.1 \xb2\xb0\xb0 OK", 15, 0},     // bytes from 0x80 up are never digits
      {"HTTP/1.1 4294967497 OK", 22, 201},     // 32-bit arithmetic wraps
      {"200 OK", 6, 0},                        // the code must follow the first space
  };
  for (const StatusCase &c : cases) {
    // Exactly the counted bytes, with no terminating zero behind them, so
    // that a read past the count leaves the buffer.
    size_t size = c.count > 0 ? (size_t)c.count : 0;
    std::unique_ptr<char[]> answer(new char[size > 0 ? size : 1]);
    memcpy(answer.get(), c.answer, size);
    EXPECT_EQ(scanStatusCode(answer.get(), c.count), c.expected) << "answer: " << c.answer;
  }
}

TEST(AnswerFraming, KeepsTheFinalAnswerWithoutItsFramingHoweverItIsSplit) {
  const std::string lengthHead = kHead + "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n";
  const std::string chunkedHead = kHead + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string closeHead = kHead + "Connection: close\r\n\r\n";
  const std::string lfHead = "HTTP/1.1 200 OK\nContent-Length: " + std::to_string(kBody.size()) + "\n\n";
  const std::string noContent = "HTTP/1.1 204 No Content\r\n\r\n";
  const struct Case {
    const char *what;
    std::string answer;
    int32_t capacity;
    std::string text;
    bool complete;
  } cases[] = {
      {"Content-Length", lengthHead + kBody, 4096, lengthHead + kBody, true},
      {"bytes after the body are not part of it", lengthHead + kBody + "HTTP/1.1 200 OK\r\n", 4096,
       lengthHead + kBody, true},
      {"neither length nor chunks: runs until close", closeHead + kBody, 4096, closeHead + kBody, false},
      {"head lines ending in LF alone", lfHead + kBody, 4096, lfHead + kBody, true},
      {"no body after 204", noContent + "x", 4096, noContent, true},
      {"Content-Length 0", kHead + "content-length: 0\r\n\r\n", 4096, kHead + "content-length: 0\r\n\r\n",
       true},
      {"chunked in 5-byte chunks", chunkedHead + chunked(kBody, 5), 4096, chunkedHead + kBody, true},
      {"chunk extension, upper-case size, trailer",
       chunkedHead + "4A;name=x\r\n" + std::string(0x4a, 'v') + "\r\n0\r\nExpires: never\r\n\r\n", 4096,
       chunkedHead + std::string(0x4a, 'v'), true},
      {"chunked wins over Content-Length",
       kHead + "Content-Length: 3\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n" + chunked(kBody, 16), 4096,
       kHead + "Content-Length: 3\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n" + kBody, true},
      {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\n" + lengthHead + kBody, 4096, lengthHead + kBody,
       true},
      {"two interim answers, the second with a field",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: 1\r\n\r\n" + chunkedHead + chunked(kBody, 9),
       4096, chunkedHead + kBody, true},
      {"longer than the buffer", closeHead + std::string(3000, 'x'), 1024,
       (closeHead + std::string(3000, 'x')).substr(0, 1024), false},
      // The framing is taken out as it arrives, so it takes no lasting room:
      // a text of 1,000 bytes fits in 1,024 though its chunked form is over
      // twice as long.
      {"chunked, far longer than the buffer, text within it",
       chunkedHead + chunked(std::string(1000 - chunkedHead.size(), 'c'), 3), 1024,
       chunkedHead + std::string(1000 - chunkedHead.size(), 'c'), true},
      {"chunk sizes with blanks and an extension, lines ending in LF alone",
       chunkedHead + "3 \t;a=\"b c\"\r\nabc\r\n2;x\nde\n0 \n\n", 4096, chunkedHead + "abcde", true},
      {"no head end", "HTTP/1.1 200 OK\r\nX: y", 4096, "HTTP/1.1 200 OK\r\nX: y", false},
  };
  for (const Case &c : cases) {
    for (size_t piece : {(size_t)1, (size_t)2, (size_t)7, (size_t)1448, c.answer.size()}) {
      Framed got = frame(c.answer, c.capacity, piece);
      EXPECT_EQ(got.text, c.text) << c.what << ", pieces of " << piece;
      EXPECT_EQ(got.complete, c.complete) << c.what << ", pieces of " << piece;
      EXPECT_FALSE(got.malformed) << c.what << ", pieces of " << piece;
    }
  }
}

TEST(AnswerFraming, BrokenChunkFramingEndsTheTextWhereTheLastGoodChunkEnded) {
  const std::string chunkedHead = kHead + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string rest = "4\r\nmore\r\n0\r\n\r\n";
  const struct Case {
    const char *what;
    std::string body;
    std::string text;
  } cases[] = {
      {"size that is no number", "zz\r\n" + rest, ""},
      {"size line after a good chunk", "3\r\nabc\r\n<value time=\"x\">\r\n" + rest, "abc"},
      {"size followed by other text", "3x\r\nabc\r\n" + rest, ""},
      {"empty size line", "\r\n" + rest, ""},
      {"CR inside the size line", "3\r5\r\nabc\r\n" + rest, ""},
      {"chunk longer than its size", "3\r\nabcdef\r\n" + rest, "abc"},
  };
  for (const Case &c : cases) {
    for (size_t piece : {(size_t)1, (size_t)5, (size_t)4096}) {
      Framed got = frame(chunkedHead + c.body, 4096, piece);
      EXPECT_EQ(got.text, chunkedHead + c.text) << c.what << ", pieces of " << piece;
      EXPECT_TRUE(got.malformed) << c.what << ", pieces of " << piece;
      EXPECT_FALSE(got.complete) << c.what << ", pieces of " << piece;
    }
  }
}

TEST(AnswerFraming, HugeSizesNeverOverflow) {
  const std::string chunkedHead = kHead + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string cases[] = {
      kHead + "Content-Length: 99999999999999999999999999\r\n\r\n" + kBody,
      chunkedHead + "ffffffffffffffffffffffff\r\n" + kBody,
  };
  for (const std::string &answer : cases) {
    Framed got = frame(answer, 4096, 100);
    EXPECT_FALSE(got.complete) << answer;
    EXPECT_EQ(got.text.substr(got.text.size() - kBody.size()), kBody) << answer;
  }
}

}  // namespace
