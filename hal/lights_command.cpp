#include "hal/lights_command.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "hal/console.h"
#include "hal/json_writer.h"
#include "hal/output.h"
#include "hal/platform.h"
#include "host/lights.h"

namespace kestrel_hal {
namespace {

// The PWM controller's duty attribute, which the lights module writes for
// the backlight: reading it back shows what the controller was given.
constexpr char kDutyPath[] = "/sys/devices/platform/pwm-ctrl/duty0";
// A duty value is a few digits and a newline.
constexpr size_t kDutyReadBytes = 32;

// The duty attribute's text without its line end, into `duty`; false when
// it cannot be read (no PWM controller loaded).
bool readDuty(Text* duty) {
  kestrel::UniqueFd fd(open(kDutyPath, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buffer[kDutyReadBytes];
  ssize_t n;
  do {
    n = read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  size_t length = static_cast<size_t>(n);
  while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\0')) --length;
  duty->clear();
  duty->append(buffer, length);
  return true;
}

// A light device the framework keeps open for good; we keep ours here,
// where it stays reachable, unless asked to close it.
light_device_t* g_kept = nullptr;

// The lights module's log tag. Where to look when the module's error lines
// do not say why: a failure it logs no error for (no PWM backlight on the
// command line, say) shows, if at all, in its debug lines, and a log that
// cannot be read here is still kept under its tag.
constexpr char kLightsTag[] = "lights.kestrel";

// What the system shows of a failed set_light: for the backlight, whether
// the PWM controller's duty attribute is there; else the error number's
// text, when the result is one.
Text setFailureFacts(bool isBacklight, int result) {
  if (isBacklight) {
    kestrel::UniqueFd fd(open(kDutyPath, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return format("no PWM controller (%s: %s)", kDutyPath, strerror(errno));
    return format("the PWM controller's %s refused the value", kDutyPath);
  }
  return Text(result < -1 ? strerror(-result) : "");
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
  int rc = openDevice(module, options.name, &device);
  if (json) {
    emit(JsonObject().addString("event", "open").addString("light", options.name).addInt("result", rc).str());
  } else if (rc == 0) {
    emit(format("open %s: ok", options.name));
  } else {
    emit(format("open %s: failed (%d)", options.name, rc));
  }
  if (rc != 0) return 1;
  auto* light = reinterpret_cast<light_device_t*>(device);

  // The first failing set_light is told; the later ones share its cause.
  int status = 0;
  bool setFailureTold = false;
  const bool isBacklight = strcmp(options.name, LIGHT_ID_BACKLIGHT) == 0;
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
        complain(failureLine(format("lights: cannot set %s to #%08X (result %d)", options.name, color, result),
                             setFailureFacts(isBacklight, result), openMark, "lights", kLightsTag));
        setFailureTold = true;
      }
    }
    Text duty;
    const bool hasDuty = isBacklight && readDuty(&duty);
    if (json) {
      JsonObject o;
      o.addString("event", "set")
          .addString("light", options.name)
          .addUnsigned("color", color)
          .addInt("brightness", color & 0xFF)
          .addInt("result", result);
      if (hasDuty) o.addString("duty", duty);
      emit(o.str());
    } else {
      Text line = format("set %s #%08X (brightness %u): result %d", options.name, color, color & 0xFF, result);
      if (hasDuty) line.append(", duty ").append(duty);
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
      emit(closed == 0 ? format("close %s: ok", options.name)
                       : format("close %s: failed (%d)", options.name, closed));
    }
    if (closed != 0) {
      status = 1;
      complain(failureLine(format("lights: cannot close %s (result %d)", options.name, closed),
                           Text(closed == 1 ? "a PWM kernel module could not be unloaded" : ""),
                           closeMark, "lights", kLightsTag));
    }
  } else {
    g_kept = light;
  }
  return status;
}

}  // namespace kestrel_hal
