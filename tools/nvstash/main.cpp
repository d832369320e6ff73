// i2c-nvstash: keeps a file in the board's I2C EEPROM.
#include "tools/nvstash/command_line.h"

int main(int argc, char** argv) { return run_command_line(argc, argv); }
