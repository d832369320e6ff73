#include "hal/sensors_command.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/input.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "common/atomic.h"
#include "common/mutex_lock.h"
#include "common/owned.h"
#include "common/unique_fd.h"
#include "hal/console.h"
#include "hal/json_writer.h"
#include "hal/output.h"
#include "hal/platform.h"
#include "hal/stop_waiter.h"
#include "host/sensors.h"

namespace kestrel_hal {
namespace {

constexpr int kPollBatch = 16;  // events asked for per poll call
constexpr double kNsPerSecond = 1e9;
constexpr int64_t kNsPerUs = 1000;
// How long a poll may take to return after the stop, while samples still
// come in, before we give up on closing the device.
constexpr time_t kPollEndWaitSeconds = 1;

Text resultText(int result) { return result == 0 ? Text("ok") : format("failed (%d)", result); }

// The sensors module's log tag, and what the system shows of its device: the
// input device it looks for by name among the evdev nodes, and the driver's
// attributes it writes.
constexpr char kSensorsTag[] = "Sensors";
constexpr char kInputDir[] = "/dev/input";
constexpr char kInputName[] = "KESTRELSensor";
constexpr char kSysfsClassDir[] = "/sys/class/input";
// EVIOCGNAME answers at most this many bytes; one more keeps the name
// terminated.
constexpr size_t kNameBufferBytes = 80;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// What the system shows of the accelerometer's input device and of its
// driver's attribute `attribute` ("enable", "poll_delay"), for a sensor
// that cannot be switched on or given its rate: no evdev directory, no
// device of the name among the nodes that could be opened (and how many
// could not, and why), or the device's node and whether the attribute can
// be written.
Text inputDeviceFacts(const char* attribute) {
  kestrel::Owned<DIR, DirCloser> dir(opendir(kInputDir));
  if (!dir) return format("%s: %s", kInputDir, strerror(errno));
  int unopenable = 0;
  int firstError = 0;
  char node[NAME_MAX + 1] = {};
  while (const struct dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", kInputDir, entry->d_name);
    kestrel::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
      if (unopenable++ == 0) firstError = errno;
      continue;
    }
    char name[kNameBufferBytes] = {};
    if (ioctl(fd.get(), EVIOCGNAME(kNameBufferBytes - 1), name) >= 1 && strcmp(name, kInputName) == 0) {
      snprintf(node, sizeof node, "%s", entry->d_name);
      break;
    }
  }
  if (node[0] == '\0') {
    Text facts = format("no input device named %s in %s", kInputName, kInputDir);
    if (unopenable > 0) {
      facts.appendf(" (%d of its entries could not be opened: %s)", unopenable, strerror(firstError));
    }
    return facts;
  }
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/%s/device/%s", kSysfsClassDir, node, attribute);
  if (access(path, W_OK) != 0) {
    return format("the input device %s is %s/%s, and %s: %s", kInputName, kInputDir, node, path, strerror(errno));
  }
  return format("the input device %s is %s/%s, and %s can be written", kInputName, kInputDir, node, path);
}

// The poll loop, run on a thread of its own as the framework's poll thread
// is. The main thread sets `stop`; this thread sets `ended` when it leaves.
class Poller {
 public:
  // `mark`: where the module's error lines that explain a failed poll begin.
  Poller(sensors_poll_device_t* device, int64_t count, bool json, StopWaiter* waiter, size_t mark)
      : device_(device), count_(count), json_(json), waiter_(waiter), mark_(mark) {}
  ~Poller() {
    pthread_cond_destroy(&endedCv_);
    pthread_mutex_destroy(&mutex_);
  }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  static void* main(void* self) {
    static_cast<Poller*>(self)->run();
    return nullptr;
  }

  void run() {
    sensors_event_t buffer[kPollBatch];
    while (!stop_.load()) {
      int want = kPollBatch;
      if (count_ >= 0 && count_ - events_.load() < want) want = static_cast<int>(count_ - events_.load());
      int n = device_->poll(device_, buffer, want);
      if (stop_.load()) break;
      if (n < 0) {
        complain(failureLine(format("sensors: poll failed: result %d", n), Text(n < -1 ? strerror(-n) : ""),
                             mark_, "sensors", kSensorsTag));
        failed_.store(true);
        waiter_->wake(StopCause::Failed);
        break;
      }
      if (n > want) n = want;
      for (int i = 0; i < n; ++i) {
        emit(json_ ? sensorEventJson(buffer[i]) : sensorEventText(buffer[i]));
      }
      events_.store(events_.load() + n);
      if (count_ >= 0 && events_.load() >= count_) {
        waiter_->wake(StopCause::CountReached);
        break;
      }
    }
    kestrel::MutexLock lock(&mutex_);
    ended_ = true;
    pthread_cond_broadcast(&endedCv_);
  }

  void requestStop() { stop_.store(true); }

  // True once run() has left within `seconds` (timed by the realtime
  // clock: the platform's C library and the GNU one share no other way).
  bool waitForEnd(time_t seconds) {
    timespec deadline = {};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    kestrel::MutexLock lock(&mutex_);
    while (!ended_) {
      if (pthread_cond_timedwait(&endedCv_, &mutex_, &deadline) == ETIMEDOUT) return ended_;
    }
    return true;
  }

  int64_t events() const { return events_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  sensors_poll_device_t* device_;
  int64_t count_;
  bool json_;
  StopWaiter* waiter_;
  size_t mark_;
  kestrel::Atomic<bool> stop_{false};
  kestrel::Atomic<int64_t> events_{0};  // written by the poll thread only
  kestrel::Atomic<bool> failed_{false};
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t endedCv_ = PTHREAD_COND_INITIALIZER;
  bool ended_ = false;  // guarded by mutex_
};

// The sampling period for `rateHz`, no shorter than the sensor allows.
int64_t periodNs(double rateHz, const sensor_t& sensor, bool* limited) {
  int64_t ns = llround(kNsPerSecond / rateHz);
  if (ns < 1) ns = 1;
  const int64_t minNs = sensor.minDelay > 0 ? int64_t{sensor.minDelay} * kNsPerUs : 0;
  *limited = ns < minNs;
  return *limited ? minNs : ns;
}

// One call into the poll device and its result; `ns` (set_delay only) is
// the period asked for, -1 for the other calls.
void emitCall(bool json, const char* what, const sensor_t& sensor, int result, int64_t ns = -1) {
  const double hz = ns > 0 ? kNsPerSecond / static_cast<double>(ns) : 0;
  if (json) {
    JsonObject o;
    o.addString("event", what).addInt("handle", sensor.handle);
    if (ns >= 0) o.addInt("ns", ns).addDouble("rate_hz", hz);
    emit(o.addInt("result", result).str());
    return;
  }
  Text line = format("%s sensor %d", what, sensor.handle);
  if (ns >= 0) line.appendf(" to %lld ns (%.6g Hz)", static_cast<long long>(ns), hz);
  line.append(": ").append(resultText(result));
  emit(line);
}

void emitEnd(bool json, StopCause cause, int64_t events, int status) {
  if (json) {
    emit(JsonObject()
             .addString("event", "end")
             .addString("reason", stopCauseName(cause))
             .addInt("events", events)
             .addInt("exit_status", status)
             .str());
  } else {
    emit(format("end: %s; %lld events", stopCauseName(cause), static_cast<long long>(events)));
  }
}

void onOutputEnded(void* context) { static_cast<StopWaiter*>(context)->wake(StopCause::OutputEnded); }

}  // namespace

int runSensors(const CommonOptions& common, const SensorsOptions& options) {
  if (!setUpPlatform(common)) return 1;
  StopWaiter waiter;
  OutputWatch output(onOutputEnded, &waiter);
  const bool json = common.json;

  const hw_module_t* module = loadModule(SENSORS_HARDWARE_MODULE_ID);
  if (!module) return 1;
  emit(json ? moduleJson(*module) : moduleText(*module));
  auto* sensorsModule = reinterpret_cast<sensors_module_t*>(const_cast<hw_module_t*>(module));
  if (!sensorsModule->get_sensors_list) {
    complain("sensors: the module has no sensor list");
    return 1;
  }
  const sensor_t* list = nullptr;
  int count = sensorsModule->get_sensors_list(sensorsModule, &list);
  if (count < 0 || (count > 0 && !list)) {
    complain(format("sensors: the module's sensor list is unusable (count %d)", count));
    return 1;
  }
  for (int i = 0; i < count; ++i) emit(json ? sensorJson(list[i]) : sensorText(list[i]));

  // The module finds its input device when the poll device is opened; what
  // it logs from here on explains a sensor that cannot be switched on.
  const size_t mark = errorLineMark();
  hw_device_t* device = nullptr;
  if (openDevice(module, SENSORS_HARDWARE_POLL, &device) != 0) return 1;
  auto* poll = reinterpret_cast<sensors_poll_device_t*>(device);
  if (!poll->activate || !poll->setDelay || !poll->poll) {
    complain("sensors: the poll device lacks activate, setDelay or poll");
    return 1;
  }

  // The first failure is told (later ones follow from it).
  int status = 0;
  for (int i = 0; i < count; ++i) {
    const sensor_t& sensor = list[i];
    int rc = poll->activate(poll, sensor.handle, 1);
    emitCall(json, "activate", sensor, rc);
    if (rc != 0 && status == 0) {
      complain(failureLine(format("sensors: cannot activate sensor %d (result %d)", sensor.handle, rc),
                           inputDeviceFacts("enable"), mark, "sensors", kSensorsTag));
    }
    if (rc != 0) status = 1;
    bool limited = false;
    int64_t ns = periodNs(options.rateHz, sensor, &limited);
    if (limited && options.rateGiven) {
      complain(format("sensors: %.6g Hz is faster than sensor %d allows; using its fastest", options.rateHz,
                      sensor.handle));
    }
    rc = poll->setDelay(poll, sensor.handle, ns);
    emitCall(json, "set_delay", sensor, rc, ns);
    if (rc != 0 && status == 0) {
      complain(failureLine(format("sensors: cannot set the rate of sensor %d (result %d)", sensor.handle, rc),
                           inputDeviceFacts("poll_delay"), mark, "sensors", kSensorsTag));
    }
    if (rc != 0) status = 1;
  }

  // A sensor that could not be set up would leave the poll waiting for
  // events that never come: then the run ends at once.
  Poller poller(poll, options.count, json, &waiter, errorLineMark());
  pthread_t pollThread = 0;
  bool polling = false;
  StopCause cause = status != 0 ? StopCause::Failed : StopCause::CountReached;
  if (options.count != 0 && status == 0) {
    const int rc = pthread_create(&pollThread, nullptr, Poller::main, &poller);
    if (rc != 0) {
      complain(format("sensors: cannot create the poll thread: %s", strerror(rc)));
      status = 1;
      cause = StopCause::Failed;
    }
    polling = rc == 0;
  }
  if (polling) {
    int64_t limitMs = options.timeLimitSeconds > 0
                          ? static_cast<int64_t>(options.timeLimitSeconds * 1000 + 0.5)
                          : -1;
    cause = waiter.wait(limitMs);
    poller.requestStop();
  }
  // While samples come in, the poll returns within a sample period. With
  // none coming it blocks for good: the module's poll cannot be interrupted.
  bool pollEnded = !polling || poller.waitForEnd(kPollEndWaitSeconds);
  for (int i = 0; i < count; ++i) {
    int rc = poll->activate(poll, list[i].handle, 0);
    emitCall(json, "deactivate", list[i], rc);
    if (rc != 0) status = 1;
  }
  if (poller.failed() || cause == StopCause::Failed) status = 1;
  if (!pollEnded) {
    // Closing the device under a blocked poll would free what it uses; the
    // framework never closes it either. Leave without tearing anything down.
    complain("sensors: the poll is still waiting for events; leaving without closing the device");
    emitEnd(json, cause, poller.events(), status);
    _exit(finishOutput(status));
  }
  if (polling) pthread_join(pollThread, nullptr);
  if (poll->common.close) {
    int rc = poll->common.close(&poll->common);
    if (json) {
      emit(JsonObject().addString("event", "close").addInt("result", rc).str());
    } else {
      emit(format("close: %s", resultText(rc).c_str()));
    }
    if (rc != 0) status = 1;
  }
  emitEnd(json, cause, poller.events(), status);
  return status;
}

}  // namespace kestrel_hal
