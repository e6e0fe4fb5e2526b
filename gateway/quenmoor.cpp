/* Quenmoor: uploads two readings stamped with one fixed time. */
#include <stdio.h>

#include "fiap_settings.h"
#include "gateway_client.h"

static const char serverAddress[] = FIAP_SERVER_ADDRESS;
static const char servicePath[] = FIAP_SERVICE_PATH;
static const int32_t serverPort = FIAP_SERVER_PORT;
static const char pointSetId[] = FIAP_POINT_SET_ID;

int main() {
  static const char str_temperature[] = "-5.87";
  static const char str_DIPSW[] = "-23.45";
  static const char timezone[] = "+09:00";

  PointSample element[2] = {
      {"Temperature", str_temperature, 2012, 3, 31, 7, 26, 7, timezone},
      {"DIPSW", str_DIPSW, 2012, 3, 31, 7, 26, 7, timezone},
  };

  GatewayClient quenmoor(serverAddress, servicePath, serverPort, pointSetId);
  printf("enter fiap.post\n");
  quenmoor.post(element, 2);
  printf("終了します\n");
  waitForKey();
  return 0;
}
