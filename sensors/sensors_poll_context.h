// The sensors poll device: the record the host drives, its driver and the
// wake pipe.
#pragma once

#include <poll.h>
#include <stdint.h>

#include "common/owned.h"
#include "common/unique_fd.h"
#include "host/sensors.h"
#include "sensors/sensor_base.h"

// Threads: the host calls pollEvents from one thread and may call activate
// and setDelay from others, also while pollEvents is blocked. No lock is
// taken: pollEntries belong to the poll thread alone, wakeWriteFd and
// drivers are set by the constructor and only read afterwards, and the one
// byte that activate writes to the wake pipe makes a blocked poll return.
struct sensors_poll_context_t {
  // Builds the accelerometer driver (which switches the sensor on) and the
  // non-blocking wake pipe. A pipe that cannot be made is logged and left
  // out: the context works without it, and activate's wake write fails. A
  // driver that cannot be allocated whole is left out too (see complete()).
  sensors_poll_context_t();
  // Deletes the driver (which switches the sensor off), then closes the
  // wake pipe's read end and write end, where they exist.
  ~sensors_poll_context_t();
  sensors_poll_context_t(const sensors_poll_context_t&) = delete;
  sensors_poll_context_t& operator=(const sensors_poll_context_t&) = delete;

  // Switches sensor `handle` on or off and, after a successful switch-on,
  // wakes a blocked poll. Returns 0 (also when the wake write failed, which
  // is logged), the driver's failure (-1), or -EINVAL for an unknown handle.
  int activate(int handle, int enabled);
  // Sets the sampling period of sensor `handle`. Returns the driver's result
  // (0 or -1), or -EINVAL for an unknown handle.
  int setDelay(int handle, int64_t ns);
  // Stores up to `count` events at `data`, blocking until there is at least
  // one. Returns the number stored; 0 for `count` 0; -EINVAL for a negative
  // `count`; -errno when poll fails (events already stored in this call are
  // then not counted).
  int pollEvents(sensors_event_t* data, int count);

  // False when the driver, or memory it needs, could not be allocated: such
  // a context must not be handed out. Logs nothing.
  bool complete() const { return static_cast<bool>(drivers[0]); }

  sensors_poll_device_t device;  // first: the host's pointer is the context's
  struct pollfd pollEntries[2];  // the driver's descriptor, the wake pipe's read end
  kestrel::UniqueFd wakeWriteFd;
  kestrel::Owned<SensorBase> drivers[1];  // the accelerometer, handle 0
  kestrel::UniqueFd wakeReadFd;    // owns the read end in pollEntries[1]

 private:
  // Takes the driver's descriptor out of the wait after it reported a
  // hang-up or error with nothing left to read; it would otherwise make
  // every poll return at once.
  void dropInput(short revents);
};
