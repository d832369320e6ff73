/*
 * Turns the arguments of one run into a filled Options or a one-line error, and writes the usage
 * and version texts. One option table drives it: Parser copies the entries on offer into
 * getopt_long's form, and run() walks the arguments in order, so a command must come before the
 * options that belong to it. Values go through the parse functions at the end, which store a
 * result only when they accept the text. Checks that need the whole line, such as a missing
 * command or options that exclude each other, follow the walk. The walk rests on getopt's globals,
 * so two parses must not overlap.
 */
#include "hal/options.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "hal/version.h"
#include "host/log.h"
#include "host/properties.h"

namespace kestrel_hal {
namespace {

// Longest time limit accepted: a day, far beyond any demonstration, and
// small enough that the deadline arithmetic in milliseconds cannot overflow.
constexpr double kMaxTimeLimitSeconds = 86400;
// A rate above 1 GHz would be a period under one nanosecond.
constexpr double kMaxRateHz = 1e9;
// Above what 32 bits hold, so counts stay int64_t from here through parseCount to the options.
constexpr int64_t kMaxCount = INT64_C(1000000000000);
constexpr int64_t kMaxPort = 65535;
constexpr int kBrightnessMax = 255;
// The alpha byte of a colour made from a plain brightness; a colour typed as #AARRGGBB brings its
// own.
constexpr uint32_t kOpaque = 0xFF000000u;

struct LevelName {
  const char* name;
  int priority;
};
// The names stay lower case and differ in their first letter: parseLogLevel also takes that letter
// alone, lower-cased, and returns the first match.
constexpr LevelName kLevels[] = {
    {"verbose", ANDROID_LOG_VERBOSE}, {"debug", ANDROID_LOG_DEBUG}, {"info", ANDROID_LOG_INFO},
    {"warn", ANDROID_LOG_WARN},       {"error", ANDROID_LOG_ERROR}, {"fatal", ANDROID_LOG_FATAL},
    {"silent", ANDROID_LOG_SILENT},
};

// The options, as getopt_long returns them, and where each is taken: a
// mask of the commands (kNone: before any command).
enum OptionId {
  // The same value as the short option's letter, so -h and --help both arrive as kHelp and only
  // the long index tells them apart.
  kHelp = 'h',
  // Starting at 256 keeps the long options clear of what getopt_long returns for itself: option
  // letters, '?', ':' and the 1 that marks a plain argument.
  kVersion = 256,
  kJson,
  kProp,
  kModuleDir,
  kLogLevel,
  kTime,
  kCount,
  kNmea,
  kGpsdJson,
  kGpsdListen,
  kRate,
  kClose,
};
// One bit per command, None included, so "before any command" is tested like a command of its own.
// The enum's values serve as shift counts and must stay below the width of unsigned.
constexpr unsigned kNone = 1u << static_cast<unsigned>(Command::None);
constexpr unsigned kGps = 1u << static_cast<unsigned>(Command::Gps);
constexpr unsigned kSensors = 1u << static_cast<unsigned>(Command::Sensors);
constexpr unsigned kLights = 1u << static_cast<unsigned>(Command::Lights);
constexpr unsigned kEvery = kNone | kGps | kSensors | kLights;

struct OptionEntry {
  const char* name;
  int hasArg;
  OptionId id;
  unsigned commands;
  bool developmentOnly;  // the platform stand-in's controls
};
// "help" must stay first: -h comes without a long index, and run() then takes entry 0. The other
// entries may stand in any order, since they are reached through the parser's own index.
constexpr OptionEntry kOptionEntries[] = {
    {"help", no_argument, kHelp, kEvery, false},
    {"version", no_argument, kVersion, kEvery, false},
    {"json", no_argument, kJson, kEvery, false},
    {"prop", required_argument, kProp, kEvery, true},
    {"module-dir", required_argument, kModuleDir, kEvery, true},
    {"log-level", required_argument, kLogLevel, kEvery, true},
    {"time", required_argument, kTime, kGps | kSensors, false},
    {"count", required_argument, kCount, kGps | kSensors, false},
    {"nmea", no_argument, kNmea, kGps, false},
    {"gpsd-json", no_argument, kGpsdJson, kGps, false},
    {"gpsd-listen", required_argument, kGpsdListen, kGps, false},
    {"rate", required_argument, kRate, kSensors, false},
    {"close", no_argument, kClose, kLights, false},
};
constexpr size_t kOptionCount = sizeof kOptionEntries / sizeof kOptionEntries[0];

// getopt's short options: "-" hands over every other argument in order (the
// command, then its arguments), ":" reports a missing value apart.
constexpr char kShortOptions[] = "-:h";

// Refuses empty text, signs, spaces and points, so callers can turn the characters into a number
// without checking them again.
bool allDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* commandName(Command c) {
  switch (c) {
    case Command::Gps: return "gps";
    case Command::Sensors: return "sensors";
    case Command::Lights: return "lights";
    case Command::None: break;
  }
  return "";
}

// Leaves *command as it was when the word is not a command, so the caller can still name the state
// it was in.
bool setCommand(const char* word, Command* command) {
  if (strcmp(word, "gps") == 0) *command = Command::Gps;
  else if (strcmp(word, "sensors") == 0) *command = Command::Sensors;
  else if (strcmp(word, "lights") == 0) *command = Command::Lights;
  else return false;
  return true;
}

// getopt keeps its place in globals; a new parse starts it afresh. The GNU
// C library starts over when optind is 0; the BSD-derived ones (the
// platform's among them) when optreset is set.
void restartGetopt() {
#if defined(__GLIBC__)
  optind = 0;
#else
  optreset = 1;
  optind = 1;
#endif
  // Keeps getopt from printing its own messages; refuse() words them instead, and they travel in
  // the result.
  opterr = 0;
}

// Reads one command line. Options take their value either as the next
// argument or after "=" in the same one; a long option is taken by its
// whole name only.
class Parser {
 public:
  // Fills two arrays side by side: longOptions_ for getopt_long and entries_ with the table entry
  // behind each. Both skip what is not on offer, so an index from getopt_long fits entries_ but
  // not kOptionEntries.
  Parser(int argc, const char* const* argv, Offer offer) : argc_(argc), argv_(argv) {
    for (const OptionEntry& entry : kOptionEntries) {
      if (entry.developmentOnly && offer != Offer::Development) continue;
      option& o = longOptions_[offered_];
      o.name = entry.name;
      o.has_arg = entry.hasArg;
      o.flag = nullptr;
      o.val = entry.id;
      entries_[offered_++] = &entry;
    }
    // getopt_long finds the end of its table by an all-zero entry, for which the array has one
    // element more than the option table.
    memset(&longOptions_[offered_], 0, sizeof longOptions_[offered_]);
  }

  // Returns at the first error, with the options read so far still in the result; main() uses the
  // command among them to point at the right help.
  ParseResult run() {
    ParseResult result;
    Options& o = result.options;
    List<const char*> positional;
    restartGetopt();
    // getopt_long's signature wants this type. The leading "-" in the short options makes it take
    // arguments in place rather than reorder them, which also keeps argv_[at] the argument being
    // read.
    char* const* argv = const_cast<char* const*>(argv_);
    for (;;) {
      // Where getopt stands (it counts from 1 once it has started): the
      // argument a long option or a refusal comes from.
      const int at = optind > 0 ? optind : 1;
      int longIndex = -1;
      const int c = getopt_long(argc_, argv, kShortOptions, longOptions_, &longIndex);
      if (c == -1) break;
      // A plain argument comes back as 1 because of that leading "-". Taking it at once sets the
      // command before the options after it are checked.
      if (c == 1) {
        if (!takeWord(optarg, &o, &positional, &result)) return result;
        continue;
      }
      if (c == '?' || c == ':') {
        refuse(at, c == '?' ? optopt : 0, o.command, &result);
        return result;
      }
      // A short -h leaves longIndex at -1, which must not be used as an index.
      const OptionEntry* entry = c == kHelp && longIndex < 0 ? &kOptionEntries[0] : entryFor(longIndex);
      // getopt_long also accepts a unique beginning of a name: "--js" would come back as --json.
      // Comparing with the text as typed turns that down, so adding an option later cannot change
      // what a command line means.
      if (longIndex >= 0 && !exactName(argv_[at], entry->name)) {
        unknownOption(argv_[at], o.command, &result);
        return result;
      }
      // Checked against the command seen so far: "sensors --rate 5" passes, while "--rate 5
      // sensors" is refused, as the command is still None when --rate is read.
      if (!(entry->commands & (1u << static_cast<unsigned>(o.command)))) {
        unknownOption(longIndex >= 0 ? argv_[at] : "-h", o.command, &result);
        return result;
      }
      if (!apply(entry->id, optarg, &o, &result)) return result;
    }
    // What follows "--" is arguments, however it starts.
    for (int i = optind; i < argc_; ++i) {
      if (!takeWord(argv_[i], &o, &positional, &result)) return result;
    }
    // Comes before the checks for a command and its arguments, so "--help" alone or "lights
    // --help" succeeds. An error met during the walk has already returned, even when --help came
    // first.
    if (o.common.help || o.common.version) {
      result.ok = true;
      return result;
    }
    if (o.command == Command::None) {
      fail(&result, "no command given (gps, sensors or lights)");
      return result;
    }
    // The first argument is the light's name and the rest are values, kept in the order typed.
    // With no values the colour list stays empty, and runLights then just opens the light.
    if (o.command == Command::Lights) {
      if (positional.empty()) {
        fail(&result, "lights: no light name given");
        return result;
      }
      o.lights.name = positional[0];
      for (size_t i = 1; i < positional.size(); ++i) {
        uint32_t color = 0;
        if (!parseLightValue(positional[i], &color)) {
          fail(&result, format("lights: '%s' is neither a brightness from 0 to 255 nor a colour #AARRGGBB",
                               positional[i]));
          return result;
        }
        if (!o.lights.colors.push(color)) return outOfMemory(&result);
      }
    } else if (!positional.empty()) {
      fail(&result, format("%s: unexpected argument '%s'", commandName(o.command), positional[0]));
      return result;
    }
    // Needs no test of the command, since --gpsd-json is accepted for gps only. When both --json
    // and --nmea are present, the message names --json.
    if (o.gps.gpsdJson && (o.common.json || o.gps.nmea)) {
      fail(&result, format("gps: --gpsd-json prints gpsd's objects only; it excludes %s",
                           o.common.json ? "--json" : "--nmea"));
      return result;
    }
    result.ok = true;
    return result;
  }

 private:
  // The message stays one line whatever was typed: a control character in
  // an argument it quotes is shown as \xNN.
  static void fail(ParseResult* result, const Text& error) {
    result->ok = false;
    // The old text is cleared before the new one is read, so `error` must not be result->error
    // itself.
    result->error.clear();
    for (size_t i = 0; i < error.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(error.data()[i]);
      // A tab is shown as \x09. Bytes from 0x80 up pass unchanged, which keeps UTF-8 names
      // readable.
      if (c < 0x20 || c == 0x7f) {
        result->error.appendf("\\x%02x", c);
      } else {
        result->error.append(static_cast<char>(c));
      }
    }
  }
  static void fail(ParseResult* result, const char* error) { fail(result, Text(error)); }

  // Moves the result out, so the caller must return what it gets and not touch its own copy again.
  static ParseResult outOfMemory(ParseResult* result) {
    fail(result, "no memory for the command line");
    return static_cast<ParseResult&&>(*result);
  }

  // The command, or an argument of it.
  bool takeWord(const char* word, Options* o, List<const char*>* positional, ParseResult* result) {
    // Only the first word can be a command. In "gps sensors" the second word becomes an argument
    // of gps, and run() refuses it at the end as unexpected.
    if (o->command == Command::None) {
      if (!setCommand(word, &o->command)) {
        fail(result, format("unknown command '%s'", word));
        return false;
      }
      return true;
    }
    return kept(positional->push(word), result);
  }

  // `pushed`, or false after failing for want of memory.
  static bool kept(bool pushed, ParseResult* result) {
    if (!pushed) fail(result, "no memory for the command line");
    return pushed;
  }

  const OptionEntry* entryFor(int longIndex) const { return entries_[longIndex]; }

  // Whether `arg` is "--NAME" or "--NAME=...", not an abbreviation of it.
  static bool exactName(const char* arg, const char* name) {
    // The character after the name is looked at last, once the n characters before it are known to
    // match, so the read stays within arg. "--jsonx" fails there: it has an 'x' where the end or
    // "=" must be.
    const size_t n = strlen(name);
    return strncmp(arg, "--", 2) == 0 && strncmp(arg + 2, name, n) == 0 &&
           (arg[2 + n] == '\0' || arg[2 + n] == '=');
  }

  // The offered option named by "--NAME[=...]", or nullptr.
  const OptionEntry* byName(const char* arg) const {
    for (size_t i = 0; i < offered_; ++i) {
      if (exactName(arg, entries_[i]->name)) return entries_[i];
    }
    return nullptr;
  }

  static void unknownOption(const char* arg, Command command, ParseResult* result) {
    // The name as typed, without a value after "=".
    const char* eq = strncmp(arg, "--", 2) == 0 ? strchr(arg, '=') : nullptr;
    // For "--foo=bar" this is 5, so the message quotes "--foo" only.
    const size_t length = eq ? static_cast<size_t>(eq - arg) : strlen(arg);
    Text message;
    if (command != Command::None) message.append(commandName(command)).append(": ");
    message.append("unknown option '").append(arg, length).append('\'');
    fail(result, message);
  }

  // What getopt refused, said as the option's own words: a value missing or
  // given to an option that takes none, an option unknown here.
  void refuse(int at, int shortOption, Command command, ParseResult* result) const {
    const char* arg = at < argc_ ? argv_[at] : "";
    if (strncmp(arg, "--", 2) != 0) {
      // Only -h is short, and it takes no value: what was refused is a
      // letter it did not know.
      const char name[3] = {'-', static_cast<char>(shortOption ? shortOption : '?'), '\0'};
      unknownOption(name, command, result);
      return;
    }
    const OptionEntry* entry = byName(arg);
    // An option of another command is called unknown before its value is considered: "gps
    // --close=1" reports an unknown option, not a value too many.
    if (!entry || !(entry->commands & (1u << static_cast<unsigned>(command)))) {
      unknownOption(arg, command, result);
      return;
    }
    // Counts the two dashes, so arg[nameLength] is the character right after the name. For
    // "--json=1" that is arg[6], the "=", and the value was unwanted; for a final "--time" it is
    // the end of the text, and the value is missing.
    const size_t nameLength = 2 + strlen(entry->name);
    const Text name(arg, nameLength);
    if (arg[nameLength] == '=') {
      fail(result, format("%s takes no value", name.c_str()));
    } else {
      fail(result, format("%s needs a value", name.c_str()));
    }
  }

  // Applies one option. False with the error set when its value is bad.
  bool apply(OptionId id, const char* v, Options* o, ParseResult* result) {
    // run() has already checked that the option belongs to the command. `v` may be used only in
    // the cases whose table entry says required_argument; the others have no value.
    switch (id) {
      case kHelp: o->common.help = true; return true;
      case kVersion: o->common.version = true; return true;
      case kJson: o->common.json = true; return true;
      case kProp: {
        Property property;
        if (!parseProperty(v, &property)) {
          fail(result, format("--prop wants KEY=VALUE with a key of 1 to %d characters and a value of at "
                              "most %d: '%s'",
                              PROPERTY_KEY_MAX - 1, PROPERTY_VALUE_MAX - 1, v));
          return false;
        }
        return kept(o->common.properties.push(property), result);
      }
      case kModuleDir:
        if (*v == '\0') {
          fail(result, "--module-dir needs a directory");
          return false;
        }
        return kept(o->common.moduleDirs.push(v), result);
      case kLogLevel:
        if (!parseLogLevel(v, &o->common.logPriority)) {
          fail(result, format("--log-level wants verbose, debug, info, warn, error, fatal or silent: '%s'", v));
          return false;
        }
        return true;
      case kTime: {
        // Gps and sensors keep separate limits, and the table allows --time for these two only, so
        // anything but gps means sensors here.
        double* target = o->command == Command::Gps ? &o->gps.timeLimitSeconds
                                                    : &o->sensors.timeLimitSeconds;
        if (!parsePositive(v, kMaxTimeLimitSeconds, target)) {
          fail(result, format("--time wants a number of seconds above 0 and at most 86400: '%s'", v));
          return false;
        }
        return true;
      }
      case kCount:
        if (o->command == Command::Gps) {
          if (!parseCount(v, kMaxCount, &o->gps.count) || o->gps.count == 0) {
            // parseCount accepts "0" and has stored it by now, so the field is set to -1 rather
            // than left holding a count that was refused. Sensors take 0, which lists and
            // activates without waiting for events.
            o->gps.count = -1;
            fail(result, format("--count wants a whole number of fixes, 1 or more: '%s'", v));
            return false;
          }
          return true;
        }
        if (!parseCount(v, kMaxCount, &o->sensors.count)) {
          fail(result, format("--count wants a whole number of events, 0 or more: '%s'", v));
          return false;
        }
        return true;
      case kNmea: o->gps.nmea = true; return true;
      case kGpsdJson: o->gps.gpsdJson = true; return true;
      case kGpsdListen: {
        // parseCount writes an int64_t, so the port passes through one; its limit of 65535 makes
        // the narrowing to int exact.
        int64_t port = 0;
        if (!parseCount(v, kMaxPort, &port)) {
          fail(result, format("--gpsd-listen wants a port from 0 (any free one) to 65535: '%s'", v));
          return false;
        }
        o->gps.gpsdListenPort = static_cast<int>(port);
        return true;
      }
      case kRate:
        if (!parsePositive(v, kMaxRateHz, &o->sensors.rateHz)) {
          fail(result, format("--rate wants a rate in Hz above 0: '%s'", v));
          return false;
        }
        // Records that the rate was typed, which the number alone cannot tell when it equals the
        // default.
        o->sensors.rateGiven = true;
        return true;
      case kClose: o->lights.close = true; return true;
    }
    return false;
  }

  int argc_;
  const char* const* argv_;
  option longOptions_[kOptionCount + 1];
  // entries_[i] belongs to longOptions_[i] for i below offered_; what lies beyond is not set.
  const OptionEntry* entries_[kOptionCount];
  size_t offered_ = 0;
};

// The help texts are written by hand and not drawn from kOptionEntries, so a change to an option
// has to be made in both places.
const char kCommonHelp[] =
    "  --json             print one JSON object per line instead of text\n"
    "  -h, --help         show this help\n"
    "  --version          show the version\n";
const char kDevelopmentHelp[] =
    "  --prop KEY=VALUE   set a system property before the module is loaded\n"
    "                     (repeatable; ro.hardware=kestrelm unless given)\n"
    "  --module-dir DIR   look for modules in DIR (repeatable; default: system/lib/hw\n"
    "                     beside the platform library)\n"
    "  --log-level LEVEL  show the modules' log lines from LEVEL up on standard error:\n"
    "                     verbose, debug, info, warn, error, fatal, silent (default)\n";

void appendCommonHelp(Text* out, Offer offer) {
  out->append("Options for every command:\n");
  if (offer == Offer::Development) out->append(kDevelopmentHelp);
  out->append(kCommonHelp);
}

}  // namespace

// Can be called repeatedly, because run() restarts getopt each time.
ParseResult parseCommandLine(int argc, const char* const* argv, Offer offer) {
  return Parser(argc, argv, offer).run();
}

Text versionText() { return format("kestrel-hal (kestrelm) %s\n", KESTREL_VERSION); }

// A command's own text returns from inside the switch; None leaves it and gets the general text
// below.
Text usage(Command command, Offer offer) {
  const bool development = offer == Offer::Development;
  Text out;
  switch (command) {
    case Command::Gps:
      out.append(
          "Usage: kestrel-hal gps [--time SECONDS] [--count N] [--nmea | --gpsd-json]\n"
          "                       [--gpsd-listen PORT] [OPTIONS]\n"
          "\n"
          "Loads the GPS module and drives it as the Android framework does: init,\n"
          "position mode, start; prints every fix, status change and satellite report\n"
          "as it arrives; then stop and cleanup.\n"
          "\n");
      out.append(development ? "It stops on Ctrl-C (or SIGTERM), after --time SECONDS, after --count N\n"
                               "fixes, or when the receiver's stream ends (the module reports that its\n"
                               "receiver hung up).\n"
                             : "It stops on Ctrl-C (or SIGTERM), after --time SECONDS or after --count N\n"
                               "fixes.\n");
      out.append(
          "\n"
          "  --time SECONDS     stop after this long\n"
          "  --count N          stop after N fixes\n"
          "  --nmea             also print every NMEA sentence received\n"
          "  --gpsd-json        print gpsd's JSON reports instead: a TPV object for each\n"
          "                     fix, a SKY object for each satellite report\n"
          "  --gpsd-listen PORT serve gpsd's clients (gpspipe, cgps, gpsmon) on\n"
          "                     127.0.0.1:PORT; 0 picks a free port. The port is named on\n"
          "                     standard error; after it, only what --json, --nmea or\n"
          "                     --gpsd-json ask for is printed");
      // The text before this ends in mid-line, so both choices have to finish that line; the next
      // append adds the blank one.
      out.append(development ? " (service events in the\n                     log: --log-level info)\n"
                             : "\n");
      out.append("\n");
      appendCommonHelp(&out, offer);
      out.append(
          "\n"
          "Exit status: 0 when the module ran; 1 when it could not be loaded or\n"
          "initialised, no receiver could be opened or watched, the port of\n"
          "--gpsd-listen cannot be had, or standard output could not be written; 2 for\n"
          "a bad command line.\n");
      return out;
    case Command::Sensors:
      out.append(
          "Usage: kestrel-hal sensors [--rate HZ] [--count N] [--time SECONDS] [OPTIONS]\n"
          "\n"
          "Loads the sensors module, lists its sensors with their properties, opens\n"
          "the poll device, activates each sensor, sets its rate and prints the events.\n"
          "\n"
          "  --rate HZ          sampling rate (default 5, the framework's normal rate);\n"
          "                     limited to the sensor's fastest, as the framework does\n"
          "  --count N          stop after N events (0: list and activate only)\n"
          "  --time SECONDS     stop after this long\n"
          "\n");
      appendCommonHelp(&out, offer);
      out.append(
          "\n"
          "Without --count or --time it runs until Ctrl-C.\n"
          "Exit status: 0 on success; 1 when the module failed; 2 for a bad command line.\n");
      return out;
    case Command::Lights:
      out.append(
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
          "\n");
      appendCommonHelp(&out, offer);
      out.append(
          "\n"
          "For the backlight the PWM duty value read back from the controller is shown.\n"
          "Exit status: 0 on success; 1 when the light cannot be opened or a value\n"
          "cannot be set; 2 for a bad command line.\n");
      return out;
    case Command::None:
      break;
  }
  out.append(
      "Usage: kestrel-hal COMMAND [ARGUMENTS] [OPTIONS]\n"
      "\n"
      "Loads the kestrelm board's hardware modules through the platform loader and\n"
      "drives them as the Android framework does.\n"
      "\n"
      "Commands:\n"
      "  gps                print fixes, status changes and satellite reports\n"
      "  sensors            list the sensors and print their events\n"
      "  lights NAME [VALUE...]  open a light and set it\n"
      "\n");
  appendCommonHelp(&out, offer);
  out.append("\n'kestrel-hal COMMAND --help' describes each command.\n");
  return out;
}

// With `own`, options that every command takes are left out: gps gives time, count, nmea,
// gpsd-json and gpsd-listen, and None gives an empty list.
List<const char*> commandOptionNames(Command command, bool own, Offer offer) {
  List<const char*> names;
  for (const OptionEntry& entry : kOptionEntries) {
    if (entry.developmentOnly && offer != Offer::Development) continue;
    if (!(entry.commands & (1u << static_cast<unsigned>(command)))) continue;
    if (own && entry.commands == kEvery) continue;
    // A failed push ends the list early; the caller gets the shorter list and no error.
    if (!names.push(entry.name)) break;
  }
  return names;
}

bool parseLightValue(const char* text, uint32_t* color) {
  if (text[0] == '#') {
    // "#" and exactly eight hex digits, so the shifts below fill the 32 bits with nothing pushed
    // out at the top. Shorter forms such as #RRGGBB are refused.
    if (strlen(text) != 9) return false;
    uint32_t value = 0;
    for (size_t i = 1; i < 9; ++i) {
      const int d = hexDigit(text[i]);
      if (d < 0) return false;
      value = value << 4 | static_cast<uint32_t>(d);
    }
    *color = value;
    return true;
  }
  // Up to three digits: longer text cannot be a brightness and would only
  // risk overflowing the arithmetic.
  if (!allDigits(text) || strlen(text) > 3) return false;
  const int b = atoi(text);
  if (b > kBrightnessMax) return false;
  // The same value goes into red, green and blue: "128" is 0x80 and gives 0xFF808080.
  const uint32_t u = static_cast<uint32_t>(b);
  *color = kOpaque | u << 16 | u << 8 | u;
  return true;
}

// Takes a whole name in any case, its first letter, or the priority's digit, and leaves *priority
// alone when none fits.
bool parseLogLevel(const char* text, int* priority) {
  const size_t length = strlen(text);
  for (const LevelName& level : kLevels) {
    // Setting bit 0x20 makes an ASCII capital lower case: 'W' (0x57) becomes 'w' (0x77).
    if (strcasecmp(text, level.name) == 0 || (length == 1 && (text[0] | 0x20) == level.name[0])) {
      *priority = level.priority;
      return true;
    }
  }
  // Android's priorities run from 2 (verbose) to 8 (silent), so "4" means the same as "info".
  if (length == 1 && text[0] >= '2' && text[0] <= '8') {
    *priority = text[0] - '0';
    return true;
  }
  return false;
}

bool parsePositive(const char* text, double max, double* value) {
  // Digits, sign, point and exponent only: strtod alone would also take
  // leading white space of any kind, hexadecimal numbers, "inf" and "nan".
  if (text[0] == '\0' || text[strspn(text, "0123456789+-.eE")] != '\0') return false;
  // strtod sets errno when a number is too large or too small for a double but does not clear it
  // on success, so an older error would look like a refusal.
  errno = 0;
  char* end = nullptr;
  const double v = strtod(text, &end);
  // Text that passed the character test can still be no number: "1e" stops at the 'e' and "-"
  // converts nothing, and both leave `end` short of the end of the text.
  if (errno != 0 || *end != '\0') return false;
  // The maximum itself is allowed. Zero and negative numbers, whose characters get this far, are
  // refused by v > 0.
  if (!__builtin_isfinite(v) || !(v > 0) || v > max) return false;
  *value = v;
  return true;
}

// Leading zeros are allowed, so "007" is 7. *value is written only after the last digit has
// passed.
bool parseCount(const char* text, int64_t max, int64_t* value) {
  if (!allDigits(text) || max < 0) return false;
  int64_t v = 0;
  for (; *text; ++text) {
    const int d = *text - '0';
    // v * 10 + d > max, without overflow: v * 10 fits once v <= max / 10.
    if (v > max / 10 || v * 10 > max - d) return false;
    // With a max of 65535, "65535" reaches v = 6553 and d = 5: 65530 is not above 65530, so it
    // passes. With d = 6 the bound drops to 65529 and "65536" is refused.
    v = v * 10 + d;
  }
  *value = v;
  return true;
}

// Splits at the first "=", so a value may contain more of them: "a.b=c=d" has the key "a.b" and
// the value "c=d". An empty value is accepted, an empty key is not.
bool parseProperty(const char* text, Property* property) {
  const char* eq = strchr(text, '=');
  if (eq == nullptr || eq == text) return false;
  const size_t keyLength = static_cast<size_t>(eq - text);
  // Both limits count the terminating zero, hence >= here and the "- 1" in the message for --prop.
  if (keyLength >= PROPERTY_KEY_MAX || strlen(eq + 1) >= PROPERTY_VALUE_MAX) return false;
  property->text = text;
  // The text is handed on whole, and this length marks where the key ends; the value starts one
  // character after it.
  property->keyLength = keyLength;
  return true;
}

}  // namespace kestrel_hal
