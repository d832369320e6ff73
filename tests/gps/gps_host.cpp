/*
 * Drives the GPS module as its host would and records what it calls back. Callbacks that deliver
 * data copy the lent record, wait in pause, compare the record with the copy, then append the
 * result through record, which wakes waiting tests. One mutex guards the deliveries, events, hold
 * flag and thread handle, while atomics carry the delay and the callback thread's progress. Since
 * callbacks find their host through one global pointer, only one GpsHost should exist at a time.
 */
#include "tests/gps/gps_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "tests/support/modules.h"

namespace gps_test {

namespace {

// The callback signatures carry no context argument, so the static callbacks reach the object
// through this pointer.
std::atomic<GpsHost*> g_host{nullptr};

struct ThreadStart {
  GpsHost* host;
  void (*start)(void*);
  void* arg;
};

}  // namespace

GpsHost::GpsHost() {
  g_host.store(this);
  module_ = kestrel_test::loadModule(GPS_HARDWARE_MODULE_ID);
  if (!module_) return;
  device_ = reinterpret_cast<gps_device_t*>(kestrel_test::openDevice(module_, GPS_HARDWARE_MODULE_ID));
  if (device_) gps_ = device_->get_gps_interface(device_);
  state_ = static_cast<gps_engine_state*>(dlsym(module_->dso, "state"));
  addc_ = reinterpret_cast<void (*)(nmea_reader*, int)>(dlsym(module_->dso, "nmea_reader_addc"));
  EXPECT_NE(gps_, nullptr);
  EXPECT_NE(state_, nullptr);
  EXPECT_NE(addc_, nullptr);
}

GpsHost::~GpsHost() {
  // A callback still held in pause would keep its thread from ending, so the hold is lifted before
  // cleanup joins it.
  release();
  bool created;
  {
    // The lock covers only this read: callbacks finishing during cleanup need the mutex in pause
    // and record, and would deadlock against the join.
    std::lock_guard<std::mutex> lock(mutex_);
    created = thread_created_;
  }
  if (created) {
    // Cleanup ends the thread (or joins one that ended on its own).
    if (gps_) gps_->cleanup();
    EXPECT_TRUE(joinCallbackThread()) << "the callback thread did not end";
  }
  free(device_);  // the host owns the device record; it has no close
  g_host.store(nullptr);
}

void GpsHost::feed(const std::string& bytes) {
  // The cast keeps bytes from 0x80 up positive where char is signed: 0xB7 arrives as 183, not -73.
  for (char c : bytes) addc_(&state_->reader, static_cast<unsigned char>(c));
}

// Callbacks not selected stay null. For example, kNmea | kThread is 40 and sets just nmea_cb and
// create_thread_cb.
GpsCallbacks GpsHost::callbacks(unsigned which) const {
  GpsCallbacks cb{};
  cb.size = sizeof cb;
  if (which & kLocation) cb.location_cb = onLocation;
  if (which & kStatus) cb.status_cb = onStatus;
  if (which & kSvStatus) cb.sv_status_cb = onSvStatus;
  if (which & kNmea) cb.nmea_cb = onNmea;
  if (which & kCapabilities) cb.set_capabilities_cb = onCapabilities;
  if (which & kThread) cb.create_thread_cb = onCreateThread;
  return cb;
}

int GpsHost::init(unsigned which) {
  GpsCallbacks cb = callbacks(which);
  return gps_->init(&cb);
}

void GpsHost::hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = true;
}

void GpsHost::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = false;
  // Held callbacks and waiting tests share this condition variable, so waking just one could pick
  // the wrong waiter.
  changed_.notify_all();
}

std::vector<Delivery> GpsHost::deliveries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deliveries_;
}

std::vector<Delivery> GpsHost::deliveries(Delivery::Kind kind) const {
  std::vector<Delivery> out;
  for (const Delivery& d : deliveries())
    if (d.kind == kind) out.push_back(d);
  return out;
}

// The predicate runs with the mutex held, so it must use its argument and not call deliveries() or
// another locking method. On timeout the result is the predicate's last value.
bool GpsHost::waitFor(const std::function<bool(const std::vector<Delivery>&)>& pred,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pred(deliveries_); });
}

bool GpsHost::waitForCount(Delivery::Kind kind, size_t n, std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<Delivery>& all) {
        size_t count = 0;
        for (const Delivery& d : all) count += d.kind == kind;
        return count >= n;
      },
      timeout);
}

// A callback still in pause is recorded after the clear, so an older call can appear in the
// emptied list.
void GpsHost::clearDeliveries() {
  std::lock_guard<std::mutex> lock(mutex_);
  deliveries_.clear();
}

std::vector<std::string> GpsHost::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

int GpsHost::threadsCreated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_created_;
}

// Both waits share one deadline. A false return leaves thread_created_ set, so the call can be
// repeated; success clears it, and the destructor then skips cleanup.
bool GpsHost::joinCallbackThread(std::chrono::milliseconds timeout) {
  pthread_t thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_created_) return true;
    thread = thread_;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!thread_returned_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (void)thread;  // joined by the module's cleanup: the thread is joinable
  // The body has returned, but the task stays listed in /proc/self/task
  // until the kernel has released it, a moment after any join: counts of
  // the process's threads are taken once it has gone.
  const std::string task = "/proc/self/task/" + std::to_string(thread_tid_.load());
  while (access(task.c_str(), F_OK) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  thread_created_ = false;
  return true;
}

GpsHost* GpsHost::current() { return g_host.load(); }

void GpsHost::pause() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !held_; });
  }
  const int delay = delay_ms_.load();
  // The sleep runs without the mutex, so tests can read the host's state during a slow callback.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

void GpsHost::record(Delivery d) {
  std::lock_guard<std::mutex> lock(mutex_);
  d.onCallbackThread = thread_created_ && pthread_equal(pthread_self(), thread_);
  deliveries_.push_back(std::move(d));
  changed_.notify_all();
}

void GpsHost::onLocation(GpsLocation* fix) {
  Delivery d;
  d.kind = Delivery::Location;
  // A byte copy, unlike assignment, is sure to carry padding too, so the later memcmp reports only
  // real changes to the lent record.
  memcpy(&d.fix, fix, sizeof d.fix);
  current()->pause();
  d.changedDuringCall = memcmp(&d.fix, fix, sizeof d.fix) != 0;
  current()->record(std::move(d));
}

void GpsHost::onStatus(GpsStatus* status) {
  Delivery d;
  d.kind = Delivery::Status;
  memcpy(&d.status, status, sizeof d.status);
  current()->pause();
  d.changedDuringCall = memcmp(&d.status, status, sizeof d.status) != 0;
  current()->record(std::move(d));
}

void GpsHost::onSvStatus(GpsSvStatus* sv) {
  Delivery d;
  d.kind = Delivery::SvStatus;
  memcpy(&d.sv, sv, sizeof d.sv);
  current()->pause();
  d.changedDuringCall = memcmp(&d.sv, sv, sizeof d.sv) != 0;
  current()->record(std::move(d));
}

void GpsHost::onNmea(GpsUtcTime timestamp, const char* nmea, int length) {
  Delivery d;
  d.kind = Delivery::Nmea;
  d.timestamp = timestamp;
  d.sentence.assign(nmea, static_cast<size_t>(length));
  current()->pause();
  d.changedDuringCall = d.sentence != std::string(nmea, static_cast<size_t>(length));
  current()->record(std::move(d));
}

// This ignores hold and delay and doesn't notify, so waitFor isn't woken by it.
void GpsHost::onCapabilities(uint32_t capabilities) {
  GpsHost* h = current();
  std::lock_guard<std::mutex> lock(h->mutex_);
  h->events_.push_back("capabilities " + std::to_string(capabilities));
}

pthread_t GpsHost::onCreateThread(const char* name, void (*start)(void*), void* arg) {
  GpsHost* h = current();
  std::lock_guard<std::mutex> lock(h->mutex_);
  h->events_.push_back(std::string("thread ") + name);
  ++h->threads_created_;
  // Reset before the thread starts, or a previous thread's true would end joinCallbackThread
  // early.
  h->thread_returned_.store(false);
  h->thread_tid_.store(0);
  auto* s = new ThreadStart{h, start, arg};
  // Holding the lock until the handle is stored: record() compares with it.
  pthread_t thread{};
  const int rc = pthread_create(&thread, nullptr, trampoline, s);
  EXPECT_EQ(rc, 0);
  h->thread_ = thread;
  h->thread_created_ = rc == 0;
  return thread;
}

void* GpsHost::trampoline(void* arg) {
  ThreadStart* s = static_cast<ThreadStart*>(arg);
  // Stored before the body runs, so the id is valid once thread_returned_ reads true.
  s->host->thread_tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
  s->start(s->arg);
  s->host->thread_returned_.store(true);
  delete s;
  return nullptr;
}

std::string lines(const std::vector<std::string>& sentences) {
  std::string out;
  for (const std::string& s : sentences) out += s + "\r\n";
  return out;
}

int64_t nowMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Widening before multiplying avoids overflow with a 32-bit time_t. 2 s and 345678 us give 2345.
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

}  // namespace gps_test
