// The probe's command line: tiltwatch i2cbus [loop]
#pragma once

// Converts the bus argument like atoi: optional leading white space and sign,
// then decimal digits; 0 when there are none. Returns the number; a number
// beyond the int range gives the nearest of INT_MIN and INT_MAX.
int parse_bus(const char* text);

// Returns true for loop mode: exactly two arguments (argc 3), the second
// exactly "loop". Any other second word or a third argument: false.
bool is_loop_mode(int argc, const char* const* argv);
