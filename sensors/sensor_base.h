// The abstract base of the module's sensor drivers, and input-device discovery.
#pragma once

#include <limits.h>
#include <stdint.h>

#include "host/sensors.h"
#include "common/unique_fd.h"

// A driver takes its data from a Linux input device found by the name it
// reports, and may control a device file of its own. The base owns both
// descriptors and finds the input device once, at construction; a device
// plugged in later is not picked up.
class SensorBase {
 public:
  // Stores both names (not owned: drivers pass literals) and, when
  // `inputDeviceName` is not null, looks the input device up (openInput). The
  // device file is opened only by open_device.
  SensorBase(const char* devicePath, const char* inputDeviceName);
  // Closes the input device, then the device file, where they are open.
  virtual ~SensorBase();
  SensorBase(const SensorBase&) = delete;
  SensorBase& operator=(const SensorBase&) = delete;

  // Stores up to `count` events at `data`. Returns the number stored, or a
  // negative errno.
  virtual int readEvents(sensors_event_t* data, int count) = 0;
  // True when the driver holds an event it can deliver although its
  // descriptor is not readable. The base holds none: false.
  virtual bool hasPendingEvents() const;
  // The descriptor to wait on: the input device's when an input device name
  // was given (-1 if none was found), else the device file's.
  virtual int getFd() const;
  // Sets the sampling period. The base has none to set: returns 0.
  virtual int setDelay(int32_t handle, int64_t ns);
  // Switches the sensor on (`enabled` non-zero) or off. Returns 0, or a
  // negative value on failure.
  virtual int enable(int32_t handle, int enabled) = 0;

 protected:
  // Opens the device file read-only unless it is open already or there is
  // none. Returns 0 in every case; a failed open is logged and leaves a
  // negative deviceFd, so that the next call tries again.
  int open_device();
  // Closes the device file if it is open. Returns 0.
  int close_device();
  // The monotonic clock in nanoseconds.
  static int64_t getTimestamp();
  // Searches "/dev/input" for the device that reports `inputName` exactly.
  // Returns its descriptor (read-only, blocking) and records its entry name
  // in inputNodeName; returns -1 when there is no "/dev/input" (silently) or
  // no such device (logged), and then leaves inputNodeName empty.
  int openInput(const char* inputName);

  const char* devicePath;
  const char* inputDeviceName;
  char inputNodeName[PATH_MAX];  // entry in /dev/input; empty until a device matched
  kestrel::UniqueFd deviceFd;
  kestrel::UniqueFd inputFd;  // declared last: closed first
};
