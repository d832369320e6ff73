#include "hal/gpsd_output.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <time.h>

#include "hal/console.h"

namespace kestrel_hal {
namespace {

// What the server calls itself in its VERSION object.
constexpr char kRelease[] = "kestrel-hal";
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kNsPerMs = 1000000;

int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kMsPerSecond + ts.tv_nsec / kNsPerMs;
}

// The file the module's record lives in; its id when that cannot be found.
std::string moduleFile(const hw_module_t& module) {
  Dl_info info{};
  if (dladdr(&module, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
    char resolved[PATH_MAX];
    return realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
  }
  return module.id != nullptr ? module.id : "gps";
}

}  // namespace

bool GpsdOutput::start(const GpsOptions& options, const hw_module_t& module) {
  json_ = options.gpsdJson;
  device_ = moduleFile(module);
  if (options.gpsdListenPort < 0) return true;
  GpsdServer server;
  server.release = kRelease;
  server.rev = std::to_string(module.module_api_version >> 8) + "." +
               std::to_string(module.module_api_version & 0xff);
  server.devicePath = device_;
  server.driver = module.name != nullptr ? module.name : "";
  server.activatedMs = nowMs();
  std::string error;
  listener_ = GpsdListener::start(static_cast<uint16_t>(options.gpsdListenPort), server, &error);
  if (!listener_) {
    complain("gps: " + error);
    return false;
  }
  complain("gps: gpsd clients can connect to 127.0.0.1:" + std::to_string(listener_->port()));
  return true;
}

void GpsdOutput::stop() { listener_.reset(); }

void GpsdOutput::report(const std::string& object) {
  if (json_) emit(object);
  if (listener_) listener_->publish(object);
}

void GpsdOutput::fix(const GpsLocation& fix) {
  if (json_ || listener_) report(gpsdTpv(fix, device_));
}

void GpsdOutput::satellites(const GpsSvStatus& svs) {
  if (json_ || listener_) report(gpsdSky(svs, device_));
}

}  // namespace kestrel_hal
