/* Lisvane2: fetches the readings of one point taken at or after a fixed
 * time and prints the time and value of each. */
#include <stdio.h>

#include "fetch_client.h"
#include "fiap_settings.h"

static const char serverAddress[] = FIAP_SERVER_ADDRESS;
static const char servicePath[] = FIAP_SERVICE_PATH;
static const int32_t serverPort = FIAP_SERVER_PORT;
static const char pointId[] = FIAP_POINT_SET_ID "Temperature";
static const char queryCondition[] = "gteq=\"2012-02-20T00:00:00+09:00\"";

int main() {
  FetchClient lisvane(serverAddress, servicePath, serverPort, pointId);
  printf("enter lisvane.post\n");
  lisvane.post(queryCondition);
  /* Called whatever post returned: without an open socket it reports a
   * failed receive, so the console always shows how the fetch ended. */
  lisvane.receive();
  printf("終了します\n");
  waitForKey();
  return 0;
}
