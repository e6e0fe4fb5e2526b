/* Quenmoor1: uploads two readings stamped with the current local time. */
#include <stdio.h>

#include "fiap_settings.h"
#include "gateway_client.h"
#include "live_clock.h"

static const char serverAddress[] = FIAP_SERVER_ADDRESS;
static const char servicePath[] = FIAP_SERVICE_PATH;
static const int32_t serverPort = FIAP_SERVER_PORT;
static const char pointSetId[] = FIAP_POINT_SET_ID;

int main() {
  static const char str_temperature[] = "!9.87";
  static const char str_DIPSW[] = "!23.45";
  static const char timezone[] = "+09:00";

  PointSample element[2] = {
      {"Temperature", str_temperature, 0, 0, 0, 0, 0, 0, timezone},
      {"DIPSW", str_DIPSW, 0, 0, 0, 0, 0, 0, timezone},
  };

  /* The clock is read once, so both readings carry the same time. */
  if (readClock(element[0]) != 0) {
    /* Nothing is sent with a made-up time. */
    printf("時計を読み取れませんでした\n");
    printf("終了します\n");
    waitForKey();
    return 0;
  }
  element[1].year = element[0].year;
  element[1].month = element[0].month;
  element[1].day = element[0].day;
  element[1].hour = element[0].hour;
  element[1].minute = element[0].minute;
  element[1].second = element[0].second;

  GatewayClient quenmoor(serverAddress, servicePath, serverPort, pointSetId);
  printf("enter fiap.post\n");
  quenmoor.post(element, 2);
  printf("終了します\n");
  waitForKey();
  return 0;
}
