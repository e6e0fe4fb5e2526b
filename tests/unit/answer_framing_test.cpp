#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "answer_framing.h"

namespace {

struct Framed {
  std::string text;
  bool complete;
};

/* Feeds `answer` to a framing over a buffer of exactly `capacity` bytes, in
 * pieces of `piece` bytes (as many as fit), the way the receive loop does;
 * stops where that loop would. */
Framed frame(const std::string &answer, int32_t capacity, size_t piece) {
  std::vector<char> buffer(capacity);
  AnswerFraming framing(buffer.data(), capacity);
  size_t sent = 0;
  while (!framing.complete() && framing.spaceLeft() > 0 && sent < answer.size()) {
    size_t n = answer.size() - sent;
    n = n < piece ? n : piece;
    n = n < (size_t)framing.spaceLeft() ? n : (size_t)framing.spaceLeft();
    memcpy(framing.space(), answer.data() + sent, n);
    framing.take((int32_t)n);
    sent += n;
  }
  return {std::string(buffer.data(), framing.textLength()), framing.complete()};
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
      {"not a chunk size: kept as it comes", chunkedHead + "zz\r\nrest", 4096, chunkedHead + "zz\r\nrest", false},
      {"no head end", "HTTP/1.1 200 OK\r\nX: y", 4096, "HTTP/1.1 200 OK\r\nX: y", false},
  };
  for (const Case &c : cases) {
    for (size_t piece : {(size_t)1, (size_t)2, (size_t)7, (size_t)1448, c.answer.size()}) {
      Framed got = frame(c.answer, c.capacity, piece);
      EXPECT_EQ(got.text, c.text) << c.what << ", pieces of " << piece;
      EXPECT_EQ(got.complete, c.complete) << c.what << ", pieces of " << piece;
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
