#include "hal/platform.h"

#include <string.h>

#include <string>

#include "hal/console.h"
#include "host/properties.h"

namespace kestrel_hal {
namespace {

constexpr char kVariantProperty[] = "ro.hardware";

}  // namespace

bool setUpPlatform(const CommonOptions& options) {
  standin::set_log_min_priority(options.logPriority);
  bool variantGiven = false;
  for (const auto& property : options.properties) {
    if (property.first == kVariantProperty) variantGiven = true;
  }
  if (!variantGiven && property_set(kVariantProperty, kBoardName) != 0) {
    complain(std::string("cannot set property ") + kVariantProperty);
    return false;
  }
  for (const auto& property : options.properties) {
    if (property_set(property.first.c_str(), property.second.c_str()) != 0) {
      complain("cannot set property " + property.first + "=" + property.second);
      return false;
    }
  }
  if (!options.moduleDirs.empty()) standin::set_module_dirs(options.moduleDirs);
  return true;
}

const hw_module_t* loadModule(const char* id) {
  const hw_module_t* module = nullptr;
  int rc = hw_get_module(id, &module);
  if (rc != 0 || !module) {
    std::string dirs;
    for (const std::string& dir : standin::module_dirs()) dirs += (dirs.empty() ? "" : ":") + dir;
    complain(std::string("cannot load the ") + id + " module from " + dirs + ": " +
             strerror(rc < 0 ? -rc : EINVAL) + " (--log-level error shows the loader's reason)");
    return nullptr;
  }
  return module;
}

int openDevice(const hw_module_t* module, const char* name, hw_device_t** device) {
  if (!module->methods || !module->methods->open) {
    complain(std::string("the ") + module->id + " module has no open method");
    return -EINVAL;
  }
  hw_device_t* opened = nullptr;
  int rc = module->methods->open(module, name, &opened);
  if (rc != 0 || !opened) {
    complain(std::string("cannot open device '") + name + "' of the " + module->id +
             " module: result " + std::to_string(rc));
    return rc != 0 ? rc : -EINVAL;
  }
  *device = opened;
  return 0;
}

LogWatch::LogWatch(std::function<void(const standin::LogLine&)> onLine) {
  standin::set_log_sink(std::move(onLine));
}

LogWatch::~LogWatch() { standin::set_log_sink({}); }

}  // namespace kestrel_hal
