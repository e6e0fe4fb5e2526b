/*
 * Reads the storage's HTTP answers: the status code of an answer, and the
 * answer itself taken apart while it arrives, in the caller's own buffer.
 * Bytes go in and text comes out; the sockets, the waits and the bounds
 * belong to the caller.
 *
 * The storage's answer reaches the client in pieces of any size. Each piece
 * is received into space() and handed over with take(); the framing keeps
 * the answer text at the start of the buffer and tells when the answer is
 * complete. The answer text is the final answer's head, as it came, and its
 * body:
 *   - interim answers (status 1xx, such as 100 Continue) are dropped;
 *   - a chunked body loses its chunk framing (size lines, the line end after
 *     each chunk, the last chunk and its trailer), so no size line can land
 *     inside the text;
 *   - the answer is complete when its body is, by Content-Length or by the
 *     last chunk; without either it runs until the storage closes.
 * Bytes that arrive after a complete answer are not part of it.
 *
 * A chunked body whose framing breaks its rules (a size line that is no hex
 * number, a chunk not followed by its line end) is malformed: the text ends
 * where the last good chunk ended, and nothing after it is taken, since
 * what follows can no longer be told apart from the framing.
 *
 * The text never grows longer than the bytes received, so it is taken apart
 * in place: nothing is copied elsewhere and nothing is allocated.
 */
#ifndef FIAP_ANSWER_FRAMING_H
#define FIAP_ANSWER_FRAMING_H

#include <stdint.h>

class AnswerFraming {
 public:
  /* `buffer` holds `capacity` bytes; the answer text is kept at its start. */
  AnswerFraming(char *buffer, int32_t capacity);

  /* Where the next piece goes, and how many bytes fit there; 0 once the
   * buffer is full. */
  char *space() { return buffer + filled; }
  int32_t spaceLeft() const { return capacity - filled; }

  /* Takes `count` bytes that were received into space(). */
  void take(int32_t count);

  /* The answer has ended by its own framing. */
  bool complete() const { return phase == DONE; }
  /* The chunk framing was broken; nothing more is taken. */
  bool malformed() const { return phase == MALFORMED; }
  /* The bytes of answer text at the start of the buffer. */
  int32_t textLength() const { return kept; }

 private:
  enum Phase { HEAD, BODY_BY_LENGTH, BODY_TO_CLOSE, CHUNK_SIZE, CHUNK_DATA, CHUNK_END, TRAILER, DONE, MALFORMED };

  void endHead();
  void keep(int64_t limit);
  int32_t findLineEnd() const;
  void takeFramingLine(int32_t end);

  char *buffer;
  int32_t capacity;
  /* buffer[0, kept): answer text; buffer[kept, filled): bytes received and
   * not yet taken apart (a chunk-size line still waiting for its end). */
  int32_t kept;
  int32_t filled;
  /* Where the current line of the head starts. */
  int32_t lineStart;
  Phase phase;
  /* Bytes of the body or of the current chunk still to come. */
  int64_t remaining;
  /* While a piece is taken apart: its first byte not yet looked at. */
  int32_t next;
};

/*
 * The HTTP status code on the first line of an answer of `count` bytes (0 or
 * negative for an empty or failed receive): the digits between the first
 * and the second space, read no further than the first LF; 0 when none.
 */
int32_t scanStatusCode(const char *answer, int32_t count);

#endif
