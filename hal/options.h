// The command line of kestrel-hal: what to drive and how.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hal/text.h"

namespace kestrel_hal {

enum class Command { None, Gps, Sensors, Lights };

// --prop KEY=VALUE as given: the key is the first keyLength bytes of
// `text`, the value what follows the "=".
struct Property {
  const char* text;
  size_t keyLength;
};

// Options that every command takes, before or after the command's name.
// The arguments they name are kept where they are, in argv.
struct CommonOptions {
  // Properties to set before any module is loaded, in command-line order
  // (development machine only: the stand-in's property store).
  List<Property> properties;
  // Module directories searched instead of the default (system/lib/hw beside
  // the platform library), in order (development machine only).
  List<const char*> moduleDirs;
  // Lowest priority of module log lines shown on standard error; 8 (silent)
  // shows none (development machine only: on the board the log is logcat's).
  int logPriority = 8;
  // One JSON object per line instead of text.
  bool json = false;
  bool help = false;
  bool version = false;  // --version: print the version and do nothing else
};

struct GpsOptions {
  double timeLimitSeconds = 0;  // 0: no limit
  int64_t count = -1;           // fixes to wait for; -1: until stopped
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
  const char* name = nullptr;
  List<uint32_t> colors;  // 0xAARRGGBB values to set, in order
  bool close = false;     // close the device at the end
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
  Text error;  // one line, without the program's name, when !ok
  Options options;
};

// Which options there are: all of them on a development machine; on the
// board not those that only the platform stand-in can do (--prop,
// --module-dir, --log-level).
enum class Offer { Development, Board };

// Parses argv (argv[0] is the program) with getopt_long; options may come
// before or after the command, "--" ends them. argv must outlive the
// result, which points into it. Never fails for --help or --version: the
// result is ok with common.help or common.version set and whatever command
// was named. On a bad command line the result is !ok with a message saying
// what was wrong. It may be called again (getopt is started afresh); argv
// is not reordered.
ParseResult parseCommandLine(int argc, const char* const* argv, Offer offer = Offer::Development);

// The help text of `command` (Command::None: the program's overview). Its
// first line lists the options of the command's own, OPTIONS standing for
// those of every command.
Text usage(Command command, Offer offer = Offer::Development);

// The options `command` takes ("time", "count", ...), in the parser's
// table order: with `own`, only those that not every command takes.
List<const char*> commandOptionNames(Command command, bool own, Offer offer = Offer::Development);

// The --version line.
Text versionText();

// Value conversions used by the parser, exposed for their tests. Each
// returns true and stores the value, or false (nothing stored) when the text
// is not entirely a valid value.

// "0".."255" in decimal: the framework's brightness, as the colour
// 0xFF000000 | b << 16 | b << 8 | b. "#AARRGGBB" (8 hex digits): as given.
bool parseLightValue(const char* text, uint32_t* color);
// A name (verbose, debug, info, warn, error, fatal, silent), its first
// letter, or the number 2..8, case-insensitive.
bool parseLogLevel(const char* text, int* priority);
// A finite decimal number above 0 and at most `max`.
bool parsePositive(const char* text, double max, double* value);
// A decimal integer from 0 to `max`.
bool parseCount(const char* text, int64_t max, int64_t* value);
// KEY=VALUE with a key of 1 to PROPERTY_KEY_MAX - 1 bytes and a value of at
// most PROPERTY_VALUE_MAX - 1; the value may be empty.
bool parseProperty(const char* text, Property* property);

}  // namespace kestrel_hal
