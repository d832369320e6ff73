#include "tools/tiltwatch/command_line.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int kLoopArgc = 3;
constexpr int kDecimal = 10;

}  // namespace

int parse_bus(const char* text) {
  // strtol accepts what atoi accepts and, unlike atoi, has a defined result
  // for numbers out of range: the board's 32-bit long saturates there, and
  // so do we on any host.
  const long value = strtol(text, nullptr, kDecimal);
  if (value > INT_MAX) {
    return INT_MAX;
  }
  if (value < INT_MIN) {
    return INT_MIN;
  }
  return static_cast<int>(value);
}

bool is_loop_mode(int argc, const char* const* argv) {
  return argc == kLoopArgc && strcmp(argv[2], "loop") == 0;
}
