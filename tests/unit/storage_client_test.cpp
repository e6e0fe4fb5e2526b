#include <gtest/gtest.h>

#include <string.h>

#include <memory>

#include "loopback_storage.h"
#include "storage_client.h"

namespace {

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

TEST(StorageClientOpen, RefusedConnectionGivesResult3WithoutWaiting) {
  StorageClient client("127.0.0.1", "/axis2/services/FIAPStorage",
                       LoopbackStorage::closedPort(), "http://fiap.example.com/gateway/");
  testing::internal::CaptureStdout();
  int result = client.open();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, EXCHANGE_CONNECT_FAILED);
  EXPECT_EQ(out,
            "WSAStartup初期化に成功\n"
            "ソケットオープン成功\n"
            "サーバー接続に失敗\n");
  EXPECT_EQ(client.sock, INVALID_SOCKET);
}

}  // namespace
