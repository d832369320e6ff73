// Reading the backlight parameter out of the kernel command line.
//
// Pure text handling, no I/O: the caller owns the line and logs. Tokens and
// values are cut out of the line in place (a NUL is written after each), so
// the texts returned stay valid exactly as long as the line does.
#pragma once

#include <stdint.h>

namespace kestrel_lights {

// The kernel parameter that says how the backlight is driven.
constexpr char kBacklightKey[] = "backlight_pwm";
constexpr unsigned kBacklightKeyChars = sizeof kBacklightKey - 1;

// Returns the next token of the line at *cursor and moves *cursor past it, or
// returns nullptr (and leaves *cursor at the end) when no token is left.
// Tokens are separated by runs of spaces only; leading spaces are skipped; a
// tab or a newline is part of a token. The space ending the token is
// overwritten with a NUL.
char* next_cmdline_token(char** cursor);

// Returns true when the token's first characters are "backlight_pwm".
bool is_backlight_token(const char* token);

// Returns the value of a "key=value" token: the text after the first "="
// (further "=" directly after it skipped) up to the next "=" or the token's
// end, NUL-terminated in place. Returns nullptr when there is no "=" or no
// text after it.
char* parameter_value(char* token);

// What the value of "backlight_pwm" asks for.
struct BacklightMode {
  uint8_t enable;  // 1: the backlight is PWM-driven
  uint8_t invert;  // 1: the PWM output is inverted
};

// Returns the mode named by the value's first characters, case-sensitively:
// "yes" {1, 0}, "no" {0, 0}, "invert" {1, 1}, anything else {0, 0}.
BacklightMode backlight_mode(const char* value);

}  // namespace kestrel_lights
