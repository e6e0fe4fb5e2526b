/* The FIAP write transaction of the gateway programs. */
#ifndef FIAP_GATEWAY_CLIENT_H
#define FIAP_GATEWAY_CLIENT_H

#include <stdint.h>

#include "storage_client.h"

/* One reading of one point; the texts belong to the caller. */
struct PointSample {
  const char *name;
  const char *value;
  int32_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  const char *zone;
};

class GatewayClient : public StorageClient {
 public:
  GatewayClient(const char *host, const char *path, int32_t port, const char *pointId);

  /* Uploads the first `count` samples in one write request; returns an
   * ExchangeResult. */
  int post(const PointSample *samples, uint8_t count);

  /* The sample's time text, in a static buffer that the next call
   * overwrites. */
  const char *timeText(const PointSample &sample);

 private:
  void writeBody(const PointSample *samples, uint8_t count);
};

#endif
