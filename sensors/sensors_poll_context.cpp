#include "sensors/sensors_poll_context.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "sensors/kestrel_sensor.h"
#include "sensors/sensors_log.h"

// The host hands back a pointer to `device`; it must be the context's address.
static_assert(__is_standard_layout(sensors_poll_context_t),
              "the device record must be reachable as the context");

namespace {

constexpr int kAccelerometerHandle = 0;
constexpr int kInputEntry = 0;  // pollEntries index of the driver's descriptor
constexpr int kWakeEntry = 1;   // pollEntries index of the wake pipe
constexpr int kEntryCount = 2;
constexpr unsigned char kWakeMessage = 'W';
constexpr int kPollForever = -1;
constexpr int kPollNoWait = 0;
// Conditions of a descriptor whose device has gone away or is unusable.
constexpr short kGoneEvents = POLLERR | POLLHUP | POLLNVAL;

}  // namespace

sensors_poll_context_t::sensors_poll_context_t() : device(), pollEntries() {
  // A driver that could not get all its memory is no driver: left in, its
  // empty ring would read nothing from a readable device, and poll would
  // never wait again.
  KestrelSensor* accelerometer = new (std::nothrow) KestrelSensor();
  if (accelerometer && !accelerometer->allocated()) {
    delete accelerometer;
    accelerometer = nullptr;
  }
  drivers[0].reset(accelerometer);
  pollEntries[kInputEntry].fd = drivers[0] ? drivers[0]->getFd() : -1;
  pollEntries[kInputEntry].events = POLLIN;
  pollEntries[kInputEntry].revents = 0;

  // Both ends non-blocking, and close-on-exec: the host's children must not
  // inherit them.
  int wakeFds[2] = {-1, -1};
  if (pipe2(wakeFds, O_NONBLOCK | O_CLOEXEC) < 0) {
    SENSORS_LOGE("error creating wake pipe (%s)", strerror(errno));
    wakeFds[0] = wakeFds[1] = -1;
  }
  wakeReadFd.reset(wakeFds[0]);
  wakeWriteFd.reset(wakeFds[1]);
  // poll skips a negative descriptor, so a missing pipe drops out of the wait.
  pollEntries[kWakeEntry].fd = wakeReadFd.get();
  pollEntries[kWakeEntry].events = POLLIN;
  pollEntries[kWakeEntry].revents = 0;
}

sensors_poll_context_t::~sensors_poll_context_t() {
  drivers[0].reset();
  wakeReadFd.reset();
  wakeWriteFd.reset();
}

int sensors_poll_context_t::activate(int handle, int enabled) {
  if (handle != kAccelerometerHandle || !drivers[0]) return -EINVAL;
  const int err = drivers[0]->enable(kAccelerometerHandle, enabled);
  if (enabled && err == 0) {
    const unsigned char message = kWakeMessage;
    if (write(wakeWriteFd.get(), &message, 1) < 0)
      SENSORS_LOGE("error sending wake message (%s)", strerror(errno));
    return 0;
  }
  return err;
}

int sensors_poll_context_t::setDelay(int handle, int64_t ns) {
  if (handle != kAccelerometerHandle || !drivers[0]) return -EINVAL;
  return drivers[0]->setDelay(kAccelerometerHandle, ns);
}

void sensors_poll_context_t::dropInput(short revents) {
  SENSORS_LOGE("input device gone (revents 0x%x), no longer polled",
               static_cast<unsigned>(static_cast<unsigned short>(revents)));
  pollEntries[kInputEntry].fd = -1;
  pollEntries[kInputEntry].revents = 0;
}

int sensors_poll_context_t::pollEvents(sensors_event_t* data, int count) {
  if (count < 0) return -EINVAL;
  int delivered = 0;
  int ready = 0;
  do {
    if (count == 0) return delivered;

    SensorBase* const driver = drivers[0].get();
    const short inputEvents = pollEntries[kInputEntry].revents;
    if (driver && ((inputEvents & POLLIN) || driver->hasPendingEvents())) {
      const int got = driver->readEvents(data, count);
      // Fewer than asked (a failure included): the driver is drained.
      if (got < count) pollEntries[kInputEntry].revents = 0;
      if (got > 0) {
        data += got;
        count -= got;
        delivered += got;
      } else if (inputEvents & kGoneEvents) {
        dropInput(inputEvents);
      } else if (got < 0) {
        // Nothing is delivered; the device is looked at again when poll
        // next reports it.
        SENSORS_LOGE("error reading sensor events (%s)", strerror(-got));
      }
    } else if (inputEvents & kGoneEvents) {
      // Hang-up or error with nothing to read.
      dropInput(inputEvents);
    }

    if (count == 0) return delivered;

    do {
      ready = poll(pollEntries, kEntryCount, delivered ? kPollNoWait : kPollForever);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      const int err = errno;
      SENSORS_LOGE("poll() failed (%s)", strerror(err));
      return -err;
    }

    if (pollEntries[kWakeEntry].revents & POLLIN) {
      unsigned char message = 0;
      const ssize_t got = read(pollEntries[kWakeEntry].fd, &message, 1);
      if (got < 0) {
        SENSORS_LOGE("error reading from wake pipe (%s)", strerror(errno));
      } else if (got == 1 && message != kWakeMessage) {
        SENSORS_LOGE("unknown message on wake queue (0x%02x)", static_cast<unsigned>(message));
      }
      pollEntries[kWakeEntry].revents = 0;
    }
  } while (ready != 0);
  return delivered;
}
