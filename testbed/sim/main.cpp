// kestrel-sim: runs a command on the simulated kestrelm board.
//
// The board lives in this process (umockdev's ioctl thread answers the
// command's I2C and evdev requests), so this process runs under the same
// two preloads as the command; when started without them it starts itself
// again with them, from lib/ beside its bin/ directory.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "testbed/nmea_capture.h"
#include "testbed/sim/command.h"
#include "testbed/sim/container.h"
#include "testbed/sim/evemu_replay.h"
#include "testbed/sim/feeders.h"
#include "testbed/sim/inputs.h"
#include "testbed/sim/job.h"
#include "testbed/sim/options.h"
#include "testbed/sim/search_path.h"
#include "testbed/sim/summary.h"
#include "testbed/testbed.h"

namespace {

using kestrel_sim::kStatusSimFailed;
using kestrel_sim::Options;

constexpr char kShimName[] = "libkestrel-testbed-preload.so";
constexpr char kUmockdevPreload[] = "libumockdev-preload.so.0";
// Set in the environment of our own second start, so it cannot loop.
constexpr char kRestartedVariable[] = "KESTREL_SIM_RESTARTED";

bool underPreloads() {
  const char* preload = getenv("LD_PRELOAD");
  return dlsym(RTLD_DEFAULT, "kestrel_testbed_shim_present") != nullptr && preload != nullptr &&
         strstr(preload, "libumockdev-preload.so") != nullptr;
}

// Starts this program again under the preloads. Returns only on failure.
int restartUnderPreloads(char** argv) {
  if (getenv(kRestartedVariable) != nullptr) {
    fprintf(stderr, "kestrel-sim: the board's preload libraries did not load\n");
    return kStatusSimFailed;
  }
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    perror("kestrel-sim: finding this program");
    return kStatusSimFailed;
  }
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  const std::string shim = dir + "/../lib/" + kShimName;
  if (access(shim.c_str(), R_OK) != 0) {
    fprintf(stderr, "kestrel-sim: %s is missing (%s)\n", shim.c_str(), strerror(errno));
    return kStatusSimFailed;
  }
  std::string preload = shim + ":" + kUmockdevPreload;
  if (const char* old = getenv("LD_PRELOAD"); old != nullptr && old[0] != '\0') {
    preload += std::string(":") + old;
  }
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv(kRestartedVariable, "1", 1);
#if defined(__SANITIZE_ADDRESS__)
  // An AddressSanitizer build refuses to start behind preloaded libraries
  // unless told that the order is intended.
  std::string asan = "verify_asan_link_order=0";
  if (const char* old = getenv("ASAN_OPTIONS"); old != nullptr && old[0] != '\0') {
    asan = std::string(old) + ":" + asan;
  }
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
#endif
  execv(self, argv);
  fprintf(stderr, "kestrel-sim: cannot start %s again: %s\n", self, strerror(errno));
  return kStatusSimFailed;
}

int simulate(const Options& o) {
  // The board's programs by their bare names, as on the board.
  const std::string path = kestrel_sim::boardSearchPath(kestrel_sim::installedTree(), getenv("PATH"));
  setenv("PATH", path.c_str(), 1);

  // Everything that can fail on the user's input is checked before the
  // board exists, and so before the command starts.
  kestrel_sim::Inputs inputs;
  std::string why;
  if (!kestrel_sim::loadInputs(o, &inputs, &why)) {
    fprintf(stderr, "kestrel-sim: %s\n", why.c_str());
    return kStatusSimFailed;
  }
  for (const std::string& note : inputs.captureNotes) {
    fprintf(stderr, "kestrel-sim: %s: %s\n", o.nmeaFile.c_str(), note.c_str());
  }

  // Before the board's devices are made: their terminals are then the
  // board's own (without privileges they are made among this machine's,
  // which such a user may reach anyway).
  kestrel_sim::privateTerminals(&why);

  testbed::Board board;
  // The summary lists the first transfers of each bus and counts the rest:
  // the board keeps no more than it lists, however long the run.
  board.recordI2cTransfers(kestrel_sim::kListedItems, 1 << 20);
  const testbed::I2cNode node =
      o.i2cDirectoryNodes ? testbed::I2cNode::Directory : testbed::I2cNode::Dash;
  board.cmdline(o.cmdline)
      .gpsReceiver(o.gpsDevice)
      .accelerometerInput()
      .kernelModuleFiles()
      .eepromWriteCycle(o.writeCycle)
      .i2cAdapter(o.eepromBus, node)
      .i2cAdapter(o.tiltBus, node)
      .eeprom(o.eepromBus)
      .orientationAccelerometer(o.tiltBus, o.tiltIdentity)
      .tilt(o.tiltBus, static_cast<int16_t>(o.tiltAxes.x), static_cast<int16_t>(o.tiltAxes.y),
            static_cast<int16_t>(o.tiltAxes.z));
  std::string busList;
  for (int bus : {o.eepromBus, o.tiltBus}) {
    const std::string line = "i2c-" + std::to_string(bus) + "\ti2c       \tkestrelm i2c bus " +
                             std::to_string(bus) + "\tI2C adapter\n";
    if (busList.find(line) == std::string::npos) busList += line;
  }
  board.i2cBusList(busList);
  for (int bus : o.nostartBuses) {
    board.i2cFunctionality(bus, testbed::Board::kDefaultI2cFunctionality | I2C_FUNC_NOSTART);
  }
  for (const std::string& name : o.refusedLoads) {
    board.refuseModuleLoad(testbed::Board::kernelModuleName(name), EPERM);
  }
  if (o.modulesLoaded) board.moduleLoaded("pwm_tessel").moduleLoaded("pwm_ctrl");
  if (!inputs.eeprom.image().empty()) {
    const std::string& image = inputs.eeprom.image();
    board.fillEeprom(o.eepromBus, testbed::Bytes(image.begin(), image.end()));
  }

  int status = 0;
  kestrel_sim::Seen seen;
  {
    std::unique_ptr<kestrel_sim::GpsFeeder> gps;
    if (!inputs.bursts.empty()) {
      gps = std::make_unique<kestrel_sim::GpsFeeder>(
          board.terminal(o.gpsDevice), board.hostPath(o.gpsDevice), std::move(inputs.bursts),
          o.nmeaSpeed, o.nmeaLoop, o.nmeaKeepOpen, o.nmeaNow);
    }
    testbed::InputDevice& accel = board.input();
    std::unique_ptr<kestrel_sim::EvemuFeeder> replay;
    std::unique_ptr<kestrel_sim::AccelFeeder> feeder;
    if (!inputs.recording.empty()) {
      replay = std::make_unique<kestrel_sim::EvemuFeeder>(accel, board.hostPath(accel.sysfsDir()),
                                                          std::move(inputs.recording));
    } else {
      feeder = std::make_unique<kestrel_sim::AccelFeeder>(accel, board.hostPath(accel.sysfsDir()),
                                                          inputs.samples, o.accelRateHz,
                                                          o.accelNoise);
    }
    kestrel_sim::CommandOutcome run =
        kestrel_sim::runCommand(o.command, o.timeoutSeconds, board.root());
    status = run.status;
    seen.ended = std::move(run.ended);
    if (gps) {
      gps->stop();
      seen.extra.push_back(gps->summary());
    }
    if (replay) {
      seen.extra.push_back("accelerometer: " + std::to_string(replay->reportsSent()) + " of " +
                           std::to_string(replay->reportsRecorded()) + " recorded reports sent" +
                           (replay->reportsDropped()
                                ? ", " + std::to_string(replay->reportsDropped()) +
                                      " dropped (queue full)"
                                : std::string()));
    } else {
      seen.extra.push_back("accelerometer: " + std::to_string(feeder->samplesSent()) +
                           " samples sent" +
                           (feeder->samplesDropped()
                                ? ", " + std::to_string(feeder->samplesDropped()) +
                                      " dropped (queue full)"
                                : std::string()));
    }
  }
  seen.moduleCalls = board.kernelModuleCalls();
  seen.attributeWrites = board.attributeWrites();
  seen.transfers = board.i2cTransfers();
  seen.tallies = board.i2cTallies();
  if (inputs.eeprom.isOpen()) {
    std::string why;
    if (inputs.eeprom.save(board.eepromContents(o.eepromBus), &why)) {
      seen.extra.push_back("EEPROM saved to " + o.eepromFile);
    } else {
      fprintf(stderr, "kestrel-sim: cannot save the EEPROM to %s: %s\n", o.eepromFile.c_str(),
              why.c_str());
      if (status == 0) status = kStatusSimFailed;
    }
  }
  if (!o.quiet) fputs(kestrel_sim::summarize(seen).c_str(), stderr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits it, and before
  // anything else, so that a signal sent early is acted on (see job.h).
  kestrel_sim::holdSignals();
  int exitNow = -1;
  const auto options = kestrel_sim::parseOptions(argc, argv, &exitNow);
  if (!options) return exitNow >= 0 ? exitNow : kStatusSimFailed;
  if (!underPreloads()) return restartUnderPreloads(argv);
  unsetenv(kRestartedVariable);
  return simulate(*options);
}
