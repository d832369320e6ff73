// The accelerometer driver: input device "KESTRELSensor", switched and paced
// through its sysfs attributes "enable" and "poll_delay".
#pragma once

#include <limits.h>
#include <stdint.h>

#include "common/atomic.h"
#include "host/sensors.h"
#include "sensors/input_event_circular_reader.h"
#include "sensors/sensor_base.h"

// Threads: readEvents runs on the host's poll thread; enable and setDelay on
// whichever threads the host activates and paces from, also while a poll is
// blocked. They share only `enabled` (atomic) and the sysfs directory, which
// is written once by the constructor and only read afterwards; each call
// builds its attribute path in a buffer of its own.
class KestrelSensor : public SensorBase {
 public:
  // Finds the input device and, when it is there and the ring got its
  // slots, switches the sensor on.
  KestrelSensor();
  // Switches the sensor off if it is on; then the ring and the input device
  // go.
  ~KestrelSensor() override;

  // Turns the events in the input device into accelerometer events in m/s^2,
  // one per synchronisation event, stored at `data` while the sensor is on.
  // Returns the number stored (0 to `count`); -EINVAL for a `count` below 1
  // (nothing read); the ring's negative result when the device read fails.
  // Events beyond `count` stay in the ring for the next call.
  int readEvents(sensors_event_t* data, int count) override;
  // Always false: every event comes from the input device.
  bool hasPendingEvents() const override;
  // Writes `ns` as decimal text with its NUL to "poll_delay". Returns 0, or
  // -1 when the attribute cannot be opened or the input device was not found.
  int setDelay(int32_t handle, int64_t ns) override;
  // Writes "1" or "0" with a NUL to "enable" when the state changes. Returns
  // 0 (also when nothing had to change), or -1 when the attribute cannot be
  // opened or the input device was not found; the state is then unchanged.
  int enable(int32_t handle, int enabled) override;

  // False when the ring's slots could not be allocated: the driver could
  // read nothing, and must not be used.
  bool allocated() const { return inputReader.allocated(); }

 private:
  // Opens attribute `name` of the device read-write; `path` receives its full
  // path. Returns the descriptor, or -1 (with `path` empty when there is no
  // device and so no sysfs directory).
  int openAttribute(const char* name, char (&path)[PATH_MAX]) const;

  kestrel::Atomic<int> enabled;           // last value written to "enable"
  InputEventCircularReader inputReader;   // capacity 4: one whole sample
  sensors_event_t heldEvent;              // current values, copied on each sync
  char sysfsPath[PATH_MAX];               // the device's sysfs directory, with "/"
  int sysfsPathLength;                    // 0 when the device was not found
};
