/* The reading of a query answer's text into time and value rows. */
#ifndef FIAP_QUERY_ANSWER_H
#define FIAP_QUERY_ANSWER_H

#include <stdint.h>

/* The fetch program reads an answer as far as this many bytes of its text. */
#define FETCH_ANSWER_CAPACITY 4096

/*
 * Prints one query answer and, for status 200, the time and value of up to
 * 128 of its value elements, each one that lies whole in the text (an answer
 * cut off by a full buffer ends before the element it cuts). `answer` holds
 * `received` bytes (0 or negative for an empty or failed receive) and room
 * for one byte more, where the terminating zero is stored; nothing behind
 * that zero is read. Returns an ExchangeResult: 0 for status 200, else 4.
 */
int readQueryAnswer(char *answer, int32_t received);

#endif
