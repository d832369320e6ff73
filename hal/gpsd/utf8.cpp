/*
 * Decodes UTF-8 and JSON string escapes one character at a time. Bad input never fails: it reads
 * as U+FFFD and still uses up at least one byte, so loops over it end. readUtf8() is the base:
 * readJsonCharacter() hands it whatever does not start with a backslash, and jsonCharacter() uses
 * it to tell whole sequences from stray bytes. jsonStringMatches() walks two strings with these
 * decoders and compares code points, so different spellings of one character are equal.
 */
#include "hal/gpsd/utf8.h"

#include <cstring>

namespace kestrel_gpsd {
namespace {

const char kHex[] = "0123456789abcdef";
const char kReplacementUtf8[] = "\xef\xbf\xbd";

bool isContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `text` (length checked by the caller); -1 if any is not one.
long hex4(const char* text) {
  // Built digit by digit: "00e9" gives 0, 0, 14, then 14 * 16 + 9 = 233.
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hexValue(text[i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

bool isHighSurrogate(long c) { return c >= 0xd800 && c <= 0xdbff; }
bool isLowSurrogate(long c) { return c >= 0xdc00 && c <= 0xdfff; }

// One character of a JSON string's body, escapes read: its code point, and
// the bytes it takes.
size_t readJsonCharacter(const char* body, size_t length, uint32_t* codePoint) {
  if (body[0] != '\\') return readUtf8(body, length, codePoint);
  if (length < 2) {
    *codePoint = kReplacementCharacter;
    return 1;
  }
  switch (body[1]) {
    case 'b': *codePoint = '\b'; return 2;
    case 'f': *codePoint = '\f'; return 2;
    case 'n': *codePoint = '\n'; return 2;
    case 'r': *codePoint = '\r'; return 2;
    case 't': *codePoint = '\t'; return 2;
    case 'u': break;
    // A quote, a backslash or a slash stands for itself.
    default: *codePoint = static_cast<unsigned char>(body[1]); return 2;
  }
  const long unit = length >= 6 ? hex4(body + 2) : -1;
  if (unit < 0) {
    *codePoint = kReplacementCharacter;
    return 2;
  }
  if (isHighSurrogate(unit) && length >= 12 && body[6] == '\\' && body[7] == 'u') {
    const long low = hex4(body + 8);
    if (isLowSurrogate(low)) {
      *codePoint = static_cast<uint32_t>(0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
      return 12;
    }
  }
  // A surrogate without its other half stands for no character.
  *codePoint = isHighSurrogate(unit) || isLowSurrogate(unit) ? kReplacementCharacter
                                                             : static_cast<uint32_t>(unit);
  return 6;
}

}  // namespace

size_t readUtf8(const char* text, size_t length, uint32_t* codePoint) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  const unsigned char c = s[0];
  *codePoint = kReplacementCharacter;
  if (c < 0x80) {
    *codePoint = c;
    return 1;
  }
  // The lead byte gives the length and the range the second byte must be
  // in (which rules out overlong forms, surrogates and values past
  // U+10FFFF); later bytes are any continuation byte.
  size_t n;
  unsigned char low = 0x80, high = 0xbf;
  uint32_t value;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    value = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    value = c & 0x0f;
    // E0 80 80 would be an overlong NUL, and ED A0 80 the surrogate U+D800.
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    value = c & 0x07;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 1;
  }
  // The length is tested first, so that s[1] is not read past the end.
  if (length < n || s[1] < low || s[1] > high) return 1;
  // Each byte adds six bits: for E2 82 AC the value goes from 2 to 0x82 to 0x20ac.
  for (size_t i = 1; i < n; ++i) {
    if (!isContinuation(s[i])) return 1;
    value = value << 6 | (s[i] & 0x3f);
  }
  *codePoint = value;
  return n;
}

size_t jsonCharacter(const char* text, size_t length, char* out, size_t* taken) {
  const unsigned char c = static_cast<unsigned char>(text[0]);
  *taken = 1;
  switch (c) {
    case '"': memcpy(out, "\\\"", 2); return 2;
    case '\\': memcpy(out, "\\\\", 2); return 2;
    case '\n': memcpy(out, "\\n", 2); return 2;
    case '\r': memcpy(out, "\\r", 2); return 2;
    case '\t': memcpy(out, "\\t", 2); return 2;
    case '\b': memcpy(out, "\\b", 2); return 2;
    case '\f': memcpy(out, "\\f", 2); return 2;
    default: break;
  }
  if (c < 0x20 || c == 0x7f) {
    const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
    memcpy(out, escaped, sizeof escaped);
    return sizeof escaped;
  }
  uint32_t codePoint;
  const size_t n = readUtf8(text, length, &codePoint);
  *taken = n;
  // The test is on the bytes taken, not on the code point: a genuine U+FFFD in the text takes
  // three bytes and is copied as it is.
  if (n == 1 && c >= 0x80) {
    memcpy(out, kReplacementUtf8, 3);
    return 3;
  }
  memcpy(out, text, n);
  return n;
}

bool jsonStringMatches(const char* body, size_t length, const char* text) {
  const size_t textLength = strlen(text);
  size_t i = 0, j = 0;
  while (i < length && j < textLength) {
    uint32_t fromBody, fromText;
    i += readJsonCharacter(body + i, length - i, &fromBody);
    j += readUtf8(text + j, textLength - j, &fromText);
    if (fromBody != fromText) return false;
  }
  // Both must end together: a prefix is no match, two empty strings are.
  return i == length && j == textLength;
}

}  // namespace kestrel_gpsd
