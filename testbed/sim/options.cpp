/*
 * Turns argv into an Options record, or into a printed reason for refusing it, and holds the help
 * and version texts. parseOptions walks the options with getopt_long and hands values to small
 * parsers that check form and range. Checks that involve more than one option wait until the walk
 * is over, since options may come in any order. The words left after the options become the
 * command to run. getopt keeps its position in the C library's globals, so two parses must not run
 * at the same time.
 */
#include "testbed/sim/options.h"

#include "testbed/evdev_requests.h"
#include "testbed/testbed.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace kestrel_sim {

namespace {

// An axis value above the probe's 127 threshold, readable by both chips
// (one byte for the 8-bit chip, positive as a 16-bit value).
constexpr int kTiltedCounts = 200;
// Stays below the probe's 127 threshold, so an axis at this count does not read as tilted.
// Options::tiltAxes starts out as {0, 0, 64}, the same vector as "normal": change the two
// together.
constexpr int kFlatCounts = 64;

// The ids start at 1000 to stay clear of the character codes getopt_long also returns: 'h' for the
// short option and '?' for an error.
enum OptionId {
  kCmdline = 1000, kNmea, kNmeaSpeed, kNmeaLoop, kGpsDevice, kAccel, kAccelFile, kAccelRate,
  kAccelNoise,
  kTilt, kTiltType, kTiltBus, kEeprom, kEepromBus, kWriteCycle, kI2cDir, kI2cNostart, kRefuseModule,
  kModulesLoaded, kTimeout, kQuiet, kHelp, kNmeaKeepOpen, kVersion, kEvemu, kNmeaNow,
};

// With a null flag pointer in each entry, getopt_long returns the id in the last column. A new
// option needs an id, an entry here, a case in parseOptions and its lines in helpText; without the
// case it would be reported as unknown. getopt_long also takes unambiguous abbreviations, and an
// exact name such as --nmea wins over the longer names that begin with it. The entry of nulls ends
// the table.
const option kLongOptions[] = {
    {"cmdline", required_argument, nullptr, kCmdline},
    {"nmea", required_argument, nullptr, kNmea},
    {"nmea-speed", required_argument, nullptr, kNmeaSpeed},
    {"nmea-loop", no_argument, nullptr, kNmeaLoop},
    {"nmea-keep-open", no_argument, nullptr, kNmeaKeepOpen},
    {"nmea-now", no_argument, nullptr, kNmeaNow},
    {"gps-device", required_argument, nullptr, kGpsDevice},
    {"accel", required_argument, nullptr, kAccel},
    {"accel-file", required_argument, nullptr, kAccelFile},
    {"accel-rate", required_argument, nullptr, kAccelRate},
    {"accel-noise", required_argument, nullptr, kAccelNoise},
    {"evemu", required_argument, nullptr, kEvemu},
    {"tilt", required_argument, nullptr, kTilt},
    {"tilt-type", required_argument, nullptr, kTiltType},
    {"tilt-bus", required_argument, nullptr, kTiltBus},
    {"eeprom", required_argument, nullptr, kEeprom},
    {"eeprom-bus", required_argument, nullptr, kEepromBus},
    {"write-cycle", required_argument, nullptr, kWriteCycle},
    {"i2c-dir", no_argument, nullptr, kI2cDir},
    {"i2c-nostart", required_argument, nullptr, kI2cNostart},
    {"refuse-module", required_argument, nullptr, kRefuseModule},
    {"modules-loaded", no_argument, nullptr, kModulesLoaded},
    {"timeout", required_argument, nullptr, kTimeout},
    {"quiet", no_argument, nullptr, kQuiet},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// Reads the whole of `text` as one number from `min` to `max`, both included; on failure `*out`
// keeps its value. Base 0 lets strtol take hexadecimal and octal as well: "0x3a" gives 58, and
// "010" gives 8, not 10.
bool parseLong(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 0);
  // strtol reports overflow only through errno, which is why it is cleared first. `end == text`
  // catches text without a number, the empty string included, and `*end` catches a tail, as in
  // "5ms".
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// The counterpart of parseLong for fractions, with the same rule that `*out` is written on success
// only.
bool parseDouble(const char* text, double min, double max, double* out) {
  char* end = nullptr;
  errno = 0;
  const double v = strtod(text, &end);
  // The range test is written as a negated "inside" because strtod accepts "nan": comparisons with
  // NaN are false, so `v < min || v > max` would let it through. "inf" fails against `max`.
  if (errno != 0 || end == text || *end != '\0' || !(v >= min && v <= max)) return false;
  *out = v;
  return true;
}

// The board's kernel modules, each as its file and as the kernel's name:
// "pwm-tessel.ko (pwm_tessel), pwm-ctrl.ko (pwm_ctrl)".
std::string boardModules() {
  std::string list;
  for (const std::string& file : testbed::Board::kernelModuleFileNames()) {
    if (!list.empty()) list += ", ";
    list += file + " (" + testbed::Board::kernelModuleName(file) + ")";
  }
  return list;
}

// Whether `name` is one of the board's modules, in the file's spelling
// ("pwm-ctrl", with or without ".ko") or the kernel's ("pwm_ctrl").
bool isBoardModule(const std::string& name) {
  for (const std::string& file : testbed::Board::kernelModuleFileNames()) {
    using testbed::Board;
    // Both sides go through the same conversion, so the spellings meet in the kernel's form and
    // the typed name needs no tidying first.
    if (Board::kernelModuleName(name) == Board::kernelModuleName(file)) return true;
  }
  return false;
}

// The buses the board has adapters on, and what sits on each.
std::string boardBuses(const Options& o) {
  // Both parts may sit on one bus, which is then named once. The numbers come from `o`, so this is
  // right only after the whole command line has been read.
  if (o.eepromBus == o.tiltBus) {
    return "bus " + std::to_string(o.eepromBus) + " (the EEPROM and the orientation accelerometer)";
  }
  return "bus " + std::to_string(o.eepromBus) + " (the EEPROM) and bus " +
         std::to_string(o.tiltBus) + " (the orientation accelerometer)";
}

}  // namespace

namespace {

// Three whole numbers from `min` to `max` (decimal, with an optional sign)
// separated by `separator` (',' exactly, or ' ' for any run of blanks, with
// blanks also allowed around them).
std::optional<Vector3> threeNumbers(const std::string& text, char separator, long min, long max) {
  const bool blanks = separator == ' ';
  const char* p = text.c_str();
  long values[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      // Between two numbers one separator is required. In blank mode it is only looked at here,
      // since the strspn below skips the whole run; in the other mode it is stepped over, so
      // "1,,2" leaves the second ',' to fail as the start of a number.
      if (blanks) {
        if (*p != ' ' && *p != '\t') return std::nullopt;
      } else if (*p++ != separator) {
        return std::nullopt;
      }
    }
    if (blanks) p += strspn(p, " \t");
    // strtol would skip leading white space by itself. Looking at the first character keeps the
    // comma form strict: "0,0,256" is read, while "0, 0, 256" is refused at the blank after the
    // first comma.
    if (*p != '-' && *p != '+' && !isdigit(static_cast<unsigned char>(*p))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    values[i] = strtol(p, &end, 10);
    // The range is checked while the value is still a long, so the casts to int below lose nothing
    // for the bounds used in this file. A sign without digits, such as "-", leaves `end` at `p`
    // and is refused here.
    if (errno != 0 || end == p || values[i] < min || values[i] > max) return std::nullopt;
    p = end;
  }
  // The '\r' admits lines from a file with CR LF ends. '\n' is not in the set, so the caller has
  // to pass the line without it.
  if (blanks) p += strspn(p, " \t\r");
  // Anything left over refuses the whole text, so a fourth number is an error and not ignored.
  if (*p != '\0') return std::nullopt;
  return Vector3{static_cast<int>(values[0]), static_cast<int>(values[1]),
                 static_cast<int>(values[2])};
}

}  // namespace

// No blanks are allowed, and the numbers are decimal only, unlike those parseLong reads:
// "0x10,0,0" stops at the 'x', where a ',' is due, and gives nothing.
std::optional<Vector3> vectorFromText(const std::string& text) {
  return threeNumbers(text, ',', testbed::kAccelAxisMin, testbed::kAccelAxisMax);
}

// An empty line or one that starts with '#' gives an empty result too, just as a malformed one
// does, so a caller that wants to skip such lines must tell them apart beforehand.
std::optional<Vector3> samplesLineFromText(const std::string& text) {
  return threeNumbers(text, ' ', testbed::kAccelAxisMin, testbed::kAccelAxisMax);
}

// The words match exactly, in lower case. Each pose lifts one more axis over the threshold: none
// for normal, x for left, x and y for right, all three for inverted. Other text must be three raw
// counts, so "200,0,0" gives the same vector as "left".
std::optional<Vector3> tiltFromText(const std::string& text) {
  if (text == "normal") return Vector3{0, 0, kFlatCounts};
  if (text == "left") return Vector3{kTiltedCounts, 0, 0};
  if (text == "right") return Vector3{kTiltedCounts, kTiltedCounts, 0};
  if (text == "inverted") return Vector3{kTiltedCounts, kTiltedCounts, kTiltedCounts};
  return threeNumbers(text, ',', kMinTiltCounts, kMaxTiltCounts);
}

// `program` must not be null, as it goes straight into a std::string. The limits and defaults are
// written out as text here and in parseOptions' messages: a change to a constant or to a default
// in Options has to be repeated in both places where it is quoted.
std::string helpText(const char* program) {
  std::string p = program;
  return "Usage: " + p + " [OPTION]... -- COMMAND [ARG]...\n"
"Runs COMMAND on a simulated kestrelm board: the GPS receiver's terminal,\n"
"the \"KESTRELSensor\" input device, the PWM kernel modules and controller,\n"
"the EEPROM and the orientation accelerometer on their I2C buses, the\n"
"kernel command line and /proc/bus/i2c. COMMAND sees them at their real\n"
"paths, in namespaces of its own where nothing of this machine's devices,\n"
"kernel or processes is touched (its files are: see kestrel-sim(1)). At the\n"
"end a summary of what the board saw goes to standard error, and COMMAND's\n"
"exit status is ours.\n"
"\n"
"Kernel:\n"
"  --cmdline TEXT        the kernel command line in /proc/cmdline\n"
"                        (default \"console=ttyS0,115200 androidboot.hardware=kestrelm\";\n"
"                        add backlight_pwm=yes|no|invert for the lights)\n"
"  --refuse-module NAME  init_module refuses the board's module NAME (EPERM):\n"
"                        pwm-tessel or pwm-ctrl; repeatable. The kernel's names\n"
"                        have '_' where the file has '-' (pwm-ctrl.ko is\n"
"                        pwm_ctrl); either spelling is taken\n"
"  --modules-loaded      pwm_tessel and pwm_ctrl are loaded from the start, so the\n"
"                        PWM controller's attributes exist at once (by default\n"
"                        they appear when a program loads the modules)\n"
"\n"
"GPS receiver:\n"
"  --gps-device PATH     its node (default /dev/ttyGPS; e.g. /dev/ttyACM0)\n"
"  --nmea FILE           feed the receiver from an NMEA capture ('#' lines are\n"
"                        skipped), one burst per fix at the pace of its timestamps,\n"
"                        from the moment a program first opens the receiver; a\n"
"                        time that goes back or jumps ahead by more than a minute\n"
"                        is replayed as a pause of one second (with a note)\n"
"  --nmea-speed FACTOR   pace factor up to 10000: 1 real time (default), 10 ten\n"
"                        times faster, 0 no pauses: each burst as soon as the one\n"
"                        before is read. The faster, the likelier a busy host\n"
"                        falls behind: the GPS module then drops what it cannot\n"
"                        hold (\"host callbacks too slow\" in its log, which\n"
"                        kestrel-hal shows at the end of its run)\n"
"  --nmea-loop           start the capture again at its end, its times and dates\n"
"                        moved on by its span and one fix interval each pass\n"
"  --nmea-keep-open      keep the line up after the capture; by default the\n"
"                        receiver hangs up once the program has read it all\n"
"  --nmea-now            re-date the capture: its first fix falls on the moment\n"
"                        a program first opens the receiver (to the second),\n"
"                        every later time and date moved by as much\n"
"                        (each needs --nmea; --nmea-loop excludes --nmea-keep-open)\n"
"\n"
"Accelerometer input device (counts of 1/256 g):\n"
"  --accel X,Y,Z         a constant vector (default 0,0,256: lying flat), each\n"
"                        value within the part's range, -512 to 512 (2 g)\n"
"  --accel-file FILE     samples, one \"X Y Z\" per line, played in a loop\n"
"  --accel-rate HZ       samples per second, 0.001 to 10000 (at most 1000 are\n"
"                        sent); by default (0) the period the program\n"
"                        writes to poll_delay (200 ms until it writes one).\n"
"                        Samples flow only while \"enable\" reads 1, as from the\n"
"                        kernel driver.\n"
"  --accel-noise COUNTS  the part's noise added to each axis of each sample: up\n"
"                        to COUNTS either way, the same on every run (default\n"
"                        2; at most 64). 0: exact values, which the input core\n"
"                        then passes on only when they change.\n"
"  --evemu FILE          replay an evemu recording (evemu-record's output) once,\n"
"                        at its pace, in place of the samples above (times up to\n"
"                        4294967295 s, reports at most a day apart)\n"
"\n"
"Orientation accelerometer (0x1d):\n"
"  --tilt POSE           normal, left, right, inverted, or raw counts X,Y,Z\n"
"                        (default normal)\n"
"  --tilt-type ID        identity register: 0x3a (16-bit axes, default) or 0x3b\n"
"                        (8-bit axes); other values model an unknown chip\n"
"  --tilt-bus N          its bus, 0 to 255 (default 2)\n"
"\n"
"EEPROM (24C256 at 0x50):\n"
"  --eeprom FILE         keep its 32 KiB in FILE across runs: created erased (all\n"
"                        0xff) when missing or empty, written back at exit; a\n"
"                        file of another size is refused and left alone, and\n"
"                        so is a FILE another run is using\n"
"  --eeprom-bus N        its bus, 0 to 255 (default 1)\n"
"  --write-cycle MS      write-cycle time in milliseconds, up to 10000 (default 5;\n"
"                        0 turns it off): after each write the chip\n"
"                        acknowledges nothing for that long\n"
"  --i2c-dir             name the adapters /dev/i2c/N instead of /dev/i2c-N\n"
"  --i2c-nostart N       the adapter of bus N (the EEPROM's or the orientation\n"
"                        accelerometer's) offers I2C_FUNC_NOSTART and joins\n"
"                        messages flagged I2C_M_NOSTART to the one before; by\n"
"                        default adapters refuse them (EOPNOTSUPP); repeatable\n"
"\n"
"The run:\n"
"  --timeout SECONDS     end COMMAND and everything it started after SECONDS\n"
"                        (up to 86400; as below) and exit with status 124\n"
"                        (default: never)\n"
"  --quiet               no summary\n"
"  -h, --help            this text\n"
"  --version             the version\n"
"\n"
"COMMAND is looked up as a shell would, in a PATH that puts the installed\n"
"tree first: its bin (the development kestrel-hal), system/bin (i2c-nvstash,\n"
"tiltwatch) and system/xbin, then your own PATH.\n"
"\n"
"Every file is checked before COMMAND starts. COMMAND starts with the default\n"
"action for every signal (the C library's own included) and none blocked, in the\n"
"board's process group: the terminal's foreground group while it runs when\n"
"kestrel-sim is the terminal's foreground job. Nothing it starts outlives the\n"
"board: when it exits, at the timeout or when kestrel-sim is told to stop\n"
"(SIGINT, SIGTERM, SIGHUP, ...), every process on the board gets SIGTERM, then\n"
"SIGKILL 2 s later, and the summary names them.\n"
"Exit status: COMMAND's, 128 + N when signal N ended it, 124 when it ran past\n"
"--timeout, 125 when kestrel-sim itself failed (a bad option or file), 126 when\n"
"COMMAND cannot be run, 127 when it is not found.\n"
"\n"
"Examples:\n"
"  " + p + " --cmdline backlight_pwm=yes -- kestrel-hal lights backlight 128\n"
"  " + p + " --nmea capture.log --nmea-now -- kestrel-hal gps --time 30\n"
"  " + p + " --eeprom nv.bin -- i2c-nvstash -force -f /dev/i2c-1 0x50\n";
}

// The std::string on the left makes each + join text; two bare literals could not be added.
std::string versionText() { return std::string("kestrel-sim (kestrelm) ") + KESTREL_VERSION + "\n"; }

// An empty result has two meanings, told apart by `exitNow`: -1 for a refused command line, 0
// after --help or --version. Arguments are handled from left to right, so a bad option before
// --help is reported and one after it is not reached. A repeated option overwrites the earlier
// value, except --refuse-module and --i2c-nostart, which add to a list.
std::optional<Options> parseOptions(int argc, char** argv, int* exitNow) {
  Options o;
  *exitNow = -1;
  // getopt starts from where the last parse left off, so a second call in the same process would
  // skip arguments without this.
  optind = 1;
  // Silences getopt's own messages; `bad` prints the one reason instead.
  opterr = 0;
  // argv[0] does not exist when the program is started with an empty argument list.
  const char* program = argc > 0 ? argv[0] : "kestrel-sim";
  // Returns the empty optional itself, so that `return bad(...)` both prints the reason and leaves
  // the parse. `exitNow` stays at -1.
  auto bad = [&](const std::string& why) -> std::optional<Options> {
    fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, why.c_str(), program);
    return std::nullopt;
  };
  // Needed where the value in `o` cannot show that an option was used: "--nmea-speed 1" leaves the
  // same 1.0 as the default.
  std::set<int> given;  // the options named on the command line
  for (;;) {
    int index = 0;
    // The leading '+' stops the walk at the first word that is not an option. Without it, glibc
    // would go on into COMMAND's arguments and take its options for ours, as in "kestrel-sim ls
    // --help".
    const int c = getopt_long(argc, argv, "+h", kLongOptions, &index);
    if (c == -1) break;
    given.insert(c);
    const char* arg = optarg;
    // Whole numbers are parsed into this long first and then narrowed; the range given to
    // parseLong in each case is what makes the cast exact.
    long n = 0;
    switch (c) {
      case kCmdline: o.cmdline = arg; break;
      case kNmea: o.nmeaFile = arg; break;
      case kNmeaSpeed:
        if (!parseDouble(arg, 0, kMaxNmeaSpeed, &o.nmeaSpeed)) {
          return bad("bad --nmea-speed (want 0 to 10000): " + std::string(arg));
        }
        break;
      case kNmeaLoop: o.nmeaLoop = true; break;
      case kNmeaKeepOpen: o.nmeaKeepOpen = true; break;
      case kNmeaNow: o.nmeaNow = true; break;
      case kGpsDevice:
        // "/dev/" is five characters long, so a length of at least six asks for a name after it.
        if (strncmp(arg, "/dev/", 5) != 0 || strlen(arg) < 6) {
          return bad("--gps-device must name a path under /dev: " + std::string(arg));
        }
        o.gpsDevice = arg;
        break;
      case kAccel: {
        auto v = vectorFromText(arg);
        if (!v) return bad("bad --accel (want X,Y,Z, each -512 to 512): " + std::string(arg));
        o.accelVector = v;
        break;
      }
      case kAccelFile: o.accelFile = arg; break;
      case kEvemu: o.evemuFile = arg; break;
      case kAccelRate:
        // 0 is the default (the program's period); a rate far below one
        // sample a second would make a period that no clock can hold.
        if (!parseDouble(arg, 0, kMaxAccelRateHz, &o.accelRateHz) ||
            (o.accelRateHz != 0 && o.accelRateHz < kMinAccelRateHz)) {
          return bad("bad --accel-rate (want 0, or 0.001 to 10000 Hz): " + std::string(arg));
        }
        break;
      case kAccelNoise:
        if (!parseLong(arg, 0, kMaxAccelNoise, &n)) return bad("bad --accel-noise: " + std::string(arg));
        o.accelNoise = static_cast<int>(n);
        break;
      case kTilt: {
        auto v = tiltFromText(arg);
        if (!v) {
          return bad("bad --tilt (want normal, left, right, inverted or X,Y,Z, each -32768 "
                     "to 32767): " + std::string(arg));
        }
        o.tiltAxes = *v;
        break;
      }
      case kTiltType:
        // The full byte range is accepted, not just the two known identities, so that an unknown
        // chip can be modelled.
        if (!parseLong(arg, 0, 255, &n)) return bad("bad --tilt-type (want 0 to 255): " + std::string(arg));
        o.tiltIdentity = static_cast<uint8_t>(n);
        break;
      case kTiltBus:
        if (!parseLong(arg, 0, 255, &n)) return bad("bad --tilt-bus (want 0 to 255): " + std::string(arg));
        o.tiltBus = static_cast<int>(n);
        break;
      case kEeprom: o.eepromFile = arg; break;
      case kEepromBus:
        if (!parseLong(arg, 0, 255, &n)) return bad("bad --eeprom-bus (want 0 to 255): " + std::string(arg));
        o.eepromBus = static_cast<int>(n);
        break;
      case kWriteCycle: {
        double ms = 0;
        if (!parseDouble(arg, 0, kMaxWriteCycleMs, &ms)) {
          return bad("bad --write-cycle (want 0 to 10000 ms): " + std::string(arg));
        }
        // Scaled before the cut to whole microseconds, so fractions of a millisecond count: 2.5
        // becomes 2500 us. Less than a microsecond becomes 0, which turns the write cycle off. The
        // upper limit gives 10,000,000 us.
        o.writeCycle = std::chrono::microseconds(static_cast<long long>(ms * 1000));
        break;
      }
      case kI2cDir: o.i2cDirectoryNodes = true; break;
      case kI2cNostart:
        if (!parseLong(arg, 0, 255, &n)) return bad("bad --i2c-nostart (want 0 to 255): " + std::string(arg));
        // Only the number's form is checked here. Whether the board has that bus depends on
        // --eeprom-bus and --tilt-bus, which may still follow.
        o.nostartBuses.push_back(static_cast<int>(n));
        break;
      case kRefuseModule:
        if (!isBoardModule(arg)) {
          return bad("--refuse-module " + std::string(arg) +
                     ": the board has no such module; it has " + boardModules());
        }
        // Kept as typed, so the list may hold "pwm-ctrl", "pwm-ctrl.ko" or "pwm_ctrl" for the same
        // module; compare its entries through Board::kernelModuleName, as isBoardModule does.
        o.refusedLoads.push_back(arg);
        break;
      case kModulesLoaded: o.modulesLoaded = true; break;
      case kTimeout:
        // 0 is accepted and means no time limit, the same as leaving the option out.
        if (!parseLong(arg, 0, kMaxTimeoutSeconds, &n)) {
          return bad("bad --timeout (want 0 to 86400 s): " + std::string(arg));
        }
        o.timeoutSeconds = static_cast<int>(n);
        break;
      case kQuiet: o.quiet = true; break;
      case 'h':
      case kHelp:
        fputs(helpText(program).c_str(), stdout);
        *exitNow = 0;
        return std::nullopt;
      case kVersion:
        fputs(versionText().c_str(), stdout);
        *exitNow = 0;
        return std::nullopt;
      default:
        // getopt_long returns '?' both for an unknown option and for a missing value, hence the
        // joint wording. The bounds on optind keep the index inside argv.
        return bad(optind > 0 && optind <= argc ? "unknown option or missing value: " +
                                                      std::string(argv[optind - 1])
                                                : "bad option");
    }
  }
  // Options that shape the replay of a capture need the capture.
  if (o.nmeaFile.empty()) {
    // The first element spells out std::pair so that the type of the list can be deduced; the
    // others convert to it. Testing `given` also catches an option that repeats its default.
    for (const auto& [id, name] : {std::pair{kNmeaSpeed, "--nmea-speed"}, {kNmeaLoop, "--nmea-loop"},
                                   {kNmeaKeepOpen, "--nmea-keep-open"}, {kNmeaNow, "--nmea-now"}}) {
      if (given.count(id)) {
        return bad(std::string(name) + " shapes the replay of a capture: it needs --nmea FILE");
      }
    }
  }
  if (o.nmeaLoop && o.nmeaKeepOpen) {
    return bad("--nmea-keep-open keeps the line up after the capture, which --nmea-loop never ends: "
               "give one of them");
  }
  if (!o.accelFile.empty() && o.accelVector) return bad("--accel and --accel-file exclude each other");
  // The vector and the file name show by themselves whether they were set. Rate and noise have
  // defaults, so `given` is asked: "--accel-noise 2" is refused beside --evemu although 2 is the
  // default.
  if (!o.evemuFile.empty() && (o.accelVector || !o.accelFile.empty() || given.count(kAccelRate) ||
                               given.count(kAccelNoise))) {
    return bad("--evemu replays recorded reports at their own pace and values: it excludes --accel, "
               "--accel-file, --accel-rate and --accel-noise");
  }
  // Both bus numbers are final by now. With the defaults 1 and 2, "--i2c-nostart 3" is refused;
  // with "--tilt-bus 3" before or after it, 3 is accepted and 2 no longer is.
  for (int bus : o.nostartBuses) {
    if (bus != o.eepromBus && bus != o.tiltBus) {
      return bad("--i2c-nostart " + std::to_string(bus) +
                 ": the board has no adapter on that bus; it has " + boardBuses(o));
    }
  }
  // getopt has already stepped over a "--", so optind stands at the command's own name. For
  // "kestrel-sim --quiet -- ls -l" it is 3, and the command becomes "ls", "-l".
  for (int i = optind; i < argc; ++i) o.command.push_back(argv[i]);
  if (o.command.empty()) return bad("no command to run (give it after --)");
  return o;
}

}  // namespace kestrel_sim
