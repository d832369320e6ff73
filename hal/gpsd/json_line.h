// One JSON object written into a fixed buffer that the caller owns: the
// objects the gpsd service answers its clients with. Nothing allocates; an
// object that does not fit is reported, never cut silently.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel_gpsd {

class JsonLine {
 public:
  // Writes into `buffer`, which holds `capacity` bytes.
  JsonLine(char* buffer, size_t capacity);

  // '{', then "class":"NAME" as the first member.
  JsonLine& open(const char* cls);
  // '{' or '[' for a nested object or list; the matching end.
  JsonLine& openObject();
  JsonLine& openList(const char* key);
  JsonLine& closeObject();
  JsonLine& closeList();

  // A member's name, then its value.
  JsonLine& key(const char* name);
  // `text` taken as UTF-8 (utf8.h): valid characters as they are, a byte
  // that starts none as U+FFFD.
  JsonLine& string(const char* text, size_t length);
  JsonLine& string(const char* text);
  JsonLine& integer(int64_t value);
  JsonLine& boolean(bool value);
  // A value that is JSON already (an object built elsewhere).
  JsonLine& raw(const char* json, size_t length);

  // Ends the object with '}' and a line feed. Returns its length, or 0 when
  // it did not fit in the buffer (its contents are then not to be used).
  size_t finish();

 private:
  void put(const char* bytes, size_t length);
  void put(char c) { put(&c, 1); }
  void separate();  // ',' between two members or items

  char* buffer_;
  size_t capacity_;
  size_t length_ = 0;
  bool overflowed_ = false;
  bool valueBefore_ = false;  // a member or item was written at this level
};

// Milliseconds since 1970 as "YYYY-MM-DDTHH:MM:SS.mmmZ" into `out`, which
// holds at least kIsoTimeBytes. Returns the length (without the NUL), or 0
// when the time cannot be broken down on this system.
constexpr size_t kIsoTimeBytes = 32;
size_t formatIsoTime(int64_t ms, char* out);

}  // namespace kestrel_gpsd
