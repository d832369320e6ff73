// kestrel-hal: loads the kestrelm board's hardware modules through the
// platform loader and drives them as the Android framework does.
#include <cstdio>

#include "hal/console.h"
#include "hal/gps_command.h"
#include "hal/lights_command.h"
#include "hal/options.h"
#include "hal/sensors_command.h"

namespace {

constexpr int kUsageError = 2;

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrel_hal;
  ParseResult parsed = parseCommandLine(argc, argv);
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
  if (o.common.help) {
    fputs(usage(o.command).c_str(), stdout);
    return 0;
  }
  switch (o.command) {
    case Command::Gps: return runGps(o.common, o.gps);
    case Command::Sensors: return runSensors(o.common, o.sensors);
    case Command::Lights: return runLights(o.common, o.lights);
    case Command::None: break;
  }
  return kUsageError;
}
