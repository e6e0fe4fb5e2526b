/* The result of the connect sequence, of a whole transaction and of the
 * reading of its answer. */
#ifndef FIAP_EXCHANGE_RESULT_H
#define FIAP_EXCHANGE_RESULT_H

enum ExchangeResult {
  EXCHANGE_DONE = 0,
  EXCHANGE_STARTUP_FAILED = 1,
  EXCHANGE_SOCKET_FAILED = 2,
  EXCHANGE_CONNECT_FAILED = 3,
  EXCHANGE_BAD_STATUS = 4
};

#endif
