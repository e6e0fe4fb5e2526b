#include <gtest/gtest.h>

#include "loopback_storage.h"
#include "storage_client.h"

namespace {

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
