// The command line of kestrel-hal: what to drive and how.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrel_hal {

enum class Command { None, Gps, Sensors, Lights };

// Options that every command takes, before or after the command's name.
struct CommonOptions {
  // Properties to set before any module is loaded, in command-line order.
  std::vector<std::pair<std::string, std::string>> properties;
  // Module directories searched instead of the default (system/lib/hw beside
  // the platform library), in order.
  std::vector<std::string> moduleDirs;
  // Lowest priority of module log lines shown on standard error; 8 (silent)
  // shows none.
  int logPriority = 8;
  // One JSON object per line instead of text.
  bool json = false;
  bool help = false;
  bool version = false;  // --version: print the version and do nothing else
};

struct GpsOptions {
  double timeLimitSeconds = 0;  // 0: no limit
  bool nmea = false;            // also print every sentence
  bool gpsdJson = false;        // gpsd's TPV and SKY objects in place of the usual output
  int gpsdListenPort = -1;      // serve gpsd's clients on 127.0.0.1 (0: any free port); -1: no
};

struct SensorsOptions {
  // The requested rate; the default is the framework's "normal" rate.
  double rateHz = 5;
  bool rateGiven = false;
  int64_t count = -1;           // events to print; -1: until stopped
  double timeLimitSeconds = 0;  // 0: no limit
};

struct LightsOptions {
  std::string name;
  std::vector<uint32_t> colors;  // 0xAARRGGBB values to set, in order
  bool close = false;            // close the device at the end
};

struct Options {
  Command command = Command::None;
  CommonOptions common;
  GpsOptions gps;
  SensorsOptions sensors;
  LightsOptions lights;
};

struct ParseResult {
  bool ok = false;
  std::string error;  // one line, without the program's name, when !ok
  Options options;
};

// Parses argv (argv[0] is the program). Never fails for --help or
// --version: the result is ok with common.help or common.version set and
// whatever command was named. On a bad
// command line the result is !ok with a message saying what was wrong.
ParseResult parseCommandLine(int argc, const char* const* argv);

// The help text of `command` (Command::None: the program's overview).
std::string usage(Command command);

// The --version line.
std::string versionText();

// Value conversions used by the parser, exposed for their tests. Each
// returns true and stores the value, or false (nothing stored) when the text
// is not entirely a valid value.

// "0".."255" in decimal: the framework's brightness, as the colour
// 0xFF000000 | b << 16 | b << 8 | b. "#AARRGGBB" (8 hex digits): as given.
bool parseLightValue(const std::string& text, uint32_t* color);
// A name (verbose, debug, info, warn, error, fatal, silent), its first
// letter, or the number 2..8, case-insensitive.
bool parseLogLevel(const std::string& text, int* priority);
// A finite decimal number above 0 and at most `max`.
bool parsePositive(const std::string& text, double max, double* value);
// A decimal integer from 0 to `max`.
bool parseCount(const std::string& text, int64_t max, int64_t* value);
// KEY=VALUE with a non-empty key; the value may be empty.
bool parseProperty(const std::string& text, std::pair<std::string, std::string>* property);

}  // namespace kestrel_hal
