// The GPS module's NMEA tokenizer on any line, asked for any token index,
// through the module's exported functions.
//
// Input: the line, exactly as many bytes as given (so that a read past its
// end is caught). Its first four bytes, read as a signed 32-bit number, are
// also asked for as an index, beside every index around the stored tokens
// and the extremes. The fields are checked against a plain splitter written
// from the tokenizer's rules: leading "$", final LF or CR LF, final "*hh",
// then fields between commas, at most NMEA_MAX_TOKENS of them.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <limits>
#include <vector>

#include "fuzz/check.h"
#include "gps/nmea_tokenizer.h"

namespace {

struct Field {
  size_t begin, end;  // offsets into the line
};

std::vector<Field> referenceFields(const char* line, size_t size) {
  size_t b = 0, e = size;
  if (b < e && line[b] == '$') ++b;
  if (b < e && line[e - 1] == '\n') {
    --e;
    if (b < e && line[e - 1] == '\r') --e;
  }
  if (e - b >= 3 && line[e - 3] == '*') e -= 3;
  std::vector<Field> fields;
  size_t start = b;
  while (start < e) {
    size_t stop = start;
    while (stop < e && line[stop] != ',') ++stop;
    if (fields.size() < NMEA_MAX_TOKENS) fields.push_back({start, stop});
    start = stop < e ? stop + 1 : e;
  }
  return fields;
}

const char* g_empty = nullptr;  // where the first empty token pointed

void checkEmpty(nmea_token t, int32_t index) {
  FUZZ_CHECK(t.begin == t.end && t.begin != nullptr && *t.begin == '\0',
             "index %d out of range gave a token that is not the empty one", index);
  if (!g_empty) g_empty = t.begin;
  FUZZ_CHECK(t.begin == g_empty, "index %d gave an empty token of its own", index);
}

void checkIndex(const nmea_tokenizer& t, const char* line, const std::vector<Field>& fields,
                int32_t index) {
  const nmea_token token = nmea_tokenizer_get(&t, index);
  if (index < 0 || index >= static_cast<int32_t>(fields.size())) {
    checkEmpty(token, index);
    return;
  }
  const Field& f = fields[static_cast<size_t>(index)];
  FUZZ_CHECK(token.begin == line + f.begin && token.end == line + f.end,
             "token %d is [%td, %td), expected [%zu, %zu)", index, token.begin - line,
             token.end - line, f.begin, f.end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* line = reinterpret_cast<const char*>(data);
  nmea_tokenizer t;
  memset(&t, 0xA5, sizeof t);
  const int32_t count = nmea_tokenizer_init(&t, line, line + size);
  const std::vector<Field> fields = referenceFields(line, size);
  FUZZ_CHECK(count == static_cast<int32_t>(fields.size()), "count %d, expected %zu", count,
             fields.size());
  FUZZ_CHECK(t.count == count, "t.count %d, returned %d", t.count, count);

  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  for (int32_t index = -2; index <= NMEA_MAX_TOKENS + 2; ++index) checkIndex(t, line, fields, index);
  for (int32_t index : {kMin, kMin + 1, kMax - 1, kMax}) checkIndex(t, line, fields, index);
  if (size >= sizeof(int32_t)) {
    int32_t index;
    memcpy(&index, data, sizeof index);
    checkIndex(t, line, fields, index);
  }

  // Nothing in the line: no tokens at all, also from a null range.
  nmea_tokenizer none;
  FUZZ_CHECK(nmea_tokenizer_init(&none, nullptr, nullptr) == 0 && none.count == 0,
             "an empty range gave tokens");
  checkEmpty(nmea_tokenizer_get(&none, 0), 0);
  return 0;
}
