// Text as gpsd's clients read it: JSON strings are Unicode, and the bytes
// the service quotes (a device's path, a client's request) are taken as
// UTF-8. Valid UTF-8 passes through as it is; a byte that starts no valid
// sequence reads as U+FFFD, the replacement character, one for each such
// byte. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel_gpsd {

constexpr uint32_t kReplacementCharacter = 0xfffd;

// The character that starts `text` (`length` > 0): its code point into
// *codePoint, and the bytes it takes. A byte that starts no well-formed
// sequence (a continuation byte, a sequence cut short, an overlong form, a
// surrogate, a code point above U+10FFFF) takes one byte and reads as
// U+FFFD.
size_t readUtf8(const char* text, size_t length, uint32_t* codePoint);

// The longest text jsonCharacter() writes for one character ("\u001f").
constexpr size_t kMaxJsonCharacterBytes = 6;

// Writes the character that starts `text` (`length` > 0) as it goes inside
// a JSON string: '"' and '\' escaped, control characters as \n, \r, \t, \b,
// \f or \u00XX (and DEL as \u007f), other characters as their UTF-8, and a
// byte that starts no valid sequence as U+FFFD's. Returns the bytes written
// into `out` (room for kMaxJsonCharacterBytes); *taken is how many of
// `text` it stood for.
size_t jsonCharacter(const char* text, size_t length, char* out, size_t* taken);

// Whether a JSON string's body as written (between its quotes, with its
// escapes, \u and surrogate pairs included) reads as the same characters as
// `text`, a C string taken as UTF-8. Each side reads an invalid byte (and
// the body a lone surrogate) as U+FFFD, so a client that sends back a
// string the service wrote gets a match.
bool jsonStringMatches(const char* body, size_t length, const char* text);

}  // namespace kestrel_gpsd
