/* The FIAP query transaction of the fetch program; query_answer.h reads its
 * answer into time and value rows. */
#ifndef FIAP_FETCH_CLIENT_H
#define FIAP_FETCH_CLIENT_H

#include <stdint.h>

#include "query_answer.h"
#include "storage_client.h"

class FetchClient : public StorageClient {
 public:
  /* `pointId` is the whole identifier of the one point that is queried. */
  FetchClient(const char *host, const char *path, int32_t port, const char *pointId);

  /*
   * Connects and sends one query for `pointId` whose key carries the
   * condition attributes `queryCondition` unchanged. Returns an
   * ExchangeResult: 0 once the whole request is handed to the socket, which
   * then stays open for receive; 1, 2 or 3 when the connect sequence failed.
   */
  int post(const char *queryCondition);

  /*
   * Reads the whole answer to the query, closes the socket and
   * reports the answer through readQueryAnswer. Without an open socket (post
   * failed or was never called) it reports a failed receive. Returns an
   * ExchangeResult: 0 for status 200, else 4.
   */
  int receive();

  /* The last answer text: one more byte than a full answer, for the
   * terminating zero. Only receive writes it. */
  char recvBuf[FETCH_ANSWER_CAPACITY + 1];

 private:
  void writeBody(const char *queryCondition);
};

#endif
