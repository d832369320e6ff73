// Names of the receiver line's speeds, for the log line that reports the
// opened device. Pure logic.
#pragma once

#include <termios.h>

struct baud_name {
  const char* name;  // "9600"
  speed_t code;      // B9600
};

// The four speeds a GPS receiver's line is named with, looked up from the top.
extern const baud_name baud_names[4];

// Returns the name of the speed held in the speed bits (CBAUD) of the
// control modes `cflag`, or "unknown" for a speed outside baud_names.
const char* gps_speed_name(tcflag_t cflag);
