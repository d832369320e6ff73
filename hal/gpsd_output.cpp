/*
 * Turns the GPS module's reports into gpsd objects and passes them to standard output, to the gpsd
 * service, or to both. start() decides which: json_ turns on printing, and a non-null service_
 * means clients are served. Fixes and satellite reports are formatted here, while sentences go to
 * the service alone. start() must come before the first report, since it also sets the device name
 * put in the objects.
 */
#include "hal/gpsd_output.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "hal/console.h"
#include "hal/gpsd_json.h"

namespace kestrel_hal {
namespace {

// What the server calls itself in its VERSION object.
constexpr char kRelease[] = "kestrel-hal";
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kNsPerMs = 1000000;

int64_t nowMs() {
  timespec ts = {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kMsPerSecond + ts.tv_nsec / kNsPerMs;
}

// The file the module's record lives in; its id when that cannot be found.
Text moduleFile(const hw_module_t& module) {
  Dl_info info;
  memset(&info, 0, sizeof info);
  // dladdr names the loaded file that contains an address, here that of the module's own record.
  // realpath then resolves links; if it fails, the name is used as dladdr gave it.
  if (dladdr(&module, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
    char resolved[PATH_MAX];
    return Text(realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname);
  }
  return Text(module.id != nullptr ? module.id : "gps");
}

}  // namespace

bool GpsdOutput::start(const GpsOptions& options, const hw_module_t& module) {
  json_ = options.gpsdJson;
  device_ = moduleFile(module);
  // A negative port means no service was asked for, which is a success: reports can still be
  // printed.
  if (options.gpsdListenPort < 0) return true;
  // The high byte is the major version, the low byte the minor: 0x0102 gives "1.2".
  const Text rev = format("%u.%u", static_cast<unsigned>(module.module_api_version >> 8),
                          static_cast<unsigned>(module.module_api_version & 0xff));
  kestrel_gpsd::Identity identity;
  identity.release = kRelease;
  identity.rev = rev.c_str();
  identity.devicePath = device_.c_str();
  identity.driver = module.name != nullptr ? module.name : "";
  identity.activatedMs = nowMs();
  char error[256];
  service_.reset(kestrel_gpsd::Service::start(static_cast<uint16_t>(options.gpsdListenPort),
                                              identity, error, sizeof error));
  if (!service_) {
    complain(format("gps: %s", error));
    return false;
  }
  complain(format("gps: gpsd clients can connect to 127.0.0.1:%u", static_cast<unsigned>(service_->port())));
  return true;
}

// From here on sentence() does nothing, and fixes and satellite reports are at most printed.
void GpsdOutput::stop() { service_.reset(); }

void GpsdOutput::fix(const GpsLocation& fix) {
  if (!json_ && !service_) return;
  // Formatted once, so the printed object and the published one are the same text.
  const Text tpv = gpsdTpv(fix, device_.c_str());
  if (json_) emit(tpv);
  if (service_) service_->publish(kestrel_gpsd::Report::Tpv, tpv.data(), tpv.size());
}

void GpsdOutput::satellites(const GpsSvStatus& svs) {
  if (!json_ && !service_) return;
  const Text sky = gpsdSky(svs, device_.c_str());
  if (json_) emit(sky);
  if (service_) service_->publish(kestrel_gpsd::Report::Sky, sky.data(), sky.size());
}

void GpsdOutput::sentence(const char* text, int length) {
  if (!service_ || text == nullptr || length <= 0) return;
  // As the module reported it, without the line end: the service ends
  // each sentence with CR LF.
  size_t n = static_cast<size_t>(length);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
  service_->publish(kestrel_gpsd::Report::Sentence, text, n);
}

}  // namespace kestrel_hal
