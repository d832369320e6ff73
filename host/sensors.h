// Sensors poll interface records and constants (module id "sensors").
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "host/hardware.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SENSORS_HARDWARE_MODULE_ID "sensors"
#define SENSORS_HARDWARE_POLL "poll"

#define SENSOR_TYPE_ACCELEROMETER 1
#define GRAVITY_EARTH 9.80665f

typedef struct sensor_t {
  const char* name;
  const char* vendor;
  int version;
  int handle;
  int type;
  float maxRange;
  float resolution;
  float power;
  int32_t minDelay;
  uint32_t fifoReservedEventCount;
  uint32_t fifoMaxEventCount;
  void* reserved[6];
} sensor_t;

typedef struct sensors_vec_t {
  // The three views name the same 12 bytes: v[0], x and azimuth are one float, so writing one
  // changes the others.
  union {
    float v[3];
    struct {
      float x;
      float y;
      float z;
    };
    struct {
      float azimuth;
      float pitch;
      float roll;
    };
  };
  int8_t status;
  // Fills the word begun by the one-byte status: 12 + 1 + 3 = 16 bytes.
  uint8_t reserved[3];
} sensors_vec_t;

typedef struct sensors_event_t {
  int32_t version;
  int32_t sensor;
  int32_t type;
  // Fills the fourth 32-bit word, so the 64-bit timestamp starts at offset 16, a multiple of 8,
  // without hidden padding.
  int32_t reserved0;
  int64_t timestamp;
  // Both arms cover the same 64 bytes, as 16 floats or 8 64-bit integers, so a reader must use the
  // view the writer filled.
  union {
    union {
      float data[16];
      sensors_vec_t acceleration;
      sensors_vec_t magnetic;
      sensors_vec_t orientation;
      sensors_vec_t gyro;
      float temperature;
      float distance;
      float light;
      float pressure;
      float relative_humidity;
    };
    union {
      uint64_t data[8];
      uint64_t step_counter;
    } u64;
  };
  uint32_t reserved1[4];
} sensors_event_t;

typedef struct sensors_module_t {
  // Must stay first: hw_get_module hands out a hw_module_t pointer, which is cast to this record
  // to reach the call below.
  struct hw_module_t common;
  int (*get_sensors_list)(struct sensors_module_t* module, const struct sensor_t** list);
} sensors_module_t;

typedef struct sensors_poll_device_t {
  struct hw_device_t common;
  int (*activate)(struct sensors_poll_device_t* dev, int handle, int enabled);
  int (*setDelay)(struct sensors_poll_device_t* dev, int handle, int64_t ns);
  int (*poll)(struct sensors_poll_device_t* dev, sensors_event_t* data, int count);
} sensors_poll_device_t;

#ifdef __cplusplus
}
#endif

#if defined(__arm__) && defined(__cplusplus)
// Eleven 4-byte fields and six reserved pointers: 44 + 24 = 68.
static_assert(sizeof(sensor_t) == 68, "sensor_t layout");
static_assert(sizeof(sensors_vec_t) == 16, "sensors_vec_t layout");
// 24 bytes before the union, 64 in it and 16 reserved after it: 104.
static_assert(sizeof(sensors_event_t) == 104, "sensors_event_t layout");
static_assert(offsetof(sensors_event_t, timestamp) == 16, "sensors_event_t layout");
static_assert(offsetof(sensors_event_t, data) == 24, "sensors_event_t layout");
static_assert(sizeof(sensors_module_t) == 132, "sensors_module_t layout");
static_assert(sizeof(sensors_poll_device_t) == 76, "sensors_poll_device_t layout");
#endif
