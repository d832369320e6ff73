/*
 * Matches a requested light name against a table and gives the host a newly allocated device
 * record carrying that light's operation. Only the backlight operation writes a value: it turns
 * the colour's low byte into a duty and writes that to the PWM attribute under lights_mutex. The
 * other operations log a line and report success. An open goes from name check to configuration
 * and one-time initialisation, and only then to allocation.
 */
#include "lights/light_devices.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "lights/backlight.h"
#include "lights/duty.h"
#include "lights/lights_log.h"

namespace kestrel_lights {

namespace {

using SetLight = int (*)(light_device_t*, const light_state_t*);

// Light names and their operations, in the order they are matched.
struct Light {
  const char* name;
  SetLight set_light;
};
// The table is the complete set of accepted names: open_lights refuses a name that has no row
// here.
constexpr Light kLights[] = {
    {LIGHT_ID_BACKLIGHT, set_light_backlight},
    {LIGHT_ID_KEYBOARD, set_light_keyboard},
    {LIGHT_ID_BUTTONS, set_light_buttons},
    {LIGHT_ID_BATTERY, set_light_battery},
    {LIGHT_ID_NOTIFICATIONS, set_light_notifications},
    {LIGHT_ID_ATTENTION, set_light_attention},
};

// Returning 0 lets the host treat the request as done, so a missing driver does not show up as an
// error.
int not_implemented(const char* operation) {
  LIGHTS_LOGD("%s: Not implemented.", operation);
  return 0;
}

hw_module_methods_t lights_methods = {open_lights};

}  // namespace

int open_lights(const hw_module_t* module, const char* name, hw_device_t** device) {
  if (!name || !device) return -EINVAL;
  SetLight set_light = nullptr;
  for (const Light& light : kLights) {
    if (strcmp(name, light.name) == 0) {
      set_light = light.set_light;
      break;
    }
  }
  if (!set_light) {
    LIGHTS_LOGD("%s: %s light isn't supported yet.", "open_lights", name);
    return -EINVAL;
  }
  // Kept outside the pthread_once below, so each backlight open repeats it, while init_globals
  // runs a single time whichever light is opened first.
  if (set_light == set_light_backlight) read_backlight_config();

  pthread_once(&lights_once, init_globals);

  // calloc leaves the fields that are not assigned below at zero.
  auto* dev = static_cast<light_device_t*>(calloc(1, sizeof(light_device_t)));
  if (!dev) return -EINVAL;
  dev->common.tag = HARDWARE_DEVICE_TAG;
  dev->common.version = 0;
  dev->common.module = const_cast<hw_module_t*>(module);
  dev->common.close = close_lights;
  dev->set_light = set_light;
  // Counted only after the allocation succeeded, so a refused open leaves the count unchanged.
  count_open_device();
  *device = &dev->common;
  return 0;
}

int set_light_backlight(light_device_t* /*device*/, const light_state_t* state) {
  if (!state) return -EINVAL;
  pthread_mutex_lock(&lights_mutex);
  // For colour 0xff000080 the brightness is 128: the normal panel gets trunc(491.52) = 491, the
  // inverted one 726 - trunc(364.8) = 362. Computing and writing under one lock keeps the duties
  // of concurrent calls from interleaving.
  const int32_t duty = duty_for_brightness(brightness_of(state->color), backlight_inverted() == 1);
  const int result = write_attribute(kDutyAttribute, duty);
  pthread_mutex_unlock(&lights_mutex);
  return result;
}

int set_light_keyboard(light_device_t*, const light_state_t*) {
  return not_implemented("set_light_keyboard");
}
int set_light_buttons(light_device_t*, const light_state_t*) {
  return not_implemented("set_light_buttons");
}
int set_light_battery(light_device_t*, const light_state_t*) {
  return not_implemented("set_light_battery");
}
int set_light_notifications(light_device_t*, const light_state_t*) {
  return not_implemented("set_light_notifications");
}
int set_light_attention(light_device_t*, const light_state_t*) {
  return not_implemented("set_light_attention");
}

}  // namespace kestrel_lights

extern "C" {
KESTREL_EXPORT hw_module_t HMI = {
    HARDWARE_MODULE_TAG,
    1,  // module_api_version
    0,  // hal_api_version
    LIGHTS_HARDWARE_MODULE_ID,
    "Kestrel lights Module",
    "Corvane",
    &kestrel_lights::lights_methods,
    nullptr,  // dso, filled in by the loader
    {},
};
}
