#include "gps/nmea_tokenizer.h"

#include <string.h>

namespace {

// The empty token points here: its first character reads as NUL, which the
// decoder relies on when it tests a status or mode character unchecked.
constexpr char kEmptyField[] = "";

}  // namespace

extern "C" {

int32_t nmea_tokenizer_init(nmea_tokenizer* t, const char* begin, const char* end) {
  const char* p = begin;
  const char* q = end;

  if (p < q && *p == '$') ++p;
  if (p < q && q[-1] == '\n') {
    --q;
    if (p < q && q[-1] == '\r') --q;
  }
  // "*hh": the checksum is neither checked nor required.
  if (q - p >= 3 && q[-3] == '*') q -= 3;

  // One pass over the characters: fields are a few characters long, too
  // short for a library search to pay off. Fields beyond the last stored one
  // are not looked at, and a final comma opens no empty field.
  int32_t count = 0;
  const char* field = p;
  for (; p < q && count < NMEA_MAX_TOKENS; ++p) {
    if (*p != ',') continue;
    t->tokens[count].begin = field;
    t->tokens[count].end = p;
    ++count;
    field = p + 1;
  }
  if (field < q && count < NMEA_MAX_TOKENS) {
    t->tokens[count].begin = field;
    t->tokens[count].end = q;
    ++count;
  }
  t->count = count;
  return count;
}

nmea_token nmea_tokenizer_get(const nmea_tokenizer* t, int32_t index) {
  if (index < 0 || index >= t->count) return nmea_token{kEmptyField, kEmptyField};
  return t->tokens[index];
}

}  // extern "C"
