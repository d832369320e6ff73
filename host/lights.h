// Lights interface records and names (module id "lights").
#pragma once

#include <stdint.h>

#include "host/hardware.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LIGHTS_HARDWARE_MODULE_ID "lights"

#define LIGHT_ID_BACKLIGHT "backlight"
#define LIGHT_ID_KEYBOARD "keyboard"
#define LIGHT_ID_BUTTONS "buttons"
#define LIGHT_ID_BATTERY "battery"
#define LIGHT_ID_NOTIFICATIONS "notifications"
#define LIGHT_ID_ATTENTION "attention"
#define LIGHT_ID_BLUETOOTH "bluetooth"
#define LIGHT_ID_WIFI "wifi"

#define LIGHT_FLASH_NONE 0
#define LIGHT_FLASH_TIMED 1
#define LIGHT_FLASH_HARDWARE 2

#define BRIGHTNESS_MODE_USER 0
#define BRIGHTNESS_MODE_SENSOR 1

// Five 4-byte fields with no padding between them, 20 bytes in all.
typedef struct light_state_t {
  unsigned int color;  // 0xAARRGGBB
  int flashMode;
  int flashOnMS;
  int flashOffMS;
  int brightnessMode;
} light_state_t;

// The common record comes first, so a pointer to it is also a pointer to the whole device. A close
// operation that is given only the hw_device_t can therefore free the full allocation through it.
typedef struct light_device_t {
  struct hw_device_t common;
  int (*set_light)(struct light_device_t* dev, const struct light_state_t* state);
} light_device_t;

#ifdef __cplusplus
}
#endif

#if defined(__arm__) && defined(__cplusplus)
static_assert(sizeof(light_state_t) == 20, "light_state_t layout");
// The 64-byte common record plus one 4-byte function pointer gives 68.
static_assert(sizeof(light_device_t) == 68, "light_device_t layout");
#endif
