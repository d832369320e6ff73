// kestrel-hal gps in gpsd's form: the module's fixes and satellite reports
// as gpsd's TPV and SKY objects, on standard output (--gpsd-json) and to
// gpsd's clients on the loopback address (--gpsd-listen).
#pragma once

#include <memory>
#include <string>

#include "hal/gpsd_listener.h"
#include "hal/options.h"
#include "host/gps.h"
#include "host/hardware.h"

namespace kestrel_hal {

class GpsdOutput {
 public:
  // Takes the options and, with --gpsd-listen, starts listening; the device
  // named to clients is the file `module` was loaded from. Returns true, or
  // false after complaining when the port cannot be had. Call it on the
  // main thread before the module's threads exist.
  bool start(const GpsOptions& options, const hw_module_t& module);
  // Closes the clients' connections. Call it once the module's threads
  // have ended.
  void stop();

  // Whether gpsd's objects take the place of the usual output.
  bool replacesOutput() const { return json_; }
  // Reports a fix or a satellite report (the module's callback thread).
  void fix(const GpsLocation& fix);
  void satellites(const GpsSvStatus& svs);

 private:
  void report(const std::string& object);
  bool json_ = false;
  std::string device_;
  std::unique_ptr<GpsdListener> listener_;
};

}  // namespace kestrel_hal
