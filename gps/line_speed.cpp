/*
 * Names termios speed codes through a linear table search.
 */
#include "gps/line_speed.h"

const baud_name baud_names[4] = {
    {"2400", B2400},
    {"4800", B4800},
    {"9600", B9600},
    {"115200", B115200},
};

const char* gps_speed_name(tcflag_t cflag) {
  // Left unmasked, other mode bits such as CS8 would defeat the comparison.
  const tcflag_t speed = cflag & CBAUD;
  for (const baud_name& row : baud_names)
    if (row.code == speed) return row.name;
  return "unknown";
}
