// Splitting one received NMEA line into its comma-separated fields, in place.
//
// Tokens are pointer pairs into the caller's line: nothing is copied or
// allocated and the line is never written. Both functions are exported by
// the module.
#pragma once

#include <stdint.h>

#include "host/hardware.h"

#ifdef __cplusplus
extern "C" {
#endif

// Most fields a line is split into; fields beyond it are dropped.
#define NMEA_MAX_TOKENS 20

// One field: [begin, end). Empty when begin == end. Valid as long as the line.
typedef struct nmea_token {
  const char* begin;
  const char* end;
} nmea_token;

typedef struct nmea_tokenizer {
  int32_t count;  // stored tokens, 0 to NMEA_MAX_TOKENS
  nmea_token tokens[NMEA_MAX_TOKENS];
} nmea_tokenizer;

// Splits [begin, end) into fields: a leading "$", a final LF or CR LF and a
// final "*hh" checksum (not verified) are left out first. Returns the number
// of stored tokens (0 to NMEA_MAX_TOKENS), also stored in t->count. Cannot
// fail; an empty range (or begin == end == nullptr) gives 0.
KESTREL_EXPORT int32_t nmea_tokenizer_init(nmea_tokenizer* t, const char* begin, const char* end);

// Returns the token at `index`, or the empty token (both pointers at one
// shared static "" string, so its first character reads as NUL) when index
// is negative or not below t->count.
KESTREL_EXPORT nmea_token nmea_tokenizer_get(const nmea_tokenizer* t, int32_t index);

#ifdef __cplusplus
}
#endif
