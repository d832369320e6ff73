// The i2c-nvstash command line: nvstash ACTION -f DEVICE ADDRESS.
#pragma once

#include "host/hardware.h"

extern "C" {
// Prints the safety warning to standard error and waits for the user's
// answer: one line read from the controlling terminal, never from standard
// input when that is a file or a pipe, so no byte of the data is taken. With
// no controlling terminal (a script, an init service) it returns at once.
KESTREL_EXPORT void warn(void);
}

// Prints the usage text and the system's I2C buses (from /proc/bus/i2c, when
// it can be read) to standard error.
void print_usage();

// Runs the tool on the program's arguments. Returns the exit status: 0 after
// "-v" or a command that succeeded; 1 for a bad command line, a device that
// cannot be opened or selected, or a command that failed.
int run_command_line(int argc, char** argv);
