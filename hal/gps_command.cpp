#include "hal/gps_command.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "common/atomic.h"
#include "common/mutex_lock.h"
#include "common/owned.h"
#include "hal/console.h"
#include "hal/gpsd_output.h"
#include "hal/json_writer.h"
#include "hal/output.h"
#include "hal/platform.h"
#include "hal/stop_waiter.h"
#include "host/gps.h"
#include "host/log.h"

namespace kestrel_hal {
namespace {

// The GPS module's log tag and the error lines by which it tells what its
// interface cannot: that its receiver hung up, that start found no device
// or one its reader cannot watch (each the reader thread's end, which the
// module makes itself and reports through no callback), and that its
// callback thread ended by itself. A line is known by its start.
constexpr char kGpsTag[] = "libkestrel-gps";
struct EndingLine {
  const char* start;
  StopCause cause;
};
constexpr EndingLine kEndingLines[] = {
    {"EPOLLERR or EPOLLHUP after epoll_wait() !?", StopCause::StreamEnded},
    {"Failed to open a GPS device", StopCause::NoDevice},
    {"reader_thread_main: cannot watch the GPS device", StopCause::Unwatchable},
    {"main loop terminated unexpectedly!", StopCause::ChannelEnded},
};

// The other error lines of a run that ended well are told at its end (the
// module's words for fixes it dropped, sentences it could not read), the
// first few of them.
constexpr size_t kProblemsTold = 8;

// The interval the framework asks for when it tracks continuously.
constexpr uint32_t kFixIntervalMs = 1000;
// How long the module's threads may take to end after cleanup.
constexpr time_t kThreadEndWaitSeconds = 3;
// Thread names are limited to 15 characters and a NUL.
constexpr size_t kThreadNameBytes = 16;

// The optional interfaces the framework asks every GPS module for after
// init. This module offers none; asking shows that it answers null.
constexpr const char* kExtensions[] = {"gps-xtra", "agps", "gps-ni", "agps_ril", "gps-debug",
                                       "gps_geofencing"};

// State shared by the host callbacks, which the module calls on its own
// threads without a context argument. Written by runGps before init; the
// counters by the callback thread; read by runGps after the module's
// threads have ended. Static storage: a thread that outlives the run (a
// faulty module) never touches freed memory.
struct GpsRun {
  bool json = false;
  bool nmea = false;
  // Whether the module's events are printed (as text, or as JSON with
  // --json). Not with --gpsd-json, whose objects take their place, nor
  // while serving gpsd's clients unless --json asks for them: the service's
  // users watch through gpsd's clients, often in the same terminal, and see
  // on it only what they asked for (--json, --nmea, --gpsd-json).
  bool events = true;
  // Fixes to wait for (--count); -1: no limit. And whom to tell.
  int64_t fixLimit = -1;
  StopWaiter* waiter = nullptr;
  kestrel::Atomic<int> fixes{0};
  kestrel::Atomic<int> reports{0};
  kestrel::Atomic<int> statuses{0};
  kestrel::Atomic<int> sentences{0};
  pthread_mutex_t threadsMutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t threadsEnded = PTHREAD_COND_INITIALIZER;
  int threadsRunning = 0;  // guarded by threadsMutex
  GpsdOutput gpsd;         // started before init, stopped after the threads end
};
GpsRun g_run;

// The module's error lines that are none of kEndingLines. Written on the
// module's threads (through the log watch), read by runGps after they end.
struct Problems {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;  // guards the members below
  Text first[kProblemsTold];
  size_t told = 0;
  size_t count = 0;
};
Problems g_problems;

void noteProblem(const char* text) {
  kestrel::MutexLock lock(&g_problems.mutex);
  if (g_problems.told < kProblemsTold) g_problems.first[g_problems.told++].append(text);
  ++g_problems.count;
}

// "the module reported ...: line; line; and N more", or "" when it reported none.
Text problemsText() {
  kestrel::MutexLock lock(&g_problems.mutex);
  Text text;
  if (g_problems.count == 0) return text;
  text.appendf("gps: the module reported %lu %s during the run: ",
               static_cast<unsigned long>(g_problems.count),
               g_problems.count == 1 ? "error" : "errors");
  for (size_t i = 0; i < g_problems.told; ++i) {
    if (i) text.append("; ");
    text.append(g_problems.first[i]);
  }
  if (g_problems.count > g_problems.told) {
    text.appendf("; and %lu more", static_cast<unsigned long>(g_problems.count - g_problems.told));
  }
  return text;
}

// Counted on the callback thread only.
void countUp(kestrel::Atomic<int>* counter) { counter->store(counter->load() + 1); }

// Whether --count fixes have come: the fixes, satellite reports and
// sentences after them, which the module delivers until it is stopped, are
// neither shown nor counted. Read and written on the callback thread only.
bool countReached() { return g_run.fixLimit > 0 && g_run.fixes.load() >= g_run.fixLimit; }

void onLocation(GpsLocation* fix) {
  if (!fix || countReached()) return;
  if (fix->flags & GPS_LOCATION_HAS_LAT_LONG) countUp(&g_run.fixes);
  g_run.gpsd.fix(*fix);
  if (g_run.events) emit(g_run.json ? fixJson(*fix) : fixText(*fix));
  if (countReached() && g_run.waiter) g_run.waiter->wake(StopCause::CountReached);
}

void onStatus(GpsStatus* status) {
  if (!status) return;
  countUp(&g_run.statuses);
  if (g_run.events) emit(g_run.json ? statusJson(*status) : statusText(*status));
}

void onSvStatus(GpsSvStatus* svs) {
  if (!svs || countReached()) return;
  countUp(&g_run.reports);
  g_run.gpsd.satellites(*svs);
  if (g_run.events) emit(g_run.json ? svStatusJson(*svs) : svStatusText(*svs));
}

void onNmea(GpsUtcTime timestamp, const char* sentence, int length) {
  if (countReached()) return;
  countUp(&g_run.sentences);
  g_run.gpsd.sentence(sentence, length);
  if (g_run.nmea) {
    emit(g_run.json ? nmeaJson(timestamp, sentence, length) : nmeaText(timestamp, sentence, length));
  }
}

void onCapabilities(uint32_t capabilities) {
  if (g_run.events) emit(g_run.json ? capabilitiesJson(capabilities) : capabilitiesText(capabilities));
}

// The board has no power management to hold awake: nothing to do.
void onAcquireWakelock() {}
void onReleaseWakelock() {}
// No time source to offer; the framework would inject network time.
void onRequestUtcTime() {}

struct ThreadStart {
  void (*body)(void*);
  void* arg;
  char name[kThreadNameBytes];
};

void* threadMain(void* p) {
  kestrel::Owned<ThreadStart> start(static_cast<ThreadStart*>(p));
  pthread_setname_np(pthread_self(), start->name);
  start->body(start->arg);
  kestrel::MutexLock lock(&g_run.threadsMutex);
  --g_run.threadsRunning;
  pthread_cond_broadcast(&g_run.threadsEnded);
  return nullptr;
}

// create_thread_cb: a thread that runs `body(arg)`, named `name` (cut to
// the 15 characters a thread name holds). Returns its handle, or 0 when it
// could not be made. Detached, as the framework's threads are: a module
// must not join it, and we learn of its end from threadMain instead.
pthread_t onCreateThread(const char* name, void (*body)(void*), void* arg) {
  if (!body) {
    complain("gps: the module asked for a thread without a body");
    return 0;
  }
  ThreadStart* start = new (std::nothrow) ThreadStart();
  if (!start) {
    complain("gps: no memory for a thread");
    return 0;
  }
  start->body = body;
  start->arg = arg;
  snprintf(start->name, sizeof start->name, "%s", name ? name : "gps");
  {
    kestrel::MutexLock lock(&g_run.threadsMutex);
    ++g_run.threadsRunning;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread = 0;
  int rc = pthread_create(&thread, &attr, threadMain, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    kestrel::MutexLock lock(&g_run.threadsMutex);
    --g_run.threadsRunning;
    complain(format("gps: cannot create thread '%s': %s", name ? name : "", strerror(rc)));
    return 0;
  }
  return thread;
}

GpsCallbacks makeCallbacks() {
  GpsCallbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.size = sizeof callbacks;
  callbacks.location_cb = onLocation;
  callbacks.status_cb = onStatus;
  callbacks.sv_status_cb = onSvStatus;
  callbacks.nmea_cb = onNmea;
  callbacks.set_capabilities_cb = onCapabilities;
  callbacks.acquire_wakelock_cb = onAcquireWakelock;
  callbacks.release_wakelock_cb = onReleaseWakelock;
  callbacks.create_thread_cb = onCreateThread;
  callbacks.request_utc_time_cb = onRequestUtcTime;
  return callbacks;
}

// The module keeps the callbacks record's address: it must outlive the run.
GpsCallbacks g_callbacks = makeCallbacks();

// The GPS device has no close: the framework keeps it for the life of the
// process, and so do we, here, where it stays reachable.
gps_device_t* g_device = nullptr;

// Waits until every thread made through create_thread_cb has returned.
// The platform's C library cannot time a condition wait by the monotonic
// clock in a way the GNU one shares, so the wait is timed by the realtime
// clock: a clock set meanwhile only makes it shorter or longer.
bool waitForThreads() {
  timespec deadline = {};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += kThreadEndWaitSeconds;
  kestrel::MutexLock lock(&g_run.threadsMutex);
  while (g_run.threadsRunning != 0) {
    if (pthread_cond_timedwait(&g_run.threadsEnded, &g_run.threadsMutex, &deadline) == ETIMEDOUT) {
      return g_run.threadsRunning == 0;
    }
  }
  return true;
}

// The module's log lines, while the run watches them: an ending line stops
// the run, another error line of the GPS module is a problem told at the
// end.
void onGpsLogLine(void* context, int priority, const char* tag, const char* text) {
  if (priority < ANDROID_LOG_ERROR || strcmp(tag, kGpsTag) != 0) return;
  for (const EndingLine& ending : kEndingLines) {
    if (strncmp(text, ending.start, strlen(ending.start)) == 0) {
      static_cast<StopWaiter*>(context)->wake(ending.cause);
      return;
    }
  }
  noteProblem(text);
}

void onOutputEnded(void* context) { static_cast<StopWaiter*>(context)->wake(StopCause::OutputEnded); }

// Ends the log watch when the run ends.
struct LogWatchEnd {
  ~LogWatchEnd() { watchLog(nullptr, nullptr); }
};

bool interfaceComplete(const GpsInterface* gps) {
  return gps->init && gps->start && gps->stop && gps->cleanup && gps->set_position_mode;
}

}  // namespace

int runGps(const CommonOptions& common, const GpsOptions& options) {
  if (!setUpPlatform(common)) return 1;
  StopWaiter waiter;
  g_run.json = common.json;
  g_run.nmea = options.nmea;
  g_run.fixLimit = options.count;
  g_run.waiter = &waiter;
  watchLog(onGpsLogLine, &waiter);
  LogWatchEnd logWatchEnd;
  OutputWatch output(onOutputEnded, &waiter);

  const hw_module_t* module = loadModule(GPS_HARDWARE_MODULE_ID);
  if (!module) return 1;
  if (!g_run.gpsd.start(options, *module)) return 1;
  g_run.events = !g_run.gpsd.replacesOutput() && (!g_run.gpsd.serving() || common.json);
  if (g_run.events) emit(common.json ? moduleJson(*module) : moduleText(*module));
  hw_device_t* device = nullptr;
  if (openDevice(module, GPS_HARDWARE_MODULE_ID, &device) != 0) return 1;
  g_device = reinterpret_cast<gps_device_t*>(device);
  gps_device_t* gpsDevice = g_device;
  const GpsInterface* gps = gpsDevice->get_gps_interface ? gpsDevice->get_gps_interface(gpsDevice)
                                                         : nullptr;
  if (!gps || !interfaceComplete(gps)) {
    complain("gps: the module's device offers no complete GPS interface");
    return 1;
  }
  size_t mark = errorLineMark();
  if (gps->init(&g_callbacks) != 0) {
    complain(withReason("gps: init failed", mark));
    return 1;
  }
  if (gps->get_extension) {
    for (const char* name : kExtensions) {
      if (gps->get_extension(name) && g_run.events) {
        emit(common.json ? JsonObject().addString("event", "extension").addString("name", name).str()
                         : format("extension %s", name));
      }
    }
  }
  gps->set_position_mode(GPS_POSITION_MODE_STANDALONE, GPS_POSITION_RECURRENCE_PERIODIC,
                         kFixIntervalMs, 0, 0);
  mark = errorLineMark();
  gps->start();

  int64_t limitMs = options.timeLimitSeconds > 0
                        ? static_cast<int64_t>(options.timeLimitSeconds * 1000 + 0.5)
                        : -1;
  StopCause cause = waiter.wait(limitMs);

  gps->stop();
  gps->cleanup();
  bool ended = waitForThreads();
  if (!ended) complain("gps: the module's callback thread did not end after cleanup");
  if (ended) g_run.gpsd.stop();

  int status = 0;
  switch (cause) {
    case StopCause::NoDevice:
      complain(withReason("gps: the module could not open a receiver device", mark));
      status = 1;
      break;
    case StopCause::Unwatchable:
      complain(withReason("gps: the module cannot watch its receiver", mark));
      status = 1;
      break;
    case StopCause::ChannelEnded:
      complain(withReason("gps: the module's callback thread ended by itself", mark));
      status = 1;
      break;
    case StopCause::Failed:
      status = 1;
      break;
    default:
      // A run that ended well may still have lost something on the way;
      // a service tells it in the log only (the module's error lines).
      {
        const Text problems = problemsText();
        if (!problems.empty() && g_run.events) complain(problems);
      }
      break;
  }
  if (!ended) status = 1;
  if (g_run.gpsd.replacesOutput()) {
    // Not one of gpsd's objects: why the run ended goes to standard error.
    complain(format("gps: end: %s; %d fixes, %d satellite reports", stopCauseName(cause),
                    g_run.fixes.load(), g_run.reports.load()));
  } else if (!g_run.events) {
    // Serving quietly: nothing more on the terminal.
  } else if (common.json) {
    emit(JsonObject()
             .addString("event", "end")
             .addString("reason", stopCauseName(cause))
             .addInt("fixes", g_run.fixes.load())
             .addInt("satellite_reports", g_run.reports.load())
             .addInt("status_changes", g_run.statuses.load())
             .addInt("sentences", g_run.sentences.load())
             .addInt("exit_status", status)
             .str());
  } else {
    emit(format("end: %s; %d fixes, %d satellite reports, %d status changes, %d sentences",
                stopCauseName(cause), g_run.fixes.load(), g_run.reports.load(),
                g_run.statuses.load(), g_run.sentences.load()));
  }
  if (!ended) {
    // A thread of the module still runs and may call us: leave without
    // running the destructors of what it uses.
    _exit(finishOutput(status));
  }
  return status;
}

}  // namespace kestrel_hal
