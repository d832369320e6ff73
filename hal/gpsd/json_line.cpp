/*
 * Builds a JSON object piece by piece in a fixed buffer, and formats times as text. Every write
 * goes through put, which remembers an overflow, so a chain of calls needs only one check, at
 * finish. Commas hang on valueBefore_: a value or a closing bracket sets it, an opening bracket or
 * a key clears it. Nothing checks the nesting; the caller must match each open call with its
 * close, and finish closes the outermost object.
 */
#include "hal/gpsd/json_line.h"

#include <inttypes.h>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "hal/gpsd/utf8.h"

namespace kestrel_gpsd {
namespace {

constexpr int64_t kMsPerSecond = 1000;

}  // namespace

JsonLine::JsonLine(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

void JsonLine::put(const char* bytes, size_t length) {
  // length_ never exceeds capacity_, so the subtraction cannot wrap. After one piece is refused,
  // shorter ones are too, so no text with a gap in it is passed off as whole.
  if (overflowed_ || length > capacity_ - length_) {
    overflowed_ = true;
    return;
  }
  memcpy(buffer_ + length_, bytes, length);
  length_ += length;
}

void JsonLine::separate() {
  if (valueBefore_) put(',');
}

JsonLine& JsonLine::open(const char* cls) {
  put('{');
  valueBefore_ = false;
  return key("class").string(cls);
}

JsonLine& JsonLine::openObject() {
  separate();
  put('{');
  valueBefore_ = false;
  return *this;
}

JsonLine& JsonLine::openList(const char* name) {
  key(name);
  put('[');
  valueBefore_ = false;
  return *this;
}

JsonLine& JsonLine::closeObject() {
  put('}');
  valueBefore_ = true;
  return *this;
}

JsonLine& JsonLine::closeList() {
  put(']');
  valueBefore_ = true;
  return *this;
}

JsonLine& JsonLine::key(const char* name) {
  separate();
  string(name);
  put(':');
  // string() has just set the flag for the name; left set, it would make raw() or openObject() put
  // a comma after the colon.
  valueBefore_ = false;
  return *this;
}

JsonLine& JsonLine::string(const char* text, size_t length) {
  put('"');
  for (size_t i = 0; i < length;) {
    char character[kMaxJsonCharacterBytes];
    size_t taken = 0;
    put(character, jsonCharacter(text + i, length - i, character, &taken));
    i += taken;
  }
  put('"');
  valueBefore_ = true;
  return *this;
}

JsonLine& JsonLine::string(const char* text) { return string(text, strlen(text)); }

JsonLine& JsonLine::integer(int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters and the NUL.
  char digits[24];
  const int n = snprintf(digits, sizeof digits, "%" PRId64, value);
  put(digits, static_cast<size_t>(n));
  valueBefore_ = true;
  return *this;
}

JsonLine& JsonLine::boolean(bool value) {
  if (value) {
    put("true", 4);
  } else {
    put("false", 5);
  }
  valueBefore_ = true;
  return *this;
}

JsonLine& JsonLine::raw(const char* json, size_t length) {
  separate();
  put(json, length);
  valueBefore_ = true;
  return *this;
}

size_t JsonLine::finish() {
  put("}\n", 2);
  return overflowed_ ? 0 : length_;
}

size_t formatIsoTime(int64_t ms, char* out) {
  // Floor division, so that a time before 1970 counts back from midnight.
  int64_t seconds = ms / kMsPerSecond;
  int64_t rest = ms % kMsPerSecond;
  // For -1 ms, rest goes from -1 to 999 and seconds from 0 to -1: 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += kMsPerSecond;
    seconds -= 1;
  }
  const time_t t = static_cast<time_t>(seconds);
  tm broken;
  // The comparison catches seconds that a narrower time_t cannot hold.
  if (static_cast<int64_t>(t) != seconds || gmtime_r(&t, &broken) == nullptr) return 0;
  const int n = snprintf(out, kIsoTimeBytes, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                         broken.tm_year + 1900, broken.tm_mon + 1, broken.tm_mday, broken.tm_hour,
                         broken.tm_min, broken.tm_sec, static_cast<int>(rest));
  return n > 0 && static_cast<size_t>(n) < kIsoTimeBytes ? static_cast<size_t>(n) : 0;
}

}  // namespace kestrel_gpsd
