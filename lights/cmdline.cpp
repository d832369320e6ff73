/*
 * Splits a kernel command line into tokens and turns the backlight parameter's value into a mode.
 * Tokens and values are cut in place by writing NULs, so the caller's buffer must be writable and
 * outlive the returned pointers. A token must be cut before its value is taken.
 */
#include "lights/cmdline.h"

#include <string.h>

namespace kestrel_lights {

namespace {

constexpr char kTokenSeparator = ' ';
constexpr char kValueSeparator = '=';

// Value words, compared as prefixes in this order; the first match wins.
struct ModeWord {
  const char* word;
  BacklightMode mode;
};
constexpr ModeWord kModeWords[] = {
    {"yes", {1, 0}},
    {"no", {0, 0}},
    {"invert", {1, 1}},
};

}  // namespace

char* next_cmdline_token(char** cursor) {
  char* p = *cursor;
  while (*p == kTokenSeparator) ++p;
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char* token = p;
  while (*p != '\0' && *p != kTokenSeparator) ++p;
  if (*p != '\0') *p++ = '\0';
  *cursor = p;
  return token;
}

bool is_backlight_token(const char* token) {
  return strncmp(token, kBacklightKey, kBacklightKeyChars) == 0;
}

// Runs of '=' count as one and a later '=' ends the value: "a==b=c" gives "b", "a=" gives null.
char* parameter_value(char* token) {
  char* p = strchr(token, kValueSeparator);
  if (!p) return nullptr;
  while (*p == kValueSeparator) ++p;
  if (*p == '\0') return nullptr;
  char* value = p;
  while (*p != '\0' && *p != kValueSeparator) ++p;
  *p = '\0';
  return value;
}

BacklightMode backlight_mode(const char* value) {
  for (const ModeWord& w : kModeWords)
    if (strncmp(value, w.word, strlen(w.word)) == 0) return w.mode;
  return {0, 0};
}

}  // namespace kestrel_lights
