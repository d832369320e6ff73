// The module entry: the module record HMI, the sensor list and the poll
// device's operations, which hand every call to the poll context.
#include <errno.h>
#include <string.h>

#include <new>

#include "host/hardware.h"
#include "host/sensors.h"
#include "common/owned.h"
#include "sensors/sensors_log.h"
#include "sensors/sensors_poll_context.h"

namespace {

// The accelerometer: counts of 1/256 g up to two standard gravities, a
// sample at most every 20 ms.
constexpr float kMaxRangeMetresPerSecondSquared = 2.0f * GRAVITY_EARTH;
constexpr float kResolutionMetresPerSecondSquared = GRAVITY_EARTH / 256.0f;
constexpr float kPowerMilliamperes = 0.23f;
constexpr int32_t kMinDelayMicroseconds = 20000;
constexpr uint32_t kFifoMaxEvents = 32;

const sensor_t sensorList[] = {
    {
        "Kestrel-LINKPAD Accelerometer Sensor",
        "Brightmoor",
        1,
        0,
        SENSOR_TYPE_ACCELEROMETER,
        kMaxRangeMetresPerSecondSquared,
        kResolutionMetresPerSecondSquared,
        kPowerMilliamperes,
        kMinDelayMicroseconds,
        0,
        kFifoMaxEvents,
        {},
    },
};

sensors_poll_context_t* context(struct sensors_poll_device_t* dev) {
  return reinterpret_cast<sensors_poll_context_t*>(dev);
}

int poll_close(struct hw_device_t* dev) {
  delete reinterpret_cast<sensors_poll_context_t*>(dev);
  return 0;
}

int poll_activate(struct sensors_poll_device_t* dev, int handle, int enabled) {
  return context(dev)->activate(handle, enabled);
}

int poll_setDelay(struct sensors_poll_device_t* dev, int handle, int64_t ns) {
  return context(dev)->setDelay(handle, ns);
}

int poll_poll(struct sensors_poll_device_t* dev, sensors_event_t* data, int count) {
  return context(dev)->pollEvents(data, count);
}

int sensors_get_sensors_list(struct sensors_module_t*, const struct sensor_t** list) {
  *list = sensorList;
  return static_cast<int>(sizeof sensorList / sizeof sensorList[0]);
}

// Any device name opens the poll device. Returns 0, or -ENOMEM (after an
// error line, storing nothing) when the context or anything it is built of
// cannot be allocated.
int open_sensors(const struct hw_module_t* module, const char*, struct hw_device_t** device) {
  kestrel::Owned<sensors_poll_context_t> created(new (std::nothrow) sensors_poll_context_t());
  if (!created || !created->complete()) {
    SENSORS_LOGE("%s: cannot allocate the poll device (%s)", "open_sensors", strerror(ENOMEM));
    return -ENOMEM;
  }
  sensors_poll_context_t* dev = created.release();
  dev->device = sensors_poll_device_t();
  dev->device.common.tag = HARDWARE_DEVICE_TAG;
  dev->device.common.version = 0;
  dev->device.common.module = const_cast<hw_module_t*>(module);
  dev->device.common.close = poll_close;
  dev->device.activate = poll_activate;
  dev->device.setDelay = poll_setDelay;
  dev->device.poll = poll_poll;
  *device = &dev->device.common;
  return 0;
}

hw_module_methods_t sensors_module_methods = {open_sensors};

}  // namespace

extern "C" {

extern KESTREL_EXPORT sensors_module_t HMI;

sensors_module_t HMI = {
    {
        HARDWARE_MODULE_TAG,
        1,
        0,
        SENSORS_HARDWARE_MODULE_ID,
        "Brightmoor Sensor module",
        "Brightmoor Co,. Ltd",
        &sensors_module_methods,
        nullptr,
        {},
    },
    sensors_get_sensors_list,
};

}  // extern "C"
