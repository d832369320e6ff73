// Writing JSON: one object at a time, members in the order added. Strings
// are escaped so that any bytes give valid JSON (bytes above 0x7F are taken
// as Latin-1); numbers are the shortest text that reads back as the same
// value. No I/O.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hal/text.h"

namespace kestrel_hal {

class JsonObject {
 public:
  JsonObject& addString(const char* key, const char* value);
  JsonObject& addString(const char* key, const char* value, size_t length);
  JsonObject& addString(const char* key, const Text& value) {
    return addString(key, value.data(), value.size());
  }
  JsonObject& addInt(const char* key, int64_t value);
  JsonObject& addUnsigned(const char* key, uint64_t value);
  // A number that is not finite becomes null.
  JsonObject& addDouble(const char* key, double value);
  // Shortest text that reads back as the same single-precision value.
  JsonObject& addFloat(const char* key, float value);
  JsonObject& addBool(const char* key, bool value);
  // `json` must already be a JSON value (an array or object built here).
  JsonObject& addRaw(const char* key, const Text& json);
  // The object, "{...}".
  Text str() const;

 private:
  void key(const char* key);
  Text body_;
};

// The quoted, escaped JSON string for `length` bytes of `text`.
Text jsonString(const char* text, size_t length);
Text jsonString(const char* text);
void appendJsonString(Text* out, const char* text, size_t length);
// Shortest round-trip decimal text of `value`, or "null" when not finite.
Text jsonNumber(double value);
Text jsonNumber(float value);

}  // namespace kestrel_hal
