/*
 * Finds an input device by the name it reports and keeps its descriptor for the derived driver,
 * next to an optional device file. The constructor runs the search once, and a match fills both
 * inputFd and inputNodeName, from which a driver can build sysfs paths. The device file follows a
 * separate course: it stays closed until open_device is called.
 */
#include "sensors/sensor_base.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>

#include "common/owned.h"
#include "sensors/sensors_log.h"

namespace {

constexpr char kInputDir[] = "/dev/input";
// EVIOCGNAME answers at most this many bytes; one more keeps the name
// terminated even when the device's name is longer.
constexpr size_t kNameBufferBytes = 80;
constexpr int64_t kNanosecondsPerSecond = 1000000000;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

// The search runs in the body because openInput writes inputNodeName, which must already have been
// emptied by then.
SensorBase::SensorBase(const char* devicePath, const char* inputDeviceName)
    : devicePath(devicePath), inputDeviceName(inputDeviceName), inputNodeName() {
  if (inputDeviceName) inputFd.reset(openInput(inputDeviceName));
}

SensorBase::~SensorBase() = default;

bool SensorBase::hasPendingEvents() const { return false; }

// The choice depends on the name given, not on which descriptor is open: a driver whose input
// device was not found gets -1 even with its device file open.
int SensorBase::getFd() const { return inputDeviceName ? inputFd.get() : deviceFd.get(); }

int SensorBase::setDelay(int32_t, int64_t) { return 0; }

int SensorBase::open_device() {
  if (deviceFd.get() >= 0 || !devicePath) return 0;
  deviceFd.reset(open(devicePath, O_RDONLY | O_CLOEXEC));
  if (deviceFd.get() < 0) SENSORS_LOGE("Couldn't open %s (%s)", devicePath, strerror(errno));
  return 0;
}

int SensorBase::close_device() {
  deviceFd.reset();
  return 0;
}

int64_t SensorBase::getTimestamp() {
  struct timespec t = {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Seconds are widened to 64 bits before multiplying, as the product soon exceeds 32 bits: 3 s
  // and 5 ns give 3000000005.
  return static_cast<int64_t>(t.tv_sec) * kNanosecondsPerSecond + t.tv_nsec;
}

int SensorBase::openInput(const char* inputName) {
  kestrel::Owned<DIR, DirCloser> dir(opendir(kInputDir));
  if (!dir) return -1;

  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/", kInputDir);
  // Points just behind "/dev/input/", 11 characters in, so each entry name overwrites the previous
  // one and the prefix is written once.
  char* const entryName = path + strlen(path);
  const size_t entryRoom = sizeof path - static_cast<size_t>(entryName - path);

  kestrel::UniqueFd found;
  while (const struct dirent* entry = readdir(dir.get())) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    snprintf(entryName, entryRoom, "%s", entry->d_name);
    // Close-on-exec: the host's children must not inherit the device.
    kestrel::UniqueFd candidate(open(path, O_RDONLY | O_CLOEXEC));
    // An entry that cannot be opened is skipped, and the search goes on.
    if (candidate.get() < 0) continue;
    // Zero-filled and asked for one byte less than its size, the buffer
    // stays terminated however long the device's name is.
    char name[kNameBufferBytes] = {};
    if (ioctl(candidate.get(), EVIOCGNAME(kNameBufferBytes - 1), name) < 1) name[0] = '\0';
    if (strcmp(name, inputName) == 0) {
      snprintf(inputNodeName, sizeof inputNodeName, "%s", entry->d_name);
      // Ownership moves to found, since candidate closes whatever it still holds when the
      // iteration ends. The first match in directory order wins.
      found.reset(candidate.release());
      break;
    }
  }
  dir.reset();

  if (found.get() < 0) SENSORS_LOGE("couldn't find '%s' input device", inputName);
  return found.release();
}
