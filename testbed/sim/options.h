// kestrel-sim's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel_sim {

// The input accelerometer's noise, in counts either way: a count or two,
// as a still part shows.
constexpr int kDefaultAccelNoise = 2;
constexpr int kMaxAccelNoise = 64;

struct Vector3 {
  int x = 0, y = 0, z = 0;
};

struct Options {
  std::string cmdline = "console=ttyS0,115200 androidboot.hardware=kestrelm";
  // GPS receiver.
  std::string gpsDevice = "/dev/ttyGPS";
  std::string nmeaFile;      // empty: the receiver stays silent
  double nmeaSpeed = 1.0;    // 1: the capture's own pace; 2: twice as fast; 0: no pauses
  bool nmeaLoop = false;
  bool nmeaKeepOpen = false; // the line stays up after the capture (default: hung up)
  bool nmeaNow = false;      // the capture re-dated to the moment the receiver is first opened
  // Input accelerometer ("KESTRELSensor"), counts of 1/256 g.
  std::optional<Vector3> accelVector;
  std::string accelFile;     // lines "x y z"
  double accelRateHz = 0;    // 0: the period the program writes to poll_delay
  int accelNoise = kDefaultAccelNoise;  // counts either way added to each axis
  std::string evemuFile;     // an evemu recording replayed in place of the above
  // Orientation accelerometer.
  int tiltBus = 2;
  uint8_t tiltIdentity = 0x3a;
  Vector3 tiltAxes{0, 0, 64};
  // EEPROM.
  int eepromBus = 1;
  std::string eepromFile;    // empty: erased at start, forgotten at exit
  std::chrono::microseconds writeCycle{5000};
  bool i2cDirectoryNodes = false;  // /dev/i2c/N in place of /dev/i2c-N
  std::vector<int> nostartBuses;   // adapters that offer I2C_FUNC_NOSTART
  // Kernel modules.
  std::vector<std::string> refusedLoads;
  bool modulesLoaded = false;  // the PWM modules count as loaded at start
  // The run.
  int timeoutSeconds = 0;    // 0: none
  bool quiet = false;
  std::vector<std::string> command;
};

// Parses argv. Returns the options, or an empty optional after printing
// the reason (and where to look for help) to standard error; `exitNow` is
// set with the status to exit with when --help or --version was asked for
// (the text is then printed to standard output). Refused besides bad
// values: an option that names something the board does not have (a
// kernel module, an adapter's bus), with the names it has; an option that
// needs another (the replay's options without --nmea) or that another
// makes pointless, with the reason.
std::optional<Options> parseOptions(int argc, char** argv, int* exitNow);

// The help text.
std::string helpText(const char* program);

// The --version line.
std::string versionText();

// Bounds of the numeric options, so that nothing computed from them can
// overflow; each refused beyond with a one-line reason (status 125).
constexpr double kMaxNmeaSpeed = 10000;   // --nmea-speed: 0 or up to this
constexpr double kMinAccelRateHz = 0.001; // --accel-rate: 0, or from this (a sample each 1000 s)
constexpr double kMaxAccelRateHz = 10000; //   up to this (the board gives at most 1 kHz)
constexpr double kMaxWriteCycleMs = 10000;
constexpr long kMaxTimeoutSeconds = 86400;
constexpr long kMaxTiltCounts = 32767;     // --tilt X,Y,Z: the 16-bit axis registers
constexpr long kMinTiltCounts = -32768;

// "normal", "left", "right", "inverted" or "X,Y,Z" (each a 16-bit value)
// to axis counts whose reading by the orientation probe gives that word;
// empty when neither.
std::optional<Vector3> tiltFromText(const std::string& text);
// "X,Y,Z": three whole numbers within the input accelerometer's range
// (testbed::kAccelAxisMin to kAccelAxisMax, ±2 g); empty otherwise.
std::optional<Vector3> vectorFromText(const std::string& text);
// "X Y Z" (blanks around and between): three whole numbers within the
// input accelerometer's range, as a line of an --accel-file; empty otherwise.
std::optional<Vector3> samplesLineFromText(const std::string& text);

}  // namespace kestrel_sim
