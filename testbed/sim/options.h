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
// (the text is then printed to standard output).
std::optional<Options> parseOptions(int argc, char** argv, int* exitNow);

// The help text.
std::string helpText(const char* program);

// The --version line.
std::string versionText();

// "normal", "left", "right", "inverted" or "X,Y,Z" to axis counts whose
// reading by the orientation probe gives that word; empty when neither.
std::optional<Vector3> tiltFromText(const std::string& text);
std::optional<Vector3> vectorFromText(const std::string& text);

}  // namespace kestrel_sim
