// Backlight configuration and PWM bring-up: the module-wide state of the
// lights module, its one-time initialiser, attribute writes and the close
// operation shared by every light device.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "host/hardware.h"

// Module-wide state, exported by name; all zero when the module is loaded.
extern "C" {
// The value of the kernel parameter "backlight_pwm" as last found, pointing
// into the command line read at that time (kept alive while it is pointed
// at); null while none has been found.
KESTREL_EXPORT extern char* env_backlight;
// 1: the backlight is PWM-driven, so the initialiser loads the PWM kernel
// modules and sets the controller up.
KESTREL_EXPORT extern uint8_t enable;
// 1: the PWM output is inverted: the initialiser starts the init service
// "backlight", and the brightness uses the inverted duty mapping.
KESTREL_EXPORT extern uint8_t invert;

// The one-time initialiser, run through `lights_once` only: initialises
// `lights_mutex`, starts the init service "backlight" when `invert` is 1,
// and when `enable` is 1 loads pwm-tessel.ko then pwm-ctrl.ko and writes the
// PWM frequency (1000) and enable (1) attributes. A module the kernel has
// already (init_module fails with EEXIST) counts as loaded, with a debug
// line, and is left loaded by close_lights. Stops at the first module that
// fails to load otherwise, after an error line. No result.
KESTREL_EXPORT void init_globals(void);
}

namespace kestrel_lights {

// PWM duty attribute, written by the backlight's brightness operation.
constexpr char kDutyAttribute[] = "/sys/devices/platform/pwm-ctrl/duty0";

// Held around each duty write; initialised by init_globals.
extern pthread_mutex_t lights_mutex;
// Makes init_globals run once per process.
extern pthread_once_t lights_once;

// Reads the kernel command line and sets `env_backlight`, `enable` and
// `invert` from its "backlight_pwm" parameter. When the line cannot be read
// or has no such parameter, `env_backlight` keeps its earlier value and the
// flags follow from it. Called at every open of the light "backlight". No
// result; logs each token it looks at and the value it finds.
void read_backlight_config();

// Writes `value` as decimal text and a newline to the attribute at `path`
// in one write. Returns the write's result (the number of bytes written, or
// -1 when it fails), or -1 when the attribute cannot be opened. Logs nothing.
int write_attribute(const char* path, int32_t value);

// Counts a light device handed out by open_lights, under lights_mutex
// (which init_globals has initialised by then).
void count_open_device();

// The close of every light device: releases the device record and, when it
// was the last light device of the process still open, unloads the module
// of pwm-tessel.ko and then that of pwm-ctrl.ko, under the names the kernel
// knows them by ("pwm_tessel", "pwm_ctrl"), skipping any module the
// bring-up found loaded already. Returns 0 when every unload tried succeeds
// (and for any close but the last); 1 (after the error line
// "delete_module pwm-tessel" or "delete_module pwm-ctrl") when one fails,
// and the second is then not tried.
int close_lights(hw_device_t* device);

// `enable` and `invert` as read by the module's own code.
uint8_t backlight_enabled();
uint8_t backlight_inverted();

}  // namespace kestrel_lights
