// Light devices and the module entry: the open method behind HMI and the
// set_light operations of the six lights the board knows.
#pragma once

#include "host/hardware.h"
#include "host/lights.h"

// The module record the host finds by name.
extern "C" {
KESTREL_EXPORT extern hw_module_t HMI;
}

namespace kestrel_lights {

// The open of HMI's methods. For "backlight" the kernel command line is read
// again first; for every accepted name init_globals runs through lights_once.
// Returns 0 and stores a new light_device_t's hw_device_t in *device; -22
// (-EINVAL), storing nothing, for a name other than "backlight", "keyboard",
// "buttons", "battery", "notifications" and "attention" (exact and
// case-sensitive; a debug line, and no initialisation), for a null name or
// out-pointer, or when the record cannot be allocated.
int open_lights(const hw_module_t* module, const char* name, hw_device_t** device);

// Writes the duty value for the brightness in the low 8 bits of
// state->color to the PWM duty attribute, under lights_mutex. Returns the
// write's result (the bytes written, 2 to 4; or -1 when it fails), -1 when
// the attribute cannot be opened, -22 (-EINVAL) for a null state. Logs
// nothing.
int set_light_backlight(light_device_t* device, const light_state_t* state);

// The lights the board has no driver for: each logs that it is not
// implemented and returns 0.
int set_light_keyboard(light_device_t* device, const light_state_t* state);
int set_light_buttons(light_device_t* device, const light_state_t* state);
int set_light_battery(light_device_t* device, const light_state_t* state);
int set_light_notifications(light_device_t* device, const light_state_t* state);
int set_light_attention(light_device_t* device, const light_state_t* state);

}  // namespace kestrel_lights
