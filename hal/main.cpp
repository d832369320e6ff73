// kestrel-hal: loads the kestrelm board's hardware modules through the
// platform loader and drives them as the Android framework does.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include "hal/console.h"
#include "hal/gps_command.h"
#include "hal/lights_command.h"
#include "hal/options.h"
#include "hal/platform.h"
#include "hal/signals.h"
#include "hal/sensors_command.h"

namespace {

constexpr int kUsageError = 2;

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrel_hal;
  // Blocked before any thread exists, so in every thread: a reader that
  // goes away ("| head") shows as EPIPE on the next write, and the run
  // stops in order (the sensor switched off, the receiver stopped) and
  // quietly, instead of the process dying in whichever thread wrote.
  sigset_t pipe;
  emptySignalSet(&pipe);
  addSignal(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  ParseResult parsed = parseCommandLine(argc, argv, kOffer);
  if (!parsed.ok) {
    complain(parsed.error);
    const char* name = parsed.options.command == Command::Gps       ? " gps"
                       : parsed.options.command == Command::Sensors ? " sensors"
                       : parsed.options.command == Command::Lights  ? " lights"
                                                                    : "";
    fprintf(stderr, "Try 'kestrel-hal%s --help'.\n", name);
    return kUsageError;
  }
  const Options& o = parsed.options;
  if (o.common.help || o.common.version) {
    fputs((o.common.help ? usage(o.command, kOffer) : versionText()).c_str(), stdout);
    return finishOutput(0);
  }
  switch (o.command) {
    case Command::Gps: return finishOutput(runGps(o.common, o.gps));
    case Command::Sensors: return finishOutput(runSensors(o.common, o.sensors));
    case Command::Lights: return finishOutput(runLights(o.common, o.lights));
    case Command::None: break;
  }
  return kUsageError;
}
