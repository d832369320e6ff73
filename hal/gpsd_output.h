// kestrel-hal gps in gpsd's form: the module's fixes and satellite reports
// as gpsd's TPV and SKY objects, on standard output (--gpsd-json), and
// these with the module's sentences to gpsd's clients on the loopback
// address (--gpsd-listen).
#pragma once

#include "common/owned.h"
#include "hal/gpsd/service.h"
#include "hal/options.h"
#include "hal/text.h"
#include "host/gps.h"
#include "host/hardware.h"

namespace kestrel_hal {

class GpsdOutput {
 public:
  // Takes the options and, with --gpsd-listen, starts the service; the
  // device named to clients is the file `module` was loaded from. Returns
  // true, or false after complaining when the port cannot be had. Call it
  // on the main thread before the module's threads exist.
  bool start(const GpsOptions& options, const hw_module_t& module);
  // Stops the service: clients get what was published, then the
  // connections close. Call it once the module's threads have ended.
  void stop();

  // Whether gpsd's objects take the place of the usual output.
  bool replacesOutput() const { return json_; }
  // Whether gpsd's clients are served.
  bool serving() const { return static_cast<bool>(service_); }
  // Reports a fix, a satellite report or a sentence (the module's callback
  // thread). Never waits for a client.
  void fix(const GpsLocation& fix);
  void satellites(const GpsSvStatus& svs);
  void sentence(const char* text, int length);

 private:
  bool json_ = false;
  Text device_;
  kestrel::Owned<kestrel_gpsd::Service> service_;
};

}  // namespace kestrel_hal
