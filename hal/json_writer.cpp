#include "hal/json_writer.h"

#include <stdio.h>
#include <stdlib.h>

namespace kestrel_hal {
namespace {

// Significant digits that always read back as the same value.
constexpr int kDoubleDigits = 17;
constexpr int kFloatDigits = 9;

// A JSON reader takes a number as a double; a float is that double,
// narrowed. (The board's C library, API level 19, has no strtof.)
double readBack(const char* text, double) { return strtod(text, nullptr); }
float readBack(const char* text, float) { return static_cast<float>(strtod(text, nullptr)); }

// The shortest decimal text that reads back as `value`: the fewest
// significant digits that do, written plainly ("100", "0.001") or with an
// exponent ("1e+21", "1.5e-07"), whichever is shorter, plainly on a tie.
template <typename T>
Text shortestNumber(T value, int maxDigits) {
  if (!__builtin_isfinite(value)) return Text("null");
  if (value == 0) return Text(__builtin_signbit(value) ? "-0" : "0");
  // The fewest digits that read back, found by halving: a conversion
  // correctly rounded to p digits that reads back still does with p + 1.
  char scientific[48];
  int low = 1, high = maxDigits;
  while (low < high) {
    const int digits = (low + high) / 2;
    snprintf(scientific, sizeof scientific, "%.*e", digits - 1, static_cast<double>(value));
    if (readBack(scientific, value) == value) {
      high = digits;
    } else {
      low = digits + 1;
    }
  }
  snprintf(scientific, sizeof scientific, "%.*e", low - 1, static_cast<double>(value));
  // "-d.ddde-XX": the sign, the digits and the exponent.
  const char* p = scientific;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[32];
  size_t n = 0;
  for (; *p && *p != 'e' && n < sizeof digits; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  const int exponent = *p == 'e' ? atoi(p + 1) : 0;

  Text exp;
  if (negative) exp.append('-');
  exp.append(digits[0]);
  if (n > 1) exp.append('.').append(digits + 1, n - 1);
  exp.appendf("e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);

  Text plain;
  if (negative) plain.append('-');
  if (exponent < 0) {
    plain.append("0.");
    for (int i = -1; i > exponent; --i) plain.append('0');
    plain.append(digits, n);
  } else if (static_cast<size_t>(exponent) + 1 >= n) {
    plain.append(digits, n);
    for (size_t i = n; i < static_cast<size_t>(exponent) + 1; ++i) plain.append('0');
  } else {
    plain.append(digits, static_cast<size_t>(exponent) + 1)
        .append('.')
        .append(digits + exponent + 1, n - static_cast<size_t>(exponent) - 1);
  }
  return plain.size() <= exp.size() ? plain.take() : exp.take();
}

}  // namespace

void appendJsonString(Text* out, const char* text, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  out->append('"');
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
          out->append(escaped, sizeof escaped);
        } else {
          out->append(static_cast<char>(c));
        }
    }
  }
  out->append('"');
}

Text jsonString(const char* text, size_t length) {
  Text out;
  appendJsonString(&out, text, length);
  return out;
}

Text jsonString(const char* text) { return jsonString(text, text ? strlen(text) : 0); }

Text jsonNumber(double value) { return shortestNumber(value, kDoubleDigits); }
Text jsonNumber(float value) { return shortestNumber(value, kFloatDigits); }

void JsonObject::key(const char* key) {
  if (!body_.empty()) body_.append(',');
  appendJsonString(&body_, key, strlen(key));
  body_.append(':');
}

JsonObject& JsonObject::addString(const char* k, const char* value) {
  return addString(k, value, value ? strlen(value) : 0);
}

JsonObject& JsonObject::addString(const char* k, const char* value, size_t length) {
  key(k);
  appendJsonString(&body_, value, length);
  return *this;
}

JsonObject& JsonObject::addInt(const char* k, int64_t value) {
  key(k);
  body_.appendInt(value);
  return *this;
}

JsonObject& JsonObject::addUnsigned(const char* k, uint64_t value) {
  key(k);
  body_.appendUnsigned(value);
  return *this;
}

JsonObject& JsonObject::addDouble(const char* k, double value) {
  key(k);
  body_.append(jsonNumber(value));
  return *this;
}

JsonObject& JsonObject::addFloat(const char* k, float value) {
  key(k);
  body_.append(jsonNumber(value));
  return *this;
}

JsonObject& JsonObject::addBool(const char* k, bool value) {
  key(k);
  body_.append(value ? "true" : "false");
  return *this;
}

JsonObject& JsonObject::addRaw(const char* k, const Text& json) {
  key(k);
  body_.append(json);
  return *this;
}

Text JsonObject::str() const {
  Text out;
  out.append('{').append(body_).append('}');
  return out;
}

}  // namespace kestrel_hal
