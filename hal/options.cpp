#include "hal/options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/log.h"
#include "host/properties.h"

namespace kestrel_hal {
namespace {

// Longest time limit accepted: a day, far beyond any demonstration, and
// small enough that the deadline arithmetic in milliseconds cannot overflow.
constexpr double kMaxTimeLimitSeconds = 86400;
// A rate above 1 GHz would be a period under one nanosecond.
constexpr double kMaxRateHz = 1e9;
constexpr int64_t kMaxCount = INT64_C(1000000000000);
constexpr int64_t kMaxPort = 65535;
constexpr int kBrightnessMax = 255;
constexpr uint32_t kOpaque = 0xFF000000u;

struct LevelName {
  const char* name;
  int priority;
};
constexpr LevelName kLevels[] = {
    {"verbose", ANDROID_LOG_VERBOSE}, {"debug", ANDROID_LOG_DEBUG}, {"info", ANDROID_LOG_INFO},
    {"warn", ANDROID_LOG_WARN},       {"error", ANDROID_LOG_ERROR}, {"fatal", ANDROID_LOG_FATAL},
    {"silent", ANDROID_LOG_SILENT},
};

bool equalsIgnoringCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Walks argv. Options take their value either as the next argument or
// after "=" in the same one.
class Parser {
 public:
  Parser(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

  ParseResult run() {
    ParseResult result;
    Options& o = result.options;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (index_ = 1; index_ < argc_; ++index_) {
      std::string arg = argv_[index_];
      if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
        if (o.command == Command::None) {
          if (!setCommand(arg, &o)) return fail(result, "unknown command '" + arg + "'");
        } else {
          positional.push_back(arg);
        }
        continue;
      }
      if (arg == "--") {
        optionsEnded = true;
        continue;
      }
      std::string name = arg;
      value_.clear();
      hasInlineValue_ = false;
      size_t eq = arg.find('=');
      if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
        name = arg.substr(0, eq);
        value_ = arg.substr(eq + 1);
        hasInlineValue_ = true;
      }
      std::string error;
      if (!option(name, &o, &error)) return fail(result, error);
    }
    if (o.common.help || o.common.version) {
      result.ok = true;
      return result;
    }
    if (o.command == Command::None) return fail(result, "no command given (gps, sensors or lights)");
    if (o.command == Command::Lights) {
      if (positional.empty()) return fail(result, "lights: no light name given");
      o.lights.name = positional[0];
      for (size_t i = 1; i < positional.size(); ++i) {
        uint32_t color = 0;
        if (!parseLightValue(positional[i], &color)) {
          return fail(result, "lights: '" + positional[i] +
                                  "' is neither a brightness from 0 to 255 nor a colour #AARRGGBB");
        }
        o.lights.colors.push_back(color);
      }
    } else if (!positional.empty()) {
      return fail(result, commandName(o.command) + ": unexpected argument '" + positional[0] + "'");
    }
    if (o.gps.gpsdJson && (o.common.json || o.gps.nmea)) {
      return fail(result, std::string("gps: --gpsd-json prints gpsd's objects only; it excludes ") +
                              (o.common.json ? "--json" : "--nmea"));
    }
    result.ok = true;
    return result;
  }

 private:
  // The message stays one line whatever was typed: a control character in
  // an argument it quotes is shown as \xNN.
  static ParseResult& fail(ParseResult& result, const std::string& error) {
    result.ok = false;
    result.error.clear();
    for (char ch : error) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7f) {
        char escaped[5];
        snprintf(escaped, sizeof escaped, "\\x%02x", c);
        result.error += escaped;
      } else {
        result.error += ch;
      }
    }
    return result;
  }

  static std::string commandName(Command c) {
    switch (c) {
      case Command::Gps: return "gps";
      case Command::Sensors: return "sensors";
      case Command::Lights: return "lights";
      case Command::None: break;
    }
    return "";
  }

  static bool setCommand(const std::string& word, Options* o) {
    if (word == "gps") o->command = Command::Gps;
    else if (word == "sensors") o->command = Command::Sensors;
    else if (word == "lights") o->command = Command::Lights;
    else return false;
    return true;
  }

  // Takes the option's value: after "=", else the next argument.
  bool takeValue(const std::string& name, std::string* value, std::string* error) {
    if (hasInlineValue_) {
      *value = value_;
      return true;
    }
    if (index_ + 1 >= argc_) {
      *error = name + " needs a value";
      return false;
    }
    *value = argv_[++index_];
    return true;
  }

  bool noValue(const std::string& name, std::string* error) {
    if (!hasInlineValue_) return true;
    *error = name + " takes no value";
    return false;
  }

  // Applies one option. False with `error` set when it is unknown here or
  // its value is bad.
  bool option(const std::string& name, Options* o, std::string* error) {
    std::string v;
    if (name == "-h" || name == "--help") {
      o->common.help = true;
      return noValue(name, error);
    }
    if (name == "--version") {
      o->common.version = true;
      return noValue(name, error);
    }
    if (name == "--json") {
      o->common.json = true;
      return noValue(name, error);
    }
    if (name == "--prop") {
      if (!takeValue(name, &v, error)) return false;
      std::pair<std::string, std::string> property;
      if (!parseProperty(v, &property)) {
        *error = "--prop wants KEY=VALUE with a key of 1 to " +
                 std::to_string(PROPERTY_KEY_MAX - 1) + " characters and a value of at most " +
                 std::to_string(PROPERTY_VALUE_MAX - 1) + ": '" + v + "'";
        return false;
      }
      o->common.properties.push_back(property);
      return true;
    }
    if (name == "--module-dir") {
      if (!takeValue(name, &v, error)) return false;
      if (v.empty()) {
        *error = "--module-dir needs a directory";
        return false;
      }
      o->common.moduleDirs.push_back(v);
      return true;
    }
    if (name == "--log-level") {
      if (!takeValue(name, &v, error)) return false;
      if (!parseLogLevel(v, &o->common.logPriority)) {
        *error = "--log-level wants verbose, debug, info, warn, error, fatal or silent: '" + v + "'";
        return false;
      }
      return true;
    }
    if (name == "--time" &&
        (o->command == Command::Gps || o->command == Command::Sensors)) {
      if (!takeValue(name, &v, error)) return false;
      double* target = o->command == Command::Gps ? &o->gps.timeLimitSeconds
                                                  : &o->sensors.timeLimitSeconds;
      if (!parsePositive(v, kMaxTimeLimitSeconds, target)) {
        *error = "--time wants a number of seconds above 0 and at most 86400: '" + v + "'";
        return false;
      }
      return true;
    }
    if (name == "--nmea" && o->command == Command::Gps) {
      o->gps.nmea = true;
      return noValue(name, error);
    }
    if (name == "--gpsd-json" && o->command == Command::Gps) {
      o->gps.gpsdJson = true;
      return noValue(name, error);
    }
    if (name == "--gpsd-listen" && o->command == Command::Gps) {
      if (!takeValue(name, &v, error)) return false;
      int64_t port = 0;
      if (!parseCount(v, kMaxPort, &port)) {
        *error = "--gpsd-listen wants a port from 0 (any free one) to 65535: '" + v + "'";
        return false;
      }
      o->gps.gpsdListenPort = static_cast<int>(port);
      return true;
    }
    if (name == "--rate" && o->command == Command::Sensors) {
      if (!takeValue(name, &v, error)) return false;
      if (!parsePositive(v, kMaxRateHz, &o->sensors.rateHz)) {
        *error = "--rate wants a rate in Hz above 0: '" + v + "'";
        return false;
      }
      o->sensors.rateGiven = true;
      return true;
    }
    if (name == "--count" && o->command == Command::Sensors) {
      if (!takeValue(name, &v, error)) return false;
      if (!parseCount(v, kMaxCount, &o->sensors.count)) {
        *error = "--count wants a whole number of events, 0 or more: '" + v + "'";
        return false;
      }
      return true;
    }
    if (name == "--close" && o->command == Command::Lights) {
      o->lights.close = true;
      return noValue(name, error);
    }
    std::string where = o->command == Command::None ? "" : commandName(o->command) + ": ";
    *error = where + "unknown option '" + name + "'";
    return false;
  }

  int argc_;
  const char* const* argv_;
  int index_ = 1;
  std::string value_;
  bool hasInlineValue_ = false;
};

constexpr char kCommonHelp[] =
    "Options for every command:\n"
    "  --prop KEY=VALUE   set a system property before the module is loaded\n"
    "                     (repeatable; ro.hardware=kestrelm unless given)\n"
    "  --module-dir DIR   look for modules in DIR (repeatable; default: system/lib/hw\n"
    "                     beside the platform library)\n"
    "  --log-level LEVEL  show the modules' log lines from LEVEL up on standard error:\n"
    "                     verbose, debug, info, warn, error, fatal, silent (default)\n"
    "  --json             print one JSON object per line instead of text\n"
    "  -h, --help         show this help\n"
    "  --version          show the version\n";

}  // namespace

ParseResult parseCommandLine(int argc, const char* const* argv) {
  return Parser(argc, argv).run();
}

std::string versionText() { return std::string("kestrel-hal (kestrelm) ") + KESTREL_VERSION + "\n"; }

std::string usage(Command command) {
  switch (command) {
    case Command::Gps:
      return std::string(
                 "Usage: kestrel-hal gps [--time SECONDS] [--nmea] [OPTIONS]\n"
                 "\n"
                 "Loads the GPS module and drives it as the Android framework does: init,\n"
                 "position mode, start; prints every fix, status change and satellite report\n"
                 "as it arrives; then stop and cleanup.\n"
                 "\n"
                 "It stops on Ctrl-C (or SIGTERM), after --time SECONDS, or when the\n"
                 "receiver's stream ends (the module reports that its receiver hung up).\n"
                 "\n"
                 "  --time SECONDS     stop after this long\n"
                 "  --nmea             also print every NMEA sentence received\n"
                 "  --gpsd-json        print gpsd's JSON reports instead: a TPV object for each\n"
                 "                     fix, a SKY object for each satellite report\n"
                 "  --gpsd-listen PORT serve gpsd's clients (gpspipe, cgps, gpsmon) on\n"
                 "                     127.0.0.1:PORT; 0 picks a free port. The port is named on\n"
                 "                     standard error; after it, only what --json, --nmea or\n"
                 "                     --gpsd-json ask for is printed (service events in the\n"
                 "                     log: --log-level info)\n"
                 "\n") +
             kCommonHelp +
             "\n"
             "Exit status: 0 when the module ran; 1 when it could not be loaded or\n"
             "initialised, no receiver could be opened or watched, the port of\n"
             "--gpsd-listen cannot be had, or standard output could not be written; 2 for\n"
             "a bad command line.\n";
    case Command::Sensors:
      return std::string(
                 "Usage: kestrel-hal sensors [--rate HZ] [--count N] [--time SECONDS] [OPTIONS]\n"
                 "\n"
                 "Loads the sensors module, lists its sensors with their properties, opens\n"
                 "the poll device, activates each sensor, sets its rate and prints the events.\n"
                 "\n"
                 "  --rate HZ          sampling rate (default 5, the framework's normal rate);\n"
                 "                     limited to the sensor's fastest, as the framework does\n"
                 "  --count N          stop after N events (0: list and activate only)\n"
                 "  --time SECONDS     stop after this long\n"
                 "\n") +
             kCommonHelp +
             "\n"
             "Without --count or --time it runs until Ctrl-C.\n"
             "Exit status: 0 on success; 1 when the module failed; 2 for a bad command line.\n";
    case Command::Lights:
      return std::string(
                 "Usage: kestrel-hal lights NAME [VALUE...] [--close] [OPTIONS]\n"
                 "\n"
                 "Loads the lights module, opens light NAME (backlight, keyboard, buttons,\n"
                 "battery, notifications, attention) and sets each VALUE in turn.\n"
                 "\n"
                 "  VALUE              a brightness 0..255 (the colour 0xFFbbbbbb, as the\n"
                 "                     framework sends it) or a colour '#AARRGGBB' (quote it:\n"
                 "                     the shell takes # as a comment)\n"
                 "  --close            close the light device at the end; the framework never\n"
                 "                     does, and closing unloads the PWM kernel modules\n"
                 "\n") +
             kCommonHelp +
             "\n"
             "For the backlight the PWM duty value read back from the controller is shown.\n"
             "Exit status: 0 on success; 1 when the light cannot be opened or a value\n"
             "cannot be set; 2 for a bad command line.\n";
    case Command::None:
      break;
  }
  return std::string(
             "Usage: kestrel-hal COMMAND [ARGUMENTS] [OPTIONS]\n"
             "\n"
             "Loads the kestrelm board's hardware modules through the platform loader and\n"
             "drives them as the Android framework does.\n"
             "\n"
             "Commands:\n"
             "  gps                print fixes, status changes and satellite reports\n"
             "  sensors            list the sensors and print their events\n"
             "  lights NAME [VALUE...]  open a light and set it\n"
             "\n") +
         kCommonHelp + "\n'kestrel-hal COMMAND --help' describes each command.\n";
}

bool parseLightValue(const std::string& text, uint32_t* color) {
  if (!text.empty() && text[0] == '#') {
    if (text.size() != 9) return false;
    uint32_t value = 0;
    for (size_t i = 1; i < text.size(); ++i) {
      int d = hexDigit(text[i]);
      if (d < 0) return false;
      value = value << 4 | static_cast<uint32_t>(d);
    }
    *color = value;
    return true;
  }
  // Up to three digits: longer text cannot be a brightness and would only
  // risk overflowing the arithmetic.
  if (!allDigits(text) || text.size() > 3) return false;
  int b = std::atoi(text.c_str());
  if (b > kBrightnessMax) return false;
  uint32_t u = static_cast<uint32_t>(b);
  *color = kOpaque | u << 16 | u << 8 | u;
  return true;
}

bool parseLogLevel(const std::string& text, int* priority) {
  for (const LevelName& level : kLevels) {
    if (equalsIgnoringCase(text, level.name) ||
        (text.size() == 1 && (text[0] | 0x20) == level.name[0])) {
      *priority = level.priority;
      return true;
    }
  }
  if (text.size() == 1 && text[0] >= '2' && text[0] <= '8') {
    *priority = text[0] - '0';
    return true;
  }
  return false;
}

bool parsePositive(const std::string& text, double max, double* value) {
  // Digits, sign, point and exponent only: strtod alone would also take
  // leading white space of any kind, hexadecimal numbers, "inf" and "nan".
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  if (!std::isfinite(v) || !(v > 0) || v > max) return false;
  *value = v;
  return true;
}

bool parseCount(const std::string& text, int64_t max, int64_t* value) {
  if (!allDigits(text) || max < 0) return false;
  int64_t v = 0;
  for (char c : text) {
    int d = c - '0';
    // v * 10 + d > max, without overflow: v * 10 fits once v <= max / 10.
    if (v > max / 10 || v * 10 > max - d) return false;
    v = v * 10 + d;
  }
  *value = v;
  return true;
}

bool parseProperty(const std::string& text, std::pair<std::string, std::string>* property) {
  size_t eq = text.find('=');
  if (eq == 0 || eq == std::string::npos) return false;
  std::string key = text.substr(0, eq);
  std::string value = text.substr(eq + 1);
  if (key.size() >= PROPERTY_KEY_MAX || value.size() >= PROPERTY_VALUE_MAX) return false;
  *property = {key, value};
  return true;
}

}  // namespace kestrel_hal
