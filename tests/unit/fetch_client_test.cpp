#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fetch_client.h"
#include "loopback_storage.h"

namespace {

const char kPath[] = "/axis2/services/FIAPStorage";
const char kPointId[] = "http://fiap.example.com/gateway/Temperature";
const char kCondition[] = "gteq=\"2012-02-20T00:00:00+09:00\"";

const char kConnected[] =
    "WSAStartup初期化に成功\n"
    "ソケットオープン成功\n"
    "サーバーに接続しました\n"
    "送信しました\n";
const char kFailedReceive[] = "受信文字数: -1\nリターンコード: 0\n";

const std::string kOkHead = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n";
const std::string kT1 = "2012-02-20T00:00:00.000+09:00";
const std::string kT2 = "2012-02-20T00:30:00.000+09:00";
const std::string kT3 = "2012-02-20T01:00:00.000+09:00";

std::string element(const std::string &time, const std::string &value) {
  return "<value time=\"" + time + "\">" + value + "</value>";
}

/* A status-200 answer whose point holds `elements`; its last line has no
 * line end, so the status line follows it on the same console line. */
std::string okAnswer(const std::string &elements) {
  return kOkHead +
         "<?xml version='1.0' encoding='UTF-8'?><soapenv:Envelope><soapenv:Body>"
         "<ns2:queryRS><transport><body><point id=\"http://fiap.example.com/gateway/Temperature\">" +
         elements + "</point></body></transport></ns2:queryRS></soapenv:Body></soapenv:Envelope>";
}

/* The two console lines of one row: the quoted time, then the value. */
std::string row(const std::string &time, const std::string &value) {
  return "\"" + time + "\"\n" + value + "\n";
}

/* The console lines of an answer: its count, its text, its status. */
std::string reported(int received, const std::string &text, int status) {
  return "受信文字数: " + std::to_string(received) + "\n" + text + "リターンコード: " +
         std::to_string(status) + "\n";
}

/* Sends one query with the given content and returns its bytes. */
std::string requestFor(const std::string &pointId, const std::string &condition) {
  LoopbackStorage storage("HTTP/1.1 200 OK\r\n\r\n");
  FetchClient client("127.0.0.1", kPath, storage.port(), pointId.c_str());
  testing::internal::CaptureStdout();
  client.post(condition.c_str());
  client.receive();
  testing::internal::GetCapturedStdout();
  return storage.request();
}

/* The announced Content-Length, after checking that it is the body's
 * length. */
long announcedLength(const std::string &request) {
  size_t headEnd = request.find("\n\n");
  EXPECT_NE(headEnd, std::string::npos) << request;
  if (headEnd == std::string::npos) {
    return -1;
  }
  std::string head = request.substr(0, headEnd + 1);
  size_t at = head.find("\nContent-Length: ");
  EXPECT_NE(at, std::string::npos) << request;
  if (at == std::string::npos) {
    return -1;
  }
  long length = strtol(head.c_str() + at + 17, NULL, 10);
  EXPECT_EQ((size_t)length, request.size() - headEnd - 2) << request;
  return length;
}

TEST(FetchPost, BodyLengthGrowsByOneForEachCharacterOfIdentifierOrCondition) {
  long base = announcedLength(requestFor(kPointId, kCondition));
  struct Case {
    std::string idTail;
    std::string conditionTail;
  } cases[] = {
      {"x", ""},
      {"", "x"},
      {"x", "x"},
      {std::string(1000, 'p'), ""},
      {"", " lt=\"2012-02-21T00:00:00+09:00\""},
  };
  for (const Case &c : cases) {
    std::string request = requestFor(kPointId + c.idTail, kCondition + c.conditionTail);
    EXPECT_EQ(announcedLength(request), base + (long)(c.idTail.size() + c.conditionTail.size()))
        << "id + \"" << c.idTail << "\", condition + \"" << c.conditionTail << "\"";
    EXPECT_EQ(request.find('\r'), std::string::npos);
  }
}

TEST(FetchPost, EmptyConditionEndsTheKeyRightAfterTheIdentifiersSpace) {
  std::string request = requestFor(kPointId, "");
  EXPECT_NE(request.find("\n<header><query type=\"storage\" id=\"0a93f2fa-bdb4-47ff-89d3-661d2af6ff4c\">"
                         "<key attrName =\"time\" id= \"http://fiap.example.com/gateway/Temperature\" />"
                         " </query></header>\n</transport>\n"),
            std::string::npos)
      << request;
  announcedLength(request);
}

TEST(FetchReceive, WithoutAnOpenSocketReportsAFailedReceive) {
  {
    SCOPED_TRACE("never posted");
    FetchClient client("127.0.0.1", kPath, 80, kPointId);
    testing::internal::CaptureStdout();
    int result = client.receive();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kFailedReceive);
    EXPECT_EQ(result, EXCHANGE_BAD_STATUS);
  }
  {
    SCOPED_TRACE("connection refused");
    FetchClient client("127.0.0.1", kPath, LoopbackStorage::closedPort(), kPointId);
    testing::internal::CaptureStdout();
    int posted = client.post(kCondition);
    int result = client.receive();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("WSAStartup初期化に成功\nソケットオープン成功\nサーバー接続に失敗\n") +
                  kFailedReceive);
    EXPECT_EQ(posted, EXCHANGE_CONNECT_FAILED);
    EXPECT_EQ(result, EXCHANGE_BAD_STATUS);
    EXPECT_EQ(client.sock, INVALID_SOCKET);
  }
  {
    SCOPED_TRACE("answer already received");
    LoopbackStorage storage(okAnswer(""));
    FetchClient client("127.0.0.1", kPath, storage.port(), kPointId);
    testing::internal::CaptureStdout();
    client.post(kCondition);
    EXPECT_EQ(client.receive(), EXCHANGE_DONE);
    // The closed handle is given up, so a second call cannot reach a socket
    // that has since been given the same number.
    EXPECT_EQ(client.sock, INVALID_SOCKET);
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    int result = client.receive();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kFailedReceive);
    EXPECT_EQ(result, EXCHANGE_BAD_STATUS);
  }
}

TEST(FetchReceive, PrintsTheAnswerAndTheTimeAndValueOfEachElement) {
  const std::string three = okAnswer(element(kT1, "21.5") + element(kT2, "-5.87") + element(kT3, "1013.25"));
  const std::string none = okAnswer("");
  const std::string nineAndTen = okAnswer(element(kT1, "123456789") + element(kT2, "1234567890"));
  const std::string emptyValue = okAnswer(element(kT1, ""));
  const std::string noMilliseconds = okAnswer(element("2012-02-20T00:00:00+09:00", "21.5"));
  // The next search starts on the value text, so a start tag there is the
  // next element, found before the first one's end tag.
  const std::string startTagInValue = okAnswer("<value time=\"" + kT1 + "\">" + element(kT2, "5") + "</value>");
  const std::string beforeZero = okAnswer(element(kT1, "1"));
  const std::string withZero = beforeZero + std::string(1, '\0') + element(kT2, "2");
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nno such service";
  const struct Case {
    const char *what;
    std::string answer;
    LoopbackStorage::Ending ending;
    int expectedResult;
    std::string expected;
  } cases[] = {
      {"three elements", three, LoopbackStorage::CLOSE, EXCHANGE_DONE,
       reported(three.size(), three, 200) + "31\n" + row(kT1, "21.5") + row(kT2, "-5.87") +
           row(kT3, "1013.25")},
      {"no element", none, LoopbackStorage::CLOSE, EXCHANGE_DONE, reported(none.size(), none, 200) + "31\n"},
      {"values of 9 and 10 characters", nineAndTen, LoopbackStorage::CLOSE, EXCHANGE_DONE,
       reported(nineAndTen.size(), nineAndTen, 200) + "31\n" + row(kT1, "123456789") + row(kT2, "")},
      {"empty value", emptyValue, LoopbackStorage::CLOSE, EXCHANGE_DONE,
       reported(emptyValue.size(), emptyValue, 200) + "31\n" + row(kT1, "")},
      {"time without milliseconds", noMilliseconds, LoopbackStorage::CLOSE, EXCHANGE_DONE,
       reported(noMilliseconds.size(), noMilliseconds, 200) + "31\n" +
           "\"2012-02-20T00:00:00+09:00\">21.\n\n"},
      {"start tag in a value", startTagInValue, LoopbackStorage::CLOSE, EXCHANGE_DONE,
       reported(startTagInValue.size(), startTagInValue, 200) + "31\n" + row(kT1, "") + row(kT2, "5")},
      {"zero byte inside", withZero, LoopbackStorage::CLOSE, EXCHANGE_DONE,
       reported(withZero.size(), beforeZero, 200) + "31\n" + row(kT1, "1")},
      {"status 404", notFound, LoopbackStorage::CLOSE, EXCHANGE_BAD_STATUS,
       reported(notFound.size(), notFound, 404)},
      {"closed without answer", "", LoopbackStorage::CLOSE, EXCHANGE_BAD_STATUS, reported(0, "", 0)},
      {"reset without answer", "", LoopbackStorage::RESET, EXCHANGE_BAD_STATUS, kFailedReceive},
  };
  for (const Case &c : cases) {
    LoopbackStorage storage(c.answer, c.ending);
    FetchClient client("127.0.0.1", kPath, storage.port(), kPointId);
    testing::internal::CaptureStdout();
    int posted = client.post(kCondition);
    int result = client.receive();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(posted, EXCHANGE_DONE) << c.what;
    EXPECT_EQ(result, c.expectedResult) << c.what;
    EXPECT_EQ(out, kConnected + c.expected) << c.what;
    EXPECT_EQ(client.sock, INVALID_SOCKET) << c.what;
  }
}

/* Runs readQueryAnswer over the first `count` bytes of `answer`, copied into
 * a buffer that has exactly one byte more, for the terminating zero: a read
 * past the received text leaves the buffer, where a memory checker sees it. */
std::string readCut(const std::string &answer, size_t count, int *result) {
  std::vector<char> buffer(count + 1, '\x7f');
  memcpy(buffer.data(), answer.data(), count);
  testing::internal::CaptureStdout();
  *result = readQueryAnswer(buffer.data(), (int32_t)count);
  return testing::internal::GetCapturedStdout();
}

TEST(ReadQueryAnswer, TakesTheFirst128ElementsOnly) {
  // 130 elements need more than the 4096 bytes of one receive, so the limit
  // is reached only by the reading itself.
  std::string elements;
  std::string rows;
  for (int i = 0; i < 130; i++) {
    elements += element(kT1, std::to_string(i));
    if (i < 128) {
      rows += row(kT1, std::to_string(i));
    }
  }
  std::string answer = okAnswer(elements);
  int result = -1;
  std::string out = readCut(answer, answer.size(), &result);
  EXPECT_EQ(result, EXCHANGE_DONE);
  EXPECT_EQ(out, reported(answer.size(), answer, 200) + "31\n" + rows);
}

TEST(ReadQueryAnswer, AnswerCutOffAnywhereGivesOnlyTheWholeRows) {
  // A row is printed once its value has ended within the text: at its "<",
  // or, for a value of 10 or more characters, after 10 bytes (an empty row).
  const std::string first = element(kT1, "-5.87");
  const std::string full = kOkHead + first + element(kT2, "1234567890");
  const size_t firstEnd = kOkHead.size() + strlen("<value time=") + 32 + strlen("-5.87");
  const size_t secondValue = kOkHead.size() + first.size() + strlen("<value time=") + 32;
  for (size_t count = kOkHead.size(); count <= full.size(); count++) {
    std::string expected = reported((int)count, full.substr(0, count), 200) + "31\n";
    if (count > firstEnd) {
      expected += row(kT1, "-5.87");
    }
    if (count >= secondValue + 10) {
      expected += row(kT2, "");
    }
    int result = -1;
    std::string out = readCut(full, count, &result);
    EXPECT_EQ(result, EXCHANGE_DONE) << "cut after " << count << " bytes";
    EXPECT_EQ(out, expected) << "cut after " << count << " bytes";
  }
}

}  // namespace
