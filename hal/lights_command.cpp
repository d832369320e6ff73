#include "hal/lights_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "hal/console.h"
#include "hal/output.h"
#include "hal/platform.h"
#include "common/unique_fd.h"
#include "host/lights.h"

namespace kestrel_hal {
namespace {

// The PWM controller's duty attribute, which the lights module writes for
// the backlight: reading it back shows what the controller was given.
constexpr char kDutyPath[] = "/sys/devices/platform/pwm-ctrl/duty0";
// A duty value is a few digits and a newline.
constexpr size_t kDutyReadBytes = 32;

// The duty attribute's text without its line end; nothing when it cannot be
// read (no PWM controller loaded).
std::optional<std::string> readDuty() {
  kestrel::UniqueFd fd(open(kDutyPath, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buffer[kDutyReadBytes];
  ssize_t n;
  do {
    n = read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  std::string text(buffer, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

// A light device the framework keeps open for good; we keep ours here,
// where it stays reachable, unless asked to close it.
light_device_t* g_kept = nullptr;

std::string hexColor(uint32_t color) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "#%08X", color);
  return buffer;
}

// Where to look when the module's error lines do not say why: a failure it
// logs no error for (no PWM backlight on the command line, say) shows, if
// at all, in its debug lines, and a log that cannot be read here is still
// kept under its tag.
constexpr char kModuleLogPointer[] =
    "see the lights module's log, tag lights.kestrel (--log-level debug)";

// `message` and why, on one line: the system's words `facts` (may be
// empty), then the module's error lines logged since `mark`, or, when
// there are none, a pointer to the module's log.
std::string failureLine(const std::string& message, const std::string& facts, size_t mark) {
  std::string line = message;
  if (!facts.empty()) line += ": " + facts;
  const std::string reason = errorLinesSince(mark);
  return reason.empty() ? line + "; " + kModuleLogPointer : line + ": " + reason;
}

// What the system shows of a failed set_light: for the backlight, whether
// the PWM controller's duty attribute is there; else the error number's
// text, when the result is one.
std::string setFailureFacts(bool isBacklight, int result) {
  if (isBacklight) {
    kestrel::UniqueFd fd(open(kDutyPath, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      return std::string("no PWM controller (") + kDutyPath + ": " + strerror(errno) + ")";
    }
    return std::string("the PWM controller's ") + kDutyPath + " refused the value";
  }
  return result < -1 ? strerror(-result) : "";
}

}  // namespace

int runLights(const CommonOptions& common, const LightsOptions& options) {
  if (!setUpPlatform(common)) return 1;
  const bool json = common.json;
  const hw_module_t* module = loadModule(LIGHTS_HARDWARE_MODULE_ID);
  if (!module) return 1;
  emit(json ? moduleJson(*module) : moduleText(*module));

  // The PWM bring-up runs at the first open: its error lines explain a
  // backlight that cannot be set.
  const size_t openMark = errorLineMark();
  hw_device_t* device = nullptr;
  int rc = openDevice(module, options.name.c_str(), &device);
  if (json) {
    emit(JsonObject().addString("event", "open").addString("light", options.name).addInt("result", rc).str());
  } else {
    emit("open " + options.name + ": " + (rc == 0 ? "ok" : "failed (" + std::to_string(rc) + ")"));
  }
  if (rc != 0) return 1;
  auto* light = reinterpret_cast<light_device_t*>(device);

  // The first failing set_light is told; the later ones share its cause.
  int status = 0;
  bool setFailureTold = false;
  const bool isBacklight = options.name == LIGHT_ID_BACKLIGHT;
  for (uint32_t color : options.colors) {
    // Nobody sees what the next value does once standard output is gone.
    if (outputState() != OutputState::Open) break;
    light_state_t state{};
    state.color = color;
    state.flashMode = LIGHT_FLASH_NONE;
    state.brightnessMode = BRIGHTNESS_MODE_USER;
    int result = light->set_light ? light->set_light(light, &state) : -EINVAL;
    if (result < 0) {
      status = 1;
      if (!setFailureTold) {
        complain(failureLine("lights: cannot set " + options.name + " to " + hexColor(color) +
                                 " (result " + std::to_string(result) + ")",
                             setFailureFacts(isBacklight, result), openMark));
        setFailureTold = true;
      }
    }
    std::optional<std::string> duty = isBacklight ? readDuty() : std::nullopt;
    if (json) {
      JsonObject o;
      o.addString("event", "set")
          .addString("light", options.name)
          .addUnsigned("color", color)
          .addInt("brightness", color & 0xFF)
          .addInt("result", result);
      if (duty) o.addString("duty", *duty);
      emit(o.str());
    } else {
      std::string line = "set " + options.name + " " + hexColor(color) + " (brightness " +
                         std::to_string(color & 0xFF) + "): result " + std::to_string(result);
      if (duty) line += ", duty " + *duty;
      emit(line);
    }
  }

  // The framework keeps its light devices open for good; closing the last
  // one also unloads the PWM kernel modules, so it is done only when asked
  // for.
  if (options.close && light->common.close) {
    const size_t closeMark = errorLineMark();
    int closed = light->common.close(&light->common);
    if (json) {
      emit(JsonObject().addString("event", "close").addString("light", options.name).addInt("result", closed).str());
    } else {
      emit("close " + options.name + ": " + (closed == 0 ? "ok" : "failed (" + std::to_string(closed) + ")"));
    }
    if (closed != 0) {
      status = 1;
      complain(failureLine("lights: cannot close " + options.name + " (result " +
                               std::to_string(closed) + ")",
                           closed == 1 ? "a PWM kernel module could not be unloaded" : "",
                           closeMark));
    }
  } else {
    g_kept = light;
  }
  return status;
}

}  // namespace kestrel_hal
