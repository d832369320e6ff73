#include "sensors/kestrel_sensor.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "sensors/sensors_log.h"

namespace {

constexpr char kInputName[] = "KESTRELSensor";
constexpr char kSysfsClassDir[] = "/sys/class/input/";
constexpr char kEnableAttribute[] = "enable";
constexpr char kPollDelayAttribute[] = "poll_delay";

// One whole sample of the device: three axis events and a synchronisation.
constexpr unsigned int kRingCapacityEvents = 4;
// The accelerometer's handle in the module's sensor list.
constexpr int32_t kAccelerometerHandle = 0;
// The device reports each axis in counts of 1/256 of standard gravity;
// dividing by a power of two is exact, so this is the single-precision value
// nearest to 9.80665 / 256 (bits 0x3d1ce80a).
constexpr float kMetresPerSecondSquaredPerCount = GRAVITY_EARTH / 256.0f;
constexpr uint64_t kNanosecondsPerSecond = 1000000000u;
constexpr uint64_t kNanosecondsPerMicrosecond = 1000u;
// Large enough for any 64-bit integer in decimal.
constexpr size_t kDelayTextBytes = 80;

// Writes all of `text` once; a write cut short by a signal is tried again.
// The attribute gives no answer worth acting on, so other failures go
// unnoticed.
void writeAttribute(int fd, const char* text, size_t length) {
  while (write(fd, text, length) < 0 && errno == EINTR) {
  }
}

}  // namespace

KestrelSensor::KestrelSensor()
    : SensorBase(nullptr, kInputName),
      enabled(0),
      inputReader(kRingCapacityEvents),
      heldEvent(),
      sysfsPath(),
      sysfsPathLength(0) {
  heldEvent.version = sizeof(sensors_event_t);
  heldEvent.sensor = kAccelerometerHandle;
  heldEvent.type = SENSOR_TYPE_ACCELEROMETER;
  // A driver without its ring is discarded by its creator: it is not
  // switched on, so that discarding it writes nothing to sysfs.
  if (inputFd.get() >= 0 && inputReader.allocated()) {
    const int length =
        snprintf(sysfsPath, sizeof sysfsPath, "%s%s/device/", kSysfsClassDir, inputNodeName);
    sysfsPathLength = length < static_cast<int>(sizeof sysfsPath)
                          ? length
                          : static_cast<int>(sizeof sysfsPath) - 1;
    enable(kAccelerometerHandle, 1);
  }
}

KestrelSensor::~KestrelSensor() {
  if (enabled.load()) enable(kAccelerometerHandle, 0);
}

int KestrelSensor::openAttribute(const char* name, char (&path)[PATH_MAX]) const {
  path[0] = '\0';
  if (sysfsPathLength <= 0) {
    SENSORS_LOGD("KestrelSensor: no input device, no attribute %s", name);
    return -1;
  }
  memcpy(path, sysfsPath, static_cast<size_t>(sysfsPathLength));
  snprintf(path + sysfsPathLength, sizeof path - static_cast<size_t>(sysfsPathLength), "%s", name);
  return open(path, O_RDWR | O_CLOEXEC);
}

int KestrelSensor::enable(int32_t, int en) {
  const int flags = en ? 1 : 0;
  if (flags == enabled.load()) return 0;
  char path[PATH_MAX];
  kestrel::UniqueFd fd(openAttribute(kEnableAttribute, path));
  if (fd.get() < 0) {
    if (path[0]) SENSORS_LOGE("KestrelSensor::enable sysfs = %s, fd = %d", path, fd.get());
    return -1;
  }
  const char text[2] = {flags ? '1' : '0', '\0'};
  writeAttribute(fd.get(), text, sizeof text);
  fd.reset();
  enabled.store(flags);
  return 0;
}

int KestrelSensor::setDelay(int32_t, int64_t ns) {
  char path[PATH_MAX];
  kestrel::UniqueFd fd(openAttribute(kPollDelayAttribute, path));
  if (fd.get() < 0) {
    if (path[0]) SENSORS_LOGE("KestrelSensor::setDelay sysfs = %s, fd = %d", path, fd.get());
    return -1;
  }
  char text[kDelayTextBytes];
  const int length = snprintf(text, sizeof text, "%lld", static_cast<long long>(ns));
  writeAttribute(fd.get(), text, static_cast<size_t>(length) + 1);
  return 0;
}

int KestrelSensor::readEvents(sensors_event_t* data, int count) {
  if (count < 1) return -EINVAL;
  const ssize_t filled = inputReader.fill(inputFd.get());
  if (filled < 0) return static_cast<int>(filled);

  int delivered = 0;
  const input_event* event = nullptr;
  while (count > 0 && inputReader.readEvent(&event)) {
    if (event->type == EV_ABS) {
      if (event->code <= ABS_Z) {
        heldEvent.data[event->code] =
            static_cast<float>(event->value) * kMetresPerSecondSquaredPerCount;
      }
    } else if (event->type == EV_SYN) {
      // Unsigned arithmetic: a nonsense time from the device wraps instead
      // of overflowing; every real time fits.
      heldEvent.timestamp =
          static_cast<int64_t>(static_cast<uint64_t>(event->input_event_sec) *
                                   kNanosecondsPerSecond +
                               static_cast<uint64_t>(event->input_event_usec) *
                                   kNanosecondsPerMicrosecond);
      if (enabled.load()) {
        *data = heldEvent;
        SENSORS_LOGE("event->x = %f, event->y = %f, event->z = %f\n",
                     static_cast<double>(data->acceleration.x),
                     static_cast<double>(data->acceleration.y),
                     static_cast<double>(data->acceleration.z));
        data++;
        count--;
        delivered++;
      }
    } else {
      SENSORS_LOGE("KestrelSensor: unknown event (type=%d, code=%d)", event->type, event->code);
    }
    inputReader.next();
  }
  return delivered;
}

bool KestrelSensor::hasPendingEvents() const { return false; }
