#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "gateway_client.h"
#include "loopback_storage.h"

namespace {

const char kPath[] = "/axis2/services/FIAPStorage";
const char kPointSet[] = "http://fiap.example.com/gateway/";

const char kConnected[] =
    "WSAStartup初期化に成功\n"
    "ソケットオープン成功\n"
    "サーバーに接続しました\n"
    "送信しました\n";

PointSample sample(const char *name, const char *value, int32_t year, uint8_t month, uint8_t day,
                   uint8_t hour, uint8_t minute, uint8_t second, const char *zone) {
  PointSample s = {name, value, year, month, day, hour, minute, second, zone};
  return s;
}

TEST(TimeText, FormatsEveryFieldWithItsWidth) {
  struct Case {
    PointSample sample;
    const char *expected;
  } cases[] = {
      {sample("T", "1", 2012, 3, 31, 7, 26, 7, "+09:00"), "2012-03-31T07:26:07+09:00"},
      {sample("T", "1", 999, 1, 2, 0, 0, 0, "Z"), "0999-01-02T00:00:00Z"},
      {sample("T", "1", 2012, 99, 100, 255, 10, 9, ""), "2012-99-100T255:10:09"},
      {sample("T", "1", -1, 12, 31, 23, 59, 59, "-05:00"), "-001-12-31T23:59:59-05:00"},
      {sample("T", "1", 12345, 1, 1, 1, 1, 1, "+09:00"), "12345-01-01T01:01:01+09:00"},
  };
  GatewayClient client("127.0.0.1", kPath, 80, kPointSet);
  for (const Case &c : cases) {
    EXPECT_STREQ(client.timeText(c.sample), c.expected);
  }
}

TEST(TimeText, NeverWritesPastItsBufferWhateverTheFields) {
  std::string zone(500, 'z');
  GatewayClient client("127.0.0.1", kPath, 80, kPointSet);
  const char *text = client.timeText(sample("T", "1", INT32_MIN, 255, 255, 255, 255, 255, zone.c_str()));
  // The numbers come whole; the zone text is cut where the buffer ends.
  std::string numbers = "-2147483648-255-255T255:255:255";
  ASSERT_EQ(std::string(text).compare(0, numbers.size(), numbers), 0) << text;
  EXPECT_LT(strlen(text), 500u);
  EXPECT_EQ(std::string(text).find_first_not_of('z', numbers.size()), std::string::npos);
}

TEST(TimeText, EachCallOverwritesTheOneBuffer) {
  GatewayClient client("127.0.0.1", kPath, 80, kPointSet);
  const char *first = client.timeText(sample("T", "1", 2012, 3, 31, 7, 26, 7, "+09:00"));
  const char *second = client.timeText(sample("T", "1", 2013, 4, 1, 8, 0, 0, "+09:00"));
  EXPECT_EQ(first, second);
  EXPECT_STREQ(second, "2013-04-01T08:00:00+09:00");
}

struct PostCase {
  const char *what;
  std::string answer;
  LoopbackStorage::Ending ending;
  int expectedResult;
  std::string expectedTail;  // the console lines after "送信しました"
};

TEST(GatewayPost, ReportsTheAnswerAndItsStatus) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  const std::string notFound = "HTTP/1.1 404 Not Found\r\n\r\n";
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const PostCase cases[] = {
      {"status 200", ok, LoopbackStorage::CLOSE, EXCHANGE_DONE,
       "受信: " + std::to_string(ok.size()) + "\n" + ok + "200\n"},
      {"status 404", notFound, LoopbackStorage::CLOSE, EXCHANGE_BAD_STATUS,
       "受信: " + std::to_string(notFound.size()) + "\n" + notFound + "404\n"},
      {"answer without a status line", "OK\n", LoopbackStorage::CLOSE, EXCHANGE_BAD_STATUS,
       "受信: 3\nOK\n0\n"},
      {"close without answer", "", LoopbackStorage::CLOSE, EXCHANGE_BAD_STATUS, "受信: 0\n0\n"},
      {"reset without answer", "", LoopbackStorage::RESET, EXCHANGE_BAD_STATUS, "受信: -1\n0\n"},
      {"broken chunk framing", chunkedHead + "3\r\nabc\r\nzz\r\n3\r\nxyz\r\n0\r\n\r\n", LoopbackStorage::CLOSE,
       EXCHANGE_DONE,
       "サーバーの応答のチャンク形式が不正です\n受信: " + std::to_string(chunkedHead.size() + 3) + "\n" + chunkedHead +
           "abc200\n"},
  };
  PointSample element[1] = {sample("Temperature", "-5.87", 2012, 3, 31, 7, 26, 7, "+09:00")};
  for (const PostCase &c : cases) {
    LoopbackStorage storage(c.answer, c.ending);
    GatewayClient client("127.0.0.1", kPath, storage.port(), kPointSet);
    testing::internal::CaptureStdout();
    int result = client.post(element, 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.expectedResult) << c.what;
    EXPECT_EQ(out, kConnected + c.expectedTail) << c.what;
  }
}

TEST(GatewayPost, AnswerBeyond1024BytesIsCutWhereTheBufferIsFull) {
  std::string answer = "HTTP/1.1 200 OK\r\n\r\n" + std::string(3000, 'x');
  LoopbackStorage storage(answer);
  GatewayClient client("127.0.0.1", kPath, storage.port(), kPointSet);
  PointSample element[1] = {sample("Temperature", "-5.87", 2012, 3, 31, 7, 26, 7, "+09:00")};
  testing::internal::CaptureStdout();
  int result = client.post(element, 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, EXCHANGE_DONE);
  EXPECT_EQ(out, kConnected + std::string("受信: 1024\n") + answer.substr(0, 1024) + "200\n");
}

TEST(GatewayPost, RefusedConnectionSendsNothingAndReturns3) {
  GatewayClient client("127.0.0.1", kPath, LoopbackStorage::closedPort(), kPointSet);
  PointSample element[1] = {sample("Temperature", "-5.87", 2012, 3, 31, 7, 26, 7, "+09:00")};
  testing::internal::CaptureStdout();
  int result = client.post(element, 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, EXCHANGE_CONNECT_FAILED);
  EXPECT_EQ(out, "WSAStartup初期化に成功\nソケットオープン成功\nサーバー接続に失敗\n");
}

/* Sends one request with the given content and returns its bytes; with
 * `firstPiece`, also how many of them the storage's first receive took. */
std::string requestFor(const char *pointSetId, const PointSample *samples, uint8_t count,
                       size_t *firstPiece = NULL) {
  LoopbackStorage storage("HTTP/1.1 200 OK\r\n\r\n");
  GatewayClient client("127.0.0.1", kPath, storage.port(), pointSetId);
  testing::internal::CaptureStdout();
  client.post(samples, count);
  testing::internal::GetCapturedStdout();
  if (firstPiece != NULL) {
    *firstPiece = storage.firstPiece();
  }
  return storage.request();
}

TEST(GatewayPost, ARequestLongerThanTheRequestBufferArrivesWholeAndExact) {
  PointSample plain[2] = {sample("Temperature", "-5.87", 2012, 3, 31, 7, 26, 7, "+09:00"),
                          sample("DIPSW", "-23.45", 2012, 3, 31, 7, 26, 7, "+09:00")};
  size_t firstPiece = 0;
  std::string usual = requestFor(kPointSet, plain, 2, &firstPiece);
  EXPECT_EQ(firstPiece, usual.size()) << "the request left in more than one send";

  // The same request with a point-set identifier that alone outgrows the
  // buffer: every identifier is longer, and the body by three times that.
  std::string longId = "http://fiap.example.com/" + std::string(2 * REQUEST_CAPACITY, 'p') + "/";
  std::string expected = usual;
  for (size_t at = expected.find(kPointSet); at != std::string::npos;
       at = expected.find(kPointSet, at + longId.size())) {
    expected.replace(at, strlen(kPointSet), longId);
  }
  size_t length = expected.find("Content-Length: ") + 16;
  size_t lengthEnd = expected.find('\n', length);
  long body = strtol(usual.c_str() + length, NULL, 10) + 3 * (long)(longId.size() - strlen(kPointSet));
  expected.replace(length, lengthEnd - length, std::to_string(body));
  EXPECT_EQ(requestFor(longId.c_str(), plain, 2), expected);
}

TEST(GatewayPost, ContentLengthIsTheExactBodyLengthForAnyContent) {
  std::string longId = "http://fiap.example.com/" + std::string(3000, 'p') + "/";
  std::string longValue(5000, '9');
  PointSample plain[2] = {sample("Temperature", "-5.87", 2012, 3, 31, 7, 26, 7, "+09:00"),
                          sample("DIPSW", "-23.45", 2012, 3, 31, 7, 26, 7, "+09:00")};
  PointSample odd[2] = {sample("A<b&c", longValue.c_str(), 999, 100, 1, 0, 0, 0, "Z"),
                        sample("", "", 2012, 1, 1, 0, 0, 0, "")};
  struct Case {
    const char *what;
    const char *pointSetId;
    const PointSample *samples;
    uint8_t count;
  } cases[] = {
      {"no sample", kPointSet, plain, 0},
      {"two samples", kPointSet, plain, 2},
      {"long identifier", longId.c_str(), plain, 2},
      {"long value, markup and empty texts", kPointSet, odd, 2},
  };
  for (const Case &c : cases) {
    std::string request = requestFor(c.pointSetId, c.samples, c.count);
    size_t headEnd = request.find("\n\n");
    ASSERT_NE(headEnd, std::string::npos) << c.what;
    std::string head = request.substr(0, headEnd + 1);
    std::string body = request.substr(headEnd + 2);
    size_t length = head.find("\nContent-Length: ");
    ASSERT_NE(length, std::string::npos) << c.what;
    EXPECT_EQ(strtoul(head.c_str() + length + 17, NULL, 10), body.size()) << c.what;
    EXPECT_EQ(request.find('\r'), std::string::npos) << c.what;
    EXPECT_EQ(body.compare(body.size() - 21, 21, "</soapenv:Envelope>\n\n"), 0) << c.what;
  }
}

TEST(GatewayPost, WritesSamplesInOrderWithTheirOwnTimesAndTextsUnchanged) {
  PointSample samples[2] = {sample("A<b", "1&2", 2012, 3, 31, 7, 26, 7, "+09:00"),
                            sample("DIPSW", "-23.45", 2013, 1, 2, 3, 4, 5, "Z")};
  std::string request = requestFor(kPointSet, samples, 2);
  EXPECT_NE(request.find("<body>\n"
                         "<pointSet id=\"http://fiap.example.com/gateway/\">\n"
                         "<point id=\"http://fiap.example.com/gateway/A<b\">\n"
                         "<value time=\"2012-03-31T07:26:07+09:00\">1&2</value>\n"
                         "</point>\n"
                         "<point id=\"http://fiap.example.com/gateway/DIPSW\">\n"
                         "<value time=\"2013-01-02T03:04:05Z\">-23.45</value>\n"
                         "</point>\n"
                         "</pointSet>\n"
                         "</body>\n"),
            std::string::npos)
      << request;

  std::string empty = requestFor(kPointSet, samples, 0);
  EXPECT_NE(empty.find("<body>\n<pointSet id=\"http://fiap.example.com/gateway/\">\n</pointSet>\n</body>\n"),
            std::string::npos)
      << empty;
}

}  // namespace
