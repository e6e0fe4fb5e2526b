#include "answer_framing.h"

#include <string.h>

/* Lengths and chunk sizes are counted no further than this: far beyond any
 * buffer, and far from overflowing. */
#define LENGTH_CEILING ((int64_t)1 << 40)

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

/* If the head line [line, end) is the field `name` (lower case, with its
 * colon), the start of its value, past leading blanks; else NULL. */
const char *fieldValue(const char *line, const char *end, const char *name) {
  size_t n = strlen(name);
  if ((size_t)(end - line) < n) {
    return NULL;
  }
  for (size_t i = 0; i < n; i++) {
    if (lower(line[i]) != name[i]) {
      return NULL;
    }
  }
  const char *value = line + n;
  while (value < end && (*value == ' ' || *value == '\t')) {
    value++;
  }
  return value;
}

/* Whether [text, end) holds `word` (lower case), in any case. */
bool holdsWord(const char *text, const char *end, const char *word) {
  size_t n = strlen(word);
  for (; (size_t)(end - text) >= n; text++) {
    size_t i = 0;
    while (i < n && lower(text[i]) == word[i]) {
      i++;
    }
    if (i == n) {
      return true;
    }
  }
  return false;
}

int digitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f') {
    v = lower(c) - 'a' + 10;
  }
  return v;
}

/* The number at the start of [text, end) in `base`, or -1 when it starts
 * with no digit. */
int64_t leadingNumber(const char *text, const char *end, int base) {
  int64_t number = -1;
  for (; text < end && digitValue(*text, base) >= 0; text++) {
    number = (number < 0 ? 0 : number) * base + digitValue(*text, base);
    if (number > LENGTH_CEILING) {
      number = LENGTH_CEILING;
    }
  }
  return number;
}

/* The end of the line [line, end) without the CR of a CR LF; lines that
 * end in LF alone are taken too, as in the head. */
const char *withoutCr(const char *line, const char *end) {
  return end > line && end[-1] == '\r' ? end - 1 : end;
}

/* Whether [line, end) (without its LF) is a chunk-size line: hex digits,
 * then blanks, and then the line's end or a chunk extension after ";". */
bool isChunkSizeLine(const char *line, const char *end) {
  end = withoutCr(line, end);
  const char *p = line;
  while (p < end && digitValue(*p, 16) >= 0) {
    p++;
  }
  if (p == line) {
    return false;
  }
  while (p < end && (*p == ' ' || *p == '\t')) {
    p++;
  }
  return p == end || *p == ';';
}

}  // namespace

AnswerFraming::AnswerFraming(char *buffer, int32_t capacity)
    : buffer(buffer), capacity(capacity), kept(0), filled(0), lineStart(0),
      phase(HEAD), remaining(0), next(0) {}

void AnswerFraming::take(int32_t count) {
  filled += count;
  next = kept;
  while (phase != DONE && phase != MALFORMED && next < filled) {
    if (phase == HEAD) {
      /* The head is kept byte for byte, as it came. */
      char c = buffer[next++];
      buffer[kept++] = c;
      if (c == '\n') {
        int32_t length = kept - lineStart;
        if (length == 1 || (length == 2 && buffer[lineStart] == '\r')) {
          endHead();
        } else {
          lineStart = kept;
        }
      }
    } else if (phase == BODY_TO_CLOSE) {
      keep(filled - next);
    } else if (phase == BODY_BY_LENGTH || phase == CHUNK_DATA) {
      keep(remaining);
      if (remaining == 0) {
        phase = phase == BODY_BY_LENGTH ? DONE : CHUNK_END;
      }
    } else {
      /* The lines of the chunk framing are taken whole or not yet. */
      int32_t end = findLineEnd();
      if (end < 0) {
        break;
      }
      takeFramingLine(end);
    }
  }
  if (phase == DONE || phase == MALFORMED) {
    /* Whatever follows the end of the answer is not part of it. */
    filled = kept;
    return;
  }
  /* Bytes not yet taken apart move down next to the text, so the room for
   * the next piece is all that the text leaves free. */
  memmove(buffer + kept, buffer + next, (size_t)(filled - next));
  filled = kept + (filled - next);
}

void AnswerFraming::takeFramingLine(int32_t end) {
  const char *line = buffer + next;
  const char *lineEnd = buffer + end;
  bool empty = withoutCr(line, lineEnd) == line;
  next = end + 1;
  if (phase == CHUNK_SIZE) {
    if (!isChunkSizeLine(line, lineEnd)) {
      phase = MALFORMED;
      return;
    }
    remaining = leadingNumber(line, lineEnd, 16);
    phase = remaining == 0 ? TRAILER : CHUNK_DATA;
  } else if (phase == CHUNK_END) {
    /* A chunk runs exactly as long as its size line said. */
    phase = empty ? CHUNK_SIZE : MALFORMED;
  } else if (empty) {
    /* The empty line that ends the trailer ends the answer. */
    phase = DONE;
  }
}

void AnswerFraming::endHead() {
  /* Interim answers are dropped, so the head read always starts the text. */
  int32_t status = scanStatusCode(buffer, kept);
  if (status >= 100 && status <= 199) {
    /* An interim answer: the final one follows in its place. */
    kept = 0;
    lineStart = 0;
    return;
  }

  bool chunked = false;
  int64_t length = -1;
  const char *line = buffer;
  const char *end = buffer + kept;
  while (line < end) {
    const char *lineEnd = (const char *)memchr(line, '\n', (size_t)(end - line));
    const char *value;
    if ((value = fieldValue(line, lineEnd, "transfer-encoding:")) != NULL) {
      chunked = chunked || holdsWord(value, lineEnd, "chunked");
    } else if ((value = fieldValue(line, lineEnd, "content-length:")) != NULL) {
      length = leadingNumber(value, lineEnd, 10);
    }
    line = lineEnd + 1;
  }

  if (status == 204 || status == 304) {
    phase = DONE;
  } else if (chunked) {
    phase = CHUNK_SIZE;
  } else if (length >= 0) {
    remaining = length;
    phase = length == 0 ? DONE : BODY_BY_LENGTH;
  } else {
    phase = BODY_TO_CLOSE;
  }
}

void AnswerFraming::keep(int64_t limit) {
  int32_t n = filled - next;
  if (limit < n) {
    n = (int32_t)limit;
  }
  memmove(buffer + kept, buffer + next, (size_t)n);
  kept += n;
  next += n;
  if (phase != BODY_TO_CLOSE) {
    remaining -= n;
  }
}

int32_t AnswerFraming::findLineEnd() const {
  const char *end = (const char *)memchr(buffer + next, '\n', (size_t)(filled - next));
  return end != NULL ? (int32_t)(end - buffer) : -1;
}

int32_t scanStatusCode(const char *answer, int32_t count) {
  int32_t code = 0;
  int spaces = 0;
  for (int32_t i = 0; i < count; i++) {
    signed char c = (signed char)answer[i];
    if (spaces == 1 && c >= '0' && c <= '9') {
      /* Wraps modulo 2^32 like the 32-bit arithmetic it stands for. */
      code = (int32_t)((uint32_t)code * 10u + (uint32_t)(c - '0'));
      continue;
    }
    if (c == ' ') {
      spaces++;
    }
    if (spaces == 2 || c == '\n') {
      break;
    }
  }
  return code;
}
