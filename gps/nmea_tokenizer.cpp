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

  int32_t count = 0;
  while (p < q) {
    const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(q - p)));
    const char* field_end = comma ? comma : q;
    if (count < NMEA_MAX_TOKENS) {
      t->tokens[count].begin = p;
      t->tokens[count].end = field_end;
      ++count;
    }
    p = comma ? comma + 1 : q;
  }
  t->count = count;
  return count;
}

nmea_token nmea_tokenizer_get(const nmea_tokenizer* t, int32_t index) {
  if (index < 0 || index >= t->count) return nmea_token{kEmptyField, kEmptyField};
  return t->tokens[index];
}

}  // extern "C"
